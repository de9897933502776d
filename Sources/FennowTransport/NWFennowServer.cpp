/*
 * Serves the LAN side of the transport: it turns a listener's callbacks into one blocking start
 * and a stream of connections that have finished TLS. startAndWaitUntilReady() installs the
 * handlers, starts the listener and blocks until the state handler or the time-out task supplies
 * an outcome. Each accepted socket then goes through handleNewConnection() into the pool of
 * unauthenticated peers, which decides when its TLS starts, and reaches accepted_ when TLS is
 * done. The callbacks hold the server weakly, so a pending one does not keep it alive. lock_
 * guards the time-out task, the last waiting error, the advertisement state and the address cache,
 * and is released before a handler runs or a task is let go.
 */
#include "FennowTransport/NWFennowServer.h"

#include <algorithm>
#include <iterator>
#include <exception>
#include <variant>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include "FennowBuildConfig.h"
#include "FennowConcurrency/OnceContinuation.h"
#include "FennowProtocol/FennowConstants.h"
#include "FennowTransport/NWTLSHelper.h"

namespace fennow {

namespace {

constexpr double kMinimumStartTimeoutSeconds = 0.5;
// Keeps the conversion to clock ticks in range: on a nanosecond clock 1e7 s is 1e16 ticks, far
// below the 64-bit limit of about 9.2e18.
constexpr double kLongestWaitSeconds = 1e7;
const std::string kServerQueueLabel = FENNOW_VENDOR_PREFIX ".fennow.nwserver";
const std::string kConnectionQueueLabel = FENNOW_VENDOR_PREFIX ".fennow.nwconn";

std::chrono::steady_clock::duration startTimeout(double seconds) {
    // The negated comparison also catches NaN, which compares false with everything: 0.1 and NaN
    // both become 0.5, while infinity passes here and is cut to 1e7 on the next line.
    if (!(seconds >= kMinimumStartTimeoutSeconds)) seconds = kMinimumStartTimeoutSeconds;
    seconds = std::min(seconds, kLongestWaitSeconds);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The port, or the error to throw on the waiting thread (errors travel as values, so no exception
// object is shared between threads).
using StartOutcome = std::variant<std::uint16_t, FennowTransportError>;

// How long the interface addresses read for sourceAddressKey() are used before reading them again.
constexpr auto kLocalAddressesLifetime = std::chrono::seconds(10);

// Gives an empty list when the system call fails. sourceAddressKey() then finds no local prefix
// and counts global IPv6 peers by their /64.
std::vector<std::string> readLocalIPv6Addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0 || list == nullptr) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

// Drops a scope id first, because inet_pton refuses one: "fe80::1%eth0" is parsed as "fe80::1".
// Text without '%' is used whole. False for IPv4 text, which is how sourceAddressKey() tells the
// families apart.
bool parseIPv6(const std::string& text, in6_addr& address) {
    return ::inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), &address) == 1;
}

bool samePrefix64(const in6_addr& a, const in6_addr& b) { return std::equal(a.s6_addr, a.s6_addr + 8, b.s6_addr); }

// Printing from the binary form gives one spelling per address, so two ways of writing an address
// cannot become two keys.
std::string printed(const in6_addr& address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    return text;
}

// Ends a task without waiting for it. The time-out task may hold the last reference to the server
// while it runs, so stop() can be reached from that task's own thread, where a wait for the task
// would never end. Callers also pass empty tasks, for example on the first start.
void letGo(Task task) {
    task.cancel();
    task.detach();
}

}  // namespace

DnsSdTxtRecord NWFennowServer::txtRecord(const std::optional<std::string>& deviceID) {
    DnsSdTxtRecord record{{"v", std::to_string(FennowConstants::protocolVersion)}};
    if (deviceID) record.emplace_back("id", *deviceID);
    return record;
}

std::shared_ptr<NWFennowServer> NWFennowServer::create(const TLSPSKMaterial& pskMaterial, std::uint16_t port,
                                                       bool includePeerToPeer,
                                                       const std::optional<std::string>& bonjourServiceName,
                                                       const std::optional<std::string>& deviceID, Options options) {
    return create(std::vector<TLSPSKMaterial>{pskMaterial}, port, includePeerToPeer, bonjourServiceName, deviceID,
                  std::move(options));
}

std::shared_ptr<NWFennowServer> NWFennowServer::create(const std::vector<TLSPSKMaterial>& pskMaterials,
                                                       std::uint16_t port, bool includePeerToPeer,
                                                       const std::optional<std::string>& bonjourServiceName,
                                                       const std::optional<std::string>& deviceID, Options options) {
    NWParameters parameters = NWTLSHelper::makeTLSParameters(pskMaterials, includePeerToPeer, true);
    std::shared_ptr<NWListener> listener;
    // NWListener::make builds the TLS context, so its NWError is translated here into the one
    // error type callers of the transport handle.
    try {
        listener = NWListener::make(std::move(parameters), port, options.dnsSd);
    } catch (const NWError& error) {
        throw FennowTransportError::connectionFailed(error.localizedDescription());
    }
    // Must happen before the constructor, which reads the name back from the listener, and before
    // the start, because the listener's thread reads the service without a lock.
    if (bonjourServiceName) {
        listener->setService(NWListener::Service{*bonjourServiceName, std::string(FennowConstants::bonjourServiceType),
                                                 txtRecord(deviceID)});
    }
    return std::shared_ptr<NWFennowServer>(
        new NWFennowServer(std::move(listener), std::move(options), bonjourServiceName.has_value()));
}

// The pool's limits are read from options_, not from the moved-from parameter, which works because
// options_ is declared before unauthenticated_. With the default options the time before eviction
// is 5 s / 4 = 1.25 s and the last two limits are 2 * 4 = 8 and 4 * 8 = 32.
NWFennowServer::NWFennowServer(std::shared_ptr<NWListener> listener, Options options, bool advertises)
    : listener_(std::move(listener)),
      options_(std::move(options)),
      unauthenticated_(UnauthenticatedPeerPool::create(
          {options_.maxUnauthenticatedConnections, options_.maxUnauthenticatedPerAddress, options_.tlsReadyTimeLimit,
           options_.unauthenticatedTimeLimit,
           options_.minimumTimeBeforeEviction.value_or(options_.tlsReadyTimeLimit / 4),
           2 * options_.maxUnauthenticatedPerAddress, 4 * options_.maxUnauthenticatedConnections})) {
    if (advertises) advertisement_ = {NWAdvertisementStatus::Kind::pending, listener_->service()->name, {}};
}

NWFennowServer::~NWFennowServer() { stop(); }

std::string NWFennowServer::timeoutMessage(const std::optional<std::string>& description) {
    if (description) {
        return "Local network listener timed out (" + *description +
               "). Check System Settings > Privacy & Security > Local Network.";
    }
    return "Local network listener timed out. Check System Settings > Privacy & Security > Local Network.";
}

// Call it once per server, and not from a listener callback: NWListener::start() ignores a second
// call, so a second wait would see no ready state, and a wait on the listener's thread would block
// the thread that has to end it.
std::uint16_t NWFennowServer::startAndWaitUntilReady(double timeoutSeconds) {
    // Creates the stream before the listener can deliver anything, so a connection that finishes
    // TLS before the caller asks for the stream has somewhere to go.
    acceptedConnections();
    // Shared by the time-out task and the state handler, and resumed more than once in a normal
    // life (a stop after ready resumes it again), so this relies on the first outcome being the
    // one kept.
    auto once = std::make_shared<OnceContinuation<StartOutcome>>();
    std::weak_ptr<NWFennowServer> weak = weak_from_this();

    Task timeout([weak, once, delay = startTimeout(timeoutSeconds)](std::stop_token stop) {
        // A false result means the sleep was cancelled because the start was already decided, so
        // the listener must be left alone.
        if (!sleepFor(stop, delay)) return;
        auto self = weak.lock();
        std::optional<std::string> description;
        if (self) description = self->consumeLastWaitingErrorDescription();
        if (self) self->listener_->cancel();
        once->resume(StartOutcome(FennowTransportError::connectionFailed(timeoutMessage(description))));
    });
    Task previous;
    {
        // The task is stored before the listener starts, so that the state handler finds it and
        // can cancel it. A waiting error from before is cleared to keep it out of this start's
        // message.
        std::lock_guard lock(lock_);
        previous = std::move(startupTimeoutTask_);
        startupTimeoutTask_ = std::move(timeout);
        lastWaitingError_.reset();
    }
    letGo(std::move(previous));

    // Runs on the listener's thread, or on the calling thread when the listener was cancelled
    // before it started. In that case the outcome is there before the wait below begins.
    listener_->setStateUpdateHandler([weak, once](const NWListenerState& state) {
        auto self = weak.lock();
        switch (state.kind) {
        case NWListenerState::Kind::ready: {
            if (self) self->cancelStartupTimeout();
            const auto port = self ? self->listener_->port() : std::nullopt;
            if (port) {
                once->resume(StartOutcome(*port));
            } else {
                once->resume(StartOutcome(FennowTransportError::invalidEndpoint()));
            }
            break;
        }
        case NWListenerState::Kind::waiting:
            if (self) {
                std::lock_guard lock(self->lock_);
                self->lastWaitingError_ = state.error;
            }
            break;
        case NWListenerState::Kind::failed: {
            const std::string description = state.error ? state.error->localizedDescription() : "Listener failed";
            if (self) {
                self->cancelStartupTimeout();
                // After a failure the listener's thread stays alive until it is cancelled, so
                // without this call it would wait on.
                self->listener_->cancel();
            }
            once->resume(StartOutcome(FennowTransportError::connectionFailed(description)));
            break;
        }
        case NWListenerState::Kind::cancelled:
            if (self) self->cancelStartupTimeout();
            once->resume(StartOutcome(FennowTransportError::connectionClosed()));
            break;
        case NWListenerState::Kind::setup:
            break;
        }
    });
    listener_->setNewConnectionHandler([weak](std::shared_ptr<NWConnection> connection) {
        auto self = weak.lock();
        if (!self) {
            // The server is gone, so nobody would take or bound this connection; cancelling it
            // keeps its socket from staying open.
            connection->cancel();
            return;
        }
        self->handleNewConnection(connection);
    });
    listener_->setServiceRegistrationUpdateHandler([weak](const DnsSdRegistrationEvent& event) {
        if (auto self = weak.lock()) self->handleRegistration(event);
    });
    listener_->start(kServerQueueLabel);
    StartOutcome outcome = once->wait();
    if (auto* error = std::get_if<FennowTransportError>(&outcome)) throw *error;
    return std::get<std::uint16_t>(outcome);
}

// Example: 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64", but its full text when this machine has
// 2001:db8:1:2::9. An endpoint that is not a host and port gives the empty key, so those all share
// one allowance.
std::string NWFennowServer::sourceAddressKey(const NWEndpoint& remote,
                                             const std::vector<std::string>& localIPv6Addresses) {
    const auto* hostPort = remote.asHostPort();
    if (!hostPort) return {};
    const std::string& host = hostPort->host;
    in6_addr v6{};
    if (!parseIPv6(host, v6)) return host;  // IPv4
    const auto scope = host.find('%');
    // The scope is kept because the same link-local address on two interfaces can belong to two
    // devices.
    const std::string full = printed(v6) + (scope == std::string::npos ? std::string() : host.substr(scope));
    // Where every device of the link has an address of its own in the prefix, the prefix is no source.
    if (IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_LOOPBACK(&v6)) return full;
    for (const auto& local : localIPv6Addresses) {
        in6_addr own{};
        if (parseIPv6(local, own) && !IN6_IS_ADDR_LINKLOCAL(&own) && samePrefix64(own, v6)) return full;
    }
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
    return printed(v6) + "/64";
}

// The interfaces are read with lock_ free, so a slow system call holds up nobody else. Two threads
// may then both read, and the later store wins. An empty result is cached like any other.
std::vector<std::string> NWFennowServer::localIPv6Addresses() {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(lock_);
        if (localIPv6ReadAt_ && now - *localIPv6ReadAt_ < kLocalAddressesLifetime) return localIPv6_;
    }
    auto addresses = readLocalIPv6Addresses();
    std::lock_guard lock(lock_);
    localIPv6_ = addresses;
    localIPv6ReadAt_ = now;
    return addresses;
}

void NWFennowServer::handleNewConnection(const std::shared_ptr<NWConnection>& platform) {
    auto connection = NWFennowConnection::create(platform, TransportMode::lan, kConnectionQueueLabel);
    // The pool's callbacks get weak references only. keepAlive is the one strong reference given
    // to the pool, so the callbacks themselves never prolong a connection's life.
    std::weak_ptr<NWFennowConnection> weakConnection = connection;
    std::weak_ptr<NWFennowServer> weak = weak_from_this();
    UnauthenticatedPeerPool::Peer peer;
    peer.close = [weakConnection] {
        if (auto c = weakConnection.lock()) c->close();
    };
    // A connection that is gone counts as settled too, otherwise its slot could not be told apart
    // from one in use.
    peer.isSettled = [weakConnection] {
        auto c = weakConnection.lock();
        return !c || c->isAuthenticated() || c->isClosed();
    };
    peer.keepAlive = connection;  // until TLS is through; then the stream and its reader hold it
    // TLS starts when the pool gives the connection its slot: at once, or after its address's turn.
    peer.start = [weak, weakConnection](UnauthenticatedPeerPool::Ticket ticket) {
        auto started = weakConnection.lock();
        if (!started || started->isClosed()) return;
        started->startAccepting([weak, weakConnection, ticket] {
            auto c = weakConnection.lock();
            if (!c) return;
            auto self = weak.lock();
            if (!self) {
                c->close();
                return;
            }
            // Comes before the hand-out, so the pool knows TLS is through by the time a reader can
            // see the connection. The pool may have closed it meanwhile, hence the check that
            // follows.
            self->unauthenticated_->markReady(ticket);
            if (c->isClosed()) return;
            if (!self->accepted_.yield(c)) c->close();  // nobody can ever take it
        });
    };
    unauthenticated_->admit(sourceAddressKey(platform->endpoint(), localIPv6Addresses()), std::move(peer));
}

// The handler is copied under the lock and called without it, so it may call advertisementStatus()
// or setAdvertisementHandler() without a deadlock. A copy taken just before stop() can still run
// after it.
void NWFennowServer::handleRegistration(const DnsSdRegistrationEvent& event) {
    NWAdvertisementStatus status;
    status.kind = event.kind == DnsSdRegistrationEvent::Kind::registered ? NWAdvertisementStatus::Kind::advertised
                                                                         : NWAdvertisementStatus::Kind::failed;
    status.serviceName = event.name;
    status.message = event.message;
    AdvertisementHandler handler;
    {
        std::lock_guard lock(lock_);
        if (stopped_) return;  // a late event of the withdrawn advertisement
        advertisement_ = status;
        handler = advertisementHandler_;
    }
    if (handler) handler(status);
}

void NWFennowServer::cancelStartupTimeout() {
    Task task;
    {
        std::lock_guard lock(lock_);
        task = std::move(startupTimeoutTask_);
    }
    letGo(std::move(task));
}

std::optional<std::string> NWFennowServer::consumeLastWaitingErrorDescription() {
    std::lock_guard lock(lock_);
    std::optional<NWError> error;
    // Swapping empties the stored error, so one waiting error is reported at most once.
    error.swap(lastWaitingError_);
    if (!error) return std::nullopt;
    return error->localizedDescription();
}

std::shared_ptr<AsyncStream<std::shared_ptr<NWFennowConnection>>> NWFennowServer::acceptedConnections() {
    return accepted_.stream();
}

// Empty until the socket is bound. The listener does not clear the port, so it is still returned
// after stop().
std::optional<std::uint16_t> NWFennowServer::listeningPort() const { return listener_->port(); }

std::size_t NWFennowServer::unauthenticatedConnectionCount() const { return unauthenticated_->count(); }

// May run repeatedly, since the destructor calls it again. stopped_ is set first so that late
// registration events are dropped. The listener is only asked to stop: its thread closes the
// socket afterwards, without this call waiting for it.
void NWFennowServer::stop() {
    Task timeout;
    {
        std::lock_guard lock(lock_);
        timeout = std::move(startupTimeoutTask_);
        lastWaitingError_.reset();
        stopped_ = true;
        advertisement_ = {};
        advertisementHandler_ = nullptr;
    }
    letGo(std::move(timeout));
    listener_->cancel();
    unauthenticated_->stop();
    // Finishing comes before draining: a connection that completes TLS from here on is refused by
    // the stream and closed by its ready callback, so none slips in behind the loop below.
    accepted_.finish();
    if (accepted_.isCreated()) {
        auto stream = accepted_.stream();
        while (auto connection = stream->tryNext()) (*connection)->close();
    }
}

NWAdvertisementStatus NWFennowServer::advertisementStatus() const {
    std::lock_guard lock(lock_);
    return advertisement_;
}

// The current status is not replayed to a new handler; read advertisementStatus() for what
// happened before.
void NWFennowServer::setAdvertisementHandler(AdvertisementHandler handler) {
    std::lock_guard lock(lock_);
    advertisementHandler_ = std::move(handler);
}

}  // namespace fennow
