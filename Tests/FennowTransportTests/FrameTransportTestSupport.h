#pragma once
// Helpers for the frame-transport, channel and handshake tests: socketpairs, a raw peer that
// reads and writes bytes on the far end, and stream reads with a liveness guard (a guard only
// stops a broken test from hanging; no assertion depends on timing).

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowConcurrency/Task.h"
#include "FennowProtocol/FrameCodec.h"
#include "FennowTransport/StreamFrameConnection.h"

namespace fennow::testing {

inline constexpr std::chrono::seconds kGuard{10};

/// A connected pair of descriptors (close-on-exec).
inline std::pair<int, int> makeSocketPair(int type = SOCK_STREAM) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE() << "socketpair failed";
    return {fds[0], fds[1]};
}

/// The next element of `stream`, or std::nullopt at its end or when the guard passes.
template <typename T>
std::optional<T> nextGuarded(const std::shared_ptr<AsyncStream<T>>& stream,
                             std::chrono::steady_clock::duration guard = kGuard) {
    std::stop_source stop;
    Task watchdog([stop, guard](std::stop_token token) mutable {
        if (sleepFor(token, guard)) stop.request_stop();
    });
    auto value = stream->next(stop.get_token());
    watchdog.cancel();
    return value;
}

/// True when `stream` ends (after draining nothing) within the guard.
template <typename T>
bool endsGuarded(const std::shared_ptr<AsyncStream<T>>& stream) {
    if (nextGuarded(stream).has_value()) return false;
    return stream->isFinished();
}

/// The far end of a socketpair, driven byte by byte by the test.
class RawPeer {
public:
    explicit RawPeer(int fd) : fd_(fd) {}
    ~RawPeer() { closeNow(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int fd() const { return fd_; }

    void closeNow() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    void write(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << "peer write failed";
            done += static_cast<std::size_t>(n);
        }
    }

    void writeFrame(const FennowFrame& frame) { write(FrameCodec::encode(frame)); }

    /// Several frames in one write: they reach the other side before it can react to any.
    void writeFrames(const std::vector<FennowFrame>& frames) {
        Bytes all;
        for (const FennowFrame& frame : frames) {
            const Bytes bytes = FrameCodec::encode(frame);
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        write(all);
    }

    /// Reads what is there (waiting up to the guard for the first byte); empty at end of stream.
    Bytes readSome() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) <= 0) {
            ADD_FAILURE() << "peer read timed out";
            return {};
        }
        Bytes buffer(65'536);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return buffer;
    }

    /// True when the next read reports the end of the stream (no byte in between).
    bool seesEndOfStream() { return readSome().empty(); }

    /// Reads until `count` bytes have arrived (or the stream ends).
    Bytes readExactly(std::size_t count) {
        Bytes out;
        while (out.size() < count) {
            Bytes some = readSome();
            if (some.empty()) break;
            out.insert(out.end(), some.begin(), some.end());
        }
        return out;
    }

    /// The next whole frame sent to this peer, or none at the end of the stream.
    std::optional<FennowFrame> readFrame() {
        while (pending_.empty()) {
            Bytes some = readSome();
            if (some.empty()) return std::nullopt;
            for (auto& f : decoder_.append(some)) pending_.push_back(std::move(f));
        }
        FennowFrame f = std::move(pending_.front());
        pending_.erase(pending_.begin());
        return f;
    }

private:
    int fd_;
    FrameStreamDecoder decoder_;
    std::vector<FennowFrame> pending_;
};

/// Two started connections over one socketpair, talking to each other.
struct ConnectedPair {
    std::shared_ptr<StreamFrameConnection> a;
    std::shared_ptr<StreamFrameConnection> b;
};

inline ConnectedPair makeConnectedPair(TransportMode mode = TransportMode::ble) {
    auto [x, y] = makeSocketPair();
    ConnectedPair pair{StreamFrameConnection::create(x, x, mode, "test.a"),
                       StreamFrameConnection::create(y, y, mode, "test.b")};
    pair.a->start();
    pair.b->start();
    return pair;
}

inline FennowFrame makeFrame(MessageType type, Bytes payload, std::uint32_t streamID = 0) {
    FennowFrame f;
    f.messageType = type;
    f.streamID = streamID;
    f.payload = std::move(payload);
    return f;
}

}  // namespace fennow::testing
