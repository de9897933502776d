/*
 * Works out where the user's data folder and the IPC socket in it lie. The overloads with
 * arguments only build strings; those without read the environment and the password database, then
 * pass the values on.
 */
#include "FennowProtocol/FennowConstants.h"

#include <cstdlib>

#include "FennowProtocol/LocalFiles.h"

namespace fennow::FennowConstants {

namespace {

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string path(folder);
    // Adds a slash only where one is missing: "/" and ".local/share" give "/.local/share". An
    // empty folder also yields an absolute path.
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

/// The home folder from the password database; "/" (where nothing may be created) without one.
std::string homeDirectory() {
    const auto home = LocalFiles::homeFolder();
    return home ? home->string() : std::string("/");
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
    // Checked here as well so that a usable value spares the home folder lookup. An empty or
    // relative value falls through to the home folder.
    if (xdgValue && isAbsolute(*xdgValue)) return std::string(*xdgValue);
    return applicationSupportDirectory(xdgValue, homeDirectory());
}

std::string macIPCSocketPath(std::string_view applicationSupport) {
    return joinPath(joinPath(applicationSupport, "TalvixFennow"), "ipc.sock");
}

std::string macIPCSocketPath() { return macIPCSocketPath(applicationSupportDirectory()); }

}  // namespace fennow::FennowConstants
