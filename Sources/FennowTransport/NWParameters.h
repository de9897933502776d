#pragma once
// Connection parameters of a LAN link: TCP, and TLS whose only authentication is a pre-shared key.
// NWTLSHelper builds them; NWConnection, NWListener and NWTLSContext consume them.

#include <cstdint>
#include <vector>

#include "FennowProtocol/Bytes.h"

namespace fennow {

/// One entry of the identity-to-key table.
struct NWPreSharedKey {
    Bytes key;
    Bytes identity;
    bool operator==(const NWPreSharedKey&) const = default;
};

struct NWParameters {
    /// TLS protocol versions as on the wire: 0x0303 is TLS 1.2, 0x0304 TLS 1.3.
    std::uint16_t minimumTLSProtocolVersion = 0x0303;
    std::uint16_t maximumTLSProtocolVersion = 0x0304;
    /// TLS 1.2 cipher-suite codes in order of preference (TLS 1.3 keeps the library's suites).
    std::vector<std::uint16_t> tlsCipherSuites;
    /// The identity-to-key table, in registration order; a lookup takes the first exact match.
    std::vector<NWPreSharedKey> preSharedKeys;
    /// TCP_NODELAY.
    bool noDelay = false;
    /// Whether the link may also use peer-to-peer Wi-Fi interfaces. Linux has none: kept for the
    /// callers' sake and otherwise without effect.
    bool includePeerToPeer = false;

    bool operator==(const NWParameters&) const = default;
};

}  // namespace fennow
