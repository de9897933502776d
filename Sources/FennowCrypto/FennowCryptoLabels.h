#pragma once
// Fixed ASCII labels mixed into the key derivations and signed transcripts. Both peers must use exactly these
// values; each has the length the protocol fixes (checked below at compile time). Changing any of them breaks
// pairing and sessions with every existing peer.

#include <string_view>

namespace fennow::FennowCryptoLabels {

/// HKDF info of the six-digit pairing PIN (23 bytes).
inline constexpr std::string_view pairingPIN = "TalvixFennow-PairPIN-v1";
/// HKDF salt of the TLS pre-shared key (21 bytes).
inline constexpr std::string_view pskSalt = "TalvixFennow-PSK-salt";
/// HKDF salt of the TLS PSK identity (24 bytes).
inline constexpr std::string_view pskIdentitySalt = "TalvixFennow-PSK-id-salt";
/// HKDF info of the TLS PSK identity (26 bytes).
inline constexpr std::string_view pskIdentityInfo = "TalvixFennow-PSK-idinfo-v1";
/// The context the companion passes for every TLS pre-shared key it derives (27 bytes).
inline constexpr std::string_view tlsPSKContext = "TalvixFennow-TLS-PSK-lan-v1";
/// First bytes of the signed challenge transcript (34 bytes).
inline constexpr std::string_view authChallenge = "TalvixFennow-Auth-Challenge-Sig-v1";
/// First bytes of the signed auth-ok transcript (27 bytes).
inline constexpr std::string_view authOk = "TalvixFennow-Auth-OK-Sig-v1";
/// HKDF info of the initiator-to-responder session key (23 bytes).
inline constexpr std::string_view initiatorToResponder = "TalvixFennow-i2r-key-v1";
/// HKDF info of the responder-to-initiator session key (23 bytes).
inline constexpr std::string_view responderToInitiator = "TalvixFennow-r2i-key-v1";

static_assert(pairingPIN.size() == 23);
static_assert(pskSalt.size() == 21);
static_assert(pskIdentitySalt.size() == 24);
static_assert(pskIdentityInfo.size() == 26);
static_assert(tlsPSKContext.size() == 27);
static_assert(authChallenge.size() == 34);
static_assert(authOk.size() == 27);
static_assert(initiatorToResponder.size() == 23);
static_assert(responderToInitiator.size() == 23);

}  // namespace fennow::FennowCryptoLabels
