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
    const int fd = unixsocket::makeSocketAttachedTo(socketPath_, ::connect, "connect() failed: ");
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
