#pragma once
// One trusted peer: what it announced at pairing, its public key, the pairing secret and where it was last seen.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FennowProtocol/Bytes.h"
#include "FennowProtocol/FennowMessage.h"

namespace fennow {

/// Seconds between 1970-01-01 and 2001-01-01 00:00:00 UTC.
inline constexpr double secondsFrom1970To2001 = 978307200.0;

/// A point in time as seconds (with fraction) since 2001-01-01 00:00:00 UTC, and back.
double secondsSince2001(std::chrono::system_clock::time_point time);
std::chrono::system_clock::time_point timePointFromSecondsSince2001(double seconds);

struct PairedDeviceRecord {
    std::string deviceID;
    std::string displayName;
    DevicePlatform platform = DevicePlatform::ios;
    Bytes publicKeyRaw;
    Bytes pairingSecret;
    std::optional<std::string> lastKnownHost;
    std::optional<std::uint16_t> lastKnownPort;
    std::optional<std::string> bleServiceUUID;
    /// Seconds since 2001-01-01 00:00:00 UTC, kept as the number the stored JSON holds.
    double lastConnectedAt = 0;

    bool operator==(const PairedDeviceRecord&) const = default;

    /// The fingerprint of `publicKeyRaw` (lower-case hexadecimal SHA-256).
    std::string fingerprintSHA256() const;

    /// One JSON object, keys in field order, optionals left out when absent.
    nlohmann::ordered_json toJSON() const;
    /// Strict reader; throws JSONDecodingError for a missing or wrongly typed key, a port outside 0...65535, an
    /// unknown platform or base64 that does not decode.
    static PairedDeviceRecord fromJSON(const nlohmann::json& object);
    static PairedDeviceRecord fromJSON(const nlohmann::ordered_json& object);

    /// The stored list: a compact JSON array of records in the given order.
    static std::string encodeList(const std::vector<PairedDeviceRecord>& records);
    /// Reads a stored list; throws JSONDecodingError when the text or any record does not decode.
    static std::vector<PairedDeviceRecord> decodeList(ByteView text);
};

/// Newest `lastConnectedAt` first; equal times keep their order.
void sortNewestFirst(std::vector<PairedDeviceRecord>& records);

}  // namespace fennow

template <>
struct std::hash<fennow::PairedDeviceRecord> {
    std::size_t operator()(const fennow::PairedDeviceRecord& record) const noexcept;
};
