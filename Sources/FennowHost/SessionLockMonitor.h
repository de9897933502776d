#pragma once
// Whether the desktop session is locked: logind's LockedHint for our session on the system bus, or
// the screen saver's GetActive on the session bus. Either one saying "locked" counts.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fennow {

class SessionLockMonitor {
public:
    virtual ~SessionLockMonitor() = default;
    /// True while the session is locked. Main thread; answers at once.
    virtual bool isSessionLocked() = 0;
    /// Called from another thread whenever the answer changed. Any thread.
    virtual void setChangeHandler(std::function<void()> handler) { (void)handler; }
    /// Whether the answer is also asked for regularly, besides the services' signals (the safety net:
    /// a lost signal, a service that came later). On at first. Any thread.
    virtual void setRefreshing(bool on) { (void)on; }
};

/// Asks logind and the screen saver on a worker thread: at start, whenever either announces a change
/// (logind's PropertiesChanged of our session, the screen saver's ActiveChanged), and every
/// `refreshInterval` as the safety net while refreshing is on (a lost signal, a bus that went away; long,
/// since the signals say every change at once). isSessionLocked() answers what the worker last learnt. Each
/// D-Bus call (and each connection attempt) waits at most `callTimeout`; a service that does not answer
/// keeps its last answer (none: unlocked).
class DBusSessionLockMonitor final : public SessionLockMonitor {
public:
    explicit DBusSessionLockMonitor(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(200),
                                    std::chrono::milliseconds refreshInterval = std::chrono::seconds(15));
    ~DBusSessionLockMonitor() override;
    bool isSessionLocked() override;
    void setChangeHandler(std::function<void()> handler) override;
    void setRefreshing(bool on) override;
    /// Blocks until the worker has run everything queued before this call (tests).
    bool waitUntilIdle(std::chrono::milliseconds limit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace fennow
