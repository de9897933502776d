#pragma once

// A one-shot result slot that a blocked caller waits on.
//
// The first resume() — with a value or with an error — wins; later ones do nothing and return
// false. wait() blocks until then and returns the value or rethrows the error. Share it between
// the waiter and the resumers with std::shared_ptr. OnceContinuation<void> resumes without a
// value.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace fennow {

template <typename T>
class OnceContinuation {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    OnceContinuation() = default;
    OnceContinuation(const OnceContinuation&) = delete;
    OnceContinuation& operator=(const OnceContinuation&) = delete;

    // Resumes with a value. Returns true if this call won.
    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool resume(U value) {
        return settle<1>(Stored(std::move(value)));
    }

    // Resumes a void continuation. Returns true if this call won.
    template <typename U = T>
        requires std::is_void_v<U>
    bool resume() {
        return settle<1>(std::monostate{});
    }

    // Resumes with an error that wait() rethrows. Returns true if this call won.
    bool resume(std::exception_ptr error) { return settle<2>(std::move(error)); }

    bool isResumed() const {
        std::lock_guard lock(mutex_);
        return result_.index() != 0;
    }

    // Blocks until resumed; returns the value or rethrows the error.
    T wait() {
        std::unique_lock lock(mutex_);
        resumed_.wait(lock, [&] { return result_.index() != 0; });
        return take();
    }

    // Like wait(), but gives up after `timeout`: std::nullopt (or false for void) on time-out.
    auto waitFor(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mutex_);
        const bool done = resumed_.wait_for(lock, timeout, [&] {
            return result_.index() != 0;
        });
        if constexpr (std::is_void_v<T>) {
            if (done) take();
            return done;
        } else {
            return done ? std::optional<T>(take()) : std::nullopt;
        }
    }

private:
    // Result states by index: 0 not yet resumed, 1 resumed with a value, 2 with an error.
    using Result = std::variant<std::monostate, Stored, std::exception_ptr>;

    template <std::size_t Index, typename V>
    bool settle(V&& outcome) {
        {
            std::lock_guard lock(mutex_);
            if (result_.index() != 0) return false;
            result_.template emplace<Index>(std::forward<V>(outcome));
        }
        resumed_.notify_all();
        return true;
    }

    // Called with the lock held and a result present. Copies the value when it can, so several
    // waiters each get it; move-only values go to the first waiter.
    T take() {
        if (auto* error = std::get_if<2>(&result_)) std::rethrow_exception(*error);
        if constexpr (std::is_void_v<T>) {
            return;
        } else if constexpr (std::is_copy_constructible_v<T>) {
            return std::get<1>(result_);
        } else {
            return std::move(std::get<1>(result_));
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable resumed_;
    Result result_;
};

}  // namespace fennow
