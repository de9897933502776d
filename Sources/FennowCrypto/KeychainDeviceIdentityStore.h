#pragma once
// Loads the device identity from its keychain item, or creates and stores a new one the first time.

#include <optional>
#include <string>

#include "FennowCrypto/DeviceIdentity.h"
#include "FennowPlatform/Keychain.h"

namespace fennow {

struct KeychainDeviceIdentityStore {
    /// Where the identity returned by `loadOrCreateWithSource` came from.
    enum class Source {
        loaded,            // read from the item
        created,           // the item was absent or unusable: a new identity, stored
        createdNotStored,  // as `created`, but storing it failed (used for this run only)
        temporary,         // the item could not be read, or did not decode and could not be backed up: a new
                           // identity for this run only, nothing written
    };
    struct LoadOrCreateResult {
        DeviceIdentity identity;
        Source source;
    };

    /// How many times a failed read is tried before the store gives up for this run.
    static constexpr int readAttempts = 3;

    /// The stored identity: first the item with the access group (when one is given), then the item without it.
    static std::optional<DeviceIdentity> load(Keychain& keychain, const std::string& service,
                                              const std::string& account,
                                              const std::optional<std::string>& accessGroup = std::nullopt);

    /// Stores the identity (with the group, then without it on a non-zero status). Failures are ignored.
    static void save(Keychain& keychain, const DeviceIdentity& identity, const std::string& service,
                     const std::string& account, const std::optional<std::string>& accessGroup = std::nullopt);

    /// The stored identity, or a new one with a random lower-case UUID as its id. A new identity is stored only
    /// when the item is definitely absent or unusable; an unusable item's bytes are first copied to the first free
    /// backup account (`account` + ".unreadable", ".unreadable.1", ...). When the item cannot be read, or cannot be
    /// backed up, the new identity is kept for this run only and the stored item is left alone.
    static DeviceIdentity loadOrCreate(Keychain& keychain, const std::string& service, const std::string& account,
                                       const std::optional<std::string>& accessGroup = std::nullopt);
    static LoadOrCreateResult loadOrCreateWithSource(Keychain& keychain, const std::string& service,
                                                     const std::string& account,
                                                     const std::optional<std::string>& accessGroup = std::nullopt);

    /// A new random (version 4) UUID in lower-case canonical text (36 characters).
    static std::string makeDeviceID();
};

}  // namespace fennow
