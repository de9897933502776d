#pragma once
// The errors of identity, pairing and session security, each with the fixed English text users see.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace fennow {

class FennowCryptoError : public std::exception {
public:
    enum class Kind : std::uint8_t {
        untrustedPeer,
        handshakeFailed,
        invalidKeyData,
        invalidSignature,
        invalidPairingURI,
        expiredPairingPayload,
    };

    static FennowCryptoError untrustedPeer(std::string deviceID) { return {Kind::untrustedPeer, std::move(deviceID)}; }
    static FennowCryptoError handshakeFailed(std::string detail) { return {Kind::handshakeFailed, std::move(detail)}; }
    static FennowCryptoError invalidKeyData() { return {Kind::invalidKeyData, {}}; }
    static FennowCryptoError invalidSignature() { return {Kind::invalidSignature, {}}; }
    static FennowCryptoError invalidPairingURI() { return {Kind::invalidPairingURI, {}}; }
    static FennowCryptoError expiredPairingPayload() { return {Kind::expiredPairingPayload, {}}; }

    Kind kind() const { return kind_; }
    /// The device id of `untrustedPeer` or the detail of `handshakeFailed`; empty for the other cases.
    const std::string& text() const { return text_; }
    /// The user-facing description.
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    /// Same case and, for the two cases with text, the same text.
    bool operator==(const FennowCryptoError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

private:
    FennowCryptoError(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::string description_;
};

/// A failure reported by the cryptographic library (OpenSSL), passed through unchanged: a key that does not
/// parse, a failed signature, key agreement, encryption or authentication. The text names the operation and
/// the library's reason; it never holds key material.
class CryptoLibraryError : public std::runtime_error {
public:
    explicit CryptoLibraryError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace fennow
