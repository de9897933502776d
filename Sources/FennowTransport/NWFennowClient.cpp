/*
 * Opens ready connections to desktops and streams the lists of desktops found by browsing. Both
 * connect() forms meet in the endpoint one, which builds the TLS parameters and the carrier, then
 * blocks until the connection is ready or throws. A browse ties three lifetimes together: the
 * stream's deleter owns the session, the session owns the DNS-SD handle, and the handle's callback
 * reaches back through weak references. The client stores just the latest session, which
 * stopBrowsing() ends.
 */
#include "FennowTransport/NWFennowClient.h"

#include <utility>

#include "FennowBuildConfig.h"
#include "FennowProtocol/FennowConstants.h"
#include "FennowTransport/NWTLSHelper.h"

namespace fennow {

namespace {

const std::string kConnectionQueueLabel = FENNOW_VENDOR_PREFIX ".fennow.nwconn";

}  // namespace

// One browse: its DNS-SD handle and (weakly) its stream. The stream's deleter holds the session,
// so a stream that still has a reader keeps its browse running even after it was replaced.
struct NWFennowClient::BrowseSession {
    std::mutex lock;
    // Guarded by lock, as is ended; it is empty until browse() has returned and again after end().
    std::unique_ptr<DnsSdHandle> handle;
    std::weak_ptr<HostListStream> stream;
    bool ended = false;

    // Stops browsing; finishes the stream when `finishStream` (it still has readers then).
    void end(bool finishStream) {
        std::unique_ptr<DnsSdHandle> dropped;
        {
            std::lock_guard guard(lock);
            ended = true;
            dropped = std::move(handle);
        }
        // The handle is destroyed after the lock is released, so no teardown code runs while the
        // session is locked. A second end() finds nothing to drop.
        dropped.reset();
        if (finishStream) {
            if (auto current = stream.lock()) current->finish();
        }
    }
};

std::shared_ptr<NWFennowClient> NWFennowClient::create(std::shared_ptr<DnsSd> dnsSd) {
    return std::shared_ptr<NWFennowClient>(new NWFennowClient(std::move(dnsSd)));
}

NWFennowClient::NWFennowClient(std::shared_ptr<DnsSd> dnsSd) : dnsSd_(std::move(dnsSd)) {}

NWFennowClient::~NWFennowClient() = default;

std::shared_ptr<NWFennowConnection> NWFennowClient::connect(const std::string& host, std::uint16_t port,
                                                            const TLSPSKMaterial& pskMaterial, bool includePeerToPeer,
                                                            double timeoutSeconds) {
    if (port == 0 || host.empty()) throw FennowTransportError::invalidEndpoint();
    return connect(NWEndpoint::hostPort(host, port), pskMaterial, includePeerToPeer, timeoutSeconds);
}

std::shared_ptr<NWFennowConnection> NWFennowClient::connect(const NWEndpoint& endpoint,
                                                            const TLSPSKMaterial& pskMaterial, bool includePeerToPeer,
                                                            double timeoutSeconds, std::shared_ptr<DnsSd> dnsSd) {
    NWParameters parameters = NWTLSHelper::makeTLSParameters(pskMaterial, includePeerToPeer);
    std::shared_ptr<NWConnection> platform;
    // Errors thrown while the carrier is being made become connectionFailed with the same text, so
    // callers handle one error type. The wait below lies outside this try.
    try {
        platform = NWConnection::make(endpoint, std::move(parameters), std::move(dnsSd));
    } catch (const NWError& error) {
        throw FennowTransportError::connectionFailed(error.localizedDescription());
    }
    auto connection = NWFennowConnection::create(std::move(platform), TransportMode::lan, kConnectionQueueLabel);
    // If this throws, the local reference goes away with the exception and the caller gets no
    // half-started connection.
    connection->startAndWaitUntilReady(timeoutSeconds);
    return connection;
}

std::vector<DiscoveredFennowHost> NWFennowClient::hostsFromBrowseResults(const std::vector<DnsSdBrowseResult>& results) {
    std::vector<DiscoveredFennowHost> hosts;
    hosts.reserve(results.size());
    for (const auto& result : results) {
        DiscoveredFennowHost host;
        host.name = result.service.name;
        if (result.txt) {
            for (const auto& [key, value] : *result.txt) {
                // The first "id" wins and the match is exact: "ID" is ignored. Without a TXT
                // record or without this key, deviceID stays empty and the host is still listed.
                if (key == "id") {
                    host.deviceID = value;
                    break;
                }
            }
        }
        host.endpoint = NWEndpoint::service(result.service.name, result.service.type, result.service.domain);
        hosts.push_back(std::move(host));
    }
    return hosts;
}

std::shared_ptr<NWFennowClient::HostListStream> NWFennowClient::browseBonjourHosts(bool) {
    auto session = std::make_shared<BrowseSession>();
    // When the last reader lets go of the stream, its browse ends with it. The deleter gives up its
    // session at once: it lives on in the control block, which the session's weak reference keeps.
    struct EndBrowse {
        // Mutable because the call operator is const yet has to move the session out.
        mutable std::shared_ptr<BrowseSession> session;
        void operator()(HostListStream* ended) const {
            if (auto owner = std::move(session)) owner->end(false);
            delete ended;
        }
    };
    std::shared_ptr<HostListStream> stream(new HostListStream(), EndBrowse{session});
    session->stream = stream;

    // The callback must not own the session: session, handle and callback would then keep each
    // other alive and the browse would outlast its readers.
    std::weak_ptr<BrowseSession> weakSession = session;
    auto dnsSd = dnsSd_ ? dnsSd_ : DnsSd::system();
    auto handle = dnsSd->browse(std::string(FennowConstants::bonjourServiceType),
                                [weakSession](const std::vector<DnsSdBrowseResult>& results) {
                                    auto current = weakSession.lock();
                                    if (!current) return;
                                    auto target = current->stream.lock();
                                    if (target) target->yield(hostsFromBrowseResults(results));
                                });
    {
        std::lock_guard guard(session->lock);
        // On a session that has already ended the handle stays in the local variable, and the
        // reset below drops it outside the lock.
        if (!session->ended) session->handle = std::move(handle);
    }
    handle.reset();

    // Declared outside the locked block so that the replaced session is released after lock_ is
    // free. If its stream still has a reader, the deleter's reference keeps that browse running.
    std::shared_ptr<BrowseSession> replaced;
    {
        std::lock_guard guard(lock_);
        replaced = std::exchange(browser_, session);
    }
    return stream;
}

void NWFennowClient::stopBrowsing() {
    std::shared_ptr<BrowseSession> session;
    {
        std::lock_guard guard(lock_);
        // Taking the session out makes a second stopBrowsing() do nothing. Its end() runs after
        // lock_ is released, since it finishes the stream.
        session = std::exchange(browser_, nullptr);
    }
    if (session) session->end(true);
}

}  // namespace fennow
