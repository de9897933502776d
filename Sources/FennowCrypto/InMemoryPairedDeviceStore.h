#pragma once
// A paired-device store that keeps its records in memory only (tests and the phone side).

#include <mutex>
#include <unordered_map>

#include "FennowCrypto/PairedDeviceStoring.h"

namespace fennow {

class InMemoryPairedDeviceStore final : public PairedDeviceStoring {
public:
    /// Inserts the records in order; a later record with the same device id replaces an earlier one.
    explicit InMemoryPairedDeviceStore(const std::vector<PairedDeviceRecord>& initialRecords = {});

    std::vector<PairedDeviceRecord> allDevices() override;
    std::optional<PairedDeviceRecord> device(const std::string& id) override;
    void upsert(const PairedDeviceRecord& record) override;
    void remove(const std::string& id) override;

private:
    std::mutex mutex_;
    std::unordered_map<std::string, PairedDeviceRecord> records_;
};

}  // namespace fennow
