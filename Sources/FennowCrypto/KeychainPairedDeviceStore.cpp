/*
 * Serves the paired-device list from an in-memory cache and writes the whole list to one keychain
 * item after changes. upsert() and remove() change the cache, record the id as unsaved and call
 * saveUnsaved(), which first merges with the stored list if that has not been read yet. The loaded
 * flag guards the item: while it is false nothing is written. One mutex covers all of this state;
 * the public methods take it, and the private helpers expect it to be held.
 */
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
    // Held for loadMap(), which like the other private helpers does not lock by itself; the mutex
    // is not recursive, so locking there would deadlock.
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
    // The plain item is tried only when the grouped one is missing. A failed grouped read is not
    // passed over, since the real list may be in that item.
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
    // A missing item counts as loaded: there is nothing to lose, so the first change may create
    // it.
    if (read.isNotFound()) return {{}, true};

    try {
        LoadOutcome outcome{{}, true};
        // If the stored list repeats a device id, the last record wins.
        for (auto& record : PairedDeviceRecord::decodeList(read.data)) {
            outcome.records.insert_or_assign(record.deviceID, std::move(record));
        }
        return outcome;
    } catch (const JSONDecodingError&) {
    }
    // Undecodable: keep a copy before the list may be rewritten, so no pairing is lost silently.
    const std::int32_t status = KeychainItemAccess::keepBackup(*keychain_, read.data, service_, account_, foundGroup);
    if (status == KeychainStatus::success) {
        emitKeychainDiagnostic("the stored paired-device list did not decode; a copy was kept under a backup account (" +
                               backupAccount(account_) + "...) and the list starts empty");
        return {{}, true};
    }
    emitKeychainDiagnostic("the stored paired-device list did not decode and could not be backed up (status " +
                           std::to_string(status) + "); it is left untouched");
    return {{}, false};
}

// Rebuilds the cache as the stored list plus this run's unsaved changes. With A and B stored, C
// upserted and B removed, the result is A and C. On failure the cache and both unsaved sets stay
// as they are.
bool KeychainPairedDeviceStore::mergeWithStored() {
    auto outcome = loadMap();
    if (!outcome.loaded) {
        // What is stored is unknown (unreadable, or undecodable without a backup): keep the list in memory and
        // write nothing over the item until it can be read.
        loaded_ = false;
        return false;
    }
    // The order of the two loops does not affect the result, because upsert() and remove() keep an
    // id in at most one of the sets.
    for (const auto& id : unsavedUpserts_) {
        if (auto it = cache_.find(id); it != cache_.end()) outcome.records.insert_or_assign(id, it->second);
    }
    for (const auto& id : unsavedRemovals_) outcome.records.erase(id);
    cache_ = std::move(outcome.records);
    loaded_ = true;
    return true;
}

void KeychainPairedDeviceStore::saveUnsaved() {
    // Merging comes before the cache is written; otherwise a cache filled without the stored list
    // would replace it.
    if (!loaded_ && !mergeWithStored()) return;
    if (unsavedUpserts_.empty() && unsavedRemovals_.empty()) return;
    std::vector<PairedDeviceRecord> records;
    records.reserve(cache_.size());
    for (const auto& [id, record] : cache_) records.push_back(record);
    std::string text;
    try {
        text = PairedDeviceRecord::encodeList(records);
    } catch (const nlohmann::json::exception&) {
        return;  // not encodable: nothing is written, the change stays unsaved
    }
    const std::int32_t status = KeychainItemAccess::writeWithGroupFallback(
        *keychain_, Bytes(text.begin(), text.end()), service_, account_, accessGroup_);
    if (status != KeychainStatus::success) {
        emitKeychainDiagnostic("writing the paired-device list failed (status " + std::to_string(status) +
                               "); the change is kept and written again with the next change or reload");
        return;
    }
    // Cleared only after a successful write, so each early return above leaves the changes marked
    // for the next try.
    unsavedUpserts_.clear();
    unsavedRemovals_.clear();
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
    // Marked before the save, so a failed write still leaves the change recorded. Taking the id
    // out of the removals makes the latest change count.
    unsavedUpserts_.insert(record.deviceID);
    unsavedRemovals_.erase(record.deviceID);
    saveUnsaved();
}

void KeychainPairedDeviceStore::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    cache_.erase(id);
    unsavedUpserts_.erase(id);
    // Recorded even when the cache lacks the id: if the list has not been read yet, the stored one
    // may still contain it.
    unsavedRemovals_.insert(id);
    saveUnsaved();
}

// Reads the item again even if it was loaded before. After a successful merge the list counts as
// loaded, so saveUnsaved() does not merge a second time, and it writes only if changes are
// pending.
void KeychainPairedDeviceStore::reload() {
    std::lock_guard lock(mutex_);
    // The stored list with this run's unsaved changes laid over it; those are then written again.
    if (mergeWithStored()) saveUnsaved();
}

bool KeychainPairedDeviceStore::hasUnsavedChanges() {
    std::lock_guard lock(mutex_);
    return !unsavedUpserts_.empty() || !unsavedRemovals_.empty();
}

bool KeychainPairedDeviceStore::isLoaded() {
    std::lock_guard lock(mutex_);
    return loaded_;
}

}  // namespace fennow
