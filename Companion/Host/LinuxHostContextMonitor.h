#pragma once
// Samples the host context on the Qt main loop when something it reads announces a change: the window
// manager a new active window (or the display its loss), the workers behind the system state and the
// input sources a new answer. Nothing is sampled on a timer while that covers everything; the 250 ms
// timer is the fallback for what gives no event (the focus on a desktop without a window manager, a
// display that went away), and runs only while a phone is connected (or the display is lost). The
// focused element's hints stay absent: there is no desktop-wide API for them here, so an editor with a
// built-in terminal counts as an ordinary application.

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

#include "Companion/HostServices.h"
#include "FennowHost/FrontmostApplicationSource.h"
#include "FennowHost/InputSourceService.h"

namespace fennow {

class LinuxHostContextMonitor final : public HostContextMonitor {
public:
    using DisplayStatusHandler = std::function<void(DisplayServerStatus)>;

    LinuxHostContextMonitor(std::shared_ptr<FrontmostApplicationSource> frontmost,
                            std::shared_ptr<HostSystemState> system, std::shared_ptr<InputSourceService> inputSources,
                            TargetAppClassifier classifier,
                            std::chrono::milliseconds pollInterval = std::chrono::milliseconds(250));
    ~LinuxHostContextMonitor() override;

    void setChangeHandler(ChangeHandler handler) override { onChange_ = std::move(handler); }
    void setClassifier(const TargetAppClassifier& classifier) override { classifier_ = classifier; }
    void start() override;
    void stop() override;
    MacHostSnapshot pollNow() override;
    /// A phone connected: a poll at once, the fallback timer when events do not cover the front, and
    /// the background services' own refreshes (see setBackgroundRefresh) on.
    void setPhoneConnected(bool connected) override;

    /// For other threads (a worker's change handler): asks for a poll on the loop; requests made before
    /// it runs are one poll, and none runs once stopped.
    std::function<void()> pollRequester() const;
    /// How to switch the regular refreshes of the services the snapshot reads (the safety nets of the
    /// workers): on while a phone is connected, off otherwise.
    void setBackgroundRefresh(std::function<void(bool)> setRefreshing) { setRefreshing_ = std::move(setRefreshing); }
    /// True while the fallback timer runs (tests).
    bool isPollingOnTimer() const { return timer_.isActive(); }

    /// Called on the main loop when the display server becomes unreachable, goes away or comes back.
    void setDisplayStatusHandler(DisplayStatusHandler handler) { onDisplayStatus_ = std::move(handler); }
    /// The last snapshot reported (a default one before the first poll).
    const MacHostSnapshot& lastSnapshot() const { return lastSnapshot_ ? *lastSnapshot_ : empty_; }

private:
    std::shared_ptr<FrontmostApplicationSource> frontmost_;
    std::shared_ptr<HostSystemState> system_;
    std::shared_ptr<InputSourceService> inputSources_;
    TargetAppClassifier classifier_;
    ChangeHandler onChange_;
    DisplayStatusHandler onDisplayStatus_;
    std::optional<MacHostSnapshot> lastSnapshot_;
    std::optional<DisplayServerStatus> lastDisplayStatus_;
    MacHostSnapshot empty_;
    void updateTimer();
    struct PollRelay;
    std::shared_ptr<PollRelay> relay_;
    std::function<void(bool)> setRefreshing_;
    bool started_ = false;
    bool phoneConnected_ = false;
    std::unique_ptr<QObject> context_;  // poll requests from other threads land here
    QTimer timer_;
};

}  // namespace fennow
