#include "FennowTransport/UnixSocketPeerConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "FennowBuildConfig.h"
#include "FennowTransport/UnixSocketIPCError.h"
#include "FennowTransport/UnixSocketSupport.h"

namespace fennow {

using unixsocket::FileDescriptor;

namespace {

constexpr std::size_t readBufferSize = 16'384;

bool isRetryable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

std::shared_ptr<UnixSocketPeerConnection> UnixSocketPeerConnection::create(int fd, OnClose onClose,
                                                                           UnixSocketPeerOptions options) {
    return std::shared_ptr<UnixSocketPeerConnection>(
        new UnixSocketPeerConnection(fd, std::move(onClose), options));
}

UnixSocketPeerConnection::UnixSocketPeerConnection(int fd, OnClose onClose, UnixSocketPeerOptions options)
    : fdNumber_(fd),
      onClose_(std::move(onClose)),
      options_(options),
      fd_(std::make_shared<FileDescriptor>(fd)) {
    // Writing to a closed peer must fail with EPIPE instead of raising SIGPIPE: every send below
    // passes MSG_NOSIGNAL (Linux has no per-socket option for it).
}

UnixSocketPeerConnection::~UnixSocketPeerConnection() {
    close();
    // reader_ joins here (or detaches when this runs on the reader thread); the shutdown in
    // close() has already woken it.
}

std::shared_ptr<AsyncStream<LocalIPCMessage>> UnixSocketPeerConnection::incomingMessages() {
    return incoming_.stream();
}

bool UnixSocketPeerConnection::isClosed() const {
    std::lock_guard lock(lock_);
    return closed_;
}

void UnixSocketPeerConnection::startReading() {
    incomingMessages();  // the stream exists before the first byte is read
    std::lock_guard lock(lock_);
    if (closed_ || reader_.isActive()) return;
    unixsocket::setNonBlocking(fd_->get());
    reader_ = Task([weak = weak_from_this(), fd = fd_](std::stop_token stop) { readLoop(weak, fd, stop); });
}

void UnixSocketPeerConnection::readLoop(std::weak_ptr<UnixSocketPeerConnection> weak,
                                        std::shared_ptr<FileDescriptor> fd, std::stop_token stop) {
    std::vector<std::uint8_t> buffer(readBufferSize);
    while (!stop.stop_requested()) {
        pollfd ready{fd->get(), POLLIN, 0};
        // close() shuts the socket down, which wakes this wait.
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
            if (auto self = weak.lock()) self->close();
            return;
        }
        if (stop.stop_requested()) return;
        // Drain everything readable, holding the connection only for this pass.
        auto self = weak.lock();
        if (!self) return;
        while (true) {
            const ssize_t received = ::recv(fd->get(), buffer.data(), buffer.size(), 0);
            if (received > 0) {
                if (!self->receive(buffer.data(), static_cast<std::size_t>(received))) return;
                continue;
            }
            if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // no bytes for now
            if (received < 0 && errno == EINTR) continue;
            self->close();  // the peer shut its end down, or a read error
            return;
        }
    }
}

bool UnixSocketPeerConnection::receive(const std::uint8_t* data, std::size_t size) {
    std::vector<LocalIPCMessage> messages;
    {
        std::unique_lock lock(lock_);
        if (closed_) return false;
        try {
            messages = decoder_.append(ByteView(data, size));
        } catch (...) {
            // A length over the limit or a body that is not a message: drop the connection.
            lock.unlock();
            close();
            return false;
        }
    }
    for (auto& message : messages) incoming_.yield(std::move(message));
    return true;
}

void UnixSocketPeerConnection::send(const LocalIPCMessage& message) {
    Bytes frame = LocalIPCFrameDecoder::encode(message);  // framing errors reach the caller unchanged
    writeQueue().sync([weak = weak_from_this(), &frame] {
        auto self = weak.lock();
        if (!self) throw UnixSocketIPCError::disconnected();
        self->writeFrame(frame);
    });
}

void UnixSocketPeerConnection::sendAsync(const LocalIPCMessage& message,
                                         std::function<void(std::exception_ptr)> done) {
    Bytes frame = LocalIPCFrameDecoder::encode(message);
    writeQueue().post([weak = weak_from_this(), frame = std::move(frame), done = std::move(done)] {
        std::exception_ptr error;
        try {
            auto self = weak.lock();
            if (!self) throw UnixSocketIPCError::disconnected();
            self->writeFrame(frame);
        } catch (...) {
            error = std::current_exception();
        }
        if (done) done(error);
    });
}

SerialQueue& UnixSocketPeerConnection::writeQueue() {
    std::lock_guard lock(writeQueueLock_);
    if (!writeQueue_) writeQueue_ = std::make_unique<SerialQueue>(FENNOW_VENDOR_PREFIX ".fennow.unixipc.write");
    return *writeQueue_;
}

void UnixSocketPeerConnection::writeFrame(const Bytes& frame) {
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<FileDescriptor> fd;
    {
        std::lock_guard lock(lock_);
        if (closed_) throw UnixSocketIPCError::disconnected();
        fd = fd_;  // keeps the descriptor open until this write is done
    }
    std::size_t offset = 0;
    Clock::time_point lastProgress = Clock::now();
    while (offset < frame.size()) {
        if (isClosed()) throw UnixSocketIPCError::disconnected();  // checked before every retry
        const ssize_t sent = ::send(fd->get(), frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL);
        if (sent > 0) {
            offset += static_cast<std::size_t>(sent);
            lastProgress = Clock::now();
            continue;
        }
        const int error = sent < 0 ? errno : EAGAIN;
        if (!isRetryable(error)) {
            // The rest of this frame can never follow: a later frame would be read as its tail.
            if (offset > 0) close();
            throw UnixSocketIPCError::socketError(unixsocket::errnoMessage("send() failed: ", error));
        }
        const auto left = lastProgress + options_.writeProgressTimeout - Clock::now();
        if (left <= Clock::duration::zero()) {
            close();  // a peer that does not read is dropped
            throw UnixSocketIPCError::socketError(unixsocket::errnoMessage("send() failed: ", ETIMEDOUT));
        }
        // Wait until the socket takes bytes again; close() wakes this through the shutdown.
        const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd ready{fd->get(), POLLOUT, 0};
        ::poll(&ready, 1, static_cast<int>(std::min<long long>(leftMs, 60'000)));
    }
}

void UnixSocketPeerConnection::close() {
    // The close handler may drop the owner's last reference: this stays alive until close() is done
    // (none to take when the destructor closes).
    const auto self = weak_from_this().lock();
    std::shared_ptr<FileDescriptor> fd;
    {
        std::lock_guard lock(lock_);
        if (closed_) return;
        closed_ = true;
        fd = std::move(fd_);
    }
    // reader_ no longer changes once closed_ is set. Cancelling only requests stop, never waits.
    reader_.cancel();
    // Wake the reader and any blocked write; the descriptor itself closes when the last of
    // them (and this local reference) lets go.
    ::shutdown(fd->get(), SHUT_RDWR);
    fd.reset();
    // The handler runs before the stream ends: whoever sees the end sees the close finished.
    if (onClose_) onClose_(fdNumber_);
    incoming_.finish();
}

}  // namespace fennow
