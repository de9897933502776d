#pragma once
// A TLS pre-shared key and its identity, derived from a pairing secret with HKDF-SHA256.

#include <string_view>

#include "FennowProtocol/Bytes.h"

namespace fennow {

struct TLSPSKMaterial {
    Bytes keyData;                // 32-byte pre-shared key
    Bytes identityData;           // 32 ASCII bytes: lower-case hex of the 16-byte raw identity
    Bytes legacyRawIdentityData;  // the 16-byte raw identity itself

    /// key = HKDF(secret, salt: PSK salt label, info: context, 32); raw identity = HKDF(secret, salt: identity
    /// salt label, info: identity info label, 16). Never fails.
    TLSPSKMaterial(ByteView pairingSecret, std::string_view context);

    bool operator==(const TLSPSKMaterial&) const = default;
};

}  // namespace fennow
