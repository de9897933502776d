#pragma once
// How coroutines on the companion's main loop wait without blocking it.
//
// - offLoop(fn): co_await runs `fn` on a worker thread and resumes the coroutine on the main loop
//   with its result (or rethrows its exception there).
// - LoopSleepGroup::sleep(d): co_await resumes after `d`, or earlier when the group is woken
//   (stop and destruction wake every sleeper, so no coroutine stays suspended for good).
// - LoopDispatcher::dispatch(job): runs `job` on the main loop, from any thread.
// - whenDone(start): co_await calls start(done) on the main loop and resumes there once `done` has
//   been called, from any thread (for work that another thread's queue finishes on its own, so no
//   worker has to wait for it).
// - nextOnLoop(stream, stop): co_await resumes on the main loop with the stream's next element, or
//   std::nullopt once it has ended or `stop` is requested. No thread waits: the producer's yield (or
//   the stop) rings the loop, one hand-over less than offLoop around next().
//
// Data passes between the worker and the loop only under this file's own std::mutex locks (the main
// loop is rung through an eventfd), so the handoff is visible to ThreadSanitizer without relying on
// Qt's internal locking.

#include <QObject>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "FennowConcurrency/AsyncStream.h"

class QTimer;

namespace fennow {

class LoopDispatcher {
public:
    /// Binds the dispatcher to the calling thread's Qt event loop. Call once on the main thread after
    /// the application object exists; later calls do nothing.
    static void install();
    /// Queues `job` to run on the main loop after the jobs already queued. Thread-safe. Dropped when
    /// install() never ran.
    static void dispatch(std::function<void()> job);
    /// Worker jobs still running plus loop jobs still queued; tests drain the loop until it is 0.
    static std::size_t pendingWork();
    /// True on the thread install() ran on.
    static bool isLoopThread();
};

/// Runs blocking jobs on worker threads (made with the toolkit's Task, one per job in flight, kept
/// for reuse).
class BlockingPool {
public:
    static void run(std::function<void()> job);
};

namespace detail {
void noteWorkStarted();
void noteWorkFinished();
}  // namespace detail

// The awaiter holds only a raw pointer to its state, which the resumption takes and deletes: it is
// trivially destructible, so a compiler that copies an awaiter living across a suspension bitwise
// (and destroys both copies, as GCC 12 can) cannot release anything twice.
template <class F>
class OffLoopAwaitable {
public:
    using Result = std::invoke_result_t<F&>;
    using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

    explicit OffLoopAwaitable(F fn) : state_(new State) { state_->fn.emplace(std::move(fn)); }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle) {
        detail::noteWorkStarted();
        State* state = state_;
        BlockingPool::run([state, handle] {
            std::optional<Stored> value;
            std::exception_ptr error;
            try {
                if constexpr (std::is_void_v<Result>) {
                    (*state->fn)();
                    value.emplace();
                } else {
                    value.emplace((*state->fn)());
                }
            } catch (...) {
                error = std::current_exception();
            }
            state->fn.reset();  // the job's captures are released here, on the worker
            {
                std::lock_guard lock(state->mutex);
                state->value = std::move(value);
                state->error = error;
            }
            LoopDispatcher::dispatch([handle] { handle.resume(); });
            detail::noteWorkFinished();
        });
    }

    Result await_resume() {
        std::unique_ptr<State> state(state_);
        std::lock_guard lock(state->mutex);
        if (state->error) std::rethrow_exception(state->error);
        if constexpr (!std::is_void_v<Result>) return std::move(*state->value);
    }

private:
    struct State {
        std::optional<F> fn;
        std::mutex mutex;
        std::optional<Stored> value;
        std::exception_ptr error;
    };
    State* state_;
};

/// co_await offLoop(std::move(namedJob)); the job's captures are copies (shared or weak pointers,
/// values), never references into the coroutine.
template <class F>
OffLoopAwaitable<std::decay_t<F>> offLoop(F&& fn) {
    return OffLoopAwaitable<std::decay_t<F>>(std::forward<F>(fn));
}

// Trivially destructible for the same reason as OffLoopAwaitable.
template <class Start>
class CompletionAwaitable {
public:
    explicit CompletionAwaitable(Start start) : start_(new std::optional<Start>(std::move(start))) {}

    bool await_ready() const noexcept { return false; }

    // `start` must call `done` exactly once and must not throw.
    void await_suspend(std::coroutine_handle<> handle) {
        std::unique_ptr<std::optional<Start>> start(start_);
        detail::noteWorkStarted();
        std::function<void()> done = [handle] {
            LoopDispatcher::dispatch([handle] { handle.resume(); });
            detail::noteWorkFinished();
        };
        (**start)(std::move(done));
    }

    void await_resume() const noexcept {}

private:
    std::optional<Start>* start_;
};

/// co_await whenDone(std::move(start)); `start` receives the std::function<void()> to call when done.
template <class Start>
CompletionAwaitable<std::decay_t<Start>> whenDone(Start&& start) {
    return CompletionAwaitable<std::decay_t<Start>>(std::forward<Start>(start));
}

namespace detail {
// The one resumption of a stream wait: whichever comes first, the stream's ready callback or the stop,
// posts it; the other does nothing.
struct StreamWait {
    std::atomic<bool> fired{false};
    std::coroutine_handle<> handle;
    static void wake(const std::shared_ptr<StreamWait>& wait) {
        if (wait->fired.exchange(true)) return;
        LoopDispatcher::dispatch([handle = wait->handle] { handle.resume(); });
    }
};
}  // namespace detail

// Trivially destructible for the same reason as OffLoopAwaitable.
template <class T>
class StreamNextAwaitable {
public:
    StreamNextAwaitable(std::shared_ptr<AsyncStream<T>> stream, std::stop_token stop)
        : state_(new State{std::move(stream), std::move(stop), std::nullopt, std::nullopt}) {}

    bool await_ready() {
        if (state_->stop.stop_requested()) return true;
        state_->value = state_->stream->tryNext();
        return state_->value.has_value() || state_->stream->isFinished();
    }

    // Called on the main loop: a wake-up from another thread at once only queues the resumption, which
    // runs after this returns.
    void await_suspend(std::coroutine_handle<> handle) {
        auto wait = std::make_shared<detail::StreamWait>();
        wait->handle = handle;
        std::function<void()> wake = [wait] { detail::StreamWait::wake(wait); };
        state_->stream->whenReady(wake);
        state_->onStop.emplace(state_->stop, std::move(wake));
    }

    std::optional<T> await_resume() {
        std::unique_ptr<State> state(state_);
        state->onStop.reset();
        if (state->value) return std::move(state->value);
        if (state->stop.stop_requested()) return std::nullopt;
        return state->stream->tryNext();  // std::nullopt: the stream has ended
    }

private:
    struct State {
        std::shared_ptr<AsyncStream<T>> stream;
        std::stop_token stop;
        std::optional<T> value;
        std::optional<std::stop_callback<std::function<void()>>> onStop;
    };
    State* state_;
};

/// co_await nextOnLoop(stream, stop) on the main loop; the only consumer of `stream`.
template <class T>
StreamNextAwaitable<T> nextOnLoop(std::shared_ptr<AsyncStream<T>> stream, std::stop_token stop) {
    return StreamNextAwaitable<T>(std::move(stream), std::move(stop));
}

/// Sleeps on the main loop that can be cut short all at once.
class LoopSleepGroup {
public:
    LoopSleepGroup();
    LoopSleepGroup(const LoopSleepGroup&) = delete;
    LoopSleepGroup& operator=(const LoopSleepGroup&) = delete;
    /// Wakes every sleeper (their resumption is posted to the loop).
    ~LoopSleepGroup();

    class Awaitable {
    public:
        Awaitable(LoopSleepGroup& group, std::chrono::milliseconds duration) : group_(group), duration_(duration) {}
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { group_.add(handle, duration_); }
        void await_resume() const noexcept {}

    private:
        LoopSleepGroup& group_;
        std::chrono::milliseconds duration_;
    };

    /// co_await group.sleep(d). Call on the main loop.
    Awaitable sleep(std::chrono::milliseconds duration) { return Awaitable(*this, duration); }
    /// Ends every current sleep now; the sleepers resume on the next loop iteration.
    void wakeAll();
    std::size_t sleeperCount() const { return sleepers_.size(); }

private:
    void add(std::coroutine_handle<> handle, std::chrono::milliseconds duration);
    void fire(std::uint64_t id);

    std::unique_ptr<QObject> owner_;
    std::map<std::uint64_t, std::pair<QTimer*, std::coroutine_handle<>>> sleepers_;
    std::uint64_t nextID_ = 0;
};

}  // namespace fennow
