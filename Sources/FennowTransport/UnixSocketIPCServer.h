#pragma once

// The companion's end of the local IPC socket.
//
// start() binds a Unix-domain stream socket (mode 0600, in a folder created 0700) and accepts on
// its own task. Every accepted peer is screened before anything else sees it: it must run under
// this process's user id (SO_PEERCRED) and, when an expected team identifier is set, carry that
// exact code-signing team identifier. A rejected peer is closed silently. Accepted peers are
// already reading when they appear on acceptedPeers(); broadcast() writes one message to each
// connected peer in turn. stop() ends everything for good.
//
// Create with create(); the accept task and the peers' close actions hold the server weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowConcurrency/Task.h"
#include "FennowPlatform/ProcessIdentity.h"
#include "FennowProtocol/LocalIPCMessage.h"
#include "FennowTransport/UnixSocketPeerConnection.h"

namespace fennow {

namespace unixsocket {
class FileDescriptor;
}

struct UnixSocketIPCServerOptions {
    // Passed to every accepted peer (the write-progress bound).
    UnixSocketPeerOptions peer;
    // How long accepting pauses when the process or system is out of descriptors.
    std::chrono::steady_clock::duration acceptPause = std::chrono::milliseconds(100);
    // Who we are and who the peers are; the platform's implementation when null.
    std::shared_ptr<ProcessIdentity> identity;
    // A local folder for the socket path's lock when the socket's own folder takes no locks (a
    // network home without a lock service); $XDG_RUNTIME_DIR when unset, none when empty.
    std::optional<std::string> fallbackLockFolder;
};

class UnixSocketIPCServer : public std::enable_shared_from_this<UnixSocketIPCServer> {
public:
    using Peer = std::shared_ptr<UnixSocketPeerConnection>;

    static std::shared_ptr<UnixSocketIPCServer> create(std::string socketPath,
                                                       std::optional<std::string> expectedTeamIdentifier,
                                                       UnixSocketIPCServerOptions options = {});
    UnixSocketIPCServer(const UnixSocketIPCServer&) = delete;
    UnixSocketIPCServer& operator=(const UnixSocketIPCServer&) = delete;
    // Stops the server.
    ~UnixSocketIPCServer();

    // This program's code-signing team identifier; none on Linux.
    static std::optional<std::string> currentProcessTeamIdentifier();

    const std::string& socketPath() const noexcept { return socketPath_; }
    const std::optional<std::string>& expectedTeamIdentifier() const noexcept { return expectedTeamIdentifier_; }

    // Takes the socket path's lock ahead of start() (creating the folder), so a caller can hold it
    // before it touches anything one server per user owns; start() then keeps it. The lock file is
    // socketPath() + ".lock"; where that folder takes no locks (flock fails otherwise than "held",
    // e.g. ENOLCK) it is a file named after the socket path in options.fallbackLockFolder, and a
    // server that answers on the socket counts as holding it too. `held`: this server has a lock;
    // `unavailable`: no lock could be had anywhere and nobody answers on the socket, so the server
    // will run on that check alone (two servers started at the same moment both run). Throws
    // UnixSocketIPCError::inUse() while another server holds it, and the errors of start() for the
    // folder and the lock file. Repeated calls answer the first one's outcome.
    enum class PathLock { held, unavailable };
    PathLock lockPath();

    // Creates the folder, takes the socket's lock, replaces a stale socket file, binds, listens and
    // starts accepting. One server per socket path: the lock is the file socketPath() + ".lock"
    // (0600, flock), held until stop(); while another server holds it start() throws
    // UnixSocketIPCError::inUse() and leaves that server's socket alone. A server that died left
    // no lock, so its stale socket file is replaced. Where the file system takes no locks the server
    // serves without one (lockPath() says so). Otherwise throws
    // std::filesystem::filesystem_error for the folder, or UnixSocketIPCError::socketError
    // ("socket() failed: errno", "Socket path exceeds sun_path limit", "bind() failed: errno",
    // "listen() failed: errno", "lock failed: errno"); a failed start leaves nothing open. Call once.
    void start();

    // Accepted, screened and already reading peers, in accept order. Created on first access,
    // ended by stop().
    std::shared_ptr<AsyncStream<Peer>> acceptedPeers();

    // Sends `message` to every connected peer, one after the other, each write finished before
    // the next starts. Failures are ignored. Blocks the caller; never throws.
    void broadcast(const LocalIPCMessage& message);

    // The same without blocking: the message is queued on every connected peer's writer (each
    // peer's frames stay in order) and `done` runs once each of those writes has finished or
    // failed, on the thread of the last one (at once, here, when there is no peer). Failures are
    // ignored; never throws. `eachWrite`, when given, learns of every peer's write as it ends, on
    // that peer's writer thread: which peer (a key to compare, never to use: the peer may be gone)
    // and whether all of the message went out.
    using WriteOutcome = std::function<void(const UnixSocketPeerConnection* peer, bool written)>;
    void broadcastAsync(const LocalIPCMessage& message, std::function<void()> done, WriteOutcome eachWrite = {});

    // Stops accepting, closes every peer, removes the socket file (only a started server, which
    // holds the lock), lets go of the lock and ends acceptedPeers(). Idempotent; the server is not
    // started again.
    void stop();

    // Number of connected peers (peers leave when they close).
    std::size_t clientCount() const;

private:
    struct Listener;

    UnixSocketIPCServer(std::string socketPath, std::optional<std::string> expectedTeamIdentifier,
                        UnixSocketIPCServerOptions options);

    static void acceptLoop(std::weak_ptr<UnixSocketIPCServer> weak, std::shared_ptr<Listener> listener,
                           std::stop_token stop);
    // Accepts every pending connection. Returns false when accepting should pause.
    bool acceptPendingConnections(int listenFD);
    // Wraps a screened descriptor in a peer, starts its reader and offers it on acceptedPeers().
    enum class Admission { admitted, stopped, failed };
    Admission admit(int fd) noexcept;
    bool screen(int fd, bool checkTeam) const;
    std::optional<std::string> peerTeamIdentifier(int fd) const;

    const std::string socketPath_;
    const std::optional<std::string> expectedTeamIdentifier_;
    const UnixSocketIPCServerOptions options_;
    const std::shared_ptr<ProcessIdentity> identity_;

    mutable std::mutex lock_;  // guards listener_, clients_, stopped_, pathLock_
    int pathLock_ = -1;        // the socket path's lock file, held from lockPath() or start() to stop()
    bool pathLocked_ = false;  // pathLock_ carries the lock (else the file system takes none)
    std::shared_ptr<Listener> listener_;
    std::map<int, Peer> clients_;
    bool stopped_ = false;

    LazyAsyncStream<Peer> accepted_;
    Task acceptTask_;
};

}  // namespace fennow
