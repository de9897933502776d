#include "FennowTransport/UnixSocketIPCClient.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "FennowTransport/UnixSocketIPCError.h"
#include "FennowTransport/UnixSocketSupport.h"

namespace fennow {

UnixSocketIPCClient::UnixSocketIPCClient(std::string socketPath, UnixSocketPeerOptions options)
    : socketPath_(std::move(socketPath)), options_(options) {}

UnixSocketIPCClient::~UnixSocketIPCClient() { disconnect(); }

std::shared_ptr<UnixSocketPeerConnection> UnixSocketIPCClient::connect() {
    const int fd = unixsocket::makeSocket();
    sockaddr_un address{};
    socklen_t length = 0;
    if (!unixsocket::makeAddress(socketPath_, address, length)) {
        ::close(fd);
        throw UnixSocketIPCError::socketError("Socket path exceeds sun_path limit");
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const int error = errno;
        ::close(fd);
        throw UnixSocketIPCError::socketError(unixsocket::errnoMessage("connect() failed: ", error));
    }
    auto peer = UnixSocketPeerConnection::create(fd, {}, options_);
    std::shared_ptr<UnixSocketPeerConnection> previous;
    {
        std::lock_guard lock(lock_);
        previous = std::exchange(peer_, peer);
    }
    if (previous) previous->close();  // closed outside the lock, like every close
    peer->startReading();
    return peer;
}

void UnixSocketIPCClient::disconnect() {
    std::shared_ptr<UnixSocketPeerConnection> previous;
    {
        std::lock_guard lock(lock_);
        previous = std::move(peer_);
    }
    if (previous) previous->close();
}

std::shared_ptr<UnixSocketPeerConnection> UnixSocketIPCClient::peer() const {
    std::lock_guard lock(lock_);
    return peer_;
}

}  // namespace fennow
