#pragma once

// Who is on the other end of a local socket, and who we are: the platform seam behind the
// screening of local IPC peers.
//
// A peer is identified by the credentials the kernel recorded when it connected (SO_PEERCRED) and,
// where the platform signs programs, by its code-signing team identifier. Linux has no such
// signatures: the system implementation reports no team identifier for any process, so only the
// user-id check applies. FakeProcessIdentity (ProcessIdentityFake.h) stands in for tests.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace fennow {

// Credentials of a connected socket's peer, as recorded when it connected.
struct PeerCredentials {
    std::int32_t processID = 0;
    std::uint32_t userID = 0;  // effective user id
    std::uint32_t groupID = 0;  // effective group id
    bool operator==(const PeerCredentials&) const = default;
};

class ProcessIdentity {
public:
    virtual ~ProcessIdentity() = default;

    // The real user id of this process.
    virtual std::uint32_t currentUserID() const = 0;
    // The peer of a connected Unix-domain socket, or none when the query fails.
    virtual std::optional<PeerCredentials> peerCredentials(int socketFD) const = 0;
    // This program's code-signing team identifier; none when unsigned or unreadable.
    virtual std::optional<std::string> currentProcessTeamIdentifier() const = 0;
    // The code-signing team identifier of a running process; none when unsigned or unreadable.
    virtual std::optional<std::string> teamIdentifier(std::int32_t processID) const = 0;

    // The implementation for this platform (shared, stateless).
    static std::shared_ptr<ProcessIdentity> system();
};

// This program's code-signing team identifier (system()); always none on Linux.
std::optional<std::string> currentProcessTeamIdentifier();

}  // namespace fennow
