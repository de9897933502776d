#pragma once
// The three steps of the signed mutual-authentication handshake as pure functions. The initiator (the phone)
// sends a signed AUTH_CHALLENGE, the responder (the Mac) answers with a signed AUTH_OK; both agree on session keys
// from an ephemeral P-256 key agreement salted with the pairing secret.

#include <string>

#include "FennowCrypto/DeviceIdentity.h"
#include "FennowCrypto/FennowSessionCipher.h"
#include "FennowProtocol/Bytes.h"
#include "FennowProtocol/FennowMessage.h"

namespace fennow::MutualAuthHandshake {

struct InitiatorState {
    AuthChallengePayload challenge;  // as sent
    Bytes nonce;
    Bytes ephemeralPrivateKeyRaw;    // 32 bytes
    bool operator==(const InitiatorState&) const = default;
};

struct ResponderResult {
    AuthOkPayload authOk;
    FennowSessionCipher sessionCipher;
};

/// Challenge transcript: challenge label, initiator id, nonce, initiator ephemeral public key.
Bytes challengeTranscript(const std::string& initiatorDeviceID, ByteView nonce, ByteView initiatorEphemeralPublicKey);
/// Response transcript: auth-ok label, initiator id, responder id, nonce, both ephemeral public keys.
Bytes responseTranscript(const std::string& initiatorDeviceID, const std::string& responderDeviceID, ByteView nonce,
                         ByteView initiatorEphemeralPublicKey, ByteView responderEphemeralPublicKey);

/// Makes an ephemeral key pair and the signed challenge. Throws CryptoLibraryError when signing fails.
InitiatorState beginInitiator(const DeviceIdentity& identity, ByteView randomNonce);

/// Checks the challenge against the trusted key and answers it. Throws FennowCryptoError::handshakeFailed
/// ("Malformed auth challenge base64"), FennowCryptoError::untrustedPeer(challenge device id), or the library's
/// CryptoLibraryError (unparsable ephemeral key, key agreement or signing).
ResponderResult respond(const AuthChallengePayload& challenge, const DeviceIdentity& responderIdentity,
                        ByteView trustedInitiatorPublicKeyRaw, ByteView pairingSecret);

/// Checks the answer against the trusted key and returns the initiator's cipher. Throws
/// FennowCryptoError::handshakeFailed (reason or "Rejected by peer"; "Malformed auth_ok payload"),
/// FennowCryptoError::untrustedPeer(authOk device id), or the library's CryptoLibraryError.
FennowSessionCipher finalizeInitiator(const InitiatorState& state, const AuthOkPayload& authOk,
                                      const std::string& initiatorDeviceID, ByteView trustedResponderPublicKeyRaw,
                                      ByteView pairingSecret);

}  // namespace fennow::MutualAuthHandshake
