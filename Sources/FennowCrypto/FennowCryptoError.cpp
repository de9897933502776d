/*
 * Builds the user-facing text once, at construction, so that what() can return a pointer into the
 * stored string without allocating.
 */
#include "FennowCrypto/FennowCryptoError.h"

namespace fennow {
namespace {
std::string describe(FennowCryptoError::Kind kind, const std::string& text) {
    using Kind = FennowCryptoError::Kind;
    switch (kind) {
        case Kind::untrustedPeer: return "Untrusted peer device (" + text + ").";
        case Kind::handshakeFailed: return "Authentication handshake failed: " + text;
        case Kind::invalidKeyData: return "Invalid cryptographic key data.";
        case Kind::invalidSignature: return "Cryptographic signature verification failed.";
        case Kind::invalidPairingURI: return "Invalid pairing QR code URI.";
        case Kind::expiredPairingPayload: return "Pairing QR code has expired. Generate a new code on your Mac.";
    }
    // Reached only by a value outside the enumeration, as each named kind returns above.
    return {};
}
}  // namespace

// The description is built from the members because text has been moved from; this relies on
// description_ being declared last.
FennowCryptoError::FennowCryptoError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), description_(describe(kind_, text_)) {}

}  // namespace fennow
