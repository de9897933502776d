#pragma once

// A MainLoop without a toolkit: jobs run on whichever thread calls run(), runFor(), runUntil() or
// runUntilIdle(). Used by tests and headless runs.
//
// Delays are measured with an injectable clock. Tests that want to jump over delays pass a clock
// they control and drive the loop with runUntilIdle() after moving it forward.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "FennowConcurrency/MainLoop.h"

namespace fennow {

class HeadlessMainLoop final : public MainLoop {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `clock` defaults to std::chrono::steady_clock::now.
    explicit HeadlessMainLoop(Clock clock = {});
    ~HeadlessMainLoop() override;  // drops jobs that have not run

    void post(Job job) override;
    void postAfter(Duration delay, Job job) override;
    bool isCurrent() const override;

    // Runs jobs on the calling thread until stop() is called (from a job or any other thread). A
    // stop() that arrives before run() starts makes it return at once.
    void run();
    void stop();

    // Runs every job that is due now, including ones those jobs post, and returns how many ran.
    // Delayed jobs not yet due stay queued.
    std::size_t runUntilIdle();
    // Runs jobs as they fall due for `duration` of real time, or until stop().
    void runFor(Duration duration);
    // Runs jobs until `done()` holds (checked after each job) or `timeout` of real time passes.
    // Returns done().
    bool runUntil(const std::function<bool()>& done, Duration timeout);

    // Number of queued jobs, due or not.
    std::size_t pendingCount() const;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Key = std::pair<TimePoint, std::uint64_t>;  // due time, then posting order

    // Runs one due job if there is one; otherwise, when `until` is given, waits for work, a stop
    // or `until`. Returns true if a job ran.
    bool runOne(std::unique_lock<std::mutex>& lock, const TimePoint* until);
    TimePoint now() const;

    Clock clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, Job> jobs_;
    std::uint64_t sequence_ = 0;
    bool stopRequested_ = false;
    std::thread::id runner_;
};

}  // namespace fennow
