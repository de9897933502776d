/*
 * Exercises a device's P-256 identity from key to fingerprint to signature, and the error type the
 * crypto code reports. An identity is built from a fresh or a given private key, and its public
 * key, Base64 text and fingerprint are then checked against one another. Signing runs through the
 * object, while verification is static and needs only signature, data and public key. The tests
 * separate what must throw, such as building or signing with a bad key, from what must just return
 * false or empty.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/DeviceIdentity.h"
#include "FennowCrypto/FennowCryptoError.h"
#include "TestSupport.h"

namespace fennow {
namespace {

using testing_support::bytesOf;
using testing_support::hexBytes;

TEST(DeviceIdentity, FingerprintIsLowerCaseHexSHA256) {
    // The digests of the empty input and of "abc" are well-known SHA-256 values, so hash and hex
    // form are checked independently of any key.
    EXPECT_EQ(DeviceIdentity::fingerprint(Bytes{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(DeviceIdentity::fingerprint(bytesOf("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const DeviceIdentity identity("dev");
    const std::string fp = identity.fingerprintSHA256();
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_TRUE(std::all_of(fp.begin(), fp.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    // The fingerprint covers the 64 raw key bytes, not their Base64 text. Peers must hash the same
    // form or their fingerprints will differ.
    EXPECT_EQ(fp, DeviceIdentity::fingerprint(identity.publicKeyRaw()));
}

TEST(DeviceIdentity, KeepsRawKeyAndDerivesPublicForms) {
    const DeviceIdentity original("dev-1");
    ASSERT_EQ(original.rawPrivateKeyRepresentation().size(), 32u);
    // Only the name and the 32 private bytes are handed over, so the public key has to be computed
    // again from the scalar.
    const DeviceIdentity restored("dev-1", original.rawPrivateKeyRepresentation());
    EXPECT_EQ(restored, original);
    EXPECT_EQ(restored.publicKeyRaw().size(), 64u);
    EXPECT_EQ(restored.publicKeyRaw(), original.publicKeyRaw());
    EXPECT_EQ(CryptoEncoding::base64Decode(restored.publicKeyBase64()), restored.publicKeyRaw());
}

TEST(DeviceIdentity, SignatureVerifiesAndAnySingleBitFlipBreaksIt) {
    const DeviceIdentity identity("dev");
    const Bytes data = bytesOf("transcript bytes");
    const Bytes signature = identity.sign(data);
    const Bytes publicKey = identity.publicKeyRaw();
    ASSERT_EQ(signature.size(), 64u);
    ASSERT_TRUE(DeviceIdentity::verify(signature, data, publicKey));

    // Takes the bytes by value, so the caller's buffer stays intact. Bit 13, for example, is byte
    // 1 with mask 0x20.
    auto flipped = [](Bytes bytes, std::size_t bit) {
        bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        return bytes;
    };
    // A step of 7 is below 8 and shares no factor with it, so each of the 16 data bytes is hit and
    // all bit positions get a turn.
    for (std::size_t bit = 0; bit < data.size() * 8; bit += 7) {
        EXPECT_FALSE(DeviceIdentity::verify(signature, flipped(data, bit), publicKey));
    }
    // The 512 bits span r and s in the signature, and X and Y in the key. A flipped key is usually
    // no longer a curve point, and verify must still answer false without throwing.
    for (std::size_t bit = 0; bit < 512; bit += 5) {
        EXPECT_FALSE(DeviceIdentity::verify(flipped(signature, bit), data, publicKey));
        EXPECT_FALSE(DeviceIdentity::verify(signature, data, flipped(publicKey, bit)));
    }
}

TEST(DeviceIdentity, VerifyRefusesOtherEncodingsWithoutThrowing) {
    const DeviceIdentity identity("dev");
    const Bytes data = bytesOf("x");
    const Bytes signature = identity.sign(data);
    Bytes prefixedKey = identity.publicKeyRaw();
    // 0x04 marks an uncompressed point in the SEC 1 encoding; it makes the key 65 bytes long.
    prefixedKey.insert(prefixedKey.begin(), 0x04);
    // A DER form of the same signature: SEQUENCE { INTEGER r, INTEGER s } with positive padding.
    auto derInteger = [](const std::uint8_t* p) {
        // The caller must point at 32 readable bytes, one half of a raw signature.
        Bytes v(p, p + 32);
        while (v.size() > 1 && v[0] == 0 && v[1] < 0x80) v.erase(v.begin());
        // DER integers are signed, so a top byte of 0x80 or more needs a zero in front to stay
        // positive. A 32-byte value then takes 33 bytes.
        if (v[0] >= 0x80) v.insert(v.begin(), 0);
        // Everything is inserted at the front, so length goes in before tag to end up behind it.
        v.insert(v.begin(), static_cast<std::uint8_t>(v.size()));
        v.insert(v.begin(), 0x02);
        return v;
    };
    Bytes der = derInteger(signature.data());
    const Bytes s = derInteger(signature.data() + 32);
    der.insert(der.end(), s.begin(), s.end());
    // The content is at most 2 * (2 + 33) = 70 bytes, below 128, so one length byte is enough. It
    // is measured before the sequence tag goes in.
    der.insert(der.begin(), static_cast<std::uint8_t>(der.size()));
    der.insert(der.begin(), 0x30);

    EXPECT_FALSE(DeviceIdentity::verify(signature, data, prefixedKey));
    EXPECT_FALSE(DeviceIdentity::verify(der, data, identity.publicKeyRaw()));
    EXPECT_FALSE(DeviceIdentity::verify(Bytes(signature.begin(), signature.end() - 1), data, identity.publicKeyRaw()));
    // ECDSA requires r and s to be at least 1, so zeros are refused despite the correct length.
    EXPECT_FALSE(DeviceIdentity::verify(Bytes(64, 0), data, identity.publicKeyRaw()));
}

// A fixed key whose scalar, X and Y each start with a zero byte, and a signature of it whose r and s
// do too: every form keeps its full width.
TEST(DeviceIdentity, LeadingZeroBytesKeepTheirWidth) {
    const Bytes d = hexBytes("002e5b3bd3338f536f7bbe18cb7ca662d2bd83f8ab477029bf6bf819c6eaee07");
    const Bytes publicKey = hexBytes(
        "009db71635a5970e08363d04c4b9f34b502452c3ee305e084c71f7eb47802c33"
        "00fbb18f2d4879cd54795519b17f61aa1bee31f59f40720122c0a3dbc2fb58a6");
    // s even starts with two zero bytes. A fixed signature is needed, as a random one has a zero
    // first byte in r only about once in 256 tries.
    const Bytes signature = hexBytes(
        "00103705b53a44286f8b36d82a800e4cf573d6bc7cdff9f03a8bfdcabb12a751"
        "0000ec3040dffbe036c52edde63d9cf53f98b65ef4ae1f0cd3d8e1aa441f541b");
    const Bytes data = bytesOf("transcript bytes");

    const DeviceIdentity identity("dev", d);
    EXPECT_EQ(identity.rawPrivateKeyRepresentation(), d);
    EXPECT_EQ(identity.publicKeyRaw(), publicKey);
    EXPECT_EQ(CryptoEncoding::base64Decode(identity.publicKeyBase64()), publicKey);
    EXPECT_EQ(identity.fingerprintSHA256(), DeviceIdentity::fingerprint(publicKey));
    EXPECT_TRUE(DeviceIdentity::verify(signature, data, publicKey));
    EXPECT_TRUE(DeviceIdentity::verify(identity.sign(data), data, publicKey));
}

TEST(DeviceIdentity, UnparsableKeysFailOnlyWhereTheyMust) {
    EXPECT_THROW(DeviceIdentity("dev", Bytes(32, 0)), CryptoLibraryError);
    EXPECT_THROW(DeviceIdentity("dev", Bytes(31, 1)), CryptoLibraryError);

    // unchecked skips the constructor's validation. The bad key then shows up on use: the public
    // forms come back empty and signing throws.
    const DeviceIdentity broken = DeviceIdentity::unchecked("dev", Bytes(31, 1));
    EXPECT_TRUE(broken.publicKeyRaw().empty());
    EXPECT_EQ(broken.publicKeyBase64(), "");
    // The result is still 64 hex digits, so a fingerprint alone does not tell that the key is
    // unusable.
    EXPECT_EQ(broken.fingerprintSHA256(), DeviceIdentity::fingerprint(Bytes{}));
    EXPECT_THROW(broken.sign(bytesOf("x")), CryptoLibraryError);
}

TEST(FennowCryptoError, DescriptionsAndEquality) {
    struct Case {
        FennowCryptoError error;
        const char* description;
    };
    const Case cases[] = {
        {FennowCryptoError::untrustedPeer("abc"), "Untrusted peer device (abc)."},
        {FennowCryptoError::handshakeFailed("x"), "Authentication handshake failed: x"},
        {FennowCryptoError::invalidKeyData(), "Invalid cryptographic key data."},
        {FennowCryptoError::invalidSignature(), "Cryptographic signature verification failed."},
        {FennowCryptoError::invalidPairingURI(), "Invalid pairing QR code URI."},
        {FennowCryptoError::expiredPairingPayload(), "Pairing QR code has expired. Generate a new code on your Mac."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        // what() must carry the same text as description(), so callers catching a plain
        // std::exception see the full message.
        EXPECT_STREQ(c.error.what(), c.description);
    }
    // Equality takes in both the kind of error and its detail text; the next two lines vary one of
    // them at a time.
    EXPECT_EQ(FennowCryptoError::handshakeFailed("x"), FennowCryptoError::handshakeFailed("x"));
    EXPECT_FALSE(FennowCryptoError::handshakeFailed("x") == FennowCryptoError::handshakeFailed("y"));
    EXPECT_FALSE(FennowCryptoError::untrustedPeer("x") == FennowCryptoError::handshakeFailed("x"));
}

}  // namespace
}  // namespace fennow
