#pragma once

// The main thread as an executor. The coordinator and all UI state live on it; blocking work goes
// to a Task and its continuation is posted back here. HeadlessMainLoop runs it on a plain thread;
// the GUI programs back it with their toolkit's event loop.

#include <chrono>
#include <functional>

namespace fennow {

class MainLoop {
public:
    using Job = std::function<void()>;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~MainLoop() = default;

    // Queues `job` to run on the loop's thread after the jobs already queued. Thread-safe.
    virtual void post(Job job) = 0;
    // Queues `job` to run on the loop's thread once `delay` has passed. Jobs due at the same time
    // run in posting order. Thread-safe.
    virtual void postAfter(Duration delay, Job job) = 0;
    // True when called on the loop's thread.
    virtual bool isCurrent() const = 0;
};

}  // namespace fennow
