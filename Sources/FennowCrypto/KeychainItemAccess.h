#pragma once
// The two keychain helpers shared by the identity store and the paired-device store.

#include <optional>
#include <string>

#include "FennowPlatform/Keychain.h"
#include "FennowProtocol/Bytes.h"

namespace fennow::KeychainItemAccess {

/// Reads one item (with the access group when one is given). Tells a missing item from a failed read.
KeychainReadResult readKeychainData(Keychain& keychain, const std::string& service, const std::string& account,
                                    const std::optional<std::string>& accessGroup);

/// Updates the item's data; when the update reports that no such item exists, adds it. Returns the status of
/// the add in that case, else the status of the update.
std::int32_t writeKeychainData(Keychain& keychain, const Bytes& data, const std::string& service,
                               const std::string& account, const std::optional<std::string>& accessGroup);

/// With an access group: write with the group and, on a non-zero status, once more without it. Without a group:
/// write without. Returns the final status.
std::int32_t writeWithGroupFallback(Keychain& keychain, const Bytes& data, const std::string& service,
                                    const std::string& account, const std::optional<std::string>& accessGroup);

/// The backup accounts of `account`, in the order they are used: `account` + ".unreadable", then ".unreadable.1",
/// ".unreadable.2", ... up to `maxBackups` names.
std::string backupAccount(const std::string& account, int number = 0);
inline constexpr int maxBackups = 1000;

/// Keeps a copy of `data` (an item that did not decode) under the first backup account of `account` that is free,
/// so a later corruption never overwrites an earlier backup; a backup already holding the same bytes is reused.
/// Existing items are never updated. Returns success, or the status that stopped the search.
std::int32_t keepBackup(Keychain& keychain, const Bytes& data, const std::string& service, const std::string& account,
                        const std::optional<std::string>& accessGroup);

}  // namespace fennow::KeychainItemAccess
