/*
 * Runs P-256 key handling, signing, verification and key agreement, plus SHA-256, HKDF and random
 * bytes, on OpenSSL 3, with keys and signatures passed as fixed-width raw bytes. Raw scalars enter
 * through scalarFrom and raw points through publicKeyFrom, so range and curve checks come before a
 * key is used. Library errors go through fail, which drains the calling thread's error queue and
 * throws; p256Verify and p256IsValidPublicKeyRaw turn that exception into false. The curve group,
 * the domain parameters and the HKDF algorithm are built on first use and then shared by later
 * calls.
 */
#include "FennowCrypto/CryptoPrimitives.h"

#include <array>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

namespace fennow::CryptoPrimitives {
namespace {

// Makes a unique_ptr deleter type out of an OpenSSL free function, so no function pointer has to
// be passed at construction. BigNum uses BN_clear_free, which wipes the number before releasing
// it, because it also carries private scalars.
template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using BigNum = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BigNumContext = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT_free>>;
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PKeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using KDFContext = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using Signature = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG_free>>;

// Bytes in a private scalar, in one coordinate and in each of r and s, so a public key or a
// signature takes 2 * 32 = 64 bytes.
constexpr std::size_t scalarSize = 32;
constexpr char curveName[] = "prime256v1";

/// Throws the library's error for `operation`, with the reason of the newest queued error, and empties the
/// thread's error queue.
[[noreturn]] void fail(const char* operation) {
    std::string message = operation;
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    // With nothing queued, as when a length check fails after a successful call, the message is
    // the operation name alone.
    if (last != 0) {
        char reason[256];
        ERR_error_string_n(last, reason, sizeof reason);
        message += ": ";
        message += reason;
    }
    throw CryptoLibraryError(message);
}

const EC_GROUP* group() {
    // Static initialisation runs once even when threads race here. The group is never freed, so
    // callers may keep the pointer; a null result is kept too, and later calls then throw again.
    static const EC_GROUP* const g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (g == nullptr) fail("P-256 group");
    return g;
}

// Parses a big-endian private scalar and accepts only 1 <= d <= n - 1, where n is the group order.
BigNum scalarFrom(ByteView raw) {
    // The length has to be checked on the bytes: once converted, a number no longer shows how many
    // leading zero bytes it had.
    if (raw.size() != scalarSize) throw CryptoLibraryError("P-256 private key: not 32 bytes");
    BigNum d(BN_bin2bn(raw.data(), static_cast<int>(raw.size()), nullptr));
    if (!d) fail("P-256 private key");
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group())) >= 0) {
        throw CryptoLibraryError("P-256 private key: scalar out of range");
    }
    return d;
}

// Appends n as exactly 32 big-endian bytes. The value 1 becomes 31 zero bytes and then 0x01;
// without the padding, a number with a zero top byte would shift whatever follows it.
void appendPadded(Bytes& out, const BIGNUM* n) {
    const std::size_t offset = out.size();
    out.resize(offset + scalarSize);
    if (BN_bn2binpad(n, out.data() + offset, scalarSize) != static_cast<int>(scalarSize)) fail("P-256 encoding");
}

/// X||Y of d*G.
Bytes publicPointOf(const BIGNUM* d, BN_CTX* ctx) {
    Point point(EC_POINT_new(group()));
    BigNum x(BN_new());
    BigNum y(BN_new());
    if (!point || !x || !y) fail("P-256 public key");
    // The scalar goes in the generator position, with no second point, so the result is d*G.
    if (EC_POINT_mul(group(), point.get(), d, nullptr, nullptr, ctx) != 1) fail("P-256 public key");
    if (EC_POINT_get_affine_coordinates(group(), point.get(), x.get(), y.get(), ctx) != 1) fail("P-256 public key");
    Bytes out;
    out.reserve(2 * scalarSize);
    appendPadded(out, x.get());
    appendPadded(out, y.get());
    return out;
}

// Turns the collected parameters into an EC key; selection tells the library which parts to
// expect. The builder refers to pushed numbers and strings without copying them, so the caller
// must keep them alive until this returns.
PKey keyFromData(ParamBuilder& builder, int selection, const char* operation) {
    Params params(OSSL_PARAM_BLD_to_param(builder.get()));
    if (!params) fail(operation);
    PKeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) {
        fail(operation);
    }
    return PKey(raw);
}

/// A private key object holding only the scalar (enough for signing and key agreement).
PKey privateKeyFrom(ByteView raw) {
    BigNum d = scalarFrom(raw);
    ParamBuilder builder(OSSL_PARAM_BLD_new());
    // The scalar d outlives the keyFromData call below, as the builder requires.
    if (!builder || OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curveName, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN_pad(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get(), scalarSize) != 1) {
        fail("P-256 private key");
    }
    return keyFromData(builder, EVP_PKEY_KEYPAIR, "P-256 private key");
}

/// A key object holding only the P-256 domain parameters; public keys are imported into copies of it (much
/// cheaper than building the group from its name for every key).
EVP_PKEY* domainParameters() {
    static EVP_PKEY* const parameters = [] {
        EVP_PKEY* key = nullptr;
        char name[] = "prime256v1";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, name, 0),
            OSSL_PARAM_construct_end(),
        };
        PKeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
        if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
            EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEY_PARAMETERS, params) != 1) {
            // A failure is stored as null, not thrown inside the initialiser, so the check below
            // reports it on each call.
            key = nullptr;
        }
        return key;
    }();
    if (parameters == nullptr) fail("P-256 parameters");
    return parameters;
}

/// A public key object from X||Y; the import (EC_POINT_oct2point underneath) refuses coordinates >= p and points
/// that are not on the curve.
PKey publicKeyFrom(ByteView raw, const char* operation) {
    // Checked before the copy below, whose target has room for exactly 64 bytes after the prefix.
    if (raw.size() != 2 * scalarSize) throw CryptoLibraryError(std::string(operation) + ": not 64 bytes");
    std::array<unsigned char, 1 + 2 * scalarSize> encoded{};
    // 0x04 marks an uncompressed point: 1 prefix byte + 32 bytes of X + 32 bytes of Y = 65 bytes.
    encoded[0] = 0x04;
    std::copy(raw.begin(), raw.end(), encoded.begin() + 1);
    PKey key(EVP_PKEY_new());
    // The parameters must be copied first, since the encoded point can only be read once the key
    // knows its curve.
    if (!key || EVP_PKEY_copy_parameters(key.get(), domainParameters()) != 1 ||
        EVP_PKEY_set1_encoded_public_key(key.get(), encoded.data(), encoded.size()) != 1) {
        fail(operation);
    }
    return key;
}

/// X||Y of a key object's public point.
Bytes rawPublicKeyOf(EVP_PKEY* key) {
    std::array<unsigned char, 1 + 2 * scalarSize> encoded{};
    std::size_t encodedLength = 0;
    // The exact length and the 0x04 prefix are both required, because a compressed point would
    // carry no Y to return.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size(),
                                        &encodedLength) != 1 ||
        encodedLength != encoded.size() || encoded[0] != 0x04) {
        fail("P-256 public key");
    }
    return Bytes(encoded.begin() + 1, encoded.end());
}

// An empty view may have a null data pointer. This gives the library a valid address instead; the
// length passed with it is 0, so the byte is not read.
const unsigned char* nonNull(ByteView bytes) {
    static const unsigned char empty = 0;
    return bytes.empty() ? &empty : bytes.data();
}

EVP_KDF* hkdf() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (kdf == nullptr) fail("HKDF");
    return kdf;
}

}  // namespace

Bytes sha256(ByteView data) {
    Bytes digest(32);
    unsigned int length = 0;
    if (EVP_Digest(nonNull(data), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        fail("SHA-256");
    }
    return digest;
}

// Runs extract and expand in one derivation, with a context of its own for each call. HKDF with
// SHA-256 can give at most 255 * 32 = 8160 bytes; a longer request makes the derivation fail and
// throws.
Bytes hkdfSHA256(ByteView inputKeyMaterial, ByteView salt, ByteView info, std::size_t outputLength) {
    KDFContext ctx(EVP_KDF_CTX_new(hkdf()));
    if (!ctx) fail("HKDF");
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(nonNull(inputKeyMaterial)),
                                          inputKeyMaterial.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(nonNull(salt)), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(nonNull(info)), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(outputLength);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fail("HKDF");
    return out;
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) fail("random bytes");
    return out;
}

P256KeyPair p256GenerateKeyPair(bool compactRepresentable) {
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("P-256 key generation");
    // Starting from null makes the library allocate the number; the BigNum below then owns it.
    BIGNUM* rawD = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawD) != 1) fail("P-256 key generation");
    BigNum d(rawD);
    Bytes publicKey = rawPublicKeyOf(key.get());
    if (compactRepresentable) {
        // Y is the second half of the 64 bytes. The field prime p is odd and Y is not zero, so Y
        // and p - Y always differ and one of them is the smaller.
        BigNum y(BN_bin2bn(publicKey.data() + scalarSize, scalarSize, nullptr));
        BigNum negY(BN_new());
        if (!y || !negY || BN_sub(negY.get(), EC_GROUP_get0_field(group()), y.get()) != 1) {
            fail("P-256 key generation");
        }
        // The scalar and the point must change together, or the private key would no longer match
        // the public one. With a toy prime of 23 and Y = 15, p - Y = 8 is smaller, so 8 is stored
        // and d becomes n - d.
        if (BN_cmp(y.get(), negY.get()) > 0) {
            // (n - d)G = -(dG): same X, Y replaced by p - Y.
            if (BN_sub(d.get(), EC_GROUP_get0_order(group()), d.get()) != 1) fail("P-256 key generation");
            // Drops the old Y and keeps X, so that appendPadded brings the key back to 64 bytes.
            publicKey.resize(scalarSize);
            appendPadded(publicKey, negY.get());
        }
    }
    P256KeyPair pair;
    appendPadded(pair.privateKeyRaw, d.get());
    pair.publicKeyRaw = std::move(publicKey);
    return pair;
}

Bytes p256PublicKeyRaw(ByteView privateKeyRaw) {
    BigNum d = scalarFrom(privateKeyRaw);
    BigNumContext ctx(BN_CTX_new());
    if (!ctx) fail("P-256 public key");
    return publicPointOf(d.get(), ctx.get());
}

void p256CheckPrivateKeyRaw(ByteView privateKeyRaw) { (void)scalarFrom(privateKeyRaw); }

void p256CheckPublicKeyRaw(ByteView publicKeyRaw) { (void)publicKeyFrom(publicKeyRaw, "P-256 public key"); }

// Catches only CryptoLibraryError, so an exception such as a failed allocation in the standard
// library still reaches the caller.
bool p256IsValidPublicKeyRaw(ByteView publicKeyRaw) {
    try {
        (void)publicKeyFrom(publicKeyRaw, "P-256 public key");
        return true;
    } catch (const CryptoLibraryError&) {
        return false;
    }
}

Bytes p256Sign(ByteView privateKeyRaw, ByteView message) {
    PKey key = privateKeyFrom(privateKeyRaw);
    DigestContext md(EVP_MD_CTX_new());
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) fail("ECDSA signing");
    // A DER signature for this curve needs at most 72 bytes: 2 for the sequence header and twice 2
    // + 33 for the integers, where the 33rd byte is a sign byte.
    std::array<unsigned char, 80> der{};
    std::size_t derLength = der.size();
    if (EVP_DigestSign(md.get(), der.data(), &derLength, nonNull(message), message.size()) != 1) {
        fail("ECDSA signing");
    }
    const unsigned char* cursor = der.data();
    Signature signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    if (!signature) fail("ECDSA signing");
    Bytes out;
    out.reserve(2 * scalarSize);
    // DER integers have variable length, so r and s are padded again; an r that fits in 31 bytes
    // gets one leading zero.
    appendPadded(out, ECDSA_SIG_get0_r(signature.get()));
    appendPadded(out, ECDSA_SIG_get0_s(signature.get()));
    return out;
}

bool p256Verify(ByteView publicKeyRaw, ByteView signatureRaw, ByteView message) {
    // Also keeps the two fixed 32-byte reads of r and s below inside the signature.
    if (publicKeyRaw.size() != 2 * scalarSize || signatureRaw.size() != 2 * scalarSize) return false;
    try {
        PKey key = publicKeyFrom(publicKeyRaw, "P-256 public key");
        Signature signature(ECDSA_SIG_new());
        BIGNUM* r = BN_bin2bn(signatureRaw.data(), scalarSize, nullptr);
        BIGNUM* s = BN_bin2bn(signatureRaw.data() + scalarSize, scalarSize, nullptr);
        // On success the signature object owns r and s. On failure they still belong to this
        // function and are freed by hand; BN_free accepts null.
        if (!signature || r == nullptr || s == nullptr || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
            BN_free(r);
            BN_free(s);
            ERR_clear_error();
            return false;
        }
        unsigned char* der = nullptr;
        // The library verifies DER, so r||s is encoded again. It allocates the buffer because der
        // is null, and nothing before OPENSSL_free may throw or return early, or the buffer leaks.
        const int derLength = i2d_ECDSA_SIG(signature.get(), &der);
        if (derLength <= 0) {
            ERR_clear_error();
            return false;
        }
        DigestContext md(EVP_MD_CTX_new());
        // Compared with 1 because a mismatch gives 0 and other errors may give a negative value,
        // which would count as true.
        const bool valid = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                           EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(derLength), nonNull(message),
                                            message.size()) == 1;
        OPENSSL_free(der);
        // A rejected signature can leave errors queued, which a later fail on this thread could
        // report as its own reason.
        ERR_clear_error();
        return valid;
    } catch (const CryptoLibraryError&) {
        return false;
    }
}

namespace {

/// ECDH between parsed keys. The peer was imported through `publicKeyFrom`, which already refused points off the
/// curve (P-256 has cofactor 1, so that is the whole check); the derive does not repeat it.
Bytes deriveSharedSecret(EVP_PKEY* key, EVP_PKEY* peer) {
    PKeyContext ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    std::size_t length = 0;
    // The first derive call has no output buffer and only asks for the length, which must be the
    // 32 bytes of one coordinate.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length != scalarSize) {
        fail("ECDH");
    }
    Bytes secret(length);
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != scalarSize) fail("ECDH");
    return secret;
}

}  // namespace

Bytes p256SharedSecret(ByteView privateKeyRaw, ByteView peerPublicKeyRaw) {
    PKey key = privateKeyFrom(privateKeyRaw);
    PKey peer = publicKeyFrom(peerPublicKeyRaw, "P-256 peer public key");
    return deriveSharedSecret(key.get(), peer.get());
}

P256EphemeralAgreement p256EphemeralAgreement(ByteView peerPublicKeyRaw) {
    // Parsed first so that an invalid peer key is refused before a key pair is generated.
    PKey peer = publicKeyFrom(peerPublicKeyRaw, "P-256 peer public key");
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail("P-256 key generation");
    P256EphemeralAgreement agreement;
    agreement.publicKeyRaw = rawPublicKeyOf(key.get());
    agreement.sharedSecret = deriveSharedSecret(key.get(), peer.get());
    return agreement;
}

}  // namespace fennow::CryptoPrimitives
