#pragma once
// The content of the pairing QR code: who the Mac is, a fresh pairing secret and nonce, the BLE service, the
// validity window and optional direct LAN addresses; its "talvix-fennow://pair?..." URI and six-digit PIN.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FennowCrypto/DeviceIdentity.h"
#include "FennowProtocol/Bytes.h"

namespace fennow {

struct PairingQRCodePayload {
    std::int64_t version;
    std::string deviceID;
    std::string displayName;
    std::string publicKeyFingerprint;  // always lower case
    Bytes pairingSecret;
    Bytes pairingNonce;
    std::string bleServiceUUID;
    double issuedAtEpoch;   // seconds since 1970-01-01 00:00:00 UTC
    double expiresAtEpoch;  // seconds since 1970-01-01 00:00:00 UTC
    std::vector<std::string> directHosts;
    std::optional<std::uint16_t> directPort;

    /// `issuedAtEpoch` from `issuedAt`, `expiresAtEpoch` = that + `ttlSeconds`; the fingerprint is lower-cased.
    PairingQRCodePayload(std::int64_t version, std::string deviceID, std::string displayName,
                         std::string publicKeyFingerprint, Bytes pairingSecret, Bytes pairingNonce,
                         std::string bleServiceUUID, std::chrono::system_clock::time_point issuedAt,
                         double ttlSeconds, std::vector<std::string> directHosts = {},
                         std::optional<std::uint16_t> directPort = std::nullopt);
    /// All fields as given, except that the fingerprint is lower-cased.
    PairingQRCodePayload(std::int64_t version, std::string deviceID, std::string displayName,
                         std::string publicKeyFingerprint, Bytes pairingSecret, Bytes pairingNonce,
                         std::string bleServiceUUID, double issuedAtEpoch, double expiresAtEpoch,
                         std::vector<std::string> directHosts = {},
                         std::optional<std::uint16_t> directPort = std::nullopt);

    /// Version 1, the identity's id and fingerprint, a random 32-byte secret and 16-byte nonce, the default BLE
    /// service, valid from `now` for `ttlSeconds`.
    static PairingQRCodePayload generate(const DeviceIdentity& identity, std::string displayName,
                                         std::chrono::system_clock::time_point now, double ttlSeconds,
                                         std::vector<std::string> directHosts = {},
                                         std::optional<std::uint16_t> directPort = std::nullopt);

    /// True when `time` is later than `expiresAtEpoch` (at exactly that moment the payload is still valid).
    bool isExpired(std::chrono::system_clock::time_point time) const;

    /// Six decimal digits from HKDF-SHA256(secret, salt: nonce, info: the PIN label), leading zeros kept.
    std::string deriveSixDigitPIN() const;

    /// The pairing URI; "" when it cannot be formed (epochs not finite or outside the 64-bit range).
    std::string toURI() const;

    /// Parses a pairing URI (outside input); throws FennowCryptoError::invalidPairingURI, and nothing else, for
    /// every malformed field. The expiry is not checked.
    static PairingQRCodePayload parse(std::string_view uri);

    bool operator==(const PairingQRCodePayload&) const = default;
};

}  // namespace fennow
