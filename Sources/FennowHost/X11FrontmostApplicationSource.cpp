/*
 * Works out which application is in front on an X11 desktop and, on request, watches for changes.
 * A query gets a connection, finds the active or focused window, climbs to the ancestor that
 * carries WM_CLASS and turns that window's properties into an identifier, name and process id. The
 * watcher is separate: it runs with its own connection and only tells its handler that something
 * may have changed, so the handler's owner has to query again. Queries share the connection, the
 * retry time and the window manager flag without a lock.
 */
#include "FennowHost/X11FrontmostApplicationSource.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stop_token>

#include "FennowHost/HostText.h"

namespace fennow {
namespace {

constexpr std::size_t maxIdentifierBytes = 1024;
// Bounds the climb to the root, since each level costs a property read and an XQueryTree, both of
// which wait for the server.
constexpr int maxAncestorSteps = 64;

std::string trimmedIdentifier(std::optional<std::string> raw) {
    if (!raw) return {};
    std::string text = std::move(*raw);
    // Property strings may carry a trailing NUL (or several strings); the first one counts.
    if (auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
    return repairedUTF8(text, maxIdentifierBytes);
}

}  // namespace

// A null index is replaced by an empty one, so the lookups can use entries_ unchecked.
X11FrontmostApplicationSource::X11FrontmostApplicationSource(std::shared_ptr<const DesktopEntryIndex> entries)
    : entries_(entries ? std::move(entries) : std::make_shared<const DesktopEntryIndex>()) {}

X11FrontmostApplicationSource::~X11FrontmostApplicationSource() { stopWatching(); }

// The two seconds count from the last attempt, not from the loss: a connection that lived longer
// is replaced at once, while after a failed attempt at 10 s a call at 11 s gets null and one at 12
// s tries again. Replacing the connection frees the old one, so a returned pointer must not be
// kept across another call.
X11Connection* X11FrontmostApplicationSource::connection() {
    if (connection_ && !connection_->isLost()) return connection_.get();
    auto now = std::chrono::steady_clock::now();
    if (lastAttempt_ != std::chrono::steady_clock::time_point{} && now - lastAttempt_ < reconnectInterval) return nullptr;
    lastAttempt_ = now;
    connection_ = X11Connection::open();
    if (connection_) everConnected_ = true;
    return connection_.get();
}

DisplayServerStatus X11FrontmostApplicationSource::status() {
    if (connection()) return DisplayServerStatus::available;
    // everConnected_ is never reset, so a server lost during this run is reported as lost even in
    // a Wayland session.
    if (everConnected_) return DisplayServerStatus::lost;
    return isWaylandSession() ? DisplayServerStatus::waylandOnly : DisplayServerStatus::unavailable;
}

// Makes no request: the answer is as old as the last activeWindow() call, and false before the
// first.
bool X11FrontmostApplicationSource::announcesActivation() {
    return windowManager_ && connection_ && !connection_->isLost();
}

unsigned long X11FrontmostApplicationSource::activeWindow(X11Connection& x) {
    Display* dpy = x.display();
    // A window manager announces itself with _NET_SUPPORTING_WM_CHECK and keeps _NET_ACTIVE_WINDOW.
    auto check = x.cardinalProperty(x.rootWindow(), x.atom("_NET_SUPPORTING_WM_CHECK"), 1);
    windowManager_ = false;
    if (check && !check->empty() && (*check)[0] != None) {
        auto active = x.cardinalProperty(x.rootWindow(), x.atom("_NET_ACTIVE_WINDOW"), 1);
        windowManager_ = active.has_value();
        // An empty or zero value means the window manager has no active window. That is the
        // answer, and the input focus is not asked.
        if (active) return active->empty() ? None : (*active)[0];
    }
    Window focus = None;
    int revert = 0;
    x.beginErrorTrap();
    XGetInputFocus(dpy, &focus, &revert);
    // PointerRoot is a focus mode and not a window id, so it must not reach the property reads.
    if (x.endErrorTrapAfterReply() || focus == PointerRoot) return None;
    return focus;
}

std::optional<FrontmostApplication> X11FrontmostApplicationSource::applicationOfWindow(unsigned long window) {
    X11Connection* x = connection();
    if (x == nullptr) return std::nullopt;
    Display* dpy = x->display();
    Atom wmClassAtom = XA_WM_CLASS;
    // Walk up to the nearest window carrying WM_CLASS (the focus may sit on a child of the client).
    std::optional<std::string> wmClass;
    for (int step = 0; window != None && window != x->rootWindow() && step < maxAncestorSteps; ++step) {
        wmClass = x->bytesProperty(window, wmClassAtom, 2048);
        if (wmClass) break;
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        x->beginErrorTrap();
        Status ok = XQueryTree(dpy, window, &root, &parent, &children, &count);
        bool failed = x->endErrorTrapAfterReply();
        // Freed before the failure check, so that the early return does not leak the list.
        if (children != nullptr) XFree(children);
        if (!ok || failed) return std::nullopt;
        window = parent;
    }
    if (!wmClass || window == None || window == x->rootWindow()) return std::nullopt;

    // WM_CLASS: instance NUL class NUL.
    std::string instance, windowClass;
    {
        // For "term NUL Term NUL" the first NUL is at 4: the instance is "term", and the rest from
        // 5 on is cut at its own NUL to "Term". Without any NUL the whole value is the instance
        // and the class stays empty.
        std::string_view raw = *wmClass;
        auto nul = raw.find('\0');
        instance = repairedUTF8(raw.substr(0, nul), maxIdentifierBytes);
        if (nul != std::string_view::npos) windowClass = trimmedIdentifier(std::string(raw.substr(nul + 1)));
    }

    FrontmostApplication app;
    app.window = window;
    const DesktopEntry* entry = nullptr;
    std::string gtkID = trimmedIdentifier(x->bytesProperty(window, x->atom("_GTK_APPLICATION_ID"), maxIdentifierBytes));
    std::string kdeFile =
        trimmedIdentifier(x->bytesProperty(window, x->atom("_KDE_NET_WM_DESKTOP_FILE"), maxIdentifierBytes));
    // An identifier the window states itself is kept even when no desktop entry matches it; only
    // the name then falls back to WM_CLASS.
    if (!gtkID.empty()) {
        app.bundleID = gtkID;
        entry = entries_->entryWithID(gtkID);
    } else if (!kdeFile.empty()) {
        // "org.demo.desktop" becomes "org.demo"; the size check keeps a bare ".desktop" from
        // becoming an empty identifier.
        if (kdeFile.size() > 8 && kdeFile.ends_with(".desktop")) kdeFile.resize(kdeFile.size() - 8);
        app.bundleID = kdeFile;
        entry = entries_->entryWithID(kdeFile);
    } else if ((entry = entries_->entryForWMClass(instance, windowClass)) != nullptr) {
        app.bundleID = entry->id;
    } else {
        app.bundleID = windowClass.empty() ? instance : windowClass;
    }
    if (entry != nullptr && !entry->name.empty()) {
        app.name = entry->name;
    } else {
        app.name = windowClass.empty() ? instance : windowClass;
    }
    // Zero and values that would turn negative in a 32-bit pid_t are passed over, leaving
    // processID at its default.
    if (auto pid = x->cardinalProperty(window, x->atom("_NET_WM_PID"), 1); pid && !pid->empty() && (*pid)[0] > 0 &&
                                                                            (*pid)[0] <= 0x7fffffffUL) {
        app.processID = static_cast<pid_t>((*pid)[0]);
    }
    return app;
}

std::optional<FrontmostApplication> X11FrontmostApplicationSource::frontmostApplication() {
    X11Connection* x = connection();
    if (x == nullptr) return std::nullopt;
    unsigned long window = activeWindow(*x);
    if (window == None) return std::nullopt;
    return applicationOfWindow(window);
}

void X11FrontmostApplicationSource::startWatching(ActivationHandler onActivation) {
    stopWatching();
    // Captures the handler but not this, so the watcher never touches the connection or flags the
    // queries use.
    watcher_ = Task([onActivation = std::move(onActivation)](std::stop_token stop) {
        // The watcher sleeps until the server sends something or a stop is requested: no wake-ups
        // while idle. The eventfd outlives the stop callback that writes to it.
        struct WakeFD {
            int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            ~WakeFD() {
                if (fd >= 0) ::close(fd);
            }
        } wakeFD;
        const int wake = wakeFD.fd;
        // If the stop came first, the callback runs right here. Nothing reads the eventfd, so once
        // written it stays readable and no later poll can sleep through the stop.
        std::stop_callback wakeOnStop(stop, [wake] {
            if (wake < 0) return;
            std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
        });
        // The watcher owns its own connection: one Xlib connection per thread.
        while (!stop.stop_requested()) {
            auto x = X11Connection::open();
            if (!x) {
                sleepFor(stop, reconnectInterval);
                continue;
            }
            Atom activeAtom = x->atom("_NET_ACTIVE_WINDOW");
            Atom managerAtom = x->atom("_NET_SUPPORTING_WM_CHECK");  // a window manager coming or going
            XSelectInput(x->display(), x->rootWindow(), PropertyChangeMask);
            // Sends the event selection before the handler runs, instead of leaving it buffered
            // until XPending.
            XFlush(x->display());
            // A new connection may follow a lost one: whatever is in front now is news.
            onActivation();
            pollfd fds[2] = {{ConnectionNumber(x->display()), POLLIN, 0}, {wake, POLLIN, 0}};
            pollfd& fd = fds[0];
            bool hungUp = false;
            while (!stop.stop_requested() && !x->isLost() && !hungUp) {
                bool changed = false;
                // Xlib may already hold events it has read from the socket, which poll would not
                // report, so its queue is emptied before sleeping. Several changes in one batch
                // make one call of the handler.
                while (!x->isLost() && XPending(x->display()) > 0) {
                    XEvent event;
                    XNextEvent(x->display(), &event);
                    if (event.type == PropertyNotify &&
                        (event.xproperty.atom == activeAtom || event.xproperty.atom == managerAtom)) {
                        changed = true;
                    }
                }
                if (changed) onActivation();
                if (x->isLost()) break;
                fds[0].revents = fds[1].revents = 0;
                // Without the eventfd (none could be made) a time-out lets a stop request through.
                ::poll(fds, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 100);
                // A server that went away hangs up the socket; Xlib may not notice until it writes.
                hungUp = (fd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            }
            if (!stop.stop_requested()) {
                onActivation();  // the loss is news too
                // Spaces out reconnecting when a server accepts connections but drops them again.
                sleepFor(stop, reconnectInterval);
            }
        }
    });
}

// Cancel has to precede join, because the watcher may be sleeping in a poll without a time-out
// that only the stop request ends.
void X11FrontmostApplicationSource::stopWatching() {
    watcher_.cancel();
    watcher_.join();
    watcher_ = Task();
}

}  // namespace fennow
