/*
 * Checks the crypto primitives, the session cipher and the Base64 codecs against published
 * vectors, hand-made bad input and round trips. Expected bytes come from the standards where these
 * exist, so a mistake shared by an operation and its inverse still shows. Random keys and data are
 * used where a property must hold for any value. The tests share no state and can run in any
 * order. Keys, points and signatures are raw fixed-width big-endian byte strings throughout.
 */
#include <gtest/gtest.h>

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/CryptoPrimitives.h"
#include "FennowCrypto/DeviceIdentity.h"
#include "FennowCrypto/FennowSessionCipher.h"
#include "TestSupport.h"

namespace fennow {
namespace {

using testing_support::bytesOf;
using testing_support::hexBytes;

// The 42 bytes asked for exceed one 32-byte SHA-256 block, so the expand step must chain a second
// block and cut it to 10 bytes.
TEST(CryptoPrimitives, HKDFMatchesRFC5869Vectors) {
    // RFC 5869 A.1 (basic) and A.3 (empty salt and info).
    EXPECT_EQ(CryptoPrimitives::hkdfSHA256(Bytes(22, 0x0b), hexBytes("000102030405060708090a0b0c"),
                                           hexBytes("f0f1f2f3f4f5f6f7f8f9"), 42),
              hexBytes("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
    EXPECT_EQ(CryptoPrimitives::hkdfSHA256(Bytes(22, 0x0b), Bytes{}, Bytes{}, 42),
              hexBytes("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

TEST(CryptoPrimitives, ECDSAP256MatchesRFC6979Vector) {
    // RFC 6979 A.2.5: P-256 key, SHA-256 signatures of "sample" and "test".
    const Bytes privateKey = hexBytes("C9A33FD42F18C48941B41A0696DA0F935378B36705BD3DBEF819BBB771F86744");
    // Raw public keys are X followed by Y, 32 bytes each, with no leading format byte.
    const Bytes publicKey = hexBytes(
        "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
        "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    // Signatures are r followed by s, 32 bytes each, not DER.
    const Bytes sampleSignature = hexBytes(
        "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
        "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
    const Bytes testSignature = hexBytes(
        "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
        "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083");

    EXPECT_EQ(CryptoPrimitives::p256PublicKeyRaw(privateKey), publicKey);
    EXPECT_TRUE(DeviceIdentity::verify(sampleSignature, bytesOf("sample"), publicKey));
    EXPECT_TRUE(DeviceIdentity::verify(testSignature, bytesOf("test"), publicKey));
    // A well-formed signature over other data yields false, not an exception.
    EXPECT_FALSE(DeviceIdentity::verify(sampleSignature, bytesOf("test"), publicKey));

    // Our own signature with that key verifies under the published public key.
    const DeviceIdentity identity("kat", privateKey);
    // The result is verified and not compared with sampleSignature, because ECDSA allows many
    // valid signatures for one message, depending on the nonce.
    EXPECT_TRUE(DeviceIdentity::verify(identity.sign(bytesOf("sample")), bytesOf("sample"), publicKey));
}

TEST(CryptoPrimitives, ECDHMatchesRFC5903Vector) {
    // RFC 5903 8.1: 256-bit random ECP group.
    const Bytes i = hexBytes("C88F01F510D9AC3F70A292DAA2316DE544E9AAB8AFE84049C62A9C57862D1433");
    const Bytes gi = hexBytes(
        "DAD0B65394221CF9B051E1FECA5787D098DFE637FC90B9EF945D0C3772581180"
        "5271A0461CDB8252D61F1C456FA3E59AB1F45B33ACCF5F58389E0577B8990BB3");
    const Bytes r = hexBytes("C6EF9C5D78AE012A011164ACB397CE2088685D8F06BF9BE0B283AB46476BEE53");
    const Bytes gr = hexBytes(
        "D12DFB5289C8D4F81208B70270398C342296970A0BCCB74C736FC7554494BF63"
        "56FBF3CA366CC23E8157854C13C58D6AAC23F046ADA30F8353E74F33039872AB");
    const Bytes shared = hexBytes("D6840F6B42F6EDAFD13116E0E12565202FEF8E9ECE7DCE03812464D04B9442DE");

    EXPECT_EQ(CryptoPrimitives::p256PublicKeyRaw(i), gi);
    EXPECT_EQ(CryptoPrimitives::p256PublicKeyRaw(r), gr);
    // Each side combines its own private key with the other's public key, and both must reach the
    // same 32 bytes, the X coordinate of the shared point.
    EXPECT_EQ(CryptoPrimitives::p256SharedSecret(i, gr), shared);
    EXPECT_EQ(CryptoPrimitives::p256SharedSecret(r, gi), shared);
}

TEST(CryptoPrimitives, GCMOpenMatchesPublishedVector) {
    // AES-256-GCM published test case 16 for GCM (96-bit IV, associated data).
    FennowSessionCipher::Key key{};
    const Bytes keyBytes = hexBytes("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    std::copy(keyBytes.begin(), keyBytes.end(), key.begin());
    // The second constructor key is the one open uses; the first is for seal. Swapping them makes
    // the published vector fail.
    const FennowSessionCipher cipher(FennowSessionCipher::Key{}, key);

    // A sealed message is nonce, ciphertext, tag in one buffer: here 12 + 60 + 16 = 88 bytes. The
    // appends below must keep that order.
    Bytes sealed = hexBytes("cafebabefacedbaddecaf888");
    const Bytes ciphertext = hexBytes(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662");
    const Bytes tag = hexBytes("76fc6ece0f4e1768cddf8853bb2d551b");
    sealed.insert(sealed.end(), ciphertext.begin(), ciphertext.end());
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    const Bytes aad = hexBytes("feedfacedeadbeeffeedfacedeadbeefabaddad2");

    EXPECT_EQ(cipher.open(sealed, aad),
              hexBytes("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"));

    // What seal produces under that key opens with the published key on the other side.
    const FennowSessionCipher sender(key, FennowSessionCipher::Key{});
    // The two ciphers hold the key in opposite slots, as two peers would. Only the opened text is
    // compared, since the test does not fix the nonce seal uses.
    EXPECT_EQ(cipher.open(sender.seal(bytesOf("hello"), aad), aad), bytesOf("hello"));
}

TEST(CryptoPrimitives, PublicKeyImportRejectsMalformedPoints) {
    const Bytes good = CryptoPrimitives::p256GenerateKeyPair(false).publicKeyRaw;
    Bytes offCurve = good;
    // Byte 63 is the lowest byte of Y. For a given X only Y and p - Y are on the curve, so
    // changing Y by one leaves it, except in the negligible case that the two are neighbours.
    offCurve[63] ^= 0x01;
    Bytes xTooLarge(64, 0xFF);  // X and Y >= p
    EXPECT_TRUE(CryptoPrimitives::p256IsValidPublicKeyRaw(good));
    EXPECT_FALSE(CryptoPrimitives::p256IsValidPublicKeyRaw(offCurve));
    EXPECT_FALSE(CryptoPrimitives::p256IsValidPublicKeyRaw(xTooLarge));
    EXPECT_FALSE(CryptoPrimitives::p256IsValidPublicKeyRaw(Bytes(64, 0)));
    EXPECT_FALSE(CryptoPrimitives::p256IsValidPublicKeyRaw(Bytes(good.begin(), good.end() - 1)));
    // The check variant reports by exception what the IsValid variant reports as false.
    EXPECT_THROW(CryptoPrimitives::p256CheckPublicKeyRaw(offCurve), CryptoLibraryError);
}

TEST(CryptoPrimitives, PrivateKeyRangeIsChecked) {
    // The order n of the P-256 group. Valid private scalars run from 1 to n - 1, so both ends and
    // their outer neighbours are tried.
    const Bytes order = hexBytes("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    Bytes orderMinusOne = order;
    // The last byte is 0x51, so subtracting one needs no borrow.
    orderMinusOne.back() -= 1;
    Bytes one(32, 0);
    one.back() = 1;
    EXPECT_NO_THROW(CryptoPrimitives::p256CheckPrivateKeyRaw(one));
    EXPECT_NO_THROW(CryptoPrimitives::p256CheckPrivateKeyRaw(orderMinusOne));
    EXPECT_THROW(CryptoPrimitives::p256CheckPrivateKeyRaw(order), CryptoLibraryError);
    EXPECT_THROW(CryptoPrimitives::p256CheckPrivateKeyRaw(Bytes(32, 0)), CryptoLibraryError);
    EXPECT_THROW(CryptoPrimitives::p256CheckPrivateKeyRaw(Bytes(33, 1)), CryptoLibraryError);
}

TEST(CryptoPrimitives, GeneratedKeysArePaddedAndCompactWhenAsked) {
    const Bytes p = hexBytes("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
    // About half of all keys meet the Y condition by chance, so a generator that ignored the flag
    // would survive 64 rounds with odds near 1 in 2^64. Repetition also gives short values a
    // chance to show missing zero padding.
    for (int i = 0; i < 64; ++i) {
        const auto pair = CryptoPrimitives::p256GenerateKeyPair(true);
        ASSERT_EQ(pair.privateKeyRaw.size(), 32u);
        ASSERT_EQ(pair.publicKeyRaw, CryptoPrimitives::p256PublicKeyRaw(pair.privateKeyRaw));
        // Y <= p - Y, i.e. 2Y <= p: compare Y with (p - 1) / 2 bytewise via big-endian order.
        const Bytes y(pair.publicKeyRaw.begin() + 32, pair.publicKeyRaw.end());
        Bytes half(32);
        unsigned carry = 0;
        // Long division of p by two from the top byte down, the remainder moving into the next
        // byte: FF FF FF FF 00 becomes 7F FF FF FF 80. The last remainder is dropped, and as p is
        // odd this gives (p - 1) / 2.
        for (std::size_t k = 0; k < 32; ++k) {
            const unsigned v = carry * 256 + p[k];
            half[k] = static_cast<std::uint8_t>(v / 2);
            carry = v % 2;
        }
        // Vectors compare lexicographically, which equals numeric order only because both hold 32
        // big-endian bytes.
        ASSERT_LE(y, half) << "public Y is not the smaller of Y and p - Y";
    }
}

struct Base64Case {
    const char* text;
    bool valid;
};

TEST(CryptoEncoding, Base64DecodingIsStrict) {
    // In "Zg==" the g is 100000 and its low four bits are unused; "Zh==" has 100001 there and
    // would decode to the same byte, so it is refused.
    const Base64Case cases[] = {
        {"", true},         {"Zg==", true},      {"Zm8=", true},      {"Zm9v", true},     {"+/+/", true},
        {"Zg=", false},     {"Zg", false},       {"Z===", false},     {"=Zg=", false},    {"Zg==Zg==", false},
        {"Zm9v\n", false},  {" Zm9v", false},    {"Zm 9v", false},    {"Zm9-", false},    {"Zm9_", false},
        {"Zm9v====", false}, {"Zg=a", false},    {"====", false},     {"Zm9v=", false},
        // Bits beyond the final byte must be zero: one spelling per byte string.
        {"Zh==", false},    {"Zv==", false},     {"Zm9=", false},     {"Zm+=", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CryptoEncoding::base64Decode(c.text).has_value(), c.valid) << '"' << c.text << '"';
    }
    // The URL form takes no padding and swaps + and / for - and _. One character left over after
    // groups of four, as in "Zm9vZ", holds just six bits and cannot form a byte.
    const Base64Case urlCases[] = {
        {"", true},      {"Zg", true},     {"Zm8", true},    {"-_8", true},    {"Zm9v", true},
        {"Z", false},    {"Zm9vZ", false}, {"Zg==", false},  {"Zm8=", false},  {"+_8", false},
        {"-/8", false},  {"Zh", false},    {"Zm9", false},   {"-_9", false},   {"Zm 8", false},
    };
    for (const auto& c : urlCases) {
        EXPECT_EQ(CryptoEncoding::base64URLDecode(c.text).has_value(), c.valid) << "url \"" << c.text << '"';
    }
    EXPECT_EQ(CryptoEncoding::base64Decode("Zm8="), bytesOf("fo"));
    // The characters stand for 62, 63 and 60, giving the bits 11111011 11111111 00, so FB FF and
    // two zero spare bits.
    EXPECT_EQ(CryptoEncoding::base64URLDecode("-_8"), hexBytes("fbff"));
    // Lengths 0 to 39 cover the empty input and all three remainders modulo 3, hence each padding
    // case.
    for (std::size_t n = 0; n < 40; ++n) {
        const Bytes data = CryptoPrimitives::randomBytes(n);
        EXPECT_EQ(CryptoEncoding::base64Decode(CryptoEncoding::base64Encode(data)), data);
        EXPECT_EQ(CryptoEncoding::base64URLDecode(CryptoEncoding::base64URLEncode(data)), data);
    }
    EXPECT_EQ(CryptoEncoding::base64URLEncode(hexBytes("fbff")), "-_8");
}

}  // namespace
}  // namespace fennow
