/*
 * Answers who this process runs as and who is at the other end of a Unix-domain socket, using
 * getuid and the kernel's SO_PEERCRED record. ProcessIdentity::system hands out one shared
 * instance, and the free function forwards to it.
 */
#include "FennowPlatform/ProcessIdentity.h"

#include <sys/socket.h>
#include <unistd.h>

namespace fennow {

namespace {

class LinuxProcessIdentity final : public ProcessIdentity {
public:
    std::uint32_t currentUserID() const override { return static_cast<std::uint32_t>(::getuid()); }

    std::optional<PeerCredentials> peerCredentials(int socketFD) const override {
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        // A length other than the full structure is rejected, since fields left unfilled would
        // stay zero and user id 0 would read as root.
        if (::getsockopt(socketFD, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
            length != sizeof(credentials)) {
            return std::nullopt;
        }
        return PeerCredentials{static_cast<std::int32_t>(credentials.pid),
                               static_cast<std::uint32_t>(credentials.uid),
                               static_cast<std::uint32_t>(credentials.gid)};
    }

    // Programs are not code-signed on Linux.
    std::optional<std::string> currentProcessTeamIdentifier() const override { return std::nullopt; }
    std::optional<std::string> teamIdentifier(std::int32_t) const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<ProcessIdentity> ProcessIdentity::system() {
    // Initialised once, even when threads race on the first call; the object has no state, so
    // sharing it needs no lock.
    static const std::shared_ptr<ProcessIdentity> instance = std::make_shared<LinuxProcessIdentity>();
    return instance;
}

std::optional<std::string> currentProcessTeamIdentifier() {
    return ProcessIdentity::system()->currentProcessTeamIdentifier();
}

}  // namespace fennow
