#pragma once
// Values of the LAN carrier: where to connect (NWEndpoint), what a connection knows about its
// network path (NWPath) and the errors it reports (NWError).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fennow {

/// A host and port (a name or an address literal), or a DNS-SD service to be resolved first.
struct NWEndpoint {
    struct HostPort {
        std::string host;
        std::uint16_t port;  // value-initialized by the variant (no initializer: keeps the
                             // nested type default-constructible inside the enclosing class)
        bool operator==(const HostPort&) const = default;
    };
    struct Service {
        std::string name;
        std::string type;
        std::string domain;  // "local" for the default domain
        bool operator==(const Service&) const = default;
    };

    std::variant<HostPort, Service> value;

    static NWEndpoint hostPort(std::string host, std::uint16_t port) { return {HostPort{std::move(host), port}}; }
    static NWEndpoint service(std::string name, std::string type, std::string domain = "local") {
        return {Service{std::move(name), std::move(type), std::move(domain)}};
    }

    bool isHostPort() const { return std::holds_alternative<HostPort>(value); }
    bool isService() const { return std::holds_alternative<Service>(value); }
    const HostPort* asHostPort() const { return std::get_if<HostPort>(&value); }
    const Service* asService() const { return std::get_if<Service>(&value); }

    bool operator==(const NWEndpoint&) const = default;
};

/// What a connection knows about the path it runs on, taken once when it became ready: the
/// interface holding the local address, the interface of the remote address when it names one
/// (an IPv6 link-local address with its scope), and the interfaces that were up, in system order.
struct NWPath {
    std::optional<std::string> localInterfaceName;
    std::optional<std::string> remoteInterfaceName;
    std::vector<std::string> availableInterfaceNames;

    bool operator==(const NWPath&) const = default;
};

/// An error of the LAN carrier, with the text shown to the user.
struct NWError {
    enum class Domain {
        posix,  // `code` is an errno value
        tls,    // `code` is OpenSSL's packed error code (0 when the peer just went away)
        dns,    // `code` is a getaddrinfo code, or 0 for a DNS-SD service that could not be resolved
    };

    Domain domain = Domain::posix;
    int code = 0;
    std::string message;

    static NWError posix(int errorNumber);
    static NWError tls(unsigned long openSSLCode, std::string reason);
    static NWError dns(int code, std::string reason);

    bool isPOSIX(int errorNumber) const { return domain == Domain::posix && code == errorNumber; }
    /// The description shown to the user: "Connection refused", "TLS error: tlsv1 alert decrypt
    /// error", "DNS error: Name or service not known".
    const std::string& localizedDescription() const { return message; }

    bool operator==(const NWError&) const = default;
};

}  // namespace fennow
