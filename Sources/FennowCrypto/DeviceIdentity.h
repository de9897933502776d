#pragma once
// The long-term identity of one device: its id and its P-256 ECDSA (SHA-256) signing key.

#include <string>

#include "FennowProtocol/Bytes.h"

namespace fennow {

class DeviceIdentity {
public:
    /// A fresh random compact-representable signing key.
    explicit DeviceIdentity(std::string deviceID);
    /// Keeps `rawPrivateKeyData` unchanged after checking that it parses (32 bytes, 1 <= d <= n - 1);
    /// throws CryptoLibraryError otherwise.
    DeviceIdentity(std::string deviceID, Bytes rawPrivateKeyData);

    /// An identity holding key bytes without checking them (as a stored value can); the accessors then
    /// degrade as documented below.
    static DeviceIdentity unchecked(std::string deviceID, Bytes privateKeyData);

    const std::string& deviceID() const { return deviceID_; }
    const Bytes& privateKeyData() const { return privateKeyData_; }
    /// The stored private key bytes, as the keychain item keeps them.
    const Bytes& rawPrivateKeyRepresentation() const { return privateKeyData_; }

    /// 64-byte X||Y public key; empty when the private key does not parse.
    Bytes publicKeyRaw() const;
    /// Standard base64 of `publicKeyRaw()`; "" when the private key does not parse.
    std::string publicKeyBase64() const;
    /// `fingerprint(publicKeyRaw())`.
    std::string fingerprintSHA256() const;

    /// Lower-case hexadecimal SHA-256 of the bytes (64 characters); the length is not checked.
    static std::string fingerprint(ByteView publicKeyRaw);

    /// ECDSA P-256 / SHA-256 signature r||s (64 bytes); throws CryptoLibraryError when the key does not parse.
    Bytes sign(ByteView data) const;

    /// True only for a 64-byte r||s signature of `data` valid under the 64-byte X||Y key; never throws.
    static bool verify(ByteView signature, ByteView data, ByteView publicKeyRaw);

    bool operator==(const DeviceIdentity&) const = default;

private:
    struct Unchecked {};
    DeviceIdentity(Unchecked, std::string deviceID, Bytes privateKeyData);

    std::string deviceID_;
    Bytes privateKeyData_;
};

}  // namespace fennow
