/*
 * Runs a two-message handshake in which each side signs a transcript with its device identity and
 * both derive the same session keys. beginInitiator() produces the challenge and the state to
 * keep, respond() verifies the challenge and returns the answer with the responder's cipher, and
 * finalizeInitiator() checks that answer against the kept state and builds the matching cipher.
 * Both sides rebuild the transcripts independently, so a change in field order or content breaks
 * verification unless made on both.
 */
#include "FennowCrypto/MutualAuthHandshake.h"

#include <cstring>

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/CryptoPrimitives.h"
#include "FennowCrypto/FennowCryptoError.h"
#include "FennowCrypto/FennowCryptoLabels.h"

namespace fennow::MutualAuthHandshake {
namespace {

void append(Bytes& out, const void* data, std::size_t size) {
    // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (size == 0) return;
    const std::size_t offset = out.size();
    out.resize(offset + size);
    std::memcpy(out.data() + offset, data, size);
}
void append(Bytes& out, std::string_view text) { append(out, text.data(), text.size()); }
void append(Bytes& out, ByteView bytes) { append(out, bytes.data(), bytes.size()); }

// Size of the raw P-256 public key at the front of the auth_ok blob; finalizeInitiator() splits
// the blob at this offset.
constexpr std::size_t publicKeySize = 64;

}  // namespace

// The signed bytes of the challenge. They include the ephemeral key, so replacing that key on the
// way makes the signature check in respond() fail.
Bytes challengeTranscript(const std::string& initiatorDeviceID, ByteView nonce, ByteView initiatorEphemeralPublicKey) {
    Bytes transcript;
    transcript.reserve(FennowCryptoLabels::authChallenge.size() + initiatorDeviceID.size() + nonce.size() +
                       initiatorEphemeralPublicKey.size());
    append(transcript, FennowCryptoLabels::authChallenge);
    append(transcript, initiatorDeviceID);
    append(transcript, nonce);
    append(transcript, initiatorEphemeralPublicKey);
    return transcript;
}

// Covers both device ids and both ephemeral keys along with the nonce, which ties the responder's
// signature to this one exchange. An answer made for another challenge does not verify.
Bytes responseTranscript(const std::string& initiatorDeviceID, const std::string& responderDeviceID, ByteView nonce,
                         ByteView initiatorEphemeralPublicKey, ByteView responderEphemeralPublicKey) {
    Bytes transcript;
    transcript.reserve(FennowCryptoLabels::authOk.size() + initiatorDeviceID.size() + responderDeviceID.size() +
                       nonce.size() + initiatorEphemeralPublicKey.size() + responderEphemeralPublicKey.size());
    append(transcript, FennowCryptoLabels::authOk);
    append(transcript, initiatorDeviceID);
    append(transcript, responderDeviceID);
    append(transcript, nonce);
    append(transcript, initiatorEphemeralPublicKey);
    append(transcript, responderEphemeralPublicKey);
    return transcript;
}

// The caller supplies the nonce and must keep the returned state until the answer arrives:
// finalizeInitiator() needs its nonce and ephemeral private key, and the private key is not part
// of the challenge.
InitiatorState beginInitiator(const DeviceIdentity& identity, ByteView randomNonce) {
    auto ephemeral = CryptoPrimitives::p256GenerateKeyPair(false);
    const Bytes signature =
        identity.sign(challengeTranscript(identity.deviceID(), randomNonce, ephemeral.publicKeyRaw));
    InitiatorState state;
    state.challenge.deviceID = identity.deviceID();
    state.challenge.nonceB64 = CryptoEncoding::base64Encode(randomNonce);
    state.challenge.ephemeralPublicKeyB64 = CryptoEncoding::base64Encode(ephemeral.publicKeyRaw);
    state.challenge.signatureB64 = CryptoEncoding::base64Encode(signature);
    state.nonce.assign(randomNonce.begin(), randomNonce.end());
    state.ephemeralPrivateKeyRaw = std::move(ephemeral.privateKeyRaw);
    return state;
}

ResponderResult respond(const AuthChallengePayload& challenge, const DeviceIdentity& responderIdentity,
                        ByteView trustedInitiatorPublicKeyRaw, ByteView pairingSecret) {
    auto nonce = CryptoEncoding::base64Decode(challenge.nonceB64);
    auto initiatorEphemeral = CryptoEncoding::base64Decode(challenge.ephemeralPublicKeyB64);
    auto signature = CryptoEncoding::base64Decode(challenge.signatureB64);
    if (!nonce || !initiatorEphemeral || !signature) {
        throw FennowCryptoError::handshakeFailed("Malformed auth challenge base64");
    }
    // Checked before any key agreement, so a challenge that does not verify costs no key
    // generation. The signature is tested against the key the caller passes in, not one taken from
    // the message.
    if (!DeviceIdentity::verify(*signature, challengeTranscript(challenge.deviceID, *nonce, *initiatorEphemeral),
                                trustedInitiatorPublicKeyRaw)) {
        throw FennowCryptoError::untrustedPeer(challenge.deviceID);
    }
    // Parses the initiator's ephemeral key (its error passes through), then makes ours and agrees on the secret.
    auto ephemeral = CryptoPrimitives::p256EphemeralAgreement(*initiatorEphemeral);
    const Bytes transcriptSignature = responderIdentity.sign(responseTranscript(
        challenge.deviceID, responderIdentity.deviceID(), *nonce, *initiatorEphemeral, ephemeral.publicKeyRaw));

    // The ephemeral key has no field of its own in the answer, so it travels in front of the
    // signature: bytes 0 to 63 are the key, the rest is the signature.
    Bytes blob = ephemeral.publicKeyRaw;
    blob.insert(blob.end(), transcriptSignature.begin(), transcriptSignature.end());
    AuthOkPayload authOk;
    authOk.deviceID = responderIdentity.deviceID();
    authOk.accepted = true;
    authOk.transcriptSignatureB64 = CryptoEncoding::base64Encode(blob);
    authOk.reason = std::nullopt;
    // The false marks the responder role, so this cipher sends with the key the initiator receives
    // with.
    return {std::move(authOk), FennowSessionCipher(ephemeral.sharedSecret, pairingSecret, false)};
}

FennowSessionCipher finalizeInitiator(const InitiatorState& state, const AuthOkPayload& authOk,
                                      const std::string& initiatorDeviceID, ByteView trustedResponderPublicKeyRaw,
                                      ByteView pairingSecret) {
    // A refusal ends the handshake before the blob is decoded; the peer's reason is used when it
    // gave one.
    if (!authOk.accepted) throw FennowCryptoError::handshakeFailed(authOk.reason.value_or("Rejected by peer"));
    auto blob = CryptoEncoding::base64Decode(authOk.transcriptSignatureB64);
    // A blob of exactly 64 bytes is refused as well, since it would leave no signature after the
    // key.
    if (!blob || blob->size() <= publicKeySize) throw FennowCryptoError::handshakeFailed("Malformed auth_ok payload");
    Bytes ownEphemeralPublicKey;
    try {
        // The state holds only the private key, so the public key that was sent in the challenge
        // is computed from it again for the transcript.
        ownEphemeralPublicKey = CryptoPrimitives::p256PublicKeyRaw(state.ephemeralPrivateKeyRaw);
    } catch (const CryptoLibraryError&) {
        throw FennowCryptoError::handshakeFailed("Malformed auth_ok payload");
    }
    // Both views point into the decoded blob, which has to stay alive and unchanged until the
    // shared secret is computed.
    const ByteView responderEphemeral(blob->data(), publicKeySize);
    const ByteView signature(blob->data() + publicKeySize, blob->size() - publicKeySize);
    // The initiatorDeviceID must be the id sent in the challenge; a different one changes the
    // transcript and ends as untrustedPeer.
    if (!DeviceIdentity::verify(signature,
                                responseTranscript(initiatorDeviceID, authOk.deviceID, state.nonce,
                                                   ownEphemeralPublicKey, responderEphemeral),
                                trustedResponderPublicKeyRaw)) {
        throw FennowCryptoError::untrustedPeer(authOk.deviceID);
    }
    // Reached only once the responder's ephemeral key is covered by a verified signature. The
    // pairing secret is not part of either transcript: if the sides hold different ones, the
    // handshake still completes, but their keys differ and open() fails.
    const Bytes sharedSecret = CryptoPrimitives::p256SharedSecret(state.ephemeralPrivateKeyRaw, responderEphemeral);
    return FennowSessionCipher(sharedSecret, pairingSecret, true);
}

}  // namespace fennow::MutualAuthHandshake
