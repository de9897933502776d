#pragma once
// The cryptographic primitives of this module on OpenSSL 3 (libcrypto EVP), in the raw encodings that travel
// between peers: 32-byte P-256 private scalars, 64-byte public keys (X then Y), 64-byte signatures (r then s).
// Every failure of the library is thrown as CryptoLibraryError.

#include <cstddef>

#include "FennowCrypto/FennowCryptoError.h"
#include "FennowProtocol/Bytes.h"

namespace fennow::CryptoPrimitives {

/// SHA-256 digest (32 bytes).
Bytes sha256(ByteView data);

/// HKDF (RFC 5869) with SHA-256. Empty key material, salt and info are allowed.
Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputLength);

/// Bytes from the system's cryptographically secure generator.
Bytes randomBytes(std::size_t count);

struct P256KeyPair {
    Bytes privateKeyRaw;  // 32 bytes
    Bytes publicKeyRaw;   // 64 bytes
};

/// A fresh key pair. With `compactRepresentable`, the key is chosen so that the public point's Y is the smaller
/// of Y and p - Y.
P256KeyPair p256GenerateKeyPair(bool compactRepresentable);

/// The public key of a raw private key; throws when the bytes are not 32 bytes holding 1 <= d <= n - 1.
Bytes p256PublicKeyRaw(ByteView privateKeyRaw);

/// Throws unless the bytes are a 32-byte private scalar in range.
void p256CheckPrivateKeyRaw(ByteView privateKeyRaw);

/// Throws unless the bytes are a 64-byte X||Y point on the curve.
void p256CheckPublicKeyRaw(ByteView publicKeyRaw);

/// True when the bytes are a 64-byte X||Y point on the curve.
bool p256IsValidPublicKeyRaw(ByteView publicKeyRaw);

/// ECDSA P-256 over SHA-256 of `message`; the 64-byte r||s signature.
Bytes p256Sign(ByteView privateKeyRaw, ByteView message);

/// Verifies a 64-byte r||s signature; false for any malformed input.
bool p256Verify(ByteView publicKeyRaw, ByteView signatureRaw, ByteView message);

/// ECDH: the 32-byte X coordinate of the shared point.
Bytes p256SharedSecret(ByteView privateKeyRaw, ByteView peerPublicKeyRaw);

struct P256EphemeralAgreement {
    Bytes publicKeyRaw;  // the fresh ephemeral public key (64 bytes)
    Bytes sharedSecret;  // X coordinate of the shared point (32 bytes)
};

/// Parses the peer's 64-byte public key (throwing when it is not a curve point), then makes a fresh ephemeral
/// key pair and agrees on a secret with it. The ephemeral private key never leaves this call.
P256EphemeralAgreement p256EphemeralAgreement(ByteView peerPublicKeyRaw);

}  // namespace fennow::CryptoPrimitives
