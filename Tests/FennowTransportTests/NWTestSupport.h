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
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FennowCrypto/TLSPSKMaterial.h"
#include "FennowPlatform/DnsSdInMemory.h"
#include "FennowTransport/NWFennowClient.h"
#include "FennowTransport/NWFennowConnection.h"
#include "FennowTransport/NWFennowServer.h"
#include "FrameTransportTestSupport.h"

extern char** environ;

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

/// A child process with its stdin and stdout on pipes and stderr merged into stdout.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that already exited must not end the test program
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }

    ~ChildProcess() {
        closeInput();
        if (pid_ > 0 && !exitCode_) {
            ::kill(pid_, SIGTERM);
            wait();
        }
        if (stdout_ >= 0) ::close(stdout_);
    }

    bool started() const { return pid_ > 0; }

    void write(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    /// Reads output until `predicate(output)` holds, the output ends or the guard passes.
    template <typename Predicate>
    std::string readUntil(Predicate predicate) {
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (!predicate(output_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[4096];
            const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return output_;
    }

    std::string readAll() {
        return readUntil([](const std::string&) { return false; });
    }

    /// Waits for the child to end; its exit code (128 + signal when killed).
    int wait() {
        if (exitCode_) return *exitCode_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return *exitCode_;
    }

    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string output_;
    std::optional<int> exitCode_;
};

}  // namespace fennow::testing
