#include "FennowProtocol/FennowConstants.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace fennow::FennowConstants {

namespace {

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

/// The home folder from the password database; $HOME only when the database has no entry.
std::string homeDirectory() {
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

}  // namespace

std::string applicationSupportDirectory(std::optional<std::string_view> xdgDataHome, std::string_view home) {
    if (xdgDataHome && isAbsolute(*xdgDataHome)) return std::string(*xdgDataHome);
    return joinPath(home, ".local/share");
}

std::string applicationSupportDirectory() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::optional<std::string_view> xdgValue;
    if (xdg != nullptr) xdgValue = xdg;
    if (xdgValue && isAbsolute(*xdgValue)) return std::string(*xdgValue);
    return applicationSupportDirectory(xdgValue, homeDirectory());
}

std::string macIPCSocketPath(std::string_view applicationSupport) {
    return joinPath(joinPath(applicationSupport, "TalvixFennow"), "ipc.sock");
}

std::string macIPCSocketPath() { return macIPCSocketPath(applicationSupportDirectory()); }

}  // namespace fennow::FennowConstants
