#pragma once

// A thread-safe, unbounded, single-consumer stream of values.
//
// Producers call yield() from any thread; the consumer pulls with next(), which blocks until an
// element arrives or the stream ends. Elements yielded before anyone reads are buffered. finish()
// ends the stream exactly once: buffered elements are still delivered, then next() returns
// std::nullopt for good. Owners hand the stream out as a std::shared_ptr and usually create it on
// first access through LazyAsyncStream (below).

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace fennow {

template <typename T>
class AsyncStream {
public:
    AsyncStream() = default;
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;

    // Appends an element. Returns false (and drops it) once the stream is finished.
    bool yield(T value) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            buffer_.push_back(std::move(value));
        }
        ready_.notify_one();
        return true;
    }

    // Ends the stream. Idempotent; returns true only for the call that finished it.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            finished_ = true;
        }
        ready_.notify_all();
        return true;
    }

    // Blocks until an element is available (returns it) or the stream has ended (std::nullopt).
    std::optional<T> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !buffer_.empty() || finished_; });
        return popLocked();
    }

    // Like next(), but also returns std::nullopt as soon as `stop` is requested. A cancelled read
    // leaves the stream untouched: elements stay buffered for a later reader.
    std::optional<T> next(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, stop, [&] { return !buffer_.empty() || finished_; });
        if (stop.stop_requested() && buffer_.empty()) return std::nullopt;
        return popLocked();
    }

    // Returns the first buffered element without blocking, or std::nullopt when there is none.
    std::optional<T> tryNext() {
        std::lock_guard lock(mutex_);
        return popLocked();
    }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    std::size_t bufferedCount() const {
        std::lock_guard lock(mutex_);
        return buffer_.size();
    }

private:
    std::optional<T> popLocked() {
        if (buffer_.empty()) return std::nullopt;
        std::optional<T> value(std::move(buffer_.front()));
        buffer_.pop_front();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<T> buffer_;
    bool finished_ = false;
};

// The owner's side of a stream that is "created on first access and finished exactly once".
//
// stream() creates the stream on its first call and returns the same one afterwards. Until then
// yield() drops its element (nobody has asked for the stream yet). finish() ends the stream if it
// exists; if it does not exist yet, a later stream() returns an already finished stream, so a
// consumer arriving after the end never waits forever. All members are thread-safe and take only
// this object's own lock, so owners can call them without holding theirs.
template <typename T>
class LazyAsyncStream {
public:
    std::shared_ptr<AsyncStream<T>> stream() {
        std::lock_guard lock(mutex_);
        if (!stream_) {
            stream_ = std::make_shared<AsyncStream<T>>();
            if (finished_) stream_->finish();
        }
        return stream_;
    }

    // True once stream() has been called.
    bool isCreated() const {
        std::lock_guard lock(mutex_);
        return stream_ != nullptr;
    }

    bool yield(T value) {
        auto s = current();
        return s && s->yield(std::move(value));
    }

    // Returns true only for the call that ended the stream.
    bool finish() {
        std::shared_ptr<AsyncStream<T>> s;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            finished_ = true;
            s = stream_;
        }
        if (s) s->finish();
        return true;
    }

private:
    std::shared_ptr<AsyncStream<T>> current() const {
        std::lock_guard lock(mutex_);
        return stream_;
    }

    mutable std::mutex mutex_;
    std::shared_ptr<AsyncStream<T>> stream_;
    bool finished_ = false;
};

}  // namespace fennow
