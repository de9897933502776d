#pragma once
// The two AES-256-GCM keys of one session side (one per direction), sealing and opening message payloads.
// Sealed form: 12-byte random nonce, ciphertext (as long as the plaintext), 16-byte tag.

#include <array>
#include <cstdint>

#include "FennowProtocol/Bytes.h"

namespace fennow {

class FennowSessionCipher {
public:
    using Key = std::array<std::uint8_t, 32>;

    static constexpr std::size_t nonceSize = 12;
    static constexpr std::size_t tagSize = 16;
    static constexpr std::size_t overhead = nonceSize + tagSize;

    /// A = HKDF-SHA256(shared secret, salt: pairing secret, info: initiator-to-responder label, 32), B the same
    /// with the responder-to-initiator label. The initiator sends with A and receives with B; the responder the
    /// other way round.
    FennowSessionCipher(ByteView sharedSecret, ByteView pairingSecret, bool isInitiator);
    FennowSessionCipher(const Key& sendKey, const Key& receiveKey) : sendKey_(sendKey), receiveKey_(receiveKey) {}

    const Key& sendKey() const { return sendKey_; }
    const Key& receiveKey() const { return receiveKey_; }

    /// Encrypts under `sendKey` with a fresh random nonce; n + 28 bytes. Throws CryptoLibraryError when the
    /// cipher fails. Safe to call from several threads at once.
    Bytes seal(ByteView plaintext, ByteView associatedData) const;
    /// Decrypts under `receiveKey`; throws CryptoLibraryError for input shorter than 28 bytes or when
    /// authentication fails (altered bytes, other associated data, wrong key).
    Bytes open(ByteView sealed, ByteView associatedData) const;

    bool operator==(const FennowSessionCipher&) const = default;

private:
    Key sendKey_{};
    Key receiveKey_{};
};

}  // namespace fennow
