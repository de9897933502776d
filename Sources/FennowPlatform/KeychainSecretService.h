#pragma once
// Keychain on the freedesktop Secret Service (gnome-keyring, KWallet) through libsecret. Items carry the
// attributes "service", "account" and "access-group" ("" for none) under one schema of ours, and are stored in
// the user's default collection (local to this machine, unlocked with the login session).

#include <mutex>

#include "FennowPlatform/Keychain.h"

namespace fennow {

class SecretServiceKeychain final : public Keychain {
public:
    SecretServiceKeychain();

    /// True when a Secret Service answers on the session bus: a read of an item that does not exist completes
    /// without an error, and its default collection exists and is unlocked (so items can be stored without a
    /// prompt).
    static bool serviceAnswers();

    KeychainReadResult read(const KeychainItemKey& key) override;
    std::int32_t update(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) override;
    std::int32_t add(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) override;
    std::int32_t remove(const KeychainItemKey& key) override;
    std::string_view backendName() const override { return "secret-service"; }

private:
    std::mutex mutex_;
};

}  // namespace fennow
