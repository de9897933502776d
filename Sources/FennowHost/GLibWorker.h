#pragma once
// A thread running its own GLib main context, for the desktop's D-Bus services (IBus, logind, the
// screen saver): blocking calls, bounded in time, run here and never on a program's main loop, and
// D-Bus signals subscribed from here are delivered here. Jobs run one at a time, in the order posted.
//
// GLib 2.74 can deadlock when two threads are the first to use GIO's types at once (one initialising a
// class that refers to a type the other is still registering, which then waits to add that type's
// interfaces): the first worker built registers the D-Bus, socket and settings types on the thread that
// builds it, before any worker runs. A program that uses GLib on its own thread while it starts (the
// companion's keychain asks libsecret) holds the workers' starts until its set-up is done.

#include <chrono>
#include <functional>
#include <memory>

#include "FennowConcurrency/Task.h"

struct _GMainContext;
struct _GMainLoop;

namespace fennow {

class GLibWorker {
public:
    GLibWorker();
    /// stop(), when it has not been called.
    ~GLibWorker();

    /// Workers built from now on do not start their threads until startHeldWorkers(): what is posted to
    /// them waits. The program's thread, before it builds them.
    static void holdStarts();
    /// Starts the workers held since holdStarts(); later ones start at once again. The same thread.
    static void startHeldWorkers();
    GLibWorker(const GLibWorker&) = delete;
    GLibWorker& operator=(const GLibWorker&) = delete;

    /// Runs `job` on the worker thread, after the jobs posted before it. Any thread.
    void post(std::function<void()> job);
    /// Runs `job` on the worker every `interval`, for the worker's life or until stopRepeating() with
    /// the number returned. Any thread.
    unsigned every(std::chrono::milliseconds interval, std::function<void()> job);
    /// Ends a job of every(); it does not run again (one running now finishes). Any thread.
    void stopRepeating(unsigned repeating);
    /// Ends the worker at once: the job that is running finishes, every job still queued (and every
    /// repeating one) is dropped unrun, then `last` runs on the worker (releasing what belongs to its
    /// context) and the thread is joined. So a worker stuck behind a daemon that does not answer stops
    /// after one bounded call, not after every queued one. Not from the worker itself; once. A worker
    /// that was held and never started runs nothing, `last` included.
    void stop(std::function<void()> last = {});
    /// Blocks until the worker has run every job posted before this call, or `limit` passed; true in
    /// the first case. Never from the worker itself (tests, benchmarks, shutdown paths).
    bool waitUntilIdle(std::chrono::milliseconds limit);
    /// True once stop() began: a long job may end early.
    bool isStopping() const;
    /// True on the worker thread.
    bool isCurrent() const { return task_.isCurrent(); }

private:
    void startThread();
    /// True when it was held and never started; it is no longer held then.
    bool releaseIfHeld();

    struct Shared;
    std::shared_ptr<Shared> shared_;
    _GMainContext* context_;
    _GMainLoop* loop_;
    Task task_;
};

}  // namespace fennow
