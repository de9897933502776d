#pragma once

// The error of the local IPC socket: the server, the client and every peer connection.

#include <exception>
#include <string>

namespace fennow {

class UnixSocketIPCError : public std::exception {
public:
    enum class Kind {
        socketError,       // a system call failed; message() says which, with errno in decimal
        unauthorizedPeer,  // declared; rejected peers are closed silently instead
        disconnected,      // send on a connection that is closed or gone
        inUse,             // another server (in this or another process) is serving the socket path
    };

    static UnixSocketIPCError socketError(std::string message) {
        return UnixSocketIPCError(Kind::socketError, std::move(message));
    }
    static UnixSocketIPCError unauthorizedPeer() { return UnixSocketIPCError(Kind::unauthorizedPeer, {}); }
    static UnixSocketIPCError disconnected() { return UnixSocketIPCError(Kind::disconnected, {}); }
    static UnixSocketIPCError inUse() { return UnixSocketIPCError(Kind::inUse, {}); }

    Kind kind() const noexcept { return kind_; }
    // The socketError text; empty for the other cases.
    const std::string& message() const noexcept { return message_; }
    // The socketError text, or the case name. Not meant for users.
    const char* what() const noexcept override;

    bool operator==(const UnixSocketIPCError& other) const noexcept {
        return kind_ == other.kind_ && message_ == other.message_;
    }

private:
    UnixSocketIPCError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace fennow
