/*
 * Socket helpers that turn a path into a Unix-domain address and hand back a raw descriptor
 * already attached to it, reporting failures as exceptions with the errno number in the text, or
 * as false.
 */
#include "FennowTransport/UnixSocketSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "FennowTransport/UnixSocketIPCError.h"

namespace fennow::unixsocket {

FileDescriptor::~FileDescriptor() {
    // A negative number means nothing is held. A retry after EINTR could close a descriptor
    // another thread has just been given.
    if (fd_ >= 0) ::close(fd_);  // on Linux the descriptor is gone whatever close returns
}

std::string errnoMessage(const char* prefix, int error) { return std::string(prefix) + std::to_string(error); }

bool makeAddress(const std::string& path, sockaddr_un& address, socklen_t& length) {
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.size() + 1 > pathFieldLimit) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    // The extra byte counts the terminating NUL, which the memset above already put there: a
    // 20-character path gives the offset of sun_path plus 21.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

int makeSocket() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw UnixSocketIPCError::socketError(errnoMessage("socket() failed: ", errno));
    return fd;
}

// On success the caller owns the descriptor; both failure paths close it before throwing.
int makeSocketAttachedTo(const std::string& path, int (*attach)(int, const sockaddr*, socklen_t),
                         const char* failurePrefix) {
    const int fd = makeSocket();
    sockaddr_un address{};
    socklen_t length = 0;
    if (!makeAddress(path, address, length)) {
        ::close(fd);
        throw UnixSocketIPCError::socketError("Socket path exceeds sun_path limit");
    }
    if (attach(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // Saved first because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw UnixSocketIPCError::socketError(errnoMessage(failurePrefix, error));
    }
    return fd;
}

bool setNonBlocking(int fd) {
    // Reads the current flags so that adding O_NONBLOCK keeps the others.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace fennow::unixsocket
