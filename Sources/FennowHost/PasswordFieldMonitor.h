#pragma once
// Whether the widget with the keyboard focus takes a password, as the accessibility bus (AT-SPI) tells
// it: toolkits that expose their widgets there (GTK always, Qt while accessibility is on) announce each
// focus change, and a password entry has its own role. This reaches fields our input method never sees:
// GTK gives no input method a hidden-text entry at all, and while the user's own input source is in
// front nothing of ours is in the field.

#include <chrono>
#include <functional>
#include <memory>

namespace fennow {

class PasswordFieldMonitor {
public:
    virtual ~PasswordFieldMonitor() = default;
    /// True while a password field has the keyboard focus. Main thread; answers at once.
    virtual bool isPasswordFieldFocused() = 0;
    /// Called from another thread whenever the answer changed. Any thread.
    virtual void setChangeHandler(std::function<void()> handler) { (void)handler; }
    /// Whether the monitor also refreshes regularly, besides the focus events (the safety net: a lost
    /// event, a bus that went away or came later). On at first. Any thread.
    virtual void setRefreshing(bool on) { (void)on; }
};

/// Listens on the accessibility bus from a worker thread: asks the session bus for the bus's address,
/// asks the registry for focus events, asks every application for the widget that has the focus now
/// (no event comes for a field focused before the monitor connected), and on each focus asks the
/// widget for its role. Every call waits at most `callTimeout`; the bus being started for us (D-Bus
/// activation) at most `startTimeout`. A widget that does not say its role in time counts as a password
/// field until it does. Every `refreshInterval`, while refreshing is on, the worker asks such a widget again, asks the password
/// field it believes focused whether it still is (a lost event cannot leave a password field "focused"
/// for good) and reconnects when the bus went away (after failed attempts 4, 8, 16 and then every 30 s);
/// with none of these to do (an ordinary field in focus) it only looks at the bus every 30 s.
/// Without an accessibility bus the answer is always false.
class AccessibilityPasswordFieldMonitor final : public PasswordFieldMonitor {
public:
    explicit AccessibilityPasswordFieldMonitor(
        std::chrono::milliseconds callTimeout = std::chrono::milliseconds(200),
        std::chrono::milliseconds startTimeout = std::chrono::seconds(3),
        std::chrono::milliseconds refreshInterval = std::chrono::seconds(3));
    ~AccessibilityPasswordFieldMonitor() override;
    bool isPasswordFieldFocused() override;
    void setChangeHandler(std::function<void()> handler) override;
    void setRefreshing(bool on) override;
    /// True once the worker listens for focus events (tests).
    bool isListening() const;
    /// Blocks until the worker has run everything queued before this call (tests).
    bool waitUntilIdle(std::chrono::milliseconds limit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace fennow
