#pragma once
// The per-user secret store behind the keychain items of the companion: generic-password items keyed by
// (service, account, optional access group), holding opaque bytes.
//
// Backends: the Secret Service through libsecret (KeychainSecretService.h), a private file store for machines
// without a Secret Service (KeychainFileStore.h) and an in-memory double for tests (KeychainInMemory.h).
// KeychainSelection.h picks one backend per user and remembers the choice.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennow {

/// Status of a keychain call: 0 is success; the negative codes keep the keychain's familiar values.
namespace KeychainStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t notAvailable = -25291;          // no secret store reachable
inline constexpr std::int32_t interactionNotAllowed = -25308; // store locked and not unlocked for us
inline constexpr std::int32_t ioError = -36;                  // any other failure of the backend
inline constexpr std::int32_t invalidParameter = -50;         // an item key the backend cannot hold
}  // namespace KeychainStatus

/// Identifies one item. An empty access group counts as no group. A key without a group matches only items
/// stored without a group (never a grouped item with the same service and account).
struct KeychainItemKey {
    std::string service;
    std::string account;
    std::optional<std::string> accessGroup;

    bool hasAccessGroup() const { return accessGroup.has_value() && !accessGroup->empty(); }
    std::string_view accessGroupOrEmpty() const { return hasAccessGroup() ? std::string_view(*accessGroup) : std::string_view(); }
    bool operator==(const KeychainItemKey& other) const {
        return service == other.service && account == other.account &&
               accessGroupOrEmpty() == other.accessGroupOrEmpty();
    }
};

/// Result of reading one item: found (with its data), definitely absent, or the read failed (store locked,
/// unreachable, I/O error). A failed read says nothing about whether the item exists.
struct KeychainReadResult {
    enum class Kind { found, notFound, failed };
    Kind kind = Kind::notFound;
    std::vector<std::uint8_t> data;
    std::int32_t status = KeychainStatus::itemNotFound;

    static KeychainReadResult makeFound(std::vector<std::uint8_t> bytes) {
        return {Kind::found, std::move(bytes), KeychainStatus::success};
    }
    static KeychainReadResult makeNotFound() { return {Kind::notFound, {}, KeychainStatus::itemNotFound}; }
    static KeychainReadResult makeFailed(std::int32_t status) { return {Kind::failed, {}, status}; }

    bool isFound() const { return kind == Kind::found; }
    bool isNotFound() const { return kind == Kind::notFound; }
    bool isFailed() const { return kind == Kind::failed; }
};

/// One secret store. Implementations serialise their own calls and may be used from any thread; every call
/// blocks its caller until the store answered.
class Keychain {
public:
    virtual ~Keychain() = default;

    /// Reads the data of the item with exactly this key.
    virtual KeychainReadResult read(const KeychainItemKey& key) = 0;
    /// Replaces the data of an existing item; `itemNotFound` when there is none.
    virtual std::int32_t update(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) = 0;
    /// Creates an item that stays on this machine and is readable while the user is logged in.
    virtual std::int32_t add(const KeychainItemKey& key, const std::vector<std::uint8_t>& data) = 0;
    /// Deletes the item; `itemNotFound` when there is none.
    virtual std::int32_t remove(const KeychainItemKey& key) = 0;
    /// Short name of the backend for diagnostics ("secret-service", "file", "memory").
    virtual std::string_view backendName() const = 0;
};

/// Diagnostics of the keychain layer (backend choice, failures). Texts name backends, statuses and folders,
/// never item data. The default handler writes one line to standard error.
using KeychainDiagnosticHandler = std::function<void(std::string_view message)>;
void setKeychainDiagnosticHandler(KeychainDiagnosticHandler handler);
void emitKeychainDiagnostic(std::string_view message);

}  // namespace fennow
