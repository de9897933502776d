#pragma once
// An in-memory DNS-SD world for tests: services registered on one InMemoryDnsSd are seen by every
// browse and resolve on the same object, as if all parties sat on one loopback network.
//
// Behaves like the Avahi backend where the transport depends on it: events arrive on a delivery
// queue, a taken name gets an alternative name ("Name #2"), names are cut to 63 bytes, resolving
// gives 127.0.0.1 and the registered port. setReachable(false) plays a missing daemon.

#include <chrono>
#include <memory>
#include <vector>

#include "FennowPlatform/DnsSd.h"

namespace fennow {

class InMemoryDnsSd final : public DnsSd {
public:
    static std::shared_ptr<InMemoryDnsSd> create();
    ~InMemoryDnsSd() override;

    std::unique_ptr<DnsSdHandle> registerService(const DnsSdServiceDescription& service,
                                                 RegistrationHandler onEvent) override;
    std::unique_ptr<DnsSdHandle> browse(const std::string& type, BrowseHandler onChange) override;
    std::optional<DnsSdResolvedService> resolve(const DnsSdServiceID& service,
                                                std::chrono::milliseconds timeout) override;

    /// False plays a daemon that went away: advertisements fail (and come back when it returns),
    /// browses see nothing, resolving finds nothing.
    void setReachable(bool reachable);

    /// The services on the network right now, in registration order (names as advertised).
    std::vector<DnsSdServiceDescription> advertisedServices() const;

    struct Impl;

private:
    explicit InMemoryDnsSd(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace fennow
