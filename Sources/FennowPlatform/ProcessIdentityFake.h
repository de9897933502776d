#pragma once

// A ProcessIdentity for tests: real peer credentials and user id by default, with every answer
// replaceable, and team identifiers chosen by the test. Thread-safe: the server asks from its
// accept thread while the test changes the answers.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "FennowPlatform/ProcessIdentity.h"

namespace fennow {

class FakeProcessIdentity final : public ProcessIdentity {
public:
    std::uint32_t currentUserID() const override {
        std::lock_guard lock(mutex_);
        return userID_ ? *userID_ : ProcessIdentity::system()->currentUserID();
    }
    std::optional<PeerCredentials> peerCredentials(int socketFD) const override {
        {
            std::lock_guard lock(mutex_);
            if (failPeerCredentials_) return std::nullopt;
        }
        return ProcessIdentity::system()->peerCredentials(socketFD);
    }
    std::optional<std::string> currentProcessTeamIdentifier() const override {
        std::lock_guard lock(mutex_);
        return ownTeam_;
    }
    // Every process gets the same answer; tests screen one peer at a time.
    std::optional<std::string> teamIdentifier(std::int32_t) const override {
        std::lock_guard lock(mutex_);
        return peerTeam_;
    }

    void setCurrentUserID(std::optional<std::uint32_t> userID) {
        std::lock_guard lock(mutex_);
        userID_ = userID;
    }
    void setFailPeerCredentials(bool fail) {
        std::lock_guard lock(mutex_);
        failPeerCredentials_ = fail;
    }
    void setCurrentProcessTeamIdentifier(std::optional<std::string> team) {
        std::lock_guard lock(mutex_);
        ownTeam_ = std::move(team);
    }
    void setPeerTeamIdentifier(std::optional<std::string> team) {
        std::lock_guard lock(mutex_);
        peerTeam_ = std::move(team);
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::uint32_t> userID_;
    bool failPeerCredentials_ = false;
    std::optional<std::string> ownTeam_;
    std::optional<std::string> peerTeam_;
};

}  // namespace fennow
