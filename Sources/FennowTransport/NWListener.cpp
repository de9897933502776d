/*
 * Listens on a TCP port from a thread of its own and hands each accepted socket to a handler as a
 * server-side TLS connection. start() launches the thread, whose run() opens the socket, reports
 * ready or failed, registers the service and polls for connections. cancel() only sets a flag and
 * wakes that poll; the thread then tears everything down and reports cancelled. The thread holds a
 * strong reference, so a started listener lives until it is cancelled, even if its owner lets go.
 * mutex_ guards the handlers, the flags and the port.
 */
#include "FennowTransport/NWListener.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FennowTransport/NWTLSConnection.h"
#include "FennowTransport/NWTLSContext.h"

namespace fennow {

namespace {

constexpr int kBacklog = 128;
// A full descriptor table pauses accepting this long instead of spinning.
constexpr std::chrono::milliseconds kDescriptorPause{100};

std::atomic<std::size_t> gRunningThreads{0};

}  // namespace

std::shared_ptr<NWListener> NWListener::make(NWParameters parameters, std::uint16_t port,
                                             std::shared_ptr<DnsSd> dnsSd) {
    auto context = std::make_shared<const NWTLSContext>(std::move(parameters), NWTLSContext::Role::server);
    return std::shared_ptr<NWListener>(new NWListener(std::move(context), port, std::move(dnsSd)));
}

NWListener::NWListener(std::shared_ptr<const NWTLSContext> context, std::uint16_t port, std::shared_ptr<DnsSd> dnsSd)
    : context_(std::move(context)), requestedPort_(port), dnsSd_(std::move(dnsSd)) {}

NWListener::~NWListener() = default;

// Takes no lock, and run() reads service_ on the listener's thread, so it must be called before
// start().
void NWListener::setService(std::optional<Service> service) { service_ = std::move(service); }

void NWListener::setStateUpdateHandler(StateHandler handler) {
    std::lock_guard lock(mutex_);
    stateHandler_ = std::move(handler);
}

void NWListener::setNewConnectionHandler(NewConnectionHandler handler) {
    std::lock_guard lock(mutex_);
    connectionHandler_ = std::move(handler);
}

void NWListener::setServiceRegistrationUpdateHandler(ServiceRegistrationHandler handler) {
    std::lock_guard lock(mutex_);
    registrationHandler_ = std::move(handler);
}

// Only the first call has an effect, and it does not wait for the socket: the result arrives
// through the state handler, which therefore has to be set beforehand.
void NWListener::start(const std::string& queueLabel) {
    bool cancelledBeforeStart = false;
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        cancelledBeforeStart = cancelRequested_;
    }
    if (cancelledBeforeStart) {
        // Nothing will ever run: say so at once instead of leaving a start to its time-out.
        emitState({NWListenerState::Kind::cancelled, std::nullopt});
        return;
    }
    // Counted before the thread exists and uncounted after it has dropped its reference, so a
    // listener still held by its thread is always in the count.
    ++gRunningThreads;
    task_ = Task([self = shared_from_this(), queueLabel](std::stop_token) mutable {
        // Linux refuses thread names longer than 15 characters. The end is kept because it tells
        // threads apart: a label ending in ".fennow.nwserver" becomes "fennow.nwserver".
        const std::string name = queueLabel.size() > 15 ? queueLabel.substr(queueLabel.size() - 15) : queueLabel;
        pthread_setname_np(pthread_self(), name.c_str());
        self->run();
        self.reset();
        --gRunningThreads;
    });
}

// Returns without waiting for the thread. The flag is set before the wake, so the woken thread is
// sure to see it. Before a start the flag alone is enough, because start() checks it.
void NWListener::cancel() {
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelRequested_) return;
        cancelRequested_ = true;
        started = started_;
    }
    if (started) wake_.wake();
}

std::size_t NWListener::runningThreadCount() { return gRunningThreads.load(); }

std::optional<std::uint16_t> NWListener::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

bool NWListener::isCancelRequested() const {
    std::lock_guard lock(mutex_);
    return cancelRequested_;
}

// The handler is called without the lock because it calls back into port() and cancel(), which
// take the same mutex.
void NWListener::emitState(NWListenerState state) {
    StateHandler handler;
    {
        std::lock_guard lock(mutex_);
        handler = stateHandler_;
    }
    if (handler) handler(state);
}

// On false, error holds the reason. On true it may still hold the failed IPv6 attempt, so read it
// only after a false. The descriptor's owner closes the socket on each early return.
bool NWListener::openSocket(NWError& error) {
    const int on = 1;
    const int off = 0;
    // With IPV6_V6ONLY turned off, this one socket takes IPv4 peers as well.
    NWFileDescriptor fd(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd.valid()) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(requestedPort_);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error = NWError::posix(errno);
            // Only errors saying that IPv6 is not available lead to the IPv4 attempt. Others, such
            // as a port already in use, end the start, since IPv4 alone would hide them and leave
            // IPv6 peers unserved.
            if (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL) return false;
            fd.reset();
        }
    }
    if (!fd.valid()) {
        // No IPv6 here: IPv4 only.
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!fd.valid()) {
            error = NWError::posix(errno);
            return false;
        }
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(requestedPort_);
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            error = NWError::posix(errno);
            return false;
        }
    }
    if (::listen(fd.get(), kBacklog) != 0) {
        error = NWError::posix(errno);
        return false;
    }
    // Asks for the port actually bound, because a requested port of 0 lets the kernel choose one.
    // The storage type has room for either address family.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        error = NWError::posix(errno);
        return false;
    }
    const std::uint16_t port = nwEndpointOfAddress(&bound, length).asHostPort()->port;
    {
        // Set before run() reports ready, so the ready handler can already read it.
        std::lock_guard lock(mutex_);
        port_ = port;
    }
    socket_ = std::move(fd);
    return true;
}

void NWListener::run() {
    NWError error;
    if (isCancelRequested()) {
        emitState({NWListenerState::Kind::cancelled, std::nullopt});
        return;
    }
    if (!openSocket(error)) {
        // The thread then waits on the wake alone, so a failed listener also reports cancelled,
        // and does so only after someone cancelled it.
        emitState({NWListenerState::Kind::failed, error});
        while (!isCancelRequested()) nwPoll(-1, 0, wake_);
        emitState({NWListenerState::Kind::cancelled, std::nullopt});
        return;
    }
    // Reported before the service is registered, so a slow or failing registration does not hold
    // up the start.
    emitState({NWListenerState::Kind::ready, std::nullopt});

    std::unique_ptr<DnsSdHandle> registration;
    if (service_ && !isCancelRequested()) {
        auto dnsSd = dnsSd_ ? dnsSd_ : DnsSd::system();
        // Registration events can arrive on another thread, so the callback holds the listener
        // weakly and does nothing once it is gone.
        std::weak_ptr<NWListener> weak = weak_from_this();
        registration = dnsSd->registerService(
            {service_->name, service_->type, {}, *port(), service_->txt}, [weak](const DnsSdRegistrationEvent& event) {
                auto self = weak.lock();
                if (!self) return;
                ServiceRegistrationHandler handler;
                {
                    std::lock_guard lock(self->mutex_);
                    handler = self->registrationHandler_;
                }
                if (handler) handler(event);
            });
    }

    // A wake without a connection only leads back to the check of the flag, which is what ends the
    // loop.
    while (!isCancelRequested()) {
        const NWPollResult polled = nwPoll(socket_.get(), POLLIN, wake_);
        if (polled == NWPollResult::ready) acceptPending();
    }
    registration.reset();  // withdraw the advertisement before the port goes away
    socket_.reset();
    emitState({NWListenerState::Kind::cancelled, std::nullopt});
}

// Takes everything queued until accept4 finds nothing more; the socket does not block, so this
// ends. Checking the flag in each round lets a cancel through even under a steady stream of
// connections.
void NWListener::acceptPending() {
    while (!isCancelRequested()) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(socket_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // These concern a signal or one connection that died in the queue, so the next one is
            // tried at once.
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // The refused connection stays in the queue, so poll would report the socket ready
                // again immediately. A cancel cuts this pause short.
                nwPoll(-1, 0, wake_, kDescriptorPause);
            }
            return;  // EAGAIN and anything else: back to poll
        }
        // Everything an accepted connection needs besides its socket (a wake pipe, a thread, memory)
        // can run out too, with one or two descriptors left: that connection is dropped and
        // accepting pauses as it does when accept itself finds no descriptor. Nothing thrown here may
        // leave this thread, which would end the program.
        if (!deliverAccepted(fd, peer, length)) {
            nwPoll(-1, 0, wake_, kDescriptorPause);
            return;
        }
    }
}

// False means something ran out or threw, and the caller pauses. A connection cancelled for want
// of a handler still counts as delivered, since waiting would not help it.
bool NWListener::deliverAccepted(int fd, const sockaddr_storage& peer, socklen_t length) noexcept {
    std::shared_ptr<NWTLSConnection> connection;
    try {
        connection = NWTLSConnection::makeAccepted(fd, nwEndpointOfAddress(&peer, length), context_);
    } catch (...) {
        ::close(fd);  // not yet owned by a connection
        return false;
    }
    // From here the connection owns the descriptor. Closing fd directly as well could hit a number
    // the system has already given to another file.
    try {
        NewConnectionHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = connectionHandler_;
        }
        if (handler) {
            handler(connection);
        } else {
            connection->cancel();
        }
        return true;
    } catch (...) {
        connection->cancel();  // closes its socket when it never started; wakes its thread otherwise
        return false;
    }
}

}  // namespace fennow
