/*
 * Gives the connection and listener threads their lowest layer: descriptor ownership, an
 * interruptible wait, and translation of kernel socket addresses into the transport's own types. A
 * blocked thread waits in nwPoll on its socket and on the read end of a pipe; another thread
 * changes shared state first and then writes to that pipe, so the waiter must look at the state
 * again after each return. The address functions share one normalisation step, so IPv4 peers look
 * the same on dual-stack and plain sockets.
 */
#include "FennowTransport/NWSocket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fennow {

// The source is left at -1, so its destructor closes nothing.
NWFileDescriptor& NWFileDescriptor::operator=(NWFileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

// Takes ownership of fd, which must not be the descriptor already held: that one is closed first.
void NWFileDescriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);  // on Linux the descriptor is gone whatever close returns
    fd_ = fd;
}

NWWakePipe::NWWakePipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw NWError::posix(errno);
    read_.reset(fds[0]);
    write_.reset(fds[1]);
}

void NWWakePipe::wake() const {
    const char byte = 1;
    while (::write(write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
}

// Several wakes collapse into one. The loop ends when the empty pipe gives EAGAIN, which depends
// on O_NONBLOCK.
void NWWakePipe::drain() const {
    char buffer[64];
    while (true) {
        const ssize_t n = ::read(read_.get(), buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
    }
}

NWPollResult nwPoll(int fd, short events, const NWWakePipe& wake, std::optional<std::chrono::milliseconds> timeout) {
    pollfd fds[2] = {{wake.readEnd(), POLLIN, 0}, {fd, events, 0}};
    // poll reports errors and hang-ups even when no events are requested, so a dead socket with
    // events 0 would return at once and spin the caller. Leaving it out makes this a plain sleep
    // that wake() can end.
    const nfds_t count = (fd >= 0 && events != 0) ? 2 : 1;
    // poll takes a negative number as no limit, so a deadline already passed, say -5 ms, becomes 0
    // and only an absent timeout becomes -1.
    const int ms = timeout ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout->count())) : -1;
    while (true) {
        const int n = ::poll(fds, count, ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return NWPollResult::failed;
        }
        if (n == 0) return NWPollResult::woken;
        // The pipe wins when both are ready. Nothing is lost, since poll reports the socket again
        // on the next call.
        if (fds[0].revents != 0) {
            wake.drain();
            return NWPollResult::woken;
        }
        return NWPollResult::ready;  // readiness, hang-up or error: the next call on fd tells which
    }
}

void nwSetNoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

namespace {

// IPv4-mapped IPv6 addresses (from a dual-stack socket) compare as their IPv4 form.
sockaddr_storage unmapped(const sockaddr_storage& address) {
    if (address.ss_family != AF_INET6) return address;
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return address;
    sockaddr_storage result{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&result);
    v4->sin_family = AF_INET;
    v4->sin_port = v6->sin6_port;
    std::memcpy(&v4->sin_addr, &v6->sin6_addr.s6_addr[12], 4);
    return result;
}

// Compares addresses without ports, as interface entries have none; an interface entry may also
// have no address at all.
bool sameHost(const sockaddr_storage& a, const sockaddr* b) {
    if (b == nullptr || a.ss_family != b->sa_family) return false;
    if (a.ss_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&a)->sin_addr,
                           &reinterpret_cast<const sockaddr_in*>(b)->sin_addr, sizeof(in_addr)) == 0;
    }
    if (a.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
}

}  // namespace

NWPath nwPathOfSocket(int fd) {
    NWPath path;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    const bool haveLocal = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0;
    if (haveLocal) local = unmapped(local);

    sockaddr_storage remote{};
    socklen_t remoteLength = sizeof remote;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLength) == 0 && remote.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&remote);
        char name[IF_NAMESIZE] = {};
        if (v6->sin6_scope_id != 0 && if_indextoname(v6->sin6_scope_id, name) != nullptr) path.remoteInterfaceName = name;
    }

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return path;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr) continue;
        const std::string name = entry->ifa_name;
        // getifaddrs lists an interface once per address, so a name can recur; only its first
        // appearance is kept.
        if ((entry->ifa_flags & IFF_UP) != 0 &&
            std::find(path.availableInterfaceNames.begin(), path.availableInterfaceNames.end(), name) ==
                path.availableInterfaceNames.end()) {
            path.availableInterfaceNames.push_back(name);
        }
        if (haveLocal && !path.localInterfaceName && sameHost(local, entry->ifa_addr)) path.localInterfaceName = name;
    }
    ::freeifaddrs(list);
    return path;
}

NWEndpoint nwEndpointOfAddress(const void* raw, unsigned length) {
    sockaddr_storage address{};
    // Copying gives aligned storage, and a short input leaves the rest zero.
    std::memcpy(&address, raw, std::min<std::size_t>(length, sizeof address));
    address = unmapped(address);
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return NWEndpoint::hostPort(text, ntohs(v4->sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return NWEndpoint::hostPort(text, ntohs(v6->sin6_port));
    }
    return NWEndpoint::hostPort({}, 0);
}

}  // namespace fennow
