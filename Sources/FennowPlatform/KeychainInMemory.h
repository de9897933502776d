#pragma once
// In-memory keychain for tests: items live in a map; reads and writes can be made to fail on demand.

#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "FennowPlatform/Keychain.h"

namespace fennow {

class InMemoryKeychain final : public Keychain {
public:
    KeychainReadResult read(const KeychainItemKey& key) override;
    std::int32_t update(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) override;
    std::int32_t add(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) override;
    std::int32_t remove(const KeychainItemKey& key) override;
    std::string_view backendName() const override { return "memory"; }

    /// Every following read fails with `status` (nullopt: reads work again).
    void setReadFailure(std::optional<std::int32_t> status);
    /// Every following update and add fails with `status` (nullopt: writes work again).
    void setWriteFailure(std::optional<std::int32_t> status);
    /// Makes only writes to items with this account fail.
    void setWriteFailureForAccount(std::optional<std::string> account, std::int32_t status = KeychainStatus::ioError);

    /// Test access without the failure switches.
    std::optional<std::vector<std::uint8_t>> peek(const KeychainItemKey& key) const;
    void put(const KeychainItemKey& key, std::vector<std::uint8_t> data);
    std::size_t itemCount() const;
    std::size_t writeCount() const;

private:
    using MapKey = std::tuple<std::string, std::string, std::string>;
    static MapKey mapKey(const KeychainItemKey& key);
    std::optional<std::int32_t> writeFailureLocked(const KeychainItemKey& key) const;

    mutable std::mutex mutex_;
    std::map<MapKey, std::vector<std::uint8_t>> items_;
    std::optional<std::int32_t> readFailure_;
    std::optional<std::int32_t> writeFailure_;
    std::optional<std::string> failingAccount_;
    std::int32_t failingAccountStatus_ = KeychainStatus::ioError;
    std::size_t writes_ = 0;
};

}  // namespace fennow
