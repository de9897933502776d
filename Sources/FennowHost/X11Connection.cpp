#include "FennowHost/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace fennow {
namespace {

thread_local int trappedErrors = 0;

int countProtocolError(Display*, XErrorEvent*) {
    ++trappedErrors;  // the error arrives on the thread that made the request
    return 0;
}

void keepRunningAfterIOError(Display*, void* lostFlag) {
    // Returning instead of exiting leaves the display marked dead; Xlib calls on it return at once.
    static_cast<std::atomic<bool>*>(lostFlag)->store(true);
}

int quietIOError(Display*) { return 0; }

void setUpXlibOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(countProtocolError);
        XSetIOErrorHandler(quietIOError);
    });
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const char* displayName) {
    setUpXlibOnce();
    const char* name = displayName != nullptr ? displayName : std::getenv("DISPLAY");
    if (name == nullptr || name[0] == '\0') return nullptr;
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return nullptr;
    // The companion starts child processes: the X socket stays ours.
    int fd = ConnectionNumber(display);
    if (int flags = fcntl(fd, F_GETFD); flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    auto lost = std::make_unique<std::atomic<bool>>(false);
    XSetIOErrorExitHandler(display, keepRunningAfterIOError, lost.get());
    return std::unique_ptr<X11Connection>(new X11Connection(display, std::move(lost)));
}

X11Connection::X11Connection(_XDisplay* display, std::unique_ptr<std::atomic<bool>> lost)
    : display_(display), lost_(std::move(lost)), root_(DefaultRootWindow(display)) {}

X11Connection::~X11Connection() {
    // XCloseDisplay sends nothing to a server that is gone; it only frees.
    if (display_ != nullptr) XCloseDisplay(display_);
}

bool X11Connection::isLost() const { return lost_->load(); }

unsigned long X11Connection::atom(const char* name) {
    if (isLost()) return None;
    return XInternAtom(display_, name, False);
}

void X11Connection::beginErrorTrap() { trappedErrors = 0; }

bool X11Connection::endErrorTrap() {
    if (!isLost()) XSync(display_, False);
    bool hadError = trappedErrors != 0 || isLost();
    trappedErrors = 0;
    return hadError;
}

bool X11Connection::endErrorTrapAfterReply() {
    // The request waited for its reply: the server answered every earlier request first, and Xlib ran
    // the error handler for any error on the way. No XSync (a second round trip) is needed.
    bool hadError = trappedErrors != 0 || isLost();
    trappedErrors = 0;
    return hadError;
}

namespace {

struct PropertyData {
    int format = 0;
    unsigned long items = 0;
    unsigned char* data = nullptr;
    ~PropertyData() {
        if (data != nullptr) XFree(data);
    }
};

bool readProperty(X11Connection& connection, unsigned long window, unsigned long property, long maxItems,
                  PropertyData& out) {
    if (connection.isLost() || window == None || property == None) return false;
    Atom actualType = None;
    unsigned long bytesAfter = 0;
    connection.beginErrorTrap();
    int status = XGetWindowProperty(connection.display(), window, property, 0, maxItems, False, AnyPropertyType,
                                    &actualType, &out.format, &out.items, &bytesAfter, &out.data);
    bool failed = connection.endErrorTrapAfterReply();
    return status == Success && !failed && actualType != None && out.data != nullptr;
}

}  // namespace

std::optional<std::string> X11Connection::bytesProperty(unsigned long window, unsigned long property, long maxItems) {
    PropertyData data;
    // The length is counted in 32-bit units.
    if (!readProperty(*this, window, property, (maxItems + 3) / 4, data) || data.format != 8) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data.data), data.items);
}

std::optional<std::vector<unsigned long>> X11Connection::cardinalProperty(unsigned long window, unsigned long property,
                                                                          long maxItems) {
    PropertyData data;
    if (!readProperty(*this, window, property, maxItems, data) || data.format != 32) return std::nullopt;
    // Xlib hands 32-bit items out as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data.data);
    return std::vector<unsigned long>(values, values + data.items);
}

bool isWaylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type != nullptr && std::string_view(type) == "wayland") return true;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland != nullptr && wayland[0] != '\0';
}

}  // namespace fennow
