#pragma once
// The interface of a store of paired-device records. Every operation serialises with the others of the same
// store and blocks its caller until done; none fails.

#include <optional>
#include <string>
#include <vector>

#include "FennowCrypto/PairedDeviceRecord.h"

namespace fennow {

class PairedDeviceStoring {
public:
    virtual ~PairedDeviceStoring() = default;
    /// Every record, newest `lastConnectedAt` first.
    virtual std::vector<PairedDeviceRecord> allDevices() = 0;
    /// The record whose device id equals `id` exactly.
    virtual std::optional<PairedDeviceRecord> device(const std::string& id) = 0;
    /// Inserts the record or replaces the one with the same device id.
    virtual void upsert(const PairedDeviceRecord& record) = 0;
    /// Removes the record with that device id, if any.
    virtual void remove(const std::string& id) = 0;
};

}  // namespace fennow
