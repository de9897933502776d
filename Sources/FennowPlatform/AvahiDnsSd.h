#pragma once
// DNS-SD through the Avahi client library (avahi-client over the D-Bus system bus).
//
// One AvahiThreadedPoll thread talks to the daemon; events reach the caller's handlers through a
// serial delivery queue. When no daemon is reachable (no system bus, no avahi-daemon, or the
// daemon went away) advertisements report `failed` and browses list nothing; the backend keeps
// retrying and, once the daemon is back, registers every live advertisement again and restarts
// every live browse.

#include <chrono>
#include <memory>

#include "FennowPlatform/DnsSd.h"

namespace fennow {

class AvahiDnsSd final : public DnsSd {
public:
    struct Options {
        /// How long after a failed connection (no system bus) it is tried again; each further failure
        /// doubles it, up to 30 s.
        std::chrono::milliseconds reconnectInterval{2000};
    };

    static std::shared_ptr<AvahiDnsSd> create() { return create(Options{}); }
    static std::shared_ptr<AvahiDnsSd> create(Options options);
    ~AvahiDnsSd() override;

    std::unique_ptr<DnsSdHandle> registerService(const DnsSdServiceDescription& service,
                                                 RegistrationHandler onEvent) override;
    std::unique_ptr<DnsSdHandle> browse(const std::string& type, BrowseHandler onChange) override;
    std::optional<DnsSdResolvedService> resolve(const DnsSdServiceID& service,
                                                std::chrono::milliseconds timeout) override;

    /// True while the client is connected to a running daemon.
    bool isDaemonReachable() const;

    struct Impl;

private:
    explicit AvahiDnsSd(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace fennow
