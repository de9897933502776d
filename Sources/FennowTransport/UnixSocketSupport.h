#pragma once

// Small pieces shared by the local IPC server, client and peer connection.

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

namespace fennow::unixsocket {

// The largest path field the local IPC accepts on both ends, terminating zero included. Linux's
// field is 108 bytes; the narrower limit keeps both programs' rules identical everywhere.
inline constexpr std::size_t pathFieldLimit = 104;

// An owned file descriptor, closed once when the last owner lets go.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// `prefix` followed by `error` in decimal, e.g. "bind() failed: 98".
std::string errnoMessage(const char* prefix, int error);

// A zero-filled AF_UNIX address holding `path` and its terminating zero, and its length for
// bind/connect. Returns false when the path does not fit pathFieldLimit.
bool makeAddress(const std::string& path, sockaddr_un& address, socklen_t& length);

// Creates an AF_UNIX stream socket, close-on-exec. Throws socketError("socket() failed: errno").
int makeSocket();

// A socket from makeSocket() bound or connected to `path` by `attach` (::bind or ::connect).
// Throws socketError("Socket path exceeds sun_path limit") for a path that does not fit, and
// socketError(`failurePrefix` + errno) when `attach` fails; the socket is closed on every failure.
int makeSocketAttachedTo(const std::string& path, int (*attach)(int, const sockaddr*, socklen_t),
                         const char* failurePrefix);

// Adds O_NONBLOCK to the descriptor's status flags. Returns false on failure.
bool setNonBlocking(int fd);

}  // namespace fennow::unixsocket
