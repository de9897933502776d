/*
 * Turns the settings into a JSON object in a file and back. Loading starts from the defaults and
 * replaces a value only when its key is present with the right type, so it reports no failure.
 * Saving reads the file again, changes its two keys in that object, writes a temporary file and
 * renames it over the old one, so a reader finds the old content or the new, not a part.
 */
#include "InputMethodSettings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace fennow {

namespace {

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// getpwuid_r answers ERANGE when the entry does not fit, so the buffer doubles and the call is
// repeated: from 16384 bytes, six doublings reach the 1 MiB bound. $HOME counts only when this
// lookup gives no absolute path.
std::string passwordDatabaseHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16'384);
    passwd entry{};
    passwd* result = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (result != nullptr && result->pw_dir != nullptr && isAbsolute(result->pw_dir)) return result->pw_dir;
    if (const char* home = std::getenv("HOME"); home != nullptr && isAbsolute(home)) return home;
    return "/";
}

// Parsing runs with exceptions off: broken JSON comes back as a discarded value, which is not an
// object and so ends as {}, like a missing file.
nlohmann::json readObject(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::stringstream text;
    text << in.rdbuf();
    auto value = nlohmann::json::parse(text.str(), nullptr, false);
    return value.is_object() ? value : nlohmann::json::object();
}

bool makeFolders(const std::filesystem::path& folder) {
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::filesystem::path InputMethodSettings::filePath(std::optional<std::string_view> xdgConfigHome,
                                                    std::string_view home) {
    std::filesystem::path config =
        xdgConfigHome && isAbsolute(*xdgConfigHome) ? std::filesystem::path(*xdgConfigHome)
                                                    : std::filesystem::path(home) / ".config";
    return config / "TalvixFennow" / fileName;
}

std::filesystem::path InputMethodSettings::defaultFilePath() {
    std::optional<std::string_view> xdg;
    if (const char* value = std::getenv("XDG_CONFIG_HOME")) xdg = value;
    // The home folder plays no part in this case, so the password lookup is skipped.
    if (xdg && isAbsolute(*xdg)) return filePath(xdg, "/");
    return filePath(xdg, passwordDatabaseHome());
}

InputMethodSettings InputMethodSettings::load(const std::filesystem::path& path) {
    const auto object = readObject(path);
    InputMethodSettings settings;
    if (auto it = object.find(inputModeKey); it != object.end() && it->is_string()) {
        settings.mode = it->get<std::string>() == "english" ? InputMode::english : InputMode::chinese;
    }
    if (auto it = object.find(chinesePunctuationKey); it != object.end() && it->is_boolean()) {
        settings.chinesePunctuationEnabled = it->get<bool>();
    }
    return settings;
}

bool InputMethodSettings::save(const std::filesystem::path& path) const {
    auto object = readObject(path);
    object[std::string(inputModeKey)] = std::string(toString(mode));
    object[std::string(chinesePunctuationKey)] = chinesePunctuationEnabled;
    const std::string bytes = object.dump(2) + "\n";

    const auto folder = path.parent_path();
    if (!makeFolders(folder)) return false;
    // The temporary file sits in the target's own folder because rename replaces a file atomically
    // only within one file system.
    std::string pattern = (folder / (path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return false;
    // The data has to reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even after a failed
    // write.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(pattern.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(pattern.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself durable. Its result is ignored, since the new
    // file is already in place.
    if (const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace fennow
