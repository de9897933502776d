#pragma once
// Samples the host context on the Qt main loop: at once when the window manager reports a new active
// window, and on a 250 ms timer as the fallback (a desktop without a window manager has no such
// event). The focused element's hints stay absent: there is no desktop-wide API for them here, so an
// editor with a built-in terminal counts as an ordinary application.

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
    std::unique_ptr<QObject> context_;  // activation posts from the watcher thread land here
    QTimer timer_;
};

}  // namespace fennow
