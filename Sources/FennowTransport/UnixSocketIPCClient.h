#pragma once

// The input method's end of the local IPC socket: connects to the companion's socket path and
// keeps the current connection. Thread-safe.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "FennowTransport/UnixSocketPeerConnection.h"

namespace fennow {

class UnixSocketIPCClient {
public:
    explicit UnixSocketIPCClient(std::string socketPath, UnixSocketPeerOptions options = {});
    UnixSocketIPCClient(const UnixSocketIPCClient&) = delete;
    UnixSocketIPCClient& operator=(const UnixSocketIPCClient&) = delete;
    // Closes the current connection.
    ~UnixSocketIPCClient();

    const std::string& socketPath() const noexcept { return socketPath_; }

    // How long connect() waits for a companion that is running but not accepting (its listen
    // backlog full) before giving up: the input method calls it on its main loop.
    static constexpr std::chrono::milliseconds defaultConnectTimeLimit{1000};

    // Connects a new socket without ever blocking on it, closes the previous connection (its
    // stream ends) and returns the new one, already reading. A full listen backlog is retried
    // until `timeLimit` has passed. Throws UnixSocketIPCError::socketError: "socket() failed:
    // errno", "Socket path exceeds sun_path limit" or "connect() failed: errno" (ETIMEDOUT once
    // the time limit passed).
    std::shared_ptr<UnixSocketPeerConnection> connect(std::chrono::milliseconds timeLimit = defaultConnectTimeLimit);

    // Drops and closes the current connection, if any.
    void disconnect();

    // The current connection (possibly already closed by the other end), or none.
    std::shared_ptr<UnixSocketPeerConnection> peer() const;

private:
    const std::string socketPath_;
    const UnixSocketPeerOptions options_;
    mutable std::mutex lock_;  // guards peer_
    std::shared_ptr<UnixSocketPeerConnection> peer_;
};

}  // namespace fennow
