/*
 * Keeps jobs in a map sorted by due time and then posting number, and lets whichever thread is
 * inside a run call take them from the front. The run calls all go through runOne(), which is
 * entered and left with mutex_ held but releases it around the clock and around each job, so both
 * may call back into the loop. Posting and stopping change state under that mutex and then notify
 * changed_, which wakes a sleeping runOne().
 */
#include "FennowConcurrency/HeadlessMainLoop.h"

#include <algorithm>

namespace fennow {

namespace {

// Marks the calling thread as the loop's thread for the duration of a run call.
class RunnerScope {
public:
    // Locks the mutex itself, so a run call must create the scope before taking its own lock. The
    // earlier id is kept because a job may start a nested run call, after which the outer run must
    // be current again.
    RunnerScope(std::mutex& mutex, std::thread::id& runner) : mutex_(mutex), runner_(runner) {
        std::lock_guard lock(mutex_);
        previous_ = runner_;
        runner_ = std::this_thread::get_id();
    }
    ~RunnerScope() {
        std::lock_guard lock(mutex_);
        runner_ = previous_;
    }
    RunnerScope(const RunnerScope&) = delete;
    RunnerScope& operator=(const RunnerScope&) = delete;

private:
    std::mutex& mutex_;
    std::thread::id& runner_;
    std::thread::id previous_;
};

}  // namespace

HeadlessMainLoop::HeadlessMainLoop(Clock clock) : clock_(std::move(clock)) {}

HeadlessMainLoop::~HeadlessMainLoop() = default;

HeadlessMainLoop::TimePoint HeadlessMainLoop::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void HeadlessMainLoop::post(Job job) { postAfter(Duration::zero(), std::move(job)); }

void HeadlessMainLoop::postAfter(Duration delay, Job job) {
    if (delay < Duration::zero()) delay = Duration::zero();
    const TimePoint due = now() + delay;
    {
        std::lock_guard lock(mutex_);
        // The sequence number keeps keys unique, so two jobs due at the same instant, numbered 0
        // and 1, are both stored and run in that order.
        jobs_.emplace(Key{due, sequence_++}, std::move(job));
    }
    changed_.notify_all();
}

bool HeadlessMainLoop::isCurrent() const {
    std::lock_guard lock(mutex_);
    return runner_ == std::this_thread::get_id();
}

void HeadlessMainLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    changed_.notify_all();
}

bool HeadlessMainLoop::runOne(std::unique_lock<std::mutex>& lock, const TimePoint* until) {
    if (!jobs_.empty()) {
        lock.unlock();
        const TimePoint current = now();
        lock.lock();
        auto first = jobs_.begin();  // re-read: jobs may have been posted while unlocked
        if (first != jobs_.end() && first->first.first <= current) {
            // Taken out of the map before it runs, so the job can post or start a nested run
            // without meeting itself in the queue.
            Job job = std::move(first->second);
            jobs_.erase(first);
            lock.unlock();
            job();
            lock.lock();
            return true;
        }
    }
    if (until == nullptr || stopRequested_) return false;
    // Sleep until the next job falls due, new work arrives, stop() or the real-time limit. Due
    // times are on the loop's clock, the limit is on the steady clock.
    const bool bounded = *until != TimePoint::max();
    if (jobs_.empty() && !bounded) {
        changed_.wait(lock);
        return false;
    }
    // This maximum never reaches wait_for(): past the return above there is a limit, a queued job
    // or both, and the nearer one wins. With the limit 5 ms away and a job due in 2 ms, the wait
    // is 2 ms.
    Duration wait = Duration::max();
    if (bounded) wait = *until - std::chrono::steady_clock::now();
    if (!jobs_.empty()) {
        const TimePoint due = jobs_.begin()->first.first;
        lock.unlock();
        const Duration untilDue = due - now();
        lock.lock();
        wait = std::min(wait, untilDue);
    }
    if (wait > Duration::zero()) changed_.wait_for(lock, wait);
    return false;
}

void HeadlessMainLoop::run() {
    RunnerScope scope(mutex_, runner_);
    std::unique_lock lock(mutex_);
    // A non-null pointer lets runOne() sleep, and the maximum value tells it there is no time
    // limit.
    const TimePoint forever = TimePoint::max();
    while (!stopRequested_) runOne(lock, &forever);
    // Cleared on the way out, so one stop() ends one run and the loop can be run again.
    stopRequested_ = false;
}

std::size_t HeadlessMainLoop::runUntilIdle() {
    RunnerScope scope(mutex_, runner_);
    std::unique_lock lock(mutex_);
    std::size_t count = 0;
    while (runOne(lock, nullptr)) ++count;
    return count;
}

void HeadlessMainLoop::runFor(Duration duration) {
    RunnerScope scope(mutex_, runner_);
    const TimePoint end = std::chrono::steady_clock::now() + duration;
    std::unique_lock lock(mutex_);
    while (!stopRequested_ && std::chrono::steady_clock::now() < end) runOne(lock, &end);
    stopRequested_ = false;
}

bool HeadlessMainLoop::runUntil(const std::function<bool()>& done, Duration timeout) {
    RunnerScope scope(mutex_, runner_);
    const TimePoint end = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (true) {
        // done() is called unlocked because it may use the loop, for example pendingCount().
        lock.unlock();
        if (done()) return true;
        lock.lock();
        if (std::chrono::steady_clock::now() >= end) break;
        // Poll the condition at least every few milliseconds: it may be set by another thread
        // without posting to the loop.
        const TimePoint slice = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        runOne(lock, &slice);
    }
    lock.unlock();
    return done();
}

std::size_t HeadlessMainLoop::pendingCount() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

}  // namespace fennow
