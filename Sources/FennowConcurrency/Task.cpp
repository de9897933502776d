/*
 * Ties a thread's life to its owning object: destruction and move assignment both end the held
 * thread through release(). Stopping is cooperative, so a body that ignores its stop token keeps
 * the joining owner waiting.
 */
#include "FennowConcurrency/Task.h"

#include <condition_variable>
#include <mutex>

namespace fennow {

Task::Task(Body body) : thread_(std::move(body)) {}

std::stop_source Task::detached(Body body) {
    std::jthread thread(std::move(body));
    // Shares the thread's stop state, so the caller can still request a stop once the thread is
    // detached.
    std::stop_source source = thread.get_stop_source();
    thread.detach();
    return source;
}

Task& Task::operator=(Task&& other) noexcept {
    if (this != &other) {
        release();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Task::~Task() { release(); }

void Task::release() noexcept {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    // A thread cannot join itself: the attempt would throw, and in this noexcept function that
    // would terminate the program.
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void Task::cancel() noexcept { thread_.request_stop(); }

bool Task::isCancelled() const noexcept { return thread_.get_stop_token().stop_requested(); }

bool Task::isActive() const noexcept { return thread_.joinable(); }

bool Task::isCurrent() const noexcept {
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void Task::join() {
    if (thread_.joinable() && !isCurrent()) thread_.join();
}

void Task::detach() {
    if (thread_.joinable()) thread_.detach();
}

bool sleepFor(std::stop_token stop, std::chrono::steady_clock::duration duration) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    // The predicate is always false, so a spurious wake-up does not shorten the sleep.
    cv.wait_for(lock, stop, duration, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace fennow
