#pragma once
// Which application is in front, and a signal when that changes.

#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "FennowHost/X11Connection.h"

namespace fennow {

struct FrontmostApplication {
    std::string bundleID;  // desktop-entry id, else the window class; valid UTF-8
    std::string name;      // the desktop entry's Name, else the window class
    std::optional<pid_t> processID;
    unsigned long window = 0;  // the X window it was read from (0 when not from X)
    bool operator==(const FrontmostApplication&) const = default;
};

class FrontmostApplicationSource {
public:
    using ActivationHandler = std::function<void()>;
    virtual ~FrontmostApplicationSource() = default;

    /// The application in front now; none when no window has the focus or there is no display.
    /// Main thread.
    virtual std::optional<FrontmostApplication> frontmostApplication() = 0;
    /// Calls `onActivation` (from a watcher thread) each time the active window changes, a window
    /// manager comes or goes, or the display is lost or found again, until stopWatching(). Without a
    /// window manager a change of the focus is not announced.
    virtual void startWatching(ActivationHandler onActivation) = 0;
    virtual void stopWatching() = 0;
    virtual DisplayServerStatus status() = 0;
    /// True while a change of the application in front is announced to the watcher (a window manager
    /// keeps the active window, the display is up): as of the last query. Main thread.
    virtual bool announcesActivation() = 0;
};

}  // namespace fennow
