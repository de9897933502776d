#pragma once
// Whether the desktop session is locked: logind's LockedHint for our session on the system bus, or
// the screen saver's GetActive on the session bus. Either one saying "locked" counts.

#include <chrono>
#include <optional>
#include <string>

namespace fennow {

class SessionLockMonitor {
public:
    virtual ~SessionLockMonitor() = default;
    /// True while the session is locked. Main thread.
    virtual bool isSessionLocked() = 0;
};

class DBusSessionLockMonitor final : public SessionLockMonitor {
public:
    /// Each D-Bus call waits at most this long; a service that did not answer is left alone for
    /// `retryAfter` before it is asked again (its last answer stands meanwhile).
    explicit DBusSessionLockMonitor(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(200),
                                    std::chrono::milliseconds retryAfter = std::chrono::seconds(5));
    bool isSessionLocked() override;

private:
    struct Source {
        bool locked = false;
        std::chrono::steady_clock::time_point quietUntil{};
    };
    std::optional<bool> askLogind();
    std::optional<bool> askScreenSaver();
    bool ask(Source& source, std::optional<bool> (DBusSessionLockMonitor::*query)());

    std::chrono::milliseconds callTimeout_;
    std::chrono::milliseconds retryAfter_;
    std::string sessionPath_;
    Source logind_;
    Source screenSaver_;
};

}  // namespace fennow
