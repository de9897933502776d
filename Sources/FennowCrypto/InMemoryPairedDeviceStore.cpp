/*
 * Keeps paired-device records in a hash map keyed by device id, with one mutex around each access
 * after construction, and hands out copies so callers hold no reference into the map.
 */
#include "FennowCrypto/InMemoryPairedDeviceStore.h"

namespace fennow {

// Takes no lock, since no other thread can reach the object yet.
InMemoryPairedDeviceStore::InMemoryPairedDeviceStore(const std::vector<PairedDeviceRecord>& initialRecords) {
    for (const auto& record : initialRecords) records_.insert_or_assign(record.deviceID, record);
}

std::vector<PairedDeviceRecord> InMemoryPairedDeviceStore::allDevices() {
    std::vector<PairedDeviceRecord> records;
    {
        std::lock_guard lock(mutex_);
        records.reserve(records_.size());
        for (const auto& [id, record] : records_) records.push_back(record);
    }
    // The map has no useful order, so the copy is sorted, after the lock is released to keep the
    // locked section short.
    sortNewestFirst(records);
    return records;
}

std::optional<PairedDeviceRecord> InMemoryPairedDeviceStore::device(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

void InMemoryPairedDeviceStore::upsert(const PairedDeviceRecord& record) {
    std::lock_guard lock(mutex_);
    records_.insert_or_assign(record.deviceID, record);
}

void InMemoryPairedDeviceStore::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    records_.erase(id);
}

}  // namespace fennow
