#pragma once
// The OpenSSL side of NWParameters: one SSL_CTX per listener (server role) or per client
// connection (client role), configured for pre-shared keys only.
//
// - TLS 1.2 to 1.3. TLS 1.2 offers only the PSK suites of the parameters, in their order
//   (0x00A9 PSK-AES256-GCM-SHA384, 0x00A8 PSK-AES128-GCM-SHA256), at security level 2.
// - TLS 1.3 uses external PSKs with SHA-256 (TLS_AES_128_GCM_SHA256 sessions). The server sets
//   both the TLS 1.2 PSK callback and the TLS 1.3 find-session callback (the first makes OpenSSL
//   prefer SHA-256 suites, so a client listing TLS_AES_256_GCM_SHA384 first still matches). A
//   client hello without a pre_shared_key extension is capped at TLS 1.2, where only PSK suites
//   exist, so certificate-only clients fail at once.
// - Identities are looked up by their exact bytes; the identity the peer used is recorded in the
//   callback (OpenSSL does not report it for TLS 1.3).
// - No certificate, identity hint, SNI, ALPN, session tickets or session cache.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "FennowProtocol/Bytes.h"
#include "FennowTransport/NWEndpoint.h"
#include "FennowTransport/NWParameters.h"

struct ssl_ctx_st;
struct ssl_st;

namespace fennow {

class NWTLSContext {
public:
    enum class Role { client, server };

    /// Throws NWError (domain tls) when OpenSSL refuses the configuration.
    NWTLSContext(NWParameters parameters, Role role);
    ~NWTLSContext();
    NWTLSContext(const NWTLSContext&) = delete;
    NWTLSContext& operator=(const NWTLSContext&) = delete;

    Role role() const { return role_; }
    const NWParameters& parameters() const { return parameters_; }

    /// A new SSL object in this context's role. Throws NWError on failure.
    ssl_st* newSSL() const;

    /// The first table entry whose identity equals `identity` byte for byte.
    const NWPreSharedKey* keyForIdentity(const std::uint8_t* identity, std::size_t length) const;

    /// OpenSSL's TLS 1.2 cipher list for `parameters`: the suites OpenSSL has, in order, and the
    /// security level ("PSK-AES256-GCM-SHA384:PSK-AES128-GCM-SHA256:@SECLEVEL=2").
    static std::string cipherList(const NWParameters& parameters);

    /// The identity the peer of `ssl` presented, once a PSK callback matched it.
    static std::optional<Bytes> negotiatedIdentity(const ssl_st* ssl);

    /// The error behind a failed SSL call whose SSL_get_error() was `sslError`: the first entry
    /// of OpenSSL's error queue ("TLS error: <reason>"), or the socket's errno. Empties the queue.
    static NWError takeError(int sslError, int savedErrno);

private:
    NWParameters parameters_;
    Role role_;
    ssl_ctx_st* ctx_ = nullptr;
};

}  // namespace fennow
