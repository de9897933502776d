#pragma once
// The desktop's LAN entry point: a TCP listener whose TLS accepts only pre-shared keys, advertised
// through DNS-SD (service type "_talvix-fennow._tcp", TXT "v" and "id") when a service name is
// given. Every accepted socket becomes an NWFennowConnection, started on the server side and handed
// out through acceptedConnections() before its TLS handshake has finished.
//
// Bounds on peers that never authenticate (UnauthenticatedPeerPool.h): each accepted connection
// must finish TLS within `tlsReadyTimeLimit` and the session handshake within
// `unauthenticatedTimeLimit` of its accept, or it is closed. At most
// `maxUnauthenticatedConnections` are held unauthenticated at once, at most
// `maxUnauthenticatedPerAddress` of them from one address (see sourceAddressKey()). Over the
// capacity an older connection is closed (one not through TLS yet, from the address holding the
// most slots, then the one whose connections were closed most lately, its oldest). A connection is
// safe from newer ones of its own address for `minimumTimeBeforeEviction` (a quarter of the TLS
// limit unless set) and an address starts TLS for at most its share of connections per that time:
// beyond, its connections wait for their turn (their TLS limit running) and, when too many wait,
// its newest is closed at once. So a reconnecting flood from the phone's own address (another app
// on it, a device behind the same NAT) queues behind itself instead of churning the phone's
// connection out before TLS finishes. TLS runs on each connection's own thread, so a silent or
// garbage-sending peer never holds up accepting.
//
// Connections are handed out once their TLS handshake has finished: only a peer holding one of
// the keys reaches acceptedConnections(), so the reader's handshakes never wait on a peer that
// cannot authenticate. A connection nobody can take (stream ended) is closed, and so is every
// connection still buffered when stop() runs.
//
// When no DNS-SD daemon is reachable the listener still serves; the failure is reported through
// advertisementStatus() and the advertisement handler, never as an error of the start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowConcurrency/Task.h"
#include "FennowCrypto/TLSPSKMaterial.h"
#include "FennowPlatform/DnsSd.h"
#include "FennowTransport/NWFennowConnection.h"
#include "FennowTransport/NWListener.h"
#include "FennowTransport/UnauthenticatedPeerPool.h"

namespace fennow {

struct NWFennowServerOptions {
    /// Where to advertise; DnsSd::system() (Avahi) when null.
    std::shared_ptr<DnsSd> dnsSd;
    /// From accept to the end of the TLS handshake.
    std::chrono::steady_clock::duration tlsReadyTimeLimit = std::chrono::seconds(5);
    /// From accept to the session handshake's success.
    std::chrono::steady_clock::duration unauthenticatedTimeLimit = std::chrono::seconds(20);
    std::size_t maxUnauthenticatedConnections = 8;
    std::size_t maxUnauthenticatedPerAddress = 4;
    /// How long a connection is safe from newer connections of its own address; a quarter of
    /// `tlsReadyTimeLimit` when absent, none when zero.
    std::optional<std::chrono::steady_clock::duration> minimumTimeBeforeEviction{};
};

/// Where the DNS-SD advertisement stands.
struct NWAdvertisementStatus {
    enum class Kind { notAdvertised, pending, advertised, failed };
    Kind kind = Kind::notAdvertised;
    std::string serviceName;  // as advertised (a collision renames it)
    std::string message;      // why it failed

    bool operator==(const NWAdvertisementStatus&) const = default;
};

class NWFennowServer : public std::enable_shared_from_this<NWFennowServer> {
public:
    using Options = NWFennowServerOptions;
    using AdvertisementHandler = std::function<void(const NWAdvertisementStatus&)>;

    /// Builds the parameters (all keys, legacy raw identities included) and the listener on `port`
    /// (0: any). Throws FennowTransportError::connectionFailed when the TLS setup is refused.
    /// Without `bonjourServiceName` nothing is advertised and `deviceID` is unused.
    static std::shared_ptr<NWFennowServer> create(const std::vector<TLSPSKMaterial>& pskMaterials, std::uint16_t port,
                                                  bool includePeerToPeer,
                                                  const std::optional<std::string>& bonjourServiceName,
                                                  const std::optional<std::string>& deviceID, Options options = {});
    static std::shared_ptr<NWFennowServer> create(const TLSPSKMaterial& pskMaterial, std::uint16_t port,
                                                  bool includePeerToPeer,
                                                  const std::optional<std::string>& bonjourServiceName,
                                                  const std::optional<std::string>& deviceID, Options options = {});
    ~NWFennowServer();

    /// Starts listening and returns the port once ready. Throws FennowTransportError:
    /// connectionFailed (time-out after max(timeoutSeconds, 0.5 s), or the listener failed, for
    /// example "Address already in use"), invalidEndpoint (ready without a port), connectionClosed
    /// (stopped while waiting).
    std::uint16_t startAndWaitUntilReady(double timeoutSeconds);

    /// Accepted connections whose TLS handshake has finished, in that order; ends with stop().
    std::shared_ptr<AsyncStream<std::shared_ptr<NWFennowConnection>>> acceptedConnections();

    std::optional<std::uint16_t> listeningPort() const;

    /// Connections accepted and not yet authenticated, closed or timed out (for diagnostics and
    /// tests).
    std::size_t unauthenticatedConnectionCount() const;

    /// Stops listening, withdraws the advertisement, ends acceptedConnections() and closes every
    /// connection still buffered in it. Connections already taken belong to their reader. The
    /// destructor does the same.
    void stop();

    NWAdvertisementStatus advertisementStatus() const;
    /// Called (on the DNS-SD delivery queue) whenever the advertisement status changes.
    void setAdvertisementHandler(AdvertisementHandler handler);

    /// The message of a start that timed out, given the last waiting error's description.
    static std::string timeoutMessage(const std::optional<std::string>& waitingErrorDescription);

    /// The TXT record advertised: "v" = the protocol version, then "id" when a device id is given.
    static DnsSdTxtRecord txtRecord(const std::optional<std::string>& deviceID);

    /// The address a connection's slots are counted against: the IPv4 address; for IPv6 the /64,
    /// except where the prefix is the link's own and each device has an address of its own in it:
    /// link-local and loopback addresses, and a /64 one of `localIPv6Addresses` (this machine's
    /// interface addresses) is in. There the full address counts (a scope id kept).
    static std::string sourceAddressKey(const NWEndpoint& remote, const std::vector<std::string>& localIPv6Addresses);

private:
    NWFennowServer(std::shared_ptr<NWListener> listener, Options options, bool advertises);

    void handleNewConnection(const std::shared_ptr<NWConnection>& platform);
    // This machine's IPv6 addresses, read again at most every few seconds.
    std::vector<std::string> localIPv6Addresses();
    void handleRegistration(const DnsSdRegistrationEvent& event);
    void cancelStartupTimeout();
    std::optional<std::string> consumeLastWaitingErrorDescription();

    const std::shared_ptr<NWListener> listener_;
    const Options options_;

    mutable std::mutex lock_;
    LazyAsyncStream<std::shared_ptr<NWFennowConnection>> accepted_;
    Task startupTimeoutTask_;
    std::optional<NWError> lastWaitingError_;
    const std::shared_ptr<UnauthenticatedPeerPool> unauthenticated_;
    NWAdvertisementStatus advertisement_;
    bool stopped_ = false;
    AdvertisementHandler advertisementHandler_;
    std::vector<std::string> localIPv6_;
    std::optional<std::chrono::steady_clock::time_point> localIPv6ReadAt_;
};

}  // namespace fennow
