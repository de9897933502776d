#include "FennowTransport/StreamFrameConnection.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FennowConcurrency/OnceContinuation.h"
#include "FennowConcurrency/Task.h"

namespace fennow {

namespace {

bool isSocket(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

void prepareDescriptor(int fd) {
    if (fd < 0) return;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int fdFlags = ::fcntl(fd, F_GETFD);
    if (fdFlags >= 0) ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC);
}

std::string errnoText(int error) {
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not live in `buffer`.
    const char* text = ::strerror_r(error, buffer, sizeof buffer);
    return text && *text ? std::string(text) : std::string("Stream write failed");
}

// Waits until `fd` is ready for `events` or the wake-up descriptor fires. Interruptions retry.
void waitReady(int fd, short events, int wakeFD) {
    pollfd fds[2] = {{fd, events, 0}, {wakeFD, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::shared_ptr<StreamFrameConnection> StreamFrameConnection::create(int inputFD, int outputFD,
                                                                     TransportMode transportMode,
                                                                     std::string queueLabel,
                                                                     std::size_t maxWriteSize) {
    return std::make_shared<StreamFrameConnection>(PrivateTag{}, inputFD, outputFD, transportMode,
                                                   std::move(queueLabel), maxWriteSize);
}

StreamFrameConnection::StreamFrameConnection(PrivateTag, int inputFD, int outputFD, TransportMode transportMode,
                                             std::string queueLabel, std::size_t maxWriteSize)
    : transportMode_(transportMode),
      inputFD_(inputFD),
      outputFD_(outputFD),
      inputIsSocket_(isSocket(inputFD)),
      outputIsSocket_(isSocket(outputFD)),
      maxWriteSize_(maxWriteSize),
      wakeFD_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      ioQueue_(std::make_unique<SerialQueue>(std::move(queueLabel))) {
    prepareDescriptor(inputFD_);
    if (outputFD_ != inputFD_) prepareDescriptor(outputFD_);
}

StreamFrameConnection::~StreamFrameConnection() {
    // The reader holds the connection strongly, so it has ended (or is this very thread letting
    // go of its last reference). The queue's jobs hold it strongly while they run; destroying
    // the queue lets posted jobs finish first. Only then are the descriptors released.
    {
        std::lock_guard lock(stateLock_);
        closed_ = true;
    }
    if (wakeFD_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFD_, &one, sizeof one);
    }
    ioQueue_.reset();
    frames_.finish();
    if (inputFD_ >= 0) ::close(inputFD_);
    if (outputFD_ >= 0 && outputFD_ != inputFD_) ::close(outputFD_);
    if (wakeFD_ >= 0) ::close(wakeFD_);
}

std::shared_ptr<AsyncStream<FennowFrame>> StreamFrameConnection::incomingFrames() {
    return frames_.stream();
}

bool StreamFrameConnection::isClosed() const {
    std::lock_guard lock(stateLock_);
    return closed_;
}

void StreamFrameConnection::start() {
    // The stream exists before the first byte is read, so no frame is dropped.
    frames_.stream();
    {
        std::lock_guard lock(stateLock_);
        if (closed_ || readerStarted_) return;
        readerStarted_ = true;
    }
    std::weak_ptr<StreamFrameConnection> weak = weak_from_this();
    std::stop_source stop = Task::detached([weak](std::stop_token token) {
        auto self = weak.lock();
        if (!self) return;
        self->readLoop(token);
    });
    bool cancelNow = false;
    {
        std::lock_guard lock(stateLock_);
        readerStop_ = stop;
        cancelNow = closed_;
    }
    if (cancelNow) stop.request_stop();
}

void StreamFrameConnection::readLoop(std::stop_token stop) {
    std::vector<std::uint8_t> buffer(readBufferSize, 0);
    const auto stream = frames_.stream();
    while (!stop.stop_requested()) {
        {
            std::lock_guard lock(stateLock_);
            if (closed_) return;
        }
        // Nothing more is read while the reader of the frames is behind (its read-ahead): the peer's
        // writes then wait in the descriptor's buffer, and the peer slows down.
        if (!stream->waitForRoom(stop)) {
            if (!stop.stop_requested()) close();  // the stream ended: nobody reads any more
            return;
        }
        const ssize_t n = ::read(inputFD_, buffer.data(), buffer.size());
        if (n > 0) {
            std::vector<FennowFrame> frames;
            bool broken = false;
            {
                std::lock_guard lock(stateLock_);
                try {
                    frames = decoder_.append(ByteView(buffer.data(), static_cast<std::size_t>(n)));
                } catch (const std::exception&) {
                    broken = true;
                }
            }
            if (broken) {
                close();
                return;
            }
            for (FennowFrame& frame : frames) {
                // False when the stream ended: closed meanwhile, or a peer not yet authenticated
                // sent more than the stream holds unread (see FennowFrame.h). Either way, stop.
                if (!frames_.yield(std::move(frame))) {
                    close();
                    return;
                }
            }
            continue;
        }
        if (n == 0) {
            close();
            return;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            waitReady(inputFD_, POLLIN, wakeFD_);
            continue;
        }
        close();
        return;
    }
}

void StreamFrameConnection::send(const FennowFrame& frame) {
    // An encoding failure reaches the caller at once; nothing is written.
    Bytes bytes = FrameCodec::encode(frame);

    // The outcome travels back as a value, not as an exception object shared between threads.
    using Outcome = std::optional<FennowTransportError>;
    auto done = std::make_shared<OnceContinuation<Outcome>>();
    std::weak_ptr<StreamFrameConnection> weak = weak_from_this();
    ioQueue_->post([weak, done, bytes = std::move(bytes)] {
        auto self = weak.lock();
        if (!self) {
            done->resume(Outcome(FennowTransportError::connectionClosed()));
            return;
        }
        try {
            self->writeAll(bytes);
            done->resume(Outcome());
        } catch (const FennowTransportError& error) {
            done->resume(Outcome(error));
        } catch (...) {
            done->resume(Outcome(FennowTransportError::connectionFailed("Stream write failed")));
        }
    });
    if (Outcome failure = done->wait()) throw *failure;
}

void StreamFrameConnection::writeAll(const Bytes& bytes) {
    if (isClosed()) throw FennowTransportError::connectionClosed();

    std::size_t written = 0;
    int failure = 0;
    {
        std::lock_guard writeLock(writeLock_);
        while (written < bytes.size()) {
            if (isClosed()) throw FennowTransportError::connectionClosed();
            std::size_t chunk = bytes.size() - written;
            if (maxWriteSize_ > 0 && chunk > maxWriteSize_) chunk = maxWriteSize_;
            const ssize_t n = outputIsSocket_ ? ::send(outputFD_, bytes.data() + written, chunk, MSG_NOSIGNAL)
                                              : ::write(outputFD_, bytes.data() + written, chunk);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
                // The descriptor took nothing: wait until it takes more, or until close().
                waitReady(outputFD_, POLLOUT, wakeFD_);
                continue;
            }
            failure = errno;
            break;
        }
    }
    if (failure == 0) return;
    // A write cut short by close() (its shutdown breaks the pipe) reports the close.
    if (isClosed()) throw FennowTransportError::connectionClosed();
    // Part of the frame may be on the wire: the stream is out of step, so end it.
    if (written > 0) close();
    throw FennowTransportError::connectionFailed(errnoText(failure));
}

void StreamFrameConnection::close() {
    std::stop_source stop;
    {
        std::lock_guard lock(stateLock_);
        if (closed_) return;
        closed_ = true;
        stop = std::exchange(readerStop_, std::stop_source(std::nostopstate));
    }
    if (stop.stop_possible()) stop.request_stop();
    // Tell the peer, and wake a reader or writer blocked in poll().
    if (inputIsSocket_) ::shutdown(inputFD_, SHUT_RDWR);
    if (outputIsSocket_ && outputFD_ != inputFD_) ::shutdown(outputFD_, SHUT_RDWR);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFD_, &one, sizeof one);
    frames_.finish();
}

}  // namespace fennow
