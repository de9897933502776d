#pragma once
// Keychain on plain files, for machines without a Secret Service: one file per item in a private folder
// (normally $XDG_DATA_HOME/TalvixFennow/keychain), folder mode 0700, files 0600, every write an atomic replace.

#include <filesystem>
#include <mutex>

#include "FennowPlatform/Keychain.h"

namespace fennow {

class FileKeychain final : public Keychain {
public:
    explicit FileKeychain(std::filesystem::path folder);

    /// $XDG_DATA_HOME/TalvixFennow/keychain (XDG_DATA_HOME only when absolute, else ~/.local/share from the
    /// password database); nullopt when no home folder is known.
    static std::optional<std::filesystem::path> defaultFolder();

    KeychainReadResult read(const KeychainItemKey& key) override;
    std::int32_t update(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) override;
    std::int32_t add(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) override;
    std::int32_t remove(const KeychainItemKey& key) override;
    std::string_view backendName() const override { return "file"; }

    const std::filesystem::path& folder() const { return folder_; }
    /// The file name of an item: service, account and group, each percent-encoded, joined with "~".
    static std::optional<std::string> fileName(const KeychainItemKey& key);

private:
    std::int32_t write(const KeychainItemKey& key, const std::vector<std::uint8_t>& data, bool replace);

    std::mutex mutex_;
    std::filesystem::path folder_;
};

}  // namespace fennow
