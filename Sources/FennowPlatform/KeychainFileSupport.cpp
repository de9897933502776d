/*
 * Resolves per-user base folders, creates private ones, and reads and writes whole files,
 * reporting failures as errno values. A write runs through one chain: a temporary file beside the
 * target, writeAll, fsync, close, then rename or link, and last an fsync of the folder. That order
 * matters, because the new name may appear only once the content has been flushed. FileDescriptor
 * closes the descriptor on early returns too.
 */
#include "FennowPlatform/KeychainFileSupport.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fennow::keychain_files {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    // Closing by hand lets the caller see a close error, which the destructor would discard. A
    // second call finds -1 and returns 0.
    int reset() {
        int result = 0;
        if (fd_ >= 0 && ::close(fd_) != 0) result = errno;
        fd_ = -1;  // the descriptor is gone on Linux whatever close returned
        return result;
    }

private:
    int fd_;
};

int writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // write may take only part of the buffer: if it accepts 4096 of 10000 bytes, data moves on
        // by 4096 and 5904 remain for the next pass.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int fsyncFolder(const std::filesystem::path& folder) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return errno;
    if (::fsync(dir.get()) != 0) return errno;
    return 0;
}

}  // namespace

std::optional<std::filesystem::path> passwdHomeFolder() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd pwd {};
    struct passwd* result = nullptr;
    // ERANGE means the entry does not fit, so the buffer doubles, for example from 16384 to 32768,
    // and the lookup runs again. The strings in pwd point into buffer, so the result must be
    // copied into a path before returning.
    while (::getpwuid_r(::getuid(), &pwd, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/') return std::nullopt;
    return std::filesystem::path(result->pw_dir);
}

std::optional<std::filesystem::path> xdgFolder(const char* variable, const char* fallbackRelative) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    auto home = passwdHomeFolder();
    if (!home) return std::nullopt;
    return *home / fallbackRelative;
}

int makePrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        // Parents come first: for /a/b the calls are /, /a and /a/b. EEXIST is also returned for a
        // plain file of that name, hence the stat check after the loop.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    return 0;
}

FileReadOutcome readWholeFile(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return {std::nullopt, errno};
    std::vector<std::uint8_t> data;
    std::uint8_t chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {std::nullopt, errno};
        }
        if (n == 0) break;
        data.insert(data.end(), chunk, chunk + n);
    }
    return {std::move(data), 0};
}

int writeFileAtomically(const std::filesystem::path& file, const std::vector<std::uint8_t>& data, bool replace) {
    const std::filesystem::path folder = file.parent_path();
    std::string tempName = ".";
    tempName += file.filename().string();
    tempName += ".tmp-XXXXXX";
    std::string pattern = (folder / tempName).string();
    // mkostemp creates the file with mode 0600 (less under a stricter umask): never readable by others.
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) return errno;
    const std::filesystem::path temp(pattern);
    // errno is copied into the parameter before unlink runs, so the cleanup cannot overwrite the
    // error being returned.
    auto fail = [&](int error) {
        ::unlink(temp.c_str());
        return error;
    };
    if (int error = writeAll(fd.get(), data.data(), data.size())) return fail(error);
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (int error = fd.reset()) return fail(error);
    if (replace) {
        if (::rename(temp.c_str(), file.c_str()) != 0) return fail(errno);
    } else {
        // link() refuses to overwrite: the add is atomic and never clobbers an item created meanwhile.
        if (::link(temp.c_str(), file.c_str()) != 0) return fail(errno);
        ::unlink(temp.c_str());
    }
    // The new name is already in place here, so an error from this last step does not mean the
    // target is unchanged.
    return fsyncFolder(folder);
}

}  // namespace fennow::keychain_files
