/*
 * Settles whether windows can be shown by opening a real connection and closing it at once, so a
 * variable left over from a dead session does not count as a display. A non-empty QT_QPA_PLATFORM
 * decides the answer without a probe. Otherwise X11 is tried first, and the Wayland socket only
 * when that fails.
 */
#include "Views/DisplayProbe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <xcb/xcb.h>

namespace fennow {

namespace {

bool nonEmpty(const char* value) { return value != nullptr && value[0] != '\0'; }

bool waylandReachable() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!nonEmpty(display)) {
        return false;
    }
    std::string path = display;
    if (path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (!nonEmpty(runtime)) {
            return false;
        }
        path = std::string(runtime) + "/" + path;
    }
    sockaddr_un address{};
    // The terminating zero is copied too, so a path needs one byte less than the array: with
    // Linux's 108 bytes, 107 characters still fit.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

bool x11Reachable() {
    if (!nonEmpty(std::getenv("DISPLAY"))) {
        return false;
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool ok = connection != nullptr && xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) {
        xcb_disconnect(connection);
    }
    return ok;
}

}  // namespace

bool isDisplayReachable() {
    if (nonEmpty(std::getenv("QT_QPA_PLATFORM"))) {
        return true;
    }
    return x11Reachable() || waylandReachable();
}

}  // namespace fennow
