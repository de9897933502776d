/*
 * Locates the user's folders and creates, reads, writes and moves files through POSIX calls,
 * reporting failure as an errno value or an empty optional. A write runs from temporaryName
 * through writeAll, fsync and close before the target name changes, and its atomicity rests on
 * that order. Later system calls can overwrite errno, so it is picked up right after the call that
 * failed and passed on as a plain int.
 */
#include "FennowProtocol/LocalFiles.h"

#include <fcntl.h>
#include <stdio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "FennowProtocol/Bytes.h"

namespace fennow::LocalFiles {
namespace {

constexpr std::size_t kMaxPasswdBuffer = std::size_t{1} << 20;
constexpr int kTemporaryNameAttempts = 100;

// An owned descriptor; closing reports the error (the descriptor is gone whatever close returns).
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { (void)close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // A second call returns 0 without a system call, so the destructor does nothing after an
    // explicit close. EINTR counts as success: Linux has already released the number, and a retry
    // could close a descriptor another thread just opened.
    int close() {
        if (fd_ < 0) return 0;
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int fd_;
};

// Returns 0 or an errno value. One write may take only part of the data: if 4 of 10 bytes are
// taken, the next round offers the other 6.
int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// ".<name>.tmp-" and twelve random hexadecimal digits.
std::string temporaryName(const std::filesystem::path& file) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    Bytes suffix(6);
    const std::uint64_t bits = generator();
    // Uses the low 48 of the 64 bits, lowest byte first: 0x060504030201 gives the bytes 01 02 03
    // 04 05 06.
    for (std::size_t i = 0; i < suffix.size(); ++i) suffix[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    return "." + file.filename().string() + ".tmp-" + hexLower(suffix);
}

}  // namespace

std::optional<std::filesystem::path> homeFolder() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16'384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    for (;;) {
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == 0) break;
        // From 16,384 bytes, six doublings reach the 1 MiB cap; ERANGE at that size ends the
        // lookup.
        if (error != ERANGE || buffer.size() >= kMaxPasswdBuffer) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    // An unknown user is no error for getpwuid_r: it returns 0 and leaves found null. pw_dir
    // points into buffer, so the path has to be built before buffer goes away.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> xdgFolder(const char* variable, std::string_view fallbackRelative) {
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    auto home = homeFolder();
    if (!home) return std::nullopt;
    // fallbackRelative must not start with a slash, since joining an absolute path discards the
    // home part.
    return *home / fallbackRelative;
}

int makePrivateFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return ENOENT;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    std::filesystem::path current;
    // For /a/b the rounds try /, /a and /a/b. EEXIST is passed over, also when another process
    // creates the folder meanwhile.
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    // EEXIST also comes back for a plain file, so the final path is checked once more.
    if (::stat(folder.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

FileReadOutcome readWholeFile(const std::filesystem::path& file) {
    Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return {std::nullopt, errno};
    std::string data;
    char chunk[65'536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {std::nullopt, errno};
        if (n == 0) break;
        data.append(chunk, static_cast<std::size_t>(n));
    }
    return {std::move(data), 0};
}

int writeFileAtomically(const std::filesystem::path& file, std::string_view data, mode_t mode, ExistingFile existing) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
        temporary = folder / temporaryName(file);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        // Only a name already taken is worth another draw; other errors end the call with no
        // temporary file to remove.
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    Descriptor descriptor(fd);
    // The argument is evaluated before unlink runs, so fail(errno) keeps the original cause.
    const auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        return error;
    };
    if (const int error = writeAll(descriptor.get(), data)) return fail(error);
    if (::fsync(descriptor.get()) != 0) return fail(errno);
    // Closing can still report a write error, so it happens while the target is untouched.
    if (const int error = descriptor.close()) return fail(error);
    if (existing == ExistingFile::replace) {
        if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(errno);
    } else {
        // link() never replaces: an existing file (even one created meanwhile) is left alone.
        if (::link(temporary.c_str(), file.c_str()) != 0) return fail(errno);
        ::unlink(temporary.c_str());
    }
    // The move is done, so errors from here on return directly instead of through fail. Syncing
    // the folder makes the new directory entry itself durable.
    Descriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0) return errno;
    if (::fsync(folderFd.get()) != 0) return errno;
    return 0;
}

int moveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int error = errno;
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP) return error;
    // The flag is refused here: a link fails with EEXIST when `to` exists, so nothing is replaced.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    if (::unlink(from.c_str()) != 0) {
        // Saved first because the next unlink may overwrite errno.
        const int unlinkError = errno;
        ::unlink(to.c_str());  // ours: the link was only just made
        return unlinkError;
    }
    return 0;
}

}  // namespace fennow::LocalFiles
