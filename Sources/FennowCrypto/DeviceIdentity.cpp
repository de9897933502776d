/*
 * Holds a device id with raw private key bytes and derives everything else from them on demand.
 * The public key is recomputed at each call and not cached, and the base64 text and fingerprint
 * are built from it. Signing and verification pass straight to CryptoPrimitives.
 */
#include "FennowCrypto/DeviceIdentity.h"

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/CryptoPrimitives.h"

namespace fennow {

DeviceIdentity::DeviceIdentity(std::string deviceID)
    : deviceID_(std::move(deviceID)), privateKeyData_(CryptoPrimitives::p256GenerateKeyPair(true).privateKeyRaw) {}

DeviceIdentity::DeviceIdentity(std::string deviceID, Bytes rawPrivateKeyData)
    : deviceID_(std::move(deviceID)), privateKeyData_(std::move(rawPrivateKeyData)) {
    // Checks the member, since the parameter has already been moved from. A throw here means no
    // object is created.
    CryptoPrimitives::p256CheckPrivateKeyRaw(privateKeyData_);
}

DeviceIdentity::DeviceIdentity(Unchecked, std::string deviceID, Bytes privateKeyData)
    : deviceID_(std::move(deviceID)), privateKeyData_(std::move(privateKeyData)) {}

DeviceIdentity DeviceIdentity::unchecked(std::string deviceID, Bytes privateKeyData) {
    return DeviceIdentity(Unchecked{}, std::move(deviceID), std::move(privateKeyData));
}

Bytes DeviceIdentity::publicKeyRaw() const {
    try {
        return CryptoPrimitives::p256PublicKeyRaw(privateKeyData_);
    } catch (const CryptoLibraryError&) {
        // An empty result stands for a key that does not parse, and publicKeyBase64 then yields an
        // empty string.
        return {};
    }
}

std::string DeviceIdentity::publicKeyBase64() const { return CryptoEncoding::base64Encode(publicKeyRaw()); }

std::string DeviceIdentity::fingerprintSHA256() const { return fingerprint(publicKeyRaw()); }

std::string DeviceIdentity::fingerprint(ByteView publicKeyRaw) {
    return CryptoEncoding::hexLower(CryptoPrimitives::sha256(publicKeyRaw));
}

Bytes DeviceIdentity::sign(ByteView data) const { return CryptoPrimitives::p256Sign(privateKeyData_, data); }

bool DeviceIdentity::verify(ByteView signature, ByteView data, ByteView publicKeyRaw) {
    // The argument order differs from p256Verify, and all three are byte views, so the compiler
    // would not notice a swap.
    return CryptoPrimitives::p256Verify(publicKeyRaw, signature, data);
}

}  // namespace fennow
