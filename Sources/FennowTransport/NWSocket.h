#pragma once
// Small POSIX pieces shared by the LAN connection and listener: an owned descriptor, a wake-up
// pipe for threads that sit in poll(), and the network path of a connected socket.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "FennowTransport/NWEndpoint.h"

namespace fennow {

/// Owns one descriptor and closes it once.
class NWFileDescriptor {
public:
    NWFileDescriptor() = default;
    explicit NWFileDescriptor(int fd) : fd_(fd) {}
    NWFileDescriptor(NWFileDescriptor&& other) noexcept : fd_(other.release()) {}
    NWFileDescriptor& operator=(NWFileDescriptor&& other) noexcept;
    NWFileDescriptor(const NWFileDescriptor&) = delete;
    NWFileDescriptor& operator=(const NWFileDescriptor&) = delete;
    ~NWFileDescriptor() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

/// A non-blocking, close-on-exec pipe that wakes a thread blocked in poll().
class NWWakePipe {
public:
    NWWakePipe();  // throws NWError when no pipe can be made
    int readEnd() const { return read_.get(); }
    void wake() const;   // never blocks; a full pipe is already awake
    void drain() const;  // empties the pipe

private:
    NWFileDescriptor read_;
    NWFileDescriptor write_;
};

/// What poll() saw on a socket, or that the wake pipe fired.
enum class NWPollResult { ready, woken, failed };

/// Waits until `fd` has one of `events`, the wake pipe fires, or `timeout` passes (nullopt: no
/// limit; a time-out reports `woken`). EINTR is retried.
NWPollResult nwPoll(int fd, short events, const NWWakePipe& wake,
                    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

/// Switches TCP_NODELAY on.
void nwSetNoDelay(int fd);

/// The path of a connected socket: the interface holding the local address, the interface named
/// by a scoped remote address, and every interface that is up, in system order.
NWPath nwPathOfSocket(int fd);

/// The numeric text of a socket address ("127.0.0.1", "::1") and its port.
NWEndpoint nwEndpointOfAddress(const void* address, unsigned length);

}  // namespace fennow
