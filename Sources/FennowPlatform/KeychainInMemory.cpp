/*
 * Keeps items in a mutex-guarded map and can be told to fail, so that callers' error paths can be
 * exercised. read checks readFailure_ first, while update, add and remove first ask
 * writeFailureLocked, so an injected failure leaves both the map and the write counter untouched.
 * peek and put skip these switches but still take the lock.
 */
#include "FennowPlatform/KeychainInMemory.h"

namespace fennow {

InMemoryKeychain::MapKey InMemoryKeychain::mapKey(const KeychainItemKey& key) {
    return {key.service, key.account, std::string(key.accessGroupOrEmpty())};
}

// The caller must already hold mutex_, which is not recursive, so this must not lock again. The
// general failure wins over the one tied to an account.
std::optional<std::int32_t> InMemoryKeychain::writeFailureLocked(const KeychainItemKey& key) const {
    if (writeFailure_) return writeFailure_;
    if (failingAccount_ && *failingAccount_ == key.account) return failingAccountStatus_;
    return std::nullopt;
}

KeychainReadResult InMemoryKeychain::read(const KeychainItemKey& key) {
    std::lock_guard lock(mutex_);
    if (readFailure_) return KeychainReadResult::makeFailed(*readFailure_);
    auto it = items_.find(mapKey(key));
    if (it == items_.end()) return KeychainReadResult::makeNotFound();
    return KeychainReadResult::makeFound(it->second);
}

std::int32_t InMemoryKeychain::update(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    if (auto failure = writeFailureLocked(key)) return *failure;
    auto it = items_.find(mapKey(key));
    if (it == items_.end()) return KeychainStatus::itemNotFound;
    it->second = data;
    // Only a successful update or add is counted; remove and put leave writes_ alone.
    ++writes_;
    return KeychainStatus::success;
}

std::int32_t InMemoryKeychain::add(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) {
    std::lock_guard lock(mutex_);
    if (auto failure = writeFailureLocked(key)) return *failure;
    // emplace leaves an existing entry as it was, so a duplicate add keeps the old data.
    auto [it, inserted] = items_.emplace(mapKey(key), data);
    if (!inserted) return KeychainStatus::duplicateItem;
    ++writes_;
    return KeychainStatus::success;
}

std::int32_t InMemoryKeychain::remove(const KeychainItemKey& key) {
    std::lock_guard lock(mutex_);
    // The write switches cover removal too, not just update and add.
    if (auto failure = writeFailureLocked(key)) return *failure;
    return items_.erase(mapKey(key)) ? KeychainStatus::success : KeychainStatus::itemNotFound;
}

void InMemoryKeychain::setReadFailure(std::optional<std::int32_t> status) {
    std::lock_guard lock(mutex_);
    readFailure_ = status;
}

void InMemoryKeychain::setWriteFailure(std::optional<std::int32_t> status) {
    std::lock_guard lock(mutex_);
    writeFailure_ = status;
}

void InMemoryKeychain::setWriteFailureForAccount(std::optional<std::string> account, std::int32_t status) {
    std::lock_guard lock(mutex_);
    // With nullopt the status is still stored, but writeFailureLocked does not consult it.
    failingAccount_ = std::move(account);
    failingAccountStatus_ = status;
}

std::optional<std::vector<std::uint8_t>> InMemoryKeychain::peek(const KeychainItemKey& key) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(mapKey(key));
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void InMemoryKeychain::put(const KeychainItemKey& key, std::vector<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    // Creates or overwrites, unlike add and update, which each accept only one of the two cases.
    items_[mapKey(key)] = std::move(data);
}

std::size_t InMemoryKeychain::itemCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

std::size_t InMemoryKeychain::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

}  // namespace fennow
