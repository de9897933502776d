#pragma once
// Whether the desktop session is locked: logind's LockedHint for our session on the system bus, or
// the screen saver's GetActive on the session bus. Either one saying "locked" counts.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace fennow {

class SessionLockMonitor {
public:
    virtual ~SessionLockMonitor() = default;
    /// True while the session is locked. Main thread; answers at once.
    virtual bool isSessionLocked() = 0;
};

/// Asks logind and the screen saver on a worker thread: at start, whenever either announces a change
/// (logind's PropertiesChanged of our session, the screen saver's ActiveChanged), and every
/// `refreshInterval` as the safety net. isSessionLocked() answers what the worker last learnt. Each
/// D-Bus call (and each connection attempt) waits at most `callTimeout`; a service that does not answer
/// keeps its last answer (none: unlocked).
class DBusSessionLockMonitor final : public SessionLockMonitor {
public:
    explicit DBusSessionLockMonitor(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(200),
                                    std::chrono::milliseconds refreshInterval = std::chrono::seconds(2));
    ~DBusSessionLockMonitor() override;
    bool isSessionLocked() override;
    /// Blocks until the worker has run everything queued before this call (tests).
    bool waitUntilIdle(std::chrono::milliseconds limit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace fennow
