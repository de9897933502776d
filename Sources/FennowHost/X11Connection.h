#pragma once
// One Xlib connection, owned by one thread. A server that goes away does not end the program: the
// connection is marked lost, every later use answers "nothing", and the owner opens a new one when it
// wants to try again. X protocol errors (a window destroyed between two requests) are counted, never
// fatal.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace fennow {

class X11Connection {
public:
    /// Opens the display named by $DISPLAY (or `displayName`); none when there is no X server.
    static std::unique_ptr<X11Connection> open(const char* displayName = nullptr);
    ~X11Connection();
    X11Connection(const X11Connection&) = delete;
    X11Connection& operator=(const X11Connection&) = delete;

    _XDisplay* display() const { return display_; }
    /// True once the server went away (or the connection broke).
    bool isLost() const;
    unsigned long rootWindow() const { return root_; }
    unsigned long atom(const char* name);

    /// Runs XSync and tells whether any protocol error arrived since `beginErrorTrap`.
    void beginErrorTrap();
    bool endErrorTrap();
    /// endErrorTrap() for a trap around requests that waited for their replies (property reads,
    /// XQueryTree, XGetInputFocus): their errors are in already, so no XSync round trip is made.
    bool endErrorTrapAfterReply();

    /// A property's raw bytes (8-bit formats) or values (32-bit formats, as unsigned long), at most
    /// `maxItems` items; none when absent, of another format, or on an error.
    std::optional<std::string> bytesProperty(unsigned long window, unsigned long property, long maxItems = 4096);
    std::optional<std::vector<unsigned long>> cardinalProperty(unsigned long window, unsigned long property,
                                                               long maxItems = 16);

private:
    X11Connection(_XDisplay* display, std::unique_ptr<std::atomic<bool>> lost);
    _XDisplay* display_;
    std::unique_ptr<std::atomic<bool>> lost_;  // set by Xlib's exit handler when the server goes away
    unsigned long root_;
};

/// What the desktop offers this program for windows and keys.
enum class DisplayServerStatus {
    available,    // an X11 session (or XWayland) answered
    unavailable,  // no display server to talk to
    waylandOnly,  // a Wayland session without an X server for us: no frontmost window, no synthetic keys
    lost,         // the X server went away during this run
};

/// True when the session is a Wayland one ($XDG_SESSION_TYPE or $WAYLAND_DISPLAY).
bool isWaylandSession();

}  // namespace fennow
