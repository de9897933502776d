/*
 * Puts the shipped component description into a folder that IBus reads, unless a matching copy
 * with a runnable program is already there. install() reads the shipped text, finds the program it
 * names, asks installedDescription() about existing copies, then tries the folders in turn until
 * one write succeeds. Only the shipped path is kept between calls, so each call looks at the
 * environment and the disk afresh. File-system queries use error codes, so a missing or closed
 * folder leads to an outcome or the next folder, not to an exception.
 */
#include "FennowHost/IBusComponentInstaller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fennow {
namespace {

constexpr std::size_t maxDescriptionBytes = 1024 * 1024;
const std::filesystem::path systemComponentFolder = "/usr/share/ibus/component";

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::error_code ec;
    // Only regular files are opened, since a pipe could block and a device might never end. When
    // file_size() fails it returns the largest value of its type, which is over the limit too, so
    // a file that vanishes in between also gives none.
    if (!std::filesystem::is_regular_file(path, ec) || std::filesystem::file_size(path, ec) > maxDescriptionBytes) {
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code ec;
    // Directories usually carry the execute bit as well, so access() alone would accept one.
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Writes the file next to its final place and renames it over: a reader never sees half a file.
std::optional<std::string> writeAtomically(const std::filesystem::path& target, const std::string& bytes) {
    // The temporary file shares the target's folder because rename() replaces atomically only
    // within one file system. The process number keeps two installing processes from writing to
    // the same name.
    std::filesystem::path temp = target;
    temp += ".tmp-" + std::to_string(::getpid());
    // O_EXCL makes an existing file of that name an error instead of something to overwrite.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::string(std::strerror(errno));
    std::size_t written = 0;
    // write() may take fewer bytes than asked, so each round continues at `written`; an
    // interrupted call wrote nothing and is repeated.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Copied before close() and unlink(), which may change errno.
            std::string error = std::strerror(errno);
            ::close(fd);
            ::unlink(temp.c_str());
            return error;
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, or a crash could leave the final name on incomplete data. close()
    // runs even when fsync() failed, so the descriptor is released either way.
    bool synced = ::fsync(fd) == 0;
    bool closed = ::close(fd) == 0;
    if (!synced || !closed || ::rename(temp.c_str(), target.c_str()) != 0) {
        std::string error = std::strerror(errno);
        ::unlink(temp.c_str());
        return error;
    }
    return std::nullopt;
}

}  // namespace

IBusComponentInstaller::IBusComponentInstaller(std::filesystem::path shippedDescription)
    : shipped_(std::move(shippedDescription)) {}

std::vector<std::filesystem::path> IBusComponentInstaller::componentFolders() {
    std::vector<std::filesystem::path> folders;
    const char* path = std::getenv("IBUS_COMPONENT_PATH");
    // An unset or empty variable means the system folder alone. Once it is set, the system folder
    // counts only if it is listed.
    if (path == nullptr || path[0] == '\0') return {systemComponentFolder};
    std::string_view rest = path;
    while (true) {
        auto colon = rest.find(':');
        std::string_view piece = rest.substr(0, colon);
        // Empty and relative pieces are dropped: "/a::b:/c" gives /a and /c. The last piece has no
        // colon after it, so the loop ends below this test and not before it.
        if (!piece.empty() && piece.front() == '/') folders.emplace_back(piece);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return folders;
}

std::optional<std::filesystem::path> IBusComponentInstaller::executableOf(const std::string& description) {
    auto open = description.find("<exec>");
    if (open == std::string::npos) return std::nullopt;
    auto close = description.find("</exec>", open);
    if (close == std::string::npos) return std::nullopt;
    // 6 is the length of "<exec>". From "<exec> /opt/x/engine --ibus</exec>" this takes "
    // /opt/x/engine --ibus", and the blanks around the first word then cut it down to
    // /opt/x/engine.
    std::string command = description.substr(open + 6, close - open - 6);
    auto begin = command.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::nullopt;
    auto end = command.find_first_of(" \t\r\n", begin);
    std::string program = command.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    // A relative program would depend on the working directory of whoever starts it, so it counts
    // as none.
    if (program.empty() || program.front() != '/') return std::nullopt;
    return std::filesystem::path(program);
}

std::optional<std::filesystem::path> IBusComponentInstaller::installedDescription() const {
    // May be none; the comparison below is then skipped and an installed copy with a runnable
    // program is enough.
    auto shipped = readSmallFile(shipped_);
    for (const auto& folder : componentFolders()) {
        std::filesystem::path candidate = folder / shipped_.filename();
        auto installed = readSmallFile(candidate);
        if (!installed) continue;
        auto program = executableOf(*installed);
        if (!program || !isExecutableFile(*program)) continue;
        // A copy that differs from the one we ship is stale: the next install repairs it.
        if (shipped && *shipped != *installed) continue;
        return candidate;
    }
    return std::nullopt;
}

IBusComponentInstaller::Outcome IBusComponentInstaller::install() const {
    Outcome outcome;
    auto shipped = readSmallFile(shipped_);
    if (!shipped) {
        outcome.kind = Outcome::Kind::descriptionMissing;
        return outcome;
    }
    // Checked before looking for an installed copy, so a shipped description whose program cannot
    // run is reported as failed even where a usable copy exists.
    auto program = executableOf(*shipped);
    if (!program || !isExecutableFile(*program)) {
        outcome.kind = Outcome::Kind::failed;
        outcome.errorDescription = "The input method program " + (program ? program->string() : std::string("?")) +
                                   " named by " + shipped_.string() + " is missing or not executable.";
        return outcome;
    }
    if (auto installed = installedDescription()) {
        outcome.kind = Outcome::Kind::alreadyInstalled;
        outcome.path = *installed;
        return outcome;
    }
    // Folders the user added to IBus's path come before the system's own, which is the package
    // manager's business.
    std::vector<std::filesystem::path> folders;
    // Two passes keep the listed order within each group: "/usr/share/ibus/component:/opt/c" is
    // tried as /opt/c first, then the system folder.
    for (const auto& folder : componentFolders()) {
        if (folder != systemComponentFolder) folders.push_back(folder);
    }
    for (const auto& folder : componentFolders()) {
        if (folder == systemComponentFolder) folders.push_back(folder);
    }
    std::string lastError;
    for (const auto& folder : folders) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // Passed over without setting `lastError`, so that the final message can tell folders
        // closed to this user from a write that failed.
        if (ec || ::access(folder.c_str(), W_OK) != 0) continue;
        std::filesystem::path target = folder / shipped_.filename();
        if (auto error = writeAtomically(target, *shipped)) {
            // A later failure replaces this text; the message names the last one only. A success
            // in a later folder discards it.
            lastError = target.string() + ": " + *error;
            continue;
        }
        outcome.kind = Outcome::Kind::installed;
        outcome.path = target;
        return outcome;
    }
    std::string names;
    for (const auto& folder : folders) names += (names.empty() ? "" : ", ") + folder.string();
    outcome.kind = Outcome::Kind::failed;
    outcome.errorDescription = lastError.empty()
                                   ? "IBus reads input methods from " + names + ", and this user cannot write there."
                                   : "Could not write the input method description (" + lastError + ").";
    return outcome;
}

}  // namespace fennow
