#pragma once
// Helpers for the LAN transport tests: key material, a loopback listener with its accepted
// connections, raw TCP peers, and a child process with pipes (for the openssl and avahi tools).
// Every socket here is on 127.0.0.1.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "FennowCrypto/TLSPSKMaterial.h"
#include "FennowPlatform/DnsSdInMemory.h"
#include "FennowTransport/NWFennowClient.h"
#include "FennowTransport/NWFennowConnection.h"
#include "FennowTransport/NWFennowServer.h"
#include "FrameTransportTestSupport.h"

namespace fennow::testing {

inline constexpr std::string_view kTestPSKContext = "talvix-fennow-test-psk-ctx-";

/// The material both ends derive from a pairing secret filled with `seed`.
inline TLSPSKMaterial materialFor(std::uint8_t seed, std::string_view context = kTestPSKContext) {
    const Bytes secret(32, seed);
    return TLSPSKMaterial(secret, context);
}

inline std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

/// A started listener on a loopback-reachable ephemeral port, advertising nowhere unless asked.
struct RunningServer {
    std::shared_ptr<NWFennowServer> server;
    std::uint16_t port = 0;

    static RunningServer start(const std::vector<TLSPSKMaterial>& materials, NWFennowServerOptions options = {},
                               std::optional<std::string> serviceName = std::nullopt,
                               std::optional<std::string> deviceID = std::nullopt) {
        if (!options.dnsSd) options.dnsSd = InMemoryDnsSd::create();
        RunningServer running;
        running.server = NWFennowServer::create(materials, 0, true, serviceName, deviceID, options);
        running.port = running.server->startAndWaitUntilReady(5);
        return running;
    }

    /// The next accepted connection (guarded).
    std::shared_ptr<NWFennowConnection> accept() const {
        auto next = nextGuarded(server->acceptedConnections());
        return next ? *next : nullptr;
    }

    ~RunningServer() {
        if (server) server->stop();
    }
};

/// A plain TCP socket connected to 127.0.0.1:port from `source` (any loopback address: all of
/// 127/8 is loopback here), blocking; -1 when the connection fails.
inline int rawConnectFD(std::uint16_t port, const char* source = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// A plain TCP connection (no TLS) as a RawPeer.
inline std::unique_ptr<RawPeer> rawConnect(std::uint16_t port, const char* source = "127.0.0.1") {
    const int fd = rawConnectFD(port, source);
    if (fd < 0) ADD_FAILURE() << "raw connect failed: " << errno;
    return std::make_unique<RawPeer>(fd);
}

/// True when `peer` has seen nothing yet: neither bytes nor the end of the stream.
inline bool stillOpen(const RawPeer& peer) {
    pollfd p{peer.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

/// A plain TCP listener on 127.0.0.1 that accepts and never says anything.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    /// Accepts one connection (the kernel completes the TCP handshake before this anyway).
    std::unique_ptr<RawPeer> accept() const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) <= 0) return nullptr;
        return std::make_unique<RawPeer>(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

/// A port on 127.0.0.1 where nothing listens (bound and released).
inline std::uint16_t closedPort() {
    SilentListener probe;
    return probe.port();
}


}  // namespace fennow::testing
