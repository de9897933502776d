#pragma once
// What the D-Bus monitors share about their answers: a handler told (from their worker) when an answer
// changed, so nobody has to ask them on a timer, and their own regular refresh (the safety net for a
// lost signal, a bus that went away), which runs only while somebody needs the answers to be fresh.

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

#include "FennowHost/GLibWorker.h"

namespace fennow {

/// A handler set from one thread and called from another.
class ChangeNotifier {
public:
    void set(std::function<void()> handler) {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void notify() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (handler) handler();
    }

private:
    std::mutex mutex_;
    std::function<void()> handler_;
};

/// When to try a service that failed again: at once while it answers, then after 4, 8, 16 and every
/// 30 s of failures (one that was slow to start is found soon, a missing one costs little).
class RetryBackoff {
public:
    using Clock = std::chrono::steady_clock;
    bool due(Clock::time_point now) const { return now >= next_; }
    void succeeded() {
        failures_ = 0;
        next_ = {};
    }
    void failed(Clock::time_point now) {
        failures_ = std::min(failures_ + 1, 4);
        next_ = now + std::min<std::chrono::seconds>(std::chrono::seconds(30), std::chrono::seconds(2 << failures_));
    }

private:
    Clock::time_point next_{};
    int failures_ = 0;
};

/// A refresh that repeats on a worker while it is on; switched on (it runs every `interval`, and at once
/// when asked) and off from the worker itself, the refresh included.
class RepeatingRefresh {
public:
    RepeatingRefresh(GLibWorker& worker, std::chrono::milliseconds interval, std::function<void()> refresh)
        : worker_(worker), interval_(interval), refresh_(std::move(refresh)) {}
    void setOn(bool on, bool refreshNow = true) {
        if (on == (repeating_ != 0)) return;
        if (on) {
            repeating_ = worker_.every(interval_, refresh_);
            if (refreshNow) refresh_();
        } else {
            worker_.stopRepeating(repeating_);
            repeating_ = 0;
        }
    }

private:
    GLibWorker& worker_;
    std::chrono::milliseconds interval_;
    std::function<void()> refresh_;
    unsigned repeating_ = 0;
};

}  // namespace fennow
