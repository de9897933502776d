// fuzz-libs: FennowCrypto
// The pairing URI comes from a scanned QR code: parsing any text either yields a payload or throws
// invalidPairingURI, nothing else; a parsed payload written back as a URI parses again to the same fields.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "FennowCrypto/FennowCryptoError.h"
#include "FennowCrypto/PairingQRCodePayload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<fennow::PairingQRCodePayload> parsed;
    try {
        parsed = fennow::PairingQRCodePayload::parse(text);
    } catch (const fennow::FennowCryptoError& error) {
        if (!(error == fennow::FennowCryptoError::invalidPairingURI())) std::abort();
        return 0;
    }
    const std::string uri = parsed->toURI();
    if (uri.empty()) return 0;  // epochs outside what a URI can carry
    const auto again = fennow::PairingQRCodePayload::parse(uri);  // must not throw
    if (again.deviceID != parsed->deviceID || again.displayName != parsed->displayName ||
        again.publicKeyFingerprint != parsed->publicKeyFingerprint || again.pairingSecret != parsed->pairingSecret ||
        again.pairingNonce != parsed->pairingNonce || again.bleServiceUUID != parsed->bleServiceUUID ||
        again.version != parsed->version) {
        std::abort();
    }
    (void)again.deriveSixDigitPIN();
    return 0;
}
