/*
 * Derives one key per direction for a session and uses them to seal and open payloads with
 * AES-256-GCM through OpenSSL's EVP interface. The constructor assigns the keys by role, so what
 * one side seals with its send key the other opens with its receive key. seal() and open() rely on
 * the same byte layout and must change together. Both build a new context for every call and only
 * read the key members; the fetched cipher object is the one thing shared between calls.
 */
#include "FennowCrypto/FennowSessionCipher.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "FennowCrypto/CryptoPrimitives.h"
#include "FennowCrypto/FennowCryptoError.h"
#include "FennowCrypto/FennowCryptoLabels.h"

namespace fennow {
namespace {

// Frees the context on every exit, including the throws in seal() and open().
struct ContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

// The fetch runs once, under the thread-safe initialisation of a local static. A failed fetch
// leaves null for the rest of the process, so callers test the result before use.
const EVP_CIPHER* aes256gcm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

// OpenSSL queues errors per thread; emptying the queue keeps old entries from being mistaken for
// those of a later call.
[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw CryptoLibraryError(what);
}

// The pairing secret is the HKDF salt, so both sides reach the same keys only with the same
// pairing secret. The requested length must stay equal to the size of Key, which the copy fills.
FennowSessionCipher::Key deriveKey(ByteView sharedSecret, ByteView pairingSecret, std::string_view label) {
    const Bytes derived = CryptoPrimitives::hkdfSHA256(
        sharedSecret, pairingSecret, ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()),
        32);
    FennowSessionCipher::Key key{};
    std::copy(derived.begin(), derived.end(), key.begin());
    return key;
}

}  // namespace

FennowSessionCipher::FennowSessionCipher(ByteView sharedSecret, ByteView pairingSecret, bool isInitiator) {
    const Key a = deriveKey(sharedSecret, pairingSecret, FennowCryptoLabels::initiatorToResponder);
    const Key b = deriveKey(sharedSecret, pairingSecret, FennowCryptoLabels::responderToInitiator);
    sendKey_ = isInitiator ? a : b;
    receiveKey_ = isInitiator ? b : a;
}

Bytes FennowSessionCipher::seal(ByteView plaintext, ByteView associatedData) const {
    // EVP takes lengths as int, so this check is what makes the casts below lossless. It also
    // keeps the whole output within INT_MAX.
    if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - overhead || associatedData.size() > INT_MAX) {
        fail("AES-GCM seal: input too large");
    }
    // A 100-byte plaintext gives 128 bytes: nonce at 0 to 11, ciphertext at 12 to 111, tag at 112
    // to 127.
    Bytes out(plaintext.size() + overhead);
    const Bytes nonce = CryptoPrimitives::randomBytes(nonceSize);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!ctx || aes256gcm() == nullptr ||
        EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), sendKey_.data(), out.data(), nullptr) != 1) {
        fail("AES-GCM seal: setup failed");
    }
    // A null output pointer makes the update authenticate these bytes without encrypting them. GCM
    // needs them before any text.
    if (!associatedData.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &length, associatedData.data(), static_cast<int>(associatedData.size())) != 1) {
        fail("AES-GCM seal: associated data rejected");
    }
    unsigned char* cipherText = out.data() + nonceSize;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), cipherText, &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
        fail("AES-GCM seal: encryption failed");
    }
    // GCM has no padding, so the final call writes nothing here, but it completes the tag, which
    // can be read only afterwards.
    unsigned char finalBlock[16];
    if (EVP_EncryptFinal_ex(ctx.get(), finalBlock, &length) != 1) fail("AES-GCM seal: encryption failed");
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                            out.data() + nonceSize + plaintext.size()) != 1) {
        throw FennowCryptoError::handshakeFailed("AES.GCM combined output missing");
    }
    return out;
}

Bytes FennowSessionCipher::open(ByteView sealed, ByteView associatedData) const {
    // Must come before the subtraction below, which would wrap around for shorter input. Exactly
    // 28 bytes is valid and opens to an empty text.
    if (sealed.size() < overhead) fail("AES-GCM open: sealed payload shorter than 28 bytes");
    if (sealed.size() > INT_MAX || associatedData.size() > INT_MAX) fail("AES-GCM open: input too large");
    const std::size_t textSize = sealed.size() - overhead;
    Bytes out(textSize);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!ctx || aes256gcm() == nullptr ||
        EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), receiveKey_.data(), sealed.data(), nullptr) != 1) {
        fail("AES-GCM open: setup failed");
    }
    if (!associatedData.empty() &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &length, associatedData.data(), static_cast<int>(associatedData.size())) != 1) {
        fail("AES-GCM open: associated data rejected");
    }
    // The bytes written to out are unverified until the final call succeeds; a throw before then
    // discards them.
    if (textSize > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &length, sealed.data() + nonceSize,
                                          static_cast<int>(textSize)) != 1) {
        fail("AES-GCM open: decryption failed");
    }
    // The expected tag has to be set before the final call, which compares it with the computed
    // one.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                            const_cast<unsigned char*>(sealed.data() + nonceSize + textSize)) != 1) {
        fail("AES-GCM open: tag rejected");
    }
    unsigned char finalBlock[16];
    if (EVP_DecryptFinal_ex(ctx.get(), finalBlock, &length) != 1) {
        fail("AES-GCM open: authentication failed");
    }
    return out;
}

}  // namespace fennow
