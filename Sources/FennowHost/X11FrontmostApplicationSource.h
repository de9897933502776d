#pragma once
// The frontmost application of an X11 desktop. With a window manager: the root window's
// _NET_ACTIVE_WINDOW, watched through PropertyNotify. Without one: the input focus and its nearest
// ancestor carrying WM_CLASS. The identifier is the first found of _GTK_APPLICATION_ID,
// _KDE_NET_WM_DESKTOP_FILE, the desktop entry matching WM_CLASS, the WM_CLASS class; the name comes
// from the desktop entry; the process id from _NET_WM_PID.

#include <memory>
#include <mutex>

#include "FennowConcurrency/Task.h"
#include "FennowHost/DesktopEntryIndex.h"
#include "FennowHost/FrontmostApplicationSource.h"

namespace fennow {

class X11FrontmostApplicationSource final : public FrontmostApplicationSource {
public:
    /// How long after losing the server (or finding none) a query tries to connect again.
    static constexpr std::chrono::seconds reconnectInterval{2};

    explicit X11FrontmostApplicationSource(std::shared_ptr<const DesktopEntryIndex> entries);
    ~X11FrontmostApplicationSource() override;

    std::optional<FrontmostApplication> frontmostApplication() override;
    void startWatching(ActivationHandler onActivation) override;
    void stopWatching() override;
    DisplayServerStatus status() override;
    bool announcesActivation() override;

    /// The application of one window (or its nearest ancestor with WM_CLASS); for tests and tools.
    std::optional<FrontmostApplication> applicationOfWindow(unsigned long window);

private:
    X11Connection* connection();
    unsigned long activeWindow(X11Connection& x);

    std::shared_ptr<const DesktopEntryIndex> entries_;
    std::unique_ptr<X11Connection> connection_;
    std::chrono::steady_clock::time_point lastAttempt_{};
    bool everConnected_ = false;
    bool windowManager_ = false;  // the last query found one
    Task watcher_;
};

}  // namespace fennow
