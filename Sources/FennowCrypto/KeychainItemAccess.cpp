#include "FennowCrypto/KeychainItemAccess.h"

namespace fennow::KeychainItemAccess {

KeychainReadResult readKeychainData(Keychain& keychain, const std::string& service, const std::string& account,
                                    const std::optional<std::string>& accessGroup) {
    return keychain.read(KeychainItemKey{service, account, accessGroup});
}

std::int32_t writeKeychainData(Keychain& keychain, const Bytes& data, const std::string& service,
                               const std::string& account, const std::optional<std::string>& accessGroup) {
    const KeychainItemKey key{service, account, accessGroup};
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

}  // namespace fennow::KeychainItemAccess
