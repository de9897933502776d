#pragma once
// DNS-SD (multicast DNS service discovery): advertising a service, browsing for a service type and
// resolving one service to its host, port and TXT record.
//
// Backends: the Avahi client library talking to the system's avahi-daemon (AvahiDnsSd.h) and an
// in-memory registry for tests (DnsSdInMemory.h). DnsSd::system() hands out the shared Avahi
// backend.
//
// Threads: every event handler runs on the backend's own delivery queue, never on the caller's
// thread and never while a backend lock is held, so a handler may call back into the backend
// (start another browse, drop its own handle). Dropping a handle never waits for a handler that is
// running; after the drop returns no new event for that handle starts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennow {

/// TXT record entries "key=value", in the order they are written.
using DnsSdTxtRecord = std::vector<std::pair<std::string, std::string>>;

/// A service instance: name, type (for example "_talvix-fennow._tcp") and domain ("local" when
/// the caller leaves it empty).
struct DnsSdServiceID {
    std::string name;
    std::string type;
    std::string domain;

    bool operator==(const DnsSdServiceID&) const = default;
};

/// What to advertise. An empty domain means the default domain.
struct DnsSdServiceDescription {
    std::string name;
    std::string type;
    std::string domain;
    std::uint16_t port = 0;
    DnsSdTxtRecord txt;
};

/// Progress of one advertisement.
struct DnsSdRegistrationEvent {
    enum class Kind {
        registered,  // the service is on the network under `name` (after a collision, a new one)
        failed,      // not advertised; `message` says why. The backend keeps trying when it can
                     // (a daemon that comes back), and reports `registered` then.
    };
    Kind kind = Kind::failed;
    std::string name;
    std::string message;
};

/// One browse result, merged over interfaces and address families. `txt` is the record the
/// resolver found; it is absent while the service could not be resolved.
struct DnsSdBrowseResult {
    DnsSdServiceID service;
    std::optional<DnsSdTxtRecord> txt;

    bool operator==(const DnsSdBrowseResult&) const = default;
};

/// Where a resolved service lives. `addresses` are numeric texts ("127.0.0.1", "fe80::1%eth0").
struct DnsSdResolvedService {
    DnsSdServiceID service;
    std::string hostName;
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
    DnsSdTxtRecord txt;
};

/// Keeps an advertisement or a browse alive; destroying it withdraws the service or stops the
/// browse.
class DnsSdHandle {
public:
    virtual ~DnsSdHandle() = default;

protected:
    DnsSdHandle() = default;
    DnsSdHandle(const DnsSdHandle&) = delete;
    DnsSdHandle& operator=(const DnsSdHandle&) = delete;
};

class DnsSd {
public:
    using RegistrationHandler = std::function<void(const DnsSdRegistrationEvent&)>;
    /// Receives the complete result list after every change, in the order services were found.
    using BrowseHandler = std::function<void(const std::vector<DnsSdBrowseResult>&)>;

    virtual ~DnsSd() = default;

    /// Advertises `service` until the handle is destroyed. The name is cut to 63 bytes (on a
    /// character boundary) first. Never fails here: problems arrive as `failed` events.
    virtual std::unique_ptr<DnsSdHandle> registerService(const DnsSdServiceDescription& service,
                                                         RegistrationHandler onEvent) = 0;

    /// Browses for `type` in the default domain until the handle is destroyed. The first list
    /// (possibly empty) comes once the backend has looked; browse failures are not reported.
    virtual std::unique_ptr<DnsSdHandle> browse(const std::string& type, BrowseHandler onChange) = 0;

    /// Resolves one service, waiting at most `timeout`. Absent when it cannot be found in time or
    /// the backend is unreachable. Blocks the calling thread; never call it from a handler.
    virtual std::optional<DnsSdResolvedService> resolve(const DnsSdServiceID& service,
                                                        std::chrono::milliseconds timeout) = 0;

    /// The system's DNS-SD service (Avahi), created on first use and shared.
    static std::shared_ptr<DnsSd> system();

    /// A service name as DNS-SD accepts it: at most 63 bytes of UTF-8, cut before a character
    /// that would not fit whole; invalid UTF-8 sequences are replaced by U+FFFD first.
    static std::string serviceNameForDNS(std::string_view name);

    /// The domain to use: `domain` or "local" when it is empty; a trailing dot is dropped.
    static std::string normalizedDomain(std::string_view domain);

protected:
    DnsSd() = default;
    DnsSd(const DnsSd&) = delete;
    DnsSd& operator=(const DnsSd&) = delete;
};

}  // namespace fennow
