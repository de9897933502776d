/*
 * Wraps single keychain items with the read, write and backup rules that the stores share.
 * Ordinary writes update an item or add it, and may fall back from the access group to none.
 * Backups are only ever added, under the first usable numbered name. Results are keychain status
 * codes, and callers decide what a failure means.
 */
#include "FennowCrypto/KeychainItemAccess.h"

namespace fennow::KeychainItemAccess {

KeychainReadResult readKeychainData(Keychain& keychain, const std::string& service, const std::string& account,
                                    const std::optional<std::string>& accessGroup) {
    return keychain.read(KeychainItemKey{service, account, accessGroup});
}

std::int32_t writeKeychainData(Keychain& keychain, const Bytes& data, const std::string& service,
                               const std::string& account, const std::optional<std::string>& accessGroup) {
    const KeychainItemKey key{service, account, accessGroup};
    // Only itemNotFound leads on to the add. Any other status, success included, is final, so a
    // failed update is not followed by a second write.
    const std::int32_t status = keychain.update(key, data);
    if (status != KeychainStatus::itemNotFound) return status;
    return keychain.add(key, data);
}

std::int32_t writeWithGroupFallback(Keychain& keychain, const Bytes& data, const std::string& service,
                                    const std::string& account, const std::optional<std::string>& accessGroup) {
    if (accessGroup) {
        const std::int32_t status = writeKeychainData(keychain, data, service, account, accessGroup);
        if (status == KeychainStatus::success) return status;
    }
    return writeKeychainData(keychain, data, service, account, std::nullopt);
}

// Number 0 gives the bare ".unreadable" name and 2 gives ".unreadable.2".
std::string backupAccount(const std::string& account, int number) {
    std::string name = account + ".unreadable";
    if (number > 0) name += "." + std::to_string(number);
    return name;
}

std::int32_t keepBackup(Keychain& keychain, const Bytes& data, const std::string& service, const std::string& account,
                        const std::optional<std::string>& accessGroup) {
    // If ".unreadable" holds other bytes and ".unreadable.1" is free, the copy goes to
    // ".unreadable.1". A failed read ends the search, because that name may hold an earlier
    // backup.
    for (int number = 0; number < maxBackups; ++number) {
        const KeychainItemKey key{service, backupAccount(account, number), accessGroup};
        const KeychainReadResult existing = keychain.read(key);
        if (existing.isFailed()) return existing.status;
        if (existing.isFound()) {
            if (existing.data == data) return KeychainStatus::success;  // this corruption is kept already
            continue;
        }
        const std::int32_t status = keychain.add(key, data);
        if (status != KeychainStatus::duplicateItem) return status;  // created meanwhile: try the next name
    }
    // Every name is taken by different bytes. The non-zero status tells callers that no copy
    // exists, so they leave the original in place.
    return KeychainStatus::duplicateItem;
}

}  // namespace fennow::KeychainItemAccess
