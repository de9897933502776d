#pragma once
// The parameters of every LAN link: TCP with no-delay, and TLS 1.2 to 1.3 whose only
// authentication is a pre-shared key (no certificates). Both ends derive the key and identity
// from the pairing secret (TLSPSKMaterial), so only a paired phone and its desktop agree.

#include <array>
#include <cstdint>
#include <vector>

#include "FennowCrypto/TLSPSKMaterial.h"
#include "FennowTransport/NWParameters.h"

namespace fennow {

class NWTLSHelper {
public:
    NWTLSHelper() = delete;

    /// One key under its hexadecimal identity (the client's form).
    static NWParameters makeTLSParameters(const TLSPSKMaterial& pskMaterial, bool includePeerToPeer);

    /// Every key of the list, in order, each under its hexadecimal identity and, when
    /// `includeLegacyRawIdentities`, right after it under its raw identity, unless that raw
    /// identity holds a zero byte (the listener's form).
    static NWParameters makeTLSParameters(const std::vector<TLSPSKMaterial>& pskMaterials, bool includePeerToPeer,
                                          bool includeLegacyRawIdentities);

private:
    /// TLS_PSK_WITH_AES_256_GCM_SHA384, then TLS_PSK_WITH_AES_128_GCM_SHA256.
    static constexpr std::array<std::uint16_t, 2> pskCipherSuiteRawValues{0x00A9, 0x00A8};

    static NWParameters baseParameters(bool includePeerToPeer);
};

}  // namespace fennow
