#pragma once

// A cancellable unit of work on its own thread.
//
// Task wraps a std::jthread whose body receives a std::stop_token. cancel() only requests stop; it
// never waits. Bodies check the token between steps, sleep with sleepFor() and read streams with
// AsyncStream::next(token), so a cancelled task ends promptly. A body that holds its owner weakly
// locks the weak_ptr once per step and ends when that fails.
//
// Destroying a Task cancels it and waits for the body to return, except on the task's own thread
// (the last reference to its owner was dropped by the body itself): there it detaches instead of
// joining, so it can never deadlock.

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace fennow {

class Task {
public:
    using Body = std::function<void(std::stop_token)>;

    // An empty task: not running, cancel() and join() do nothing.
    Task() = default;
    // Starts `body` on a new thread.
    explicit Task(Body body);

    // Starts `body` on a thread nobody joins. The returned source cancels it; dropping the source
    // does not. The body must not outlive what it uses: capture shared or weak pointers.
    static std::stop_source detached(Body body);

    Task(Task&&) noexcept = default;
    // Cancels and releases the current task (as the destructor does) before taking `other`'s.
    Task& operator=(Task&& other) noexcept;
    ~Task();

    // Requests stop. Never blocks, safe from any thread including the task's own.
    void cancel() noexcept;
    bool isCancelled() const noexcept;
    // True when this object holds a task that was started and not yet joined or detached.
    bool isActive() const noexcept;
    // True when called on this task's own thread.
    bool isCurrent() const noexcept;

    // Waits for the body to return. Does nothing on the task's own thread or for an empty task.
    void join();
    // Lets the body run on unowned; cancel() no longer reaches it.
    void detach();

private:
    void release() noexcept;

    std::jthread thread_;
};

// Sleeps for `duration` or until `stop` is requested. Returns true when the full time elapsed,
// false when woken by a stop request (also when stop was already requested on entry).
bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration duration);

}  // namespace fennow
