#include "FennowTransport/NWFennowServer.h"

#include <algorithm>
#include <iterator>
#include <exception>
#include <variant>
#include <string>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "FennowBuildConfig.h"
#include "FennowConcurrency/OnceContinuation.h"
#include "FennowProtocol/FennowConstants.h"
#include "FennowTransport/NWTLSHelper.h"

namespace fennow {

namespace {

constexpr double kMinimumStartTimeoutSeconds = 0.5;
constexpr double kLongestWaitSeconds = 1e7;
const std::string kServerQueueLabel = FENNOW_VENDOR_PREFIX ".fennow.nwserver";
const std::string kConnectionQueueLabel = FENNOW_VENDOR_PREFIX ".fennow.nwconn";

std::chrono::steady_clock::duration startTimeout(double seconds) {
    if (!(seconds >= kMinimumStartTimeoutSeconds)) seconds = kMinimumStartTimeoutSeconds;
    seconds = std::min(seconds, kLongestWaitSeconds);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The port, or the error to throw on the waiting thread (errors travel as values, so no exception
// object is shared between threads).
using StartOutcome = std::variant<std::uint16_t, FennowTransportError>;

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
    try {
        listener = NWListener::make(std::move(parameters), port, options.dnsSd);
    } catch (const NWError& error) {
        throw FennowTransportError::connectionFailed(error.localizedDescription());
    }
    if (bonjourServiceName) {
        listener->setService(NWListener::Service{*bonjourServiceName, std::string(FennowConstants::bonjourServiceType),
                                                 txtRecord(deviceID)});
    }
    return std::shared_ptr<NWFennowServer>(
        new NWFennowServer(std::move(listener), std::move(options), bonjourServiceName.has_value()));
}

NWFennowServer::NWFennowServer(std::shared_ptr<NWListener> listener, Options options, bool advertises)
    : listener_(std::move(listener)),
      options_(std::move(options)),
      unauthenticated_(UnauthenticatedPeerPool::create({options_.maxUnauthenticatedConnections,
                                                        options_.maxUnauthenticatedPerAddress,
                                                        options_.tlsReadyTimeLimit,
                                                        options_.unauthenticatedTimeLimit})) {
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

std::uint16_t NWFennowServer::startAndWaitUntilReady(double timeoutSeconds) {
    acceptedConnections();
    auto once = std::make_shared<OnceContinuation<StartOutcome>>();
    std::weak_ptr<NWFennowServer> weak = weak_from_this();

    Task timeout([weak, once, delay = startTimeout(timeoutSeconds)](std::stop_token stop) {
        if (!sleepFor(stop, delay)) return;
        auto self = weak.lock();
        std::optional<std::string> description;
        if (self) description = self->consumeLastWaitingErrorDescription();
        if (self) self->listener_->cancel();
        once->resume(StartOutcome(FennowTransportError::connectionFailed(timeoutMessage(description))));
    });
    Task previous;
    {
        std::lock_guard lock(lock_);
        previous = std::move(startupTimeoutTask_);
        startupTimeoutTask_ = std::move(timeout);
        lastWaitingError_.reset();
    }
    letGo(std::move(previous));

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

std::string NWFennowServer::sourceAddressKey(const NWEndpoint& remote) {
    const auto* hostPort = remote.asHostPort();
    if (!hostPort) return {};
    in6_addr v6{};
    if (::inet_pton(AF_INET6, hostPort->host.c_str(), &v6) != 1) return hostPort->host;
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

void NWFennowServer::handleNewConnection(const std::shared_ptr<NWConnection>& platform) {
    auto connection = NWFennowConnection::create(platform, TransportMode::lan, kConnectionQueueLabel);
    std::weak_ptr<NWFennowConnection> weakConnection = connection;
    UnauthenticatedPeerPool::Peer peer;
    peer.close = [weakConnection] {
        if (auto c = weakConnection.lock()) c->close();
    };
    peer.isSettled = [weakConnection] {
        auto c = weakConnection.lock();
        return !c || c->isAuthenticated() || c->isClosed();
    };
    peer.keepAlive = connection;  // until TLS is through; then the stream and its reader hold it
    const auto ticket = unauthenticated_->admit(sourceAddressKey(platform->endpoint()), std::move(peer));
    if (ticket == 0) return;  // stopped: closed already

    std::weak_ptr<NWFennowServer> weak = weak_from_this();
    connection->startAccepting([weak, weakConnection, ticket] {
        auto c = weakConnection.lock();
        if (!c) return;
        auto self = weak.lock();
        if (!self) {
            c->close();
            return;
        }
        self->unauthenticated_->markReady(ticket);
        if (c->isClosed()) return;
        if (!self->accepted_.yield(c)) c->close();  // nobody can ever take it
    });
}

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
    error.swap(lastWaitingError_);
    if (!error) return std::nullopt;
    return error->localizedDescription();
}

std::shared_ptr<AsyncStream<std::shared_ptr<NWFennowConnection>>> NWFennowServer::acceptedConnections() {
    return accepted_.stream();
}

std::optional<std::uint16_t> NWFennowServer::listeningPort() const { return listener_->port(); }

std::size_t NWFennowServer::unauthenticatedConnectionCount() const { return unauthenticated_->count(); }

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

void NWFennowServer::setAdvertisementHandler(AdvertisementHandler handler) {
    std::lock_guard lock(lock_);
    advertisementHandler_ = std::move(handler);
}

}  // namespace fennow
