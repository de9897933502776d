/*
 * Sets up an OpenSSL context that finds pre-shared keys in the configured parameters, for the TLS
 * 1.2 and the TLS 1.3 PSK handshakes. The constructor stores its own address in the SSL_CTX and
 * registers callbacks for its role; during a handshake OpenSSL calls these, and they get back to
 * the object through that address. A callback that supplies a key also records the identity on the
 * SSL object, where negotiatedIdentity() reads it later. The object must therefore stay alive, at
 * the same address, while handshakes of its SSL objects can run.
 */
#include "FennowTransport/NWTLSContext.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

namespace fennow {

namespace {

struct CipherName {
    std::uint16_t code;
    const char* openSSLName;
};

// The TLS 1.2 PSK suites OpenSSL offers under these codes.
constexpr CipherName kKnownSuites[] = {
    {0x00A9, "PSK-AES256-GCM-SHA384"},
    {0x00A8, "PSK-AES128-GCM-SHA256"},
};

// TLS_AES_128_GCM_SHA256: the suite whose hash external PSKs use.
constexpr unsigned char kTLS13AES128GCMSHA256[2] = {0x13, 0x01};

// The static local reserves the slot once per process, on first use, even with several threads
// calling; all contexts share the same index.
int contextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL runs this when it frees the SSL object, which owns the record. The record is null if no
// identity was stored, and deleting null does nothing.
void freeIdentityRecord(void*, void* record, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<Bytes*>(record);
}

int identityIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeIdentityRecord);
    return index;
}

const NWTLSContext* contextOf(SSL* ssl) {
    return static_cast<const NWTLSContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
}

// A later call on the same SSL overwrites the earlier value, so the last identity recorded is the
// one reported. If the record can't be attached, it is deleted here, since OpenSSL won't free it,
// and the handshake goes on without one.
void recordIdentity(SSL* ssl, const std::uint8_t* identity, std::size_t length) {
    auto* record = static_cast<Bytes*>(SSL_get_ex_data(ssl, identityIndex()));
    if (record == nullptr) {
        record = new Bytes();
        if (SSL_set_ex_data(ssl, identityIndex(), record) != 1) {
            delete record;
            return;
        }
    }
    record->assign(identity, identity + length);
}

// TLS 1.3 takes an external PSK as a session object, so the key is wrapped in one with a fixed
// cipher and version. The key bytes are copied. The caller owns the result and passes it on to
// OpenSSL; null means that a step failed.
SSL_SESSION* newPSKSession(SSL* ssl, const Bytes& key) {
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kTLS13AES128GCMSHA256);
    if (cipher == nullptr) return nullptr;
    SSL_SESSION* session = SSL_SESSION_new();
    if (session == nullptr) return nullptr;
    if (SSL_SESSION_set1_master_key(session, key.data(), key.size()) != 1 ||
        SSL_SESSION_set_cipher(session, cipher) != 1 ||
        SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION) != 1) {
        SSL_SESSION_free(session);
        return nullptr;
    }
    return session;
}

// --- server ------------------------------------------------------------------------------------

unsigned int serverPSKCallback(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxLength) {
    // TLS 1.2 path: the return value is the key length, and 0 means no key. An oversized key is
    // refused before the copy, as psk holds only maxLength bytes.
    const NWTLSContext* context = contextOf(ssl);
    if (context == nullptr || identity == nullptr) return 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(identity);
    const std::size_t length = std::strlen(identity);
    const NWPreSharedKey* entry = context->keyForIdentity(bytes, length);
    if (entry == nullptr || entry->key.empty() || entry->key.size() > maxLength) return 0;
    std::memcpy(psk, entry->key.data(), entry->key.size());
    recordIdentity(ssl, bytes, length);
    return static_cast<unsigned int>(entry->key.size());
}

// TLS 1.3 path: returning 1 with a null session means "no PSK found", while 0 reports an error and
// aborts the handshake. Here the identity comes with a length, so it may contain zero bytes.
int serverFindSessionCallback(SSL* ssl, const unsigned char* identity, size_t length, SSL_SESSION** session) {
    *session = nullptr;
    const NWTLSContext* context = contextOf(ssl);
    if (context == nullptr) return 1;
    const NWPreSharedKey* entry = context->keyForIdentity(identity, length);
    if (entry == nullptr) return 1;  // unknown identity: no PSK, the handshake then fails
    *session = newPSKSession(ssl, entry->key);
    if (*session == nullptr) return 0;
    recordIdentity(ssl, identity, length);
    return 1;
}

int serverClientHelloCallback(SSL* ssl, int*, void*) {
    const unsigned char* data = nullptr;
    size_t length = 0;
    // Runs before the protocol version is chosen, and the cap applies to this SSL only, not to the
    // shared context.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &length) == 0) {
        // No TLS 1.3 PSK offered: only the TLS 1.2 PSK suites could work.
        SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// --- client ------------------------------------------------------------------------------------

unsigned int clientPSKCallback(SSL* ssl, const char*, char* identity, unsigned int maxIdentityLength,
                               unsigned char* psk, unsigned int maxPSKLength) {
    const NWTLSContext* context = contextOf(ssl);
    if (context == nullptr || context->parameters().preSharedKeys.empty()) return 0;
    const NWPreSharedKey& entry = context->parameters().preSharedKeys.front();
    // This callback hands the identity over as a C string.
    if (std::memchr(entry.identity.data(), 0, entry.identity.size()) != nullptr) return 0;
    // The extra byte is for the terminator: a 4-byte identity needs a buffer of 5.
    if (entry.identity.size() + 1 > maxIdentityLength || entry.key.empty() || entry.key.size() > maxPSKLength) return 0;
    std::memcpy(identity, entry.identity.data(), entry.identity.size());
    identity[entry.identity.size()] = '\0';
    std::memcpy(psk, entry.key.data(), entry.key.size());
    recordIdentity(ssl, entry.identity.data(), entry.identity.size());
    return static_cast<unsigned int>(entry.key.size());
}

int clientUseSessionCallback(SSL* ssl, const EVP_MD* md, const unsigned char** identity, size_t* length,
                             SSL_SESSION** session) {
    *session = nullptr;
    *identity = nullptr;
    *length = 0;
    const NWTLSContext* context = contextOf(ssl);
    if (context == nullptr || context->parameters().preSharedKeys.empty()) return 1;
    // md is null for the first ClientHello and set once the server has picked a suite. The session
    // is tied to SHA-256, so with another hash none is offered.
    if (md != nullptr && EVP_MD_get_type(md) != NID_sha256) return 1;  // the server chose another hash
    const NWPreSharedKey& entry = context->parameters().preSharedKeys.front();
    *session = newPSKSession(ssl, entry.key);
    // The identity pointer handed out below isn't a copy: it points into the context's parameters,
    // which must stay unchanged during the handshake.
    if (*session == nullptr) return 0;
    *identity = entry.identity.data();
    *length = entry.identity.size();
    recordIdentity(ssl, entry.identity.data(), entry.identity.size());
    return 1;
}

// Other values pass through unchanged, and OpenSSL decides whether to accept them as a bound.
int protocolVersion(std::uint16_t wire) {
    switch (wire) {
    case 0x0303: return TLS1_2_VERSION;
    case 0x0304: return TLS1_3_VERSION;
    default: return static_cast<int>(wire);
    }
}

}  // namespace

NWTLSContext::NWTLSContext(NWParameters parameters, Role role) : parameters_(std::move(parameters)), role_(role) {
    // Errors left on this thread by earlier calls would otherwise be reported by takeError() as
    // the cause of a failure here.
    ERR_clear_error();
    ctx_ = SSL_CTX_new(role == Role::server ? TLS_server_method() : TLS_client_method());
    if (ctx_ == nullptr) throw takeError(SSL_ERROR_SSL, 0);
    // A throwing constructor doesn't run the destructor, so the SSL_CTX is freed here, after the
    // error has been taken from the queue.
    const auto fail = [this] {
        NWError error = takeError(SSL_ERROR_SSL, 0);
        SSL_CTX_free(ctx_);
        ctx_ = nullptr;
        throw error;
    };
    if (SSL_CTX_set_ex_data(ctx_, contextIndex(), this) != 1) fail();
    if (SSL_CTX_set_min_proto_version(ctx_, protocolVersion(parameters_.minimumTLSProtocolVersion)) != 1) fail();
    if (SSL_CTX_set_max_proto_version(ctx_, protocolVersion(parameters_.maximumTLSProtocolVersion)) != 1) fail();
    const std::string list = cipherList(parameters_);
    // An empty list keeps OpenSSL's default ciphers. This setting covers TLS 1.2 and below; TLS
    // 1.3 suites are configured separately.
    if (!list.empty() && SSL_CTX_set_cipher_list(ctx_, list.c_str()) != 1) fail();
    SSL_CTX_set_options(ctx_, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                  SSL_OP_IGNORE_UNEXPECTED_EOF);
    // With tickets and the session cache off, no connection resumes an earlier session.
    SSL_CTX_set_num_tickets(ctx_, 0);
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    // A write that must be retried may pass the same bytes from another address; without this mode
    // OpenSSL rejects that as a bad write retry.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (role == Role::server) {
        SSL_CTX_set_psk_server_callback(ctx_, &serverPSKCallback);
        SSL_CTX_set_psk_find_session_callback(ctx_, &serverFindSessionCallback);
        SSL_CTX_set_client_hello_cb(ctx_, &serverClientHelloCallback, nullptr);
    } else {
        SSL_CTX_set_psk_client_callback(ctx_, &clientPSKCallback);
        SSL_CTX_set_psk_use_session_callback(ctx_, &clientUseSessionCallback);
    }
}

NWTLSContext::~NWTLSContext() {
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

// The caller owns the result. It holds a reference to the SSL_CTX, but not to this object, which
// the callbacks still need.
ssl_st* NWTLSContext::newSSL() const {
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) throw takeError(SSL_ERROR_SSL, 0);
    return ssl;
}

const NWPreSharedKey* NWTLSContext::keyForIdentity(const std::uint8_t* identity, std::size_t length) const {
    for (const auto& entry : parameters_.preSharedKeys) {
        // Lengths are compared first, so a prefix never matches and memcmp stays within both
        // buffers. With duplicate identities the first entry wins.
        if (entry.identity.size() == length && std::memcmp(entry.identity.data(), identity, length) == 0) return &entry;
    }
    return nullptr;
}

// Keeps the order of the configured codes and skips those not in the table. For 0x00A8 alone the
// result is "PSK-AES128-GCM-SHA256:@SECLEVEL=2".
std::string NWTLSContext::cipherList(const NWParameters& parameters) {
    std::string list;
    for (std::uint16_t code : parameters.tlsCipherSuites) {
        for (const auto& known : kKnownSuites) {
            if (known.code != code) continue;
            if (!list.empty()) list += ':';
            list += known.openSSLName;
        }
    }
    if (!list.empty()) list += ":@SECLEVEL=2";
    return list;
}

// Empty until a PSK callback has recorded an identity. The returned copy stays valid after the SSL
// is freed.
std::optional<Bytes> NWTLSContext::negotiatedIdentity(const ssl_st* ssl) {
    const auto* record = static_cast<const Bytes*>(SSL_get_ex_data(ssl, identityIndex()));
    if (record == nullptr) return std::nullopt;
    return *record;
}

// Takes the oldest queued error and drops the rest, so that they can't affect the next SSL call on
// this thread. The caller passes errno as saved right after the failed call, because later calls
// may change it.
NWError NWTLSContext::takeError(int sslError, int savedErrno) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        if (reason != nullptr) return NWError::tls(code, std::string("TLS error: ") + reason);
        char text[256] = {};
        ERR_error_string_n(code, text, sizeof text);
        return NWError::tls(code, std::string("TLS error: ") + text);
    }
    // Reached only with an empty error queue: a syscall error with an errno is a socket error, and
    // one without is reported as a close by the peer.
    if (sslError == SSL_ERROR_SYSCALL && savedErrno != 0) return NWError::posix(savedErrno);
    if (sslError == SSL_ERROR_SYSCALL || sslError == SSL_ERROR_ZERO_RETURN) {
        return NWError::tls(0, "TLS error: connection closed by peer");
    }
    return NWError::tls(0, "TLS error: handshake failed (" + std::to_string(sslError) + ")");
}

}  // namespace fennow
