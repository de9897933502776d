#include "FennowTransport/UnixSocketIPCClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "FennowTransport/UnixSocketIPCError.h"
#include "FennowTransport/UnixSocketSupport.h"

namespace fennow {

namespace {

using Clock = std::chrono::steady_clock;

// Pause between attempts while the companion's backlog is full: a local socket cannot report
// through poll() when room appears, so the attempt is simply repeated.
constexpr std::chrono::milliseconds kBacklogRetryInterval{10};

int remainingMs(Clock::time_point deadline) {
    // Rounded up: a part of a millisecond still left is waited for, never cut off.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Closes the socket on every failure until it is handed over.
class PendingDescriptor {
public:
    explicit PendingDescriptor(int fd) noexcept : fd_(fd) {}
    PendingDescriptor(const PendingDescriptor&) = delete;
    PendingDescriptor& operator=(const PendingDescriptor&) = delete;
    ~PendingDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

[[noreturn]] void fail(int error) {
    throw UnixSocketIPCError::socketError(unixsocket::errnoMessage("connect() failed: ", error));
}

// A non-blocking socket connected to `path` within `timeLimit`.
int connectWithin(const std::string& path, std::chrono::milliseconds timeLimit) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!unixsocket::makeAddress(path, address, length)) {
        throw UnixSocketIPCError::socketError("Socket path exceeds sun_path limit");
    }
    PendingDescriptor fd{unixsocket::makeSocket()};
    if (!unixsocket::setNonBlocking(fd.get())) fail(errno);
    const Clock::time_point deadline = Clock::now() + timeLimit;
    while (true) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN) {  // the listener's backlog is full: it is alive but not accepting
            const int left = remainingMs(deadline);
            if (left == 0) fail(ETIMEDOUT);
            ::poll(nullptr, 0, std::min<int>(left, static_cast<int>(kBacklogRetryInterval.count())));
            continue;
        }
        if (error != EINPROGRESS) fail(error);
        // A connection under way (not what local sockets do today): wait for it, within the limit.
        pollfd ready{fd.get(), POLLOUT, 0};
        int polled = 0;
        do {
            polled = ::poll(&ready, 1, remainingMs(deadline));
        } while ((polled < 0 && errno == EINTR) || (polled == 0 && Clock::now() < deadline));
        if (polled == 0) fail(ETIMEDOUT);
        int result = 0;
        socklen_t resultLength = sizeof result;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &result, &resultLength) != 0) fail(errno);
        if (result != 0) fail(result);
        break;
    }
    return fd.release();  // the peer connection owns it from here
}

}  // namespace

UnixSocketIPCClient::UnixSocketIPCClient(std::string socketPath, UnixSocketPeerOptions options)
    : socketPath_(std::move(socketPath)), options_(options) {}

UnixSocketIPCClient::~UnixSocketIPCClient() { disconnect(); }

std::shared_ptr<UnixSocketPeerConnection> UnixSocketIPCClient::connect(std::chrono::milliseconds timeLimit) {
    const int fd = connectWithin(socketPath_, timeLimit);
    auto peer = UnixSocketPeerConnection::create(fd, {}, options_);
    std::shared_ptr<UnixSocketPeerConnection> previous;
    {
        std::lock_guard lock(lock_);
        previous = std::exchange(peer_, peer);
    }
    if (previous) previous->close();  // closed outside the lock, like every close
    peer->startReading();
    return peer;
}

void UnixSocketIPCClient::disconnect() {
    std::shared_ptr<UnixSocketPeerConnection> previous;
    {
        std::lock_guard lock(lock_);
        previous = std::move(peer_);
    }
    if (previous) previous->close();
}

std::shared_ptr<UnixSocketPeerConnection> UnixSocketIPCClient::peer() const {
    std::lock_guard lock(lock_);
    return peer_;
}

}  // namespace fennow
