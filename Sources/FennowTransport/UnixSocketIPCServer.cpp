#include "FennowTransport/UnixSocketIPCServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "FennowBuildConfig.h"
#include "FennowTransport/UnixSocketIPCError.h"
#include "FennowTransport/UnixSocketSupport.h"

namespace fennow {

// The listening descriptor and a pipe that wakes the accept task. Closed when the accept task
// and the server have both let go.
struct UnixSocketIPCServer::Listener {
    unixsocket::FileDescriptor socket;
    int wakeRead = -1;
    int wakeWrite = -1;

    explicit Listener(int fd) : socket(fd) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw UnixSocketIPCError::socketError(unixsocket::errnoMessage("pipe() failed: ", errno));
        }
        wakeRead = ends[0];
        wakeWrite = ends[1];
    }
    ~Listener() {
        ::close(wakeRead);
        ::close(wakeWrite);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    void wake() const {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeWrite, &byte, 1);
    }
};

namespace {

// Creates every missing folder of `folder` with mode 0700 (only the user may enter). Existing
// folders are left as they are.
void createFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return;
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        const int error = errno;
        struct stat info {};
        if (error == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        throw std::filesystem::filesystem_error("cannot create folder", current,
                                                std::error_code(error == EEXIST ? ENOTDIR : error,
                                                                std::generic_category()));
    }
}

enum class LockOutcome { locked, heldByAnother, unavailable };

// Opens `path` (0600, no symbolic link) and takes its lock without waiting; `fd` is the descriptor,
// kept open in every outcome but an error opening it (then -1, unavailable).
LockOutcome lockFile(const std::string& path, int& fd) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return LockOutcome::unavailable;
    int error = 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        if (error != EINTR) break;
    }
    if (error == 0) return LockOutcome::locked;
    return error == EWOULDBLOCK ? LockOutcome::heldByAnother : LockOutcome::unavailable;
}

// The lock file that stands in, in a local folder, for a socket path whose own folder takes no
// locks: one name per socket path (FNV-1a of the path), so servers of different paths never meet.
std::string fallbackLockPath(const std::string& folder, const std::string& socketPath) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const unsigned char byte : socketPath) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    char name[40];
    std::snprintf(name, sizeof name, "ipc-%016llx.lock", static_cast<unsigned long long>(hash));
    return folder + "/" FENNOW_VENDOR_PREFIX ".fennow." + name;
}

// Whether a server answers on `socketPath`: a connection is taken, or the backlog is full. Nothing
// there, a stale file or no file at all is no answer.
bool someoneAnswers(const std::string& socketPath) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!unixsocket::makeAddress(socketPath, address, length)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    } while (result != 0 && errno == EINTR);
    const bool answers = result == 0 || errno == EAGAIN;
    ::close(fd);
    return answers;
}

// Takes the one-server-per-path lock of a socket path and returns the descriptor that holds it.
// The lock file sits beside the socket. Where that folder takes no locks (ENOLCK on a network home
// without a lock service, and the like) the lock is taken in `fallbackFolder` (a local folder,
// $XDG_RUNTIME_DIR) instead; either way, with the socket's own lock missing, a server that answers
// on the socket counts as running, so nothing it owns is touched. Throws inUse while another server
// holds the lock or answers. `locked` is false when no lock could be had anywhere: the caller serves
// on the answer check alone.
int lockSocketPath(const std::string& socketPath, const std::optional<std::string>& fallbackFolder, bool& locked) {
    int fd = -1;
    LockOutcome outcome = lockFile(socketPath + ".lock", fd);
    if (fd < 0) throw UnixSocketIPCError::socketError(unixsocket::errnoMessage("lock failed: ", errno));
    if (outcome == LockOutcome::unavailable) {
        if (fallbackFolder && !fallbackFolder->empty()) {
            int fallback = -1;
            outcome = lockFile(fallbackLockPath(*fallbackFolder, socketPath), fallback);
            if (fallback >= 0) {
                ::close(fd);
                fd = fallback;
            }
        }
        // A companion that could not take this lock either (another environment, an older build)
        // may serve already: its socket is not ours to replace.
        if (outcome != LockOutcome::heldByAnother && someoneAnswers(socketPath)) outcome = LockOutcome::heldByAnother;
    }
    if (outcome == LockOutcome::heldByAnother) {
        ::close(fd);
        throw UnixSocketIPCError::inUse();
    }
    locked = outcome == LockOutcome::locked;
    return fd;
}

}  // namespace

namespace {

UnixSocketIPCServerOptions withDefaults(UnixSocketIPCServerOptions options) {
    if (!options.fallbackLockFolder) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // Only an absolute path: a relative one would depend on the working folder.
        options.fallbackLockFolder = runtime != nullptr && runtime[0] == '/' ? std::string(runtime) : std::string();
    }
    return options;
}

}  // namespace

std::shared_ptr<UnixSocketIPCServer> UnixSocketIPCServer::create(std::string socketPath,
                                                                 std::optional<std::string> expectedTeamIdentifier,
                                                                 UnixSocketIPCServerOptions options) {
    return std::shared_ptr<UnixSocketIPCServer>(
        new UnixSocketIPCServer(std::move(socketPath), std::move(expectedTeamIdentifier), std::move(options)));
}

UnixSocketIPCServer::UnixSocketIPCServer(std::string socketPath, std::optional<std::string> expectedTeamIdentifier,
                                         UnixSocketIPCServerOptions options)
    : socketPath_(std::move(socketPath)),
      expectedTeamIdentifier_(std::move(expectedTeamIdentifier)),
      options_(withDefaults(std::move(options))),
      identity_(options_.identity ? options_.identity : ProcessIdentity::system()) {}

UnixSocketIPCServer::~UnixSocketIPCServer() {
    bool started;
    {
        std::lock_guard lock(lock_);
        started = listener_ != nullptr;
    }
    if (started) {
        stop();
    } else {
        accepted_.finish();  // never listened: only wake any reader of acceptedPeers()
        std::lock_guard lock(lock_);
        if (pathLock_ >= 0) ::close(std::exchange(pathLock_, -1));  // locked ahead, never started
    }
    // acceptTask_ joins here (it has been cancelled and woken), or detaches on its own thread.
}

std::optional<std::string> UnixSocketIPCServer::currentProcessTeamIdentifier() {
    return ProcessIdentity::system()->currentProcessTeamIdentifier();
}

std::shared_ptr<AsyncStream<UnixSocketIPCServer::Peer>> UnixSocketIPCServer::acceptedPeers() {
    return accepted_.stream();
}

UnixSocketIPCServer::PathLock UnixSocketIPCServer::lockPath() {
    {
        std::lock_guard lock(lock_);
        if (stopped_ || listener_) throw std::logic_error("UnixSocketIPCServer::lockPath() after start() or stop()");
        if (pathLock_ >= 0) return pathLocked_ ? PathLock::held : PathLock::unavailable;
    }
    createFolders(std::filesystem::path(socketPath_).parent_path());
    bool locked = false;
    const int fd = lockSocketPath(socketPath_, options_.fallbackLockFolder, locked);  // throws inUse while another server holds it
    std::lock_guard lock(lock_);
    pathLock_ = fd;
    pathLocked_ = locked;
    return locked ? PathLock::held : PathLock::unavailable;
}

std::size_t UnixSocketIPCServer::clientCount() const {
    std::lock_guard lock(lock_);
    return clients_.size();
}

void UnixSocketIPCServer::start() {
    acceptedPeers();  // the stream exists before the first connection can arrive
    {
        std::lock_guard lock(lock_);
        if (listener_ || stopped_) throw std::logic_error("UnixSocketIPCServer::start() called twice");
    }
    lockPath();
    int pathLock;
    {
        std::lock_guard lock(lock_);
        pathLock = std::exchange(pathLock_, -1);  // held by this start from here until it hands it back
    }
    // Only with the lock in hand (or where the file system takes none): a socket file left by a
    // server that died would block the bind.
    ::unlink(socketPath_.c_str());

    int fd = -1;
    try {
        fd = unixsocket::makeSocketAttachedTo(socketPath_, ::bind, "bind() failed: ");
    } catch (...) {
        ::close(pathLock);
        throw;
    }
    ::chmod(socketPath_.c_str(), 0600);
    if (::listen(fd, 8) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(socketPath_.c_str());
        ::close(pathLock);
        throw UnixSocketIPCError::socketError(unixsocket::errnoMessage("listen() failed: ", error));
    }
    unixsocket::setNonBlocking(fd);
    std::shared_ptr<Listener> listener;
    try {
        listener = std::make_shared<Listener>(fd);  // owns fd from here on
    } catch (...) {
        ::close(fd);
        ::unlink(socketPath_.c_str());
        ::close(pathLock);
        throw;
    }

    Task task([weak = weak_from_this(), listener](std::stop_token stop) { acceptLoop(weak, listener, stop); });
    bool stoppedMeanwhile;
    {
        std::lock_guard lock(lock_);
        stoppedMeanwhile = stopped_;
        if (!stoppedMeanwhile) {
            listener_ = listener;
            acceptTask_ = std::move(task);
            pathLock_ = pathLock;
        }
    }
    if (stoppedMeanwhile) {
        task.cancel();
        listener->wake();
        ::unlink(socketPath_.c_str());
        ::close(pathLock);
    }
}

void UnixSocketIPCServer::acceptLoop(std::weak_ptr<UnixSocketIPCServer> weak, std::shared_ptr<Listener> listener,
                                     std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd ready[2] = {{listener->socket.get(), POLLIN, 0}, {listener->wakeRead, POLLIN, 0}};
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stop.stop_requested() || ready[1].revents != 0) return;
        std::chrono::steady_clock::duration pause{};
        {
            auto server = weak.lock();  // held for one pass only
            if (!server) return;
            if (!server->acceptPendingConnections(listener->socket.get())) pause = server->options_.acceptPause;
        }
        if (pause > decltype(pause)::zero()) sleepFor(stop, pause);
    }
}

bool UnixSocketIPCServer::acceptPendingConnections(int listenFD) {
    const bool checkTeam = expectedTeamIdentifier_.has_value() && !expectedTeamIdentifier_->empty();
    while (true) {
        // Non-blocking from the start: a broadcast can reach the peer before its reader starts.
        const int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int error = errno;
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return true;  // nothing pending: the pass ends
            // Out of descriptors (EMFILE, ENFILE) or memory, or anything unexpected: the pending
            // connection stays readable, so pause instead of spinning on it.
            return false;
        }
        if (!screen(fd, checkTeam)) {
            ::close(fd);  // rejected before anything else sees it
            continue;
        }

        // A peer needs threads and memory besides its descriptor; when they run out the connection
        // is dropped and accepting pauses. Nothing thrown here may leave the accept thread.
        switch (admit(fd)) {
            case Admission::admitted: continue;
            case Admission::stopped: return true;
            case Admission::failed: return false;
        }
    }
}

UnixSocketIPCServer::Admission UnixSocketIPCServer::admit(int fd) noexcept {
    Peer peer;
    try {
        // The close action removes the entry only while it still holds this very peer: the
        // descriptor number may already belong to a newer peer by then.
        auto self = std::make_shared<const UnixSocketPeerConnection*>(nullptr);
        auto onClose = [weak = weak_from_this(), self](int closedFD) {
            auto server = weak.lock();
            if (!server) return;
            Peer removed;  // released after the lock
            {
                std::lock_guard lock(server->lock_);
                auto entry = server->clients_.find(closedFD);
                if (entry != server->clients_.end() && entry->second.get() == *self) {
                    removed = std::move(entry->second);
                    server->clients_.erase(entry);
                }
            }
        };
        peer = UnixSocketPeerConnection::create(fd, std::move(onClose), options_.peer);
        *self = peer.get();
    } catch (...) {
        ::close(fd);  // not yet owned by a peer
        return Admission::failed;
    }
    try {
        bool stopped;
        {
            std::lock_guard lock(lock_);
            stopped = stopped_;
            if (!stopped) clients_[fd] = peer;
        }
        if (stopped) {  // stop() ran during this pass: it could not close this one
            peer->close();
            return Admission::stopped;
        }
        peer->startReading();
        accepted_.yield(peer);
        return Admission::admitted;
    } catch (...) {
        peer->close();  // leaves clients_ through its close action
        return Admission::failed;
    }
}

bool UnixSocketIPCServer::screen(int fd, bool checkTeam) const {
    const auto credentials = identity_->peerCredentials(fd);
    if (!credentials) return false;
    if (credentials->userID != identity_->currentUserID()) return false;
    if (checkTeam) {
        const auto team = peerTeamIdentifier(fd);
        if (!team || team->empty() || *team != *expectedTeamIdentifier_) return false;
    }
    return true;
}

std::optional<std::string> UnixSocketIPCServer::peerTeamIdentifier(int fd) const {
    const auto credentials = identity_->peerCredentials(fd);
    if (!credentials || credentials->processID <= 0) return std::nullopt;
    return identity_->teamIdentifier(credentials->processID);
}

void UnixSocketIPCServer::broadcast(const LocalIPCMessage& message) {
    std::vector<Peer> peers;
    {
        std::lock_guard lock(lock_);
        peers.reserve(clients_.size());
        for (const auto& [fd, peer] : clients_) peers.push_back(peer);
    }
    for (const auto& peer : peers) {
        try {
            peer->send(message);
        } catch (...) {
            // Not framable, already closed, a write error, or a peer that stopped reading (that
            // one has been closed and left clients_): the others are still served.
        }
    }
}

void UnixSocketIPCServer::broadcastAsync(const LocalIPCMessage& message, std::function<void()> done,
                                         WriteOutcome eachWrite) {
    std::vector<Peer> peers;
    {
        std::lock_guard lock(lock_);
        peers.reserve(clients_.size());
        for (const auto& [fd, peer] : clients_) peers.push_back(peer);
    }
    struct Pending {
        std::atomic<std::size_t> left;
        std::function<void()> done;
    };
    // One share per peer and one for this call, so `done` cannot run before every write is queued.
    auto pending = std::make_shared<Pending>();
    pending->left = peers.size() + 1;
    pending->done = std::move(done);
    const auto finishOne = [pending] {
        if (pending->left.fetch_sub(1) == 1 && pending->done) pending->done();
    };
    for (const auto& peer : peers) {
        try {
            peer->sendAsync(message, [finishOne, eachWrite, key = peer.get()](std::exception_ptr error) {
                if (eachWrite) eachWrite(key, error == nullptr);
                finishOne();
            });
        } catch (...) {
            finishOne();  // not framable: nothing was queued
        }
    }
    finishOne();
}

void UnixSocketIPCServer::stop() {
    std::shared_ptr<Listener> listener;
    std::map<int, Peer> peers;
    int pathLock;
    bool started;
    {
        std::lock_guard lock(lock_);
        if (stopped_) return;
        stopped_ = true;
        started = listener_ != nullptr;
        listener = std::move(listener_);
        peers = std::move(clients_);
        clients_.clear();
        pathLock = std::exchange(pathLock_, -1);
    }
    // acceptTask_ no longer changes once stopped_ is set.
    acceptTask_.cancel();
    if (listener) listener->wake();  // the listening socket closes when the accept task lets go
    listener.reset();
    for (auto& [fd, peer] : peers) peer->close();
    // The socket file is ours only once we started on it: a server that never started (another one
    // serves the path) leaves it alone.
    if (started) ::unlink(socketPath_.c_str());
    if (pathLock >= 0) ::close(pathLock);
    accepted_.finish();
}

}  // namespace fennow
