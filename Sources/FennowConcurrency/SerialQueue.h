#pragma once

// A serial dispatch queue: one worker thread running posted jobs one at a time, in posting order.
//
// post() never blocks. sync() runs a job on the queue and blocks the caller until it returns,
// handing back its value or rethrowing its exception; called from a job of the same queue it runs
// the job inline instead of deadlocking. The destructor lets already posted jobs finish and then
// ends the worker; when the last reference is dropped by one of the queue's own jobs it does not
// wait for itself, and the remaining jobs still run afterwards.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowConcurrency/Task.h"

namespace fennow {

class SerialQueue {
public:
    using Job = std::function<void()>;

    explicit SerialQueue(std::string label = {});
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;
    ~SerialQueue();

    // Queues `job`. A job must not throw: an escaping exception terminates the program.
    void post(Job job);

    // Runs `fn` on the queue, waits for it and returns its result (or rethrows what it threw).
    template <typename F>
    std::invoke_result_t<F> sync(F&& fn) {
        using R = std::invoke_result_t<F>;
        if (isCurrent()) return std::forward<F>(fn)();
        // The outcome lives on the caller's stack: the caller waits for it, takes it and frees
        // it, so nothing of it (a thrown exception included) is released on the worker.
        struct Outcome {
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
            std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
            std::exception_ptr error;
        } outcome;
        post([&outcome, &fn] {
            std::exception_ptr error;
            std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                    value.emplace(true);
                } else {
                    value.emplace(fn());
                }
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(outcome.mutex);
            outcome.value = std::move(value);
            outcome.error = std::move(error);
            outcome.finished = true;
            outcome.done.notify_one();  // under the lock: the caller may free `outcome` right after
        });
        std::unique_lock lock(outcome.mutex);
        outcome.done.wait(lock, [&] { return outcome.finished; });
        if (outcome.error) std::rethrow_exception(std::move(outcome.error));
        if constexpr (!std::is_void_v<R>) return std::move(*outcome.value);
    }

    // True when called from one of this queue's jobs.
    bool isCurrent() const noexcept { return worker_.isCurrent(); }
    const std::string& label() const noexcept { return label_; }

private:
    std::string label_;
    std::shared_ptr<AsyncStream<Job>> jobs_;
    Task worker_;
};

}  // namespace fennow
