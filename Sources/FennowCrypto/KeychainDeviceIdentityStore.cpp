/*
 * Reads the device identity from the keychain as JSON, or makes a new one when none is usable.
 * Each read attempt ends as found, absent or failed, and that state decides whether anything may
 * be written. A failed read leads to a temporary identity and leaves the stored item alone, while
 * an absent or undecodable item leads to a new identity that is stored, after a backup of any
 * undecodable bytes. load() makes a single attempt and never creates; loadOrCreate() is
 * loadOrCreateWithSource() without the source.
 */
#include "FennowCrypto/KeychainDeviceIdentityStore.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/CryptoPrimitives.h"
#include "FennowCrypto/KeychainItemAccess.h"

namespace fennow {
namespace {

// Absent also covers items that were found but did not decode; those are then listed in
// LoadOutcome::undecodable. Failed means a read went wrong and no identity was found elsewhere, so
// a good item may still exist.
enum class LoadState { found, absent, failed };

/// An item that was found but did not decode: its bytes are kept in a backup before it is replaced.
struct UndecodableItem {
    // The group the item was read with, so that its backup is written with the same one.
    std::optional<std::string> accessGroup;
    Bytes data;
};

// An identity is set only with the state found, and the undecodable list is then empty, because
// nothing is going to be replaced.
struct LoadOutcome {
    LoadState state;
    std::optional<DeviceIdentity> identity;
    std::vector<UndecodableItem> undecodable;
};

/// `StoredDeviceIdentity`: {"deviceID": ..., "privateKeyRaw": base64}. Nullopt when the data does not decode or
/// the key does not parse.
std::optional<DeviceIdentity> decodeStored(const Bytes& data) {
    // Parse errors and exceptions from the DeviceIdentity constructor both end as nullopt, so the
    // caller sees one kind of unusable item.
    try {
        const auto object = nlohmann::json::parse(data.begin(), data.end());
        if (!object.is_object()) return std::nullopt;
        auto id = object.find("deviceID");
        auto key = object.find("privateKeyRaw");
        if (id == object.end() || key == object.end() || !id->is_string() || !key->is_string()) return std::nullopt;
        auto raw = CryptoEncoding::base64Decode(key->get_ref<const std::string&>());
        if (!raw) return std::nullopt;
        return DeviceIdentity(id->get<std::string>(), std::move(*raw));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Tries the grouped item, then the plain one, and the first that decodes wins. A failed or
// undecodable grouped item does not stop the search, as writes can fall back to the plain item.
LoadOutcome loadOnce(Keychain& keychain, const std::string& service, const std::string& account,
                     const std::optional<std::string>& accessGroup) {
    bool failed = false;
    std::vector<UndecodableItem> undecodable;
    if (accessGroup) {
        auto grouped = KeychainItemAccess::readKeychainData(keychain, service, account, accessGroup);
        if (grouped.isFound()) {
            if (auto identity = decodeStored(grouped.data)) return {LoadState::found, std::move(identity), {}};
            undecodable.push_back({accessGroup, std::move(grouped.data)});
        }
        failed = grouped.isFailed();
    }
    auto plain = KeychainItemAccess::readKeychainData(keychain, service, account, std::nullopt);
    if (plain.isFound()) {
        if (auto identity = decodeStored(plain.data)) return {LoadState::found, std::move(identity), {}};
        undecodable.push_back({std::nullopt, std::move(plain.data)});
    }
    // One failed read outweighs an absent item: if the grouped read failed and the plain item is
    // missing, the result is failed, since calling it absent would let a new identity replace a
    // stored one.
    failed = failed || plain.isFailed();
    return {failed ? LoadState::failed : LoadState::absent, std::nullopt, std::move(undecodable)};
}

}  // namespace

std::optional<DeviceIdentity> KeychainDeviceIdentityStore::load(Keychain& keychain, const std::string& service,
                                                                const std::string& account,
                                                                const std::optional<std::string>& accessGroup) {
    return loadOnce(keychain, service, account, accessGroup).identity;
}

namespace {

/// Stores the identity; the final write status, or nullopt when it could not be encoded.
std::optional<std::int32_t> store(Keychain& keychain, const DeviceIdentity& identity, const std::string& service,
                                  const std::string& account, const std::optional<std::string>& accessGroup) {
    std::string text;
    try {
        // The ordered variant keeps insertion order, so deviceID is written before privateKeyRaw.
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        object["deviceID"] = identity.deviceID();
        object["privateKeyRaw"] = CryptoEncoding::base64Encode(identity.rawPrivateKeyRepresentation());
        text = object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // not encodable (a device id that is not UTF-8): nothing is written
    }
    return KeychainItemAccess::writeWithGroupFallback(keychain, Bytes(text.begin(), text.end()), service, account,
                                                      accessGroup);
}

}  // namespace

void KeychainDeviceIdentityStore::save(Keychain& keychain, const DeviceIdentity& identity,
                                       const std::string& service, const std::string& account,
                                       const std::optional<std::string>& accessGroup) {
    (void)store(keychain, identity, service, account, accessGroup);
}

DeviceIdentity KeychainDeviceIdentityStore::loadOrCreate(Keychain& keychain, const std::string& service,
                                                         const std::string& account,
                                                         const std::optional<std::string>& accessGroup) {
    return loadOrCreateWithSource(keychain, service, account, accessGroup).identity;
}

KeychainDeviceIdentityStore::LoadOrCreateResult KeychainDeviceIdentityStore::loadOrCreateWithSource(
    Keychain& keychain, const std::string& service, const std::string& account,
    const std::optional<std::string>& accessGroup) {
    // Starting as failed lets the loop run its first attempt. Only failed is retried, up to
    // readAttempts times and without a pause; found and absent end the loop at once.
    LoadOutcome outcome{LoadState::failed, std::nullopt, {}};
    for (int attempt = 0; attempt < readAttempts && outcome.state == LoadState::failed; ++attempt) {
        outcome = loadOnce(keychain, service, account, accessGroup);
    }
    if (outcome.identity) return {std::move(*outcome.identity), Source::loaded};

    // Made before the state is checked because every remaining path returns it; the paths differ
    // only in what is written and which source is reported.
    DeviceIdentity identity(makeDeviceID());
    if (outcome.state == LoadState::failed) {
        emitKeychainDiagnostic("the device identity item could not be read; using a temporary identity for this run");
        return {std::move(identity), Source::temporary};
    }
    // An item that did not decode is copied to a backup account before the new identity replaces it.
    for (const UndecodableItem& item : outcome.undecodable) {
        // Every undecodable item needs its backup before the write below. One failure stops here,
        // with the original items unchanged, though copies already made remain.
        const std::int32_t status = KeychainItemAccess::keepBackup(keychain, item.data, service, account, item.accessGroup);
        if (status != KeychainStatus::success) {
            emitKeychainDiagnostic("the device identity item did not decode and could not be backed up (status " +
                                   std::to_string(status) + "); using a temporary identity for this run");
            return {std::move(identity), Source::temporary};
        }
    }
    // An identity that could not be encoded gives nullopt, which compares unequal to success and
    // so is reported as createdNotStored too.
    if (store(keychain, identity, service, account, accessGroup) == KeychainStatus::success) {
        return {std::move(identity), Source::created};
    }
    emitKeychainDiagnostic("storing the new device identity failed; it is used for this run only");
    return {std::move(identity), Source::createdNotStored};
}

// Sixteen random bytes with the fixed UUID bits set. Byte 6 keeps its low four bits, so 0xAB
// becomes 0x4B; byte 8 keeps its low six, so 0xFF becomes 0xBF.
std::string KeychainDeviceIdentityStore::makeDeviceID() {
    Bytes bytes = CryptoPrimitives::randomBytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    const std::string hex = CryptoEncoding::hexLower(bytes);
    // The 32 hex digits are cut into groups of 8, 4, 4, 4 and 12, and four hyphens bring the text
    // to 36 characters.
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

}  // namespace fennow
