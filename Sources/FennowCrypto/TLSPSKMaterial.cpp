/*
 * Derives a pre-shared key and its identity from one pairing secret; the context string enters
 * only the key, so a secret keeps the same identity under every context.
 */
#include "FennowCrypto/TLSPSKMaterial.h"

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/CryptoPrimitives.h"
#include "FennowCrypto/FennowCryptoLabels.h"

namespace fennow {
namespace {
ByteView bytesOf(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
}  // namespace

TLSPSKMaterial::TLSPSKMaterial(ByteView pairingSecret, std::string_view context)
    : keyData(CryptoPrimitives::hkdfSHA256(pairingSecret, bytesOf(FennowCryptoLabels::pskSalt), bytesOf(context), 32)),
      legacyRawIdentityData(CryptoPrimitives::hkdfSHA256(pairingSecret, bytesOf(FennowCryptoLabels::pskIdentitySalt),
                                                         bytesOf(FennowCryptoLabels::pskIdentityInfo), 16)) {
    // Built here because identityData is declared, and so initialised, before the raw bytes it
    // encodes.
    const std::string hex = CryptoEncoding::hexLower(legacyRawIdentityData);
    identityData.assign(hex.begin(), hex.end());
}

}  // namespace fennow
