#include "FennowCrypto/KeychainPairedDeviceStore.h"

#include <nlohmann/json.hpp>

#include "FennowCrypto/KeychainItemAccess.h"
#include "FennowProtocol/JSONDecodingError.h"

namespace fennow {

KeychainPairedDeviceStore::KeychainPairedDeviceStore(std::shared_ptr<Keychain> keychain, std::string service,
                                                     std::string account, std::optional<std::string> accessGroup)
    : keychain_(std::move(keychain)),
      service_(std::move(service)),
      account_(std::move(account)),
      accessGroup_(std::move(accessGroup)) {
    std::lock_guard lock(mutex_);
    auto outcome = loadMap();
    cache_ = std::move(outcome.records);
    loaded_ = outcome.loaded;
}

KeychainPairedDeviceStore::LoadOutcome KeychainPairedDeviceStore::loadMap() {
    using KeychainItemAccess::readKeychainData;
    KeychainReadResult read;
    std::optional<std::string> foundGroup;
    if (accessGroup_) {
        read = readKeychainData(*keychain_, service_, account_, accessGroup_);
        foundGroup = accessGroup_;
    }
    if (!accessGroup_ || read.isNotFound()) {
        read = readKeychainData(*keychain_, service_, account_, std::nullopt);
        foundGroup = std::nullopt;
    }
    if (read.isFailed()) {
        // Without knowing what is stored, nothing may be written over it.
        emitKeychainDiagnostic("the paired-device list could not be read (status " + std::to_string(read.status) +
                               "); changes are kept in memory until it can");
        return {{}, false};
    }
    if (read.isNotFound()) return {{}, true};

    try {
        LoadOutcome outcome{{}, true};
        for (auto& record : PairedDeviceRecord::decodeList(read.data)) {
            outcome.records.insert_or_assign(record.deviceID, std::move(record));
        }
        return outcome;
    } catch (const JSONDecodingError&) {
    }
    // Undecodable: keep a copy before the list may be rewritten, so no pairing is lost silently.
    const std::int32_t status = KeychainItemAccess::writeKeychainData(*keychain_, read.data, service_,
                                                                      backupAccount(account_), foundGroup);
    if (status == KeychainStatus::success) {
        emitKeychainDiagnostic("the stored paired-device list did not decode; a copy was kept under " +
                               backupAccount(account_) + " and the list starts empty");
        return {{}, true};
    }
    emitKeychainDiagnostic("the stored paired-device list did not decode and could not be backed up (status " +
                           std::to_string(status) + "); it is left untouched");
    return {{}, false};
}

void KeychainPairedDeviceStore::persist() {
    if (!loaded_) {
        auto outcome = loadMap();
        if (!outcome.loaded) return;
        // Merge this run's changes into what is stored.
        for (auto& [id, record] : cache_) outcome.records.insert_or_assign(id, std::move(record));
        for (const auto& id : removedWhileUnloaded_) outcome.records.erase(id);
        cache_ = std::move(outcome.records);
        removedWhileUnloaded_.clear();
        loaded_ = true;
    }
    std::vector<PairedDeviceRecord> records;
    records.reserve(cache_.size());
    for (const auto& [id, record] : cache_) records.push_back(record);
    std::string text;
    try {
        text = PairedDeviceRecord::encodeList(records);
    } catch (const nlohmann::json::exception&) {
        return;  // not encodable: nothing is written, the cache keeps the change
    }
    const std::int32_t status = KeychainItemAccess::writeWithGroupFallback(
        *keychain_, Bytes(text.begin(), text.end()), service_, account_, accessGroup_);
    if (status != KeychainStatus::success) {
        emitKeychainDiagnostic("writing the paired-device list failed (status " + std::to_string(status) + ")");
    }
}

std::vector<PairedDeviceRecord> KeychainPairedDeviceStore::allDevices() {
    std::vector<PairedDeviceRecord> records;
    {
        std::lock_guard lock(mutex_);
        records.reserve(cache_.size());
        for (const auto& [id, record] : cache_) records.push_back(record);
    }
    sortNewestFirst(records);
    return records;
}

std::optional<PairedDeviceRecord> KeychainPairedDeviceStore::device(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(id);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

void KeychainPairedDeviceStore::upsert(const PairedDeviceRecord& record) {
    std::lock_guard lock(mutex_);
    cache_.insert_or_assign(record.deviceID, record);
    removedWhileUnloaded_.erase(record.deviceID);
    persist();
}

void KeychainPairedDeviceStore::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    cache_.erase(id);
    if (!loaded_) removedWhileUnloaded_.insert(id);
    persist();
}

void KeychainPairedDeviceStore::reload() {
    std::lock_guard lock(mutex_);
    if (!loaded_) {
        // This run's changes are not stored yet: merge them into the stored list and write it.
        persist();
        return;
    }
    auto outcome = loadMap();
    if (!outcome.loaded) {
        // What is stored is unknown again (unreadable, or undecodable without a backup): keep the list in memory
        // and write nothing over the item until it can be read; the next write merges into it then.
        loaded_ = false;
        return;
    }
    cache_ = std::move(outcome.records);
    removedWhileUnloaded_.clear();
    loaded_ = true;
}

bool KeychainPairedDeviceStore::isLoaded() {
    std::lock_guard lock(mutex_);
    return loaded_;
}

}  // namespace fennow
