#pragma once
// The paired-device list kept in one keychain item: held in memory, written back in full after every change.
//
// The stored list is never overwritten blindly, and no change is lost to a failed write:
// - when the item cannot be read (store locked or unreachable) the store runs with what changed this run and
//   persists nothing until a later read succeeds, then merges;
// - when the item holds data that does not decode, its bytes are first copied to a backup account
//   ("<account>.unreadable", then ".unreadable.1", ...: a later corruption never overwrites an earlier backup) and
//   only then may the list be rewritten;
// - a change whose write failed stays marked unsaved: the next change or reload merges it into the stored list and
//   writes again, and a reload never replaces it with the stored list.

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "FennowCrypto/PairedDeviceStoring.h"
#include "FennowPlatform/Keychain.h"

namespace fennow {

class KeychainPairedDeviceStore final : public PairedDeviceStoring {
public:
    KeychainPairedDeviceStore(std::shared_ptr<Keychain> keychain, std::string service, std::string account,
                              std::optional<std::string> accessGroup = std::nullopt);

    std::vector<PairedDeviceRecord> allDevices() override;
    std::optional<PairedDeviceRecord> device(const std::string& id) override;
    void upsert(const PairedDeviceRecord& record) override;
    void remove(const std::string& id) override;
    /// Replaces the cache with the stored list (changes written by another process become visible), with this
    /// run's unsaved changes laid over it and written again. When the item cannot be read the cache is kept.
    void reload();

    /// True when the stored list has been read (or was absent) since construction, so writes may replace it.
    bool isLoaded();

    /// True while some change of this run has not been written to the item.
    bool hasUnsavedChanges();

    /// The account that receives the first copy of an undecodable stored list (later ones: ".unreadable.1", ...).
    static std::string backupAccount(const std::string& account) { return account + ".unreadable"; }

private:
    struct LoadOutcome {
        std::map<std::string, PairedDeviceRecord> records;
        bool loaded = false;
    };
    LoadOutcome loadMap();
    bool mergeWithStored();
    void saveUnsaved();

    std::shared_ptr<Keychain> keychain_;
    const std::string service_;
    const std::string account_;
    const std::optional<std::string> accessGroup_;

    std::mutex mutex_;
    std::map<std::string, PairedDeviceRecord> cache_;
    bool loaded_ = false;
    // Ids changed by this run and not yet written: kept in the cache (upserted) or gone from it (removed).
    std::set<std::string> unsavedUpserts_;
    std::set<std::string> unsavedRemovals_;
};

}  // namespace fennow
