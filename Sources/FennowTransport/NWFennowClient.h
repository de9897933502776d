#pragma once
// The phone's side of the LAN transport: finds desktops advertising "_talvix-fennow._tcp" and
// opens a TLS-PSK connection to one of them, returning a started, ready NWFennowConnection on
// which the client side of the session handshake then runs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowCrypto/TLSPSKMaterial.h"
#include "FennowPlatform/DnsSd.h"
#include "FennowTransport/NWEndpoint.h"
#include "FennowTransport/NWFennowConnection.h"

namespace fennow {

/// One browse result; equal when name, device id and endpoint are all equal.
struct DiscoveredFennowHost {
    std::string name;
    std::optional<std::string> deviceID;  // the TXT value "id"
    NWEndpoint endpoint;                  // a service endpoint

    bool operator==(const DiscoveredFennowHost&) const = default;
};

class NWFennowClient : public std::enable_shared_from_this<NWFennowClient> {
public:
    using HostListStream = AsyncStream<std::vector<DiscoveredFennowHost>>;

    /// Browses through `dnsSd` (DnsSd::system() when null). No browse runs yet.
    static std::shared_ptr<NWFennowClient> create(std::shared_ptr<DnsSd> dnsSd = nullptr);
    ~NWFennowClient();

    /// Connects to a host (name or address literal) and port. Port 0 or an empty host throws
    /// invalidEndpoint; otherwise as connect(endpoint, ...).
    static std::shared_ptr<NWFennowConnection> connect(const std::string& host, std::uint16_t port,
                                                       const TLSPSKMaterial& pskMaterial, bool includePeerToPeer,
                                                       double timeoutSeconds);

    /// Connects with the material's one hexadecimal identity and key and waits until ready
    /// (startAndWaitUntilReady): its errors pass through unchanged. A service endpoint is resolved
    /// through `dnsSd` (DnsSd::system() when null).
    static std::shared_ptr<NWFennowConnection> connect(const NWEndpoint& endpoint, const TLSPSKMaterial& pskMaterial,
                                                       bool includePeerToPeer, double timeoutSeconds,
                                                       std::shared_ptr<DnsSd> dnsSd = nullptr);

    /// Starts a browse and returns its stream: the complete list of desktops after every change
    /// (possibly empty), in the order they were found. Replaces the stored browse without ending
    /// it: each stream keeps its own browse until stopBrowsing() or until its reader lets go of
    /// the stream (dropping the last reference cancels the browse).
    std::shared_ptr<HostListStream> browseBonjourHosts(bool includePeerToPeer);

    /// Ends the stored browse and finishes its stream.
    void stopBrowsing();

    /// The hosts of one browse result list: every result, its TXT "id" as device id.
    static std::vector<DiscoveredFennowHost> hostsFromBrowseResults(const std::vector<DnsSdBrowseResult>& results);

    struct BrowseSession;

private:
    explicit NWFennowClient(std::shared_ptr<DnsSd> dnsSd);

    const std::shared_ptr<DnsSd> dnsSd_;
    std::mutex lock_;
    std::shared_ptr<BrowseSession> browser_;
};

}  // namespace fennow
