#pragma once
// Failures of two system calls, injected into a whole test program, as file systems give them:
// renameat2 with flags answering EINVAL (NFS, ecryptfs, 9p know no rename flags) and flock
// answering ENOLCK (no lock service). The program's own definitions of renameat2 and flock come
// before the C library's for every call the program's code makes (the libraries under test are
// linked in statically); while nothing is injected they pass on to the C library's.
//
// Every source file that injects includes this header; exactly one source file of the program
// defines FENNOW_DEFINE_INJECTED_SYSCALLS before it, and so holds the two definitions.

#include <dlfcn.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>

namespace fennow::test::injected {

/// When not 0: renameat2 called with flags fails with this errno (a plain rename still works).
inline std::atomic<int> renameFlagsErrno{0};
/// When not 0: flock of a file whose name ends in ".lock" fails with this errno.
inline std::atomic<int> lockFileErrno{0};

inline std::string pathOfDescriptor(int fd) {
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

/// Sets an injected errno for the lifetime of the object.
class Injection {
public:
    Injection(std::atomic<int>& what, int error) : what_(what) { what_.store(error); }
    ~Injection() { what_.store(0); }
    Injection(const Injection&) = delete;
    Injection& operator=(const Injection&) = delete;

private:
    std::atomic<int>& what_;
};

}  // namespace fennow::test::injected

#ifdef FENNOW_DEFINE_INJECTED_SYSCALLS

extern "C" int renameat2(int oldDirectory, const char* oldPath, int newDirectory, const char* newPath,
                         unsigned int flags) __THROW {
    if (const int error = fennow::test::injected::renameFlagsErrno.load(); error != 0 && flags != 0) {
        errno = error;
        return -1;
    }
    using Real = int (*)(int, const char*, int, const char*, unsigned int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "renameat2"));
    return real(oldDirectory, oldPath, newDirectory, newPath, flags);
}

extern "C" int flock(int fd, int operation) __THROW {
    if (const int error = fennow::test::injected::lockFileErrno.load(); error != 0) {
        const std::string path = fennow::test::injected::pathOfDescriptor(fd);
        if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".lock") == 0) {
            errno = error;
            return -1;
        }
    }
    using Real = int (*)(int, int);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

#endif  // FENNOW_DEFINE_INJECTED_SYSCALLS
