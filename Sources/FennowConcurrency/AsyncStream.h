#pragma once

// A thread-safe, single-consumer stream of values.
//
// Producers call yield() from any thread; the consumer pulls with next(), which blocks until an
// element arrives or the stream ends. Elements yielded before anyone reads are buffered. finish()
// ends the stream exactly once: buffered elements are still delivered, then next() returns
// std::nullopt for good. Owners hand the stream out as a std::shared_ptr and usually create it on
// first access through LazyAsyncStream (below).
//
// Bound: a stream may limit what it holds unread (AsyncStreamBound). A yield that would go past
// the bound overflows the stream: it drops everything buffered and ends at once, and that yield
// and every later one return false. A new stream starts with AsyncStreamDefaultBound<T>, which is
// no bound unless T's own header says otherwise; removeBound() lifts it for good.
//
// Read-ahead (flow control): a stream may also say how much its producer should get ahead of the
// consumer (setReadAhead). It refuses nothing: it only tells a producer when to pause. A producer
// that can block waits with waitForRoom(); one driven by callbacks asks hasRoom() and, when there
// is none, leaves a whenRoom() callback that the consumer's read runs once the stream is below the
// read-ahead again. Without a read-ahead (the default) there is always room.
//
// A consumer driven by callbacks (an event loop that must not block in next()) leaves a whenReady()
// callback: the yield or finish that gives it something to read runs it once, on that producer's
// thread, and the consumer then reads with tryNext().

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace fennow {

// What a stream may hold unread: at most `maxElements` elements whose costs add up to at most
// `maxCost`. The default is no bound.
struct AsyncStreamBound {
    std::size_t maxElements = std::numeric_limits<std::size_t>::max();
    std::size_t maxCost = std::numeric_limits<std::size_t>::max();
};

// The bound a new AsyncStream<T> starts with, and what one element costs against it. A type that
// needs a bound specialises this template in its own header, right after its definition, so every
// user of the type sees the same one.
template <typename T>
struct AsyncStreamDefaultBound {
    static constexpr AsyncStreamBound bound{};
    static std::size_t cost(const T&) { return 0; }
};

template <typename T>
class AsyncStream {
public:
    AsyncStream() = default;
    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;

    // Appends an element. Returns false (and drops it) once the stream is finished, and when the
    // element would take the stream past its bound (the stream then overflows: see above).
    bool yield(T value) {
        bool overflow = false;
        std::function<void()> ready;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            const std::size_t cost = AsyncStreamDefaultBound<T>::cost(value);
            overflow = buffer_.size() >= bound_.maxElements || cost > bound_.maxCost - bufferedCost_;
            if (overflow) {
                overflowed_ = true;
                finished_ = true;
                std::deque<T>().swap(buffer_);
                bufferedCost_ = 0;
            } else {
                buffer_.push_back(std::move(value));
                bufferedCost_ += cost;
            }
            ready = std::exchange(onReady_, nullptr);
        }
        if (overflow) {
            ready_.notify_all();
            room_.notify_all();
            if (ready) ready();
            return false;
        }
        ready_.notify_one();
        if (ready) ready();
        return true;
    }

    // Runs `ready` once there is something to read: an element buffered or the stream ended. At once
    // on this thread when that is already so; otherwise on the thread of the yield() or finish() that
    // makes it so, outside the stream's lock. One callback at a time: a later call replaces one not
    // yet run.
    void whenReady(std::function<void()> ready) {
        {
            std::lock_guard lock(mutex_);
            if (buffer_.empty() && !finished_) {
                onReady_ = std::move(ready);
                return;
            }
        }
        ready();
    }

    // Lifts the bound for the rest of the stream's life (a stream that already overflowed stays
    // ended).
    void removeBound() {
        std::lock_guard lock(mutex_);
        bound_ = AsyncStreamBound{};
    }

    // Sets how much may wait unread before a producer pauses (see above). Waiting producers and a
    // left callback see the new value at once.
    void setReadAhead(AsyncStreamBound readAhead) {
        std::function<void()> resume;
        {
            std::lock_guard lock(mutex_);
            readAhead_ = readAhead;
            if (hasRoomLocked()) resume = std::exchange(onRoom_, nullptr);
        }
        room_.notify_all();
        if (resume) resume();
    }

    // True while the stream holds less than its read-ahead (always without one), and once it ended
    // (a producer then learns of the end from its next yield).
    bool hasRoom() const {
        std::lock_guard lock(mutex_);
        return hasRoomLocked();
    }

    // Blocks while the stream holds its read-ahead or more. Returns true when there is room, false
    // when the stream ended or `stop` was requested.
    bool waitForRoom(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, stop, [&] { return finished_ || hasRoomLocked(); });
        return !finished_ && !stop.stop_requested();
    }

    // Runs `resume` once there is room: at once (on this thread) when there is room now, else on
    // the thread of the read that makes room. One callback at a time (a new one replaces the one
    // left before); a stream that ends drops it without running it.
    void whenRoom(std::function<void()> resume) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            if (!hasRoomLocked()) {
                onRoom_ = std::move(resume);
                return;
            }
        }
        resume();
    }

    // True once a yield went past the bound.
    bool overflowed() const {
        std::lock_guard lock(mutex_);
        return overflowed_;
    }

    // Ends the stream. Idempotent; returns true only for the call that finished it.
    bool finish() {
        std::function<void()> dropped;
        std::function<void()> ready;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            finished_ = true;
            dropped = std::exchange(onRoom_, nullptr);
            ready = std::exchange(onReady_, nullptr);
        }
        ready_.notify_all();
        room_.notify_all();
        if (ready) ready();
        return true;
    }

    // Blocks until an element is available (returns it) or the stream has ended (std::nullopt).
    std::optional<T> next() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !buffer_.empty() || finished_; });
        auto value = popLocked();
        madeRoom(lock);
        return value;
    }

    // Like next(), but also returns std::nullopt as soon as `stop` is requested. A cancelled read
    // leaves the stream untouched: elements stay buffered for a later reader.
    std::optional<T> next(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, stop, [&] { return !buffer_.empty() || finished_; });
        if (stop.stop_requested() && buffer_.empty()) return std::nullopt;
        auto value = popLocked();
        madeRoom(lock);
        return value;
    }

    // Returns the first buffered element without blocking, or std::nullopt when there is none.
    std::optional<T> tryNext() {
        std::unique_lock lock(mutex_);
        auto value = popLocked();
        madeRoom(lock);
        return value;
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
    bool hasRoomLocked() const {
        return finished_ || (buffer_.size() < readAhead_.maxElements && bufferedCost_ < readAhead_.maxCost);
    }

    // After a read: wakes a waiting producer and runs a left callback once there is room. Takes
    // `lock` held and releases it.
    void madeRoom(std::unique_lock<std::mutex>& lock) {
        if (!readAheadSet() || !hasRoomLocked()) return;
        std::function<void()> resume = std::exchange(onRoom_, nullptr);
        lock.unlock();
        room_.notify_all();
        if (resume) resume();
    }

    bool readAheadSet() const {
        return readAhead_.maxElements != std::numeric_limits<std::size_t>::max() ||
               readAhead_.maxCost != std::numeric_limits<std::size_t>::max();
    }

    std::optional<T> popLocked() {
        if (buffer_.empty()) return std::nullopt;
        std::optional<T> value(std::move(buffer_.front()));
        buffer_.pop_front();
        bufferedCost_ -= AsyncStreamDefaultBound<T>::cost(*value);
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::condition_variable_any room_;  // producers waiting for room below the read-ahead
    std::deque<T> buffer_;
    AsyncStreamBound bound_ = AsyncStreamDefaultBound<T>::bound;
    std::size_t bufferedCost_ = 0;
    AsyncStreamBound readAhead_{};  // none: there is always room
    std::function<void()> onRoom_;
    std::function<void()> onReady_;  // a callback-driven consumer waiting for an element or the end
    bool finished_ = false;
    bool overflowed_ = false;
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
