/*
 * Tests the chain that leads to an encrypted session: deriving key material from a pairing secret,
 * sealing and opening messages, and the signed handshake that produces the two ciphers. In the
 * handshake the initiator sends a challenge, the responder checks it and returns an answer with
 * its own cipher, and the initiator finishes with the state it kept from the first step. Each side
 * is given the other's trusted public key. The failure tests also fix which error is reported, and
 * so the order of the checks. Errors of the protocol come as FennowCryptoError, and failed
 * decryption as CryptoLibraryError.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/CryptoPrimitives.h"
#include "FennowCrypto/FennowCryptoError.h"
#include "FennowCrypto/FennowCryptoLabels.h"
#include "FennowCrypto/FennowSessionCipher.h"
#include "FennowCrypto/MutualAuthHandshake.h"
#include "FennowCrypto/TLSPSKMaterial.h"
#include "TestSupport.h"

namespace fennow {
namespace {

using testing_support::bytesOf;
namespace Handshake = MutualAuthHandshake;

// Runs the callable and returns the error it threw, so that a test can compare the kind and the
// text. Exceptions of another type are not caught here and fail the test by themselves.
template <class F>
FennowCryptoError cryptoErrorOf(F&& f) {
    try {
        f();
    } catch (const FennowCryptoError& error) {
        return error;
    }
    ADD_FAILURE() << "no FennowCryptoError";
    // ADD_FAILURE does not leave the function, so a value must still be returned; the test has
    // already failed by then.
    return FennowCryptoError::invalidSignature();
}

TEST(TLSPSKMaterial, DerivesKeyFromContextAndIdentityFromSecretOnly) {
    const Bytes secret(32, 0x42);
    const TLSPSKMaterial a(secret, FennowCryptoLabels::tlsPSKContext);
    EXPECT_EQ(a, TLSPSKMaterial(secret, FennowCryptoLabels::tlsPSKContext));
    EXPECT_EQ(a.keyData.size(), 32u);
    ASSERT_EQ(a.identityData.size(), 32u);
    // The identity is readable text: 16 raw bytes written as 32 lower-case hexadecimal characters.
    EXPECT_TRUE(std::all_of(a.identityData.begin(), a.identityData.end(),
                            [](std::uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    EXPECT_EQ(std::string(a.identityData.begin(), a.identityData.end()), CryptoEncoding::hexLower(a.legacyRawIdentityData));

    // Changing the context changes the key but not the identity, so the same secret is recognised
    // under any context. A different secret changes the identity.
    const TLSPSKMaterial other(secret, "another context");
    EXPECT_NE(other.keyData, a.keyData);
    EXPECT_EQ(other.identityData, a.identityData);
    EXPECT_EQ(other.legacyRawIdentityData, a.legacyRawIdentityData);
    EXPECT_NE(TLSPSKMaterial(Bytes(32, 0x43), FennowCryptoLabels::tlsPSKContext).identityData, a.identityData);

    // The derivation is HKDF-SHA256 with the documented labels.
    auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
    // The key and the raw identity come from the same secret but use different salts, and they
    // have different lengths, 32 and 16 bytes.
    EXPECT_EQ(a.keyData, CryptoPrimitives::hkdfSHA256(secret, bytes(FennowCryptoLabels::pskSalt),
                                                      bytes(FennowCryptoLabels::tlsPSKContext), 32));
    EXPECT_EQ(a.legacyRawIdentityData,
              CryptoPrimitives::hkdfSHA256(secret, bytes(FennowCryptoLabels::pskIdentitySalt),
                                           bytes(FennowCryptoLabels::pskIdentityInfo), 16));
}

class SessionCipherTest : public ::testing::Test {
protected:
    // Members are initialised in the order of declaration, so both secrets must stay above the
    // ciphers that use them.
    const Bytes shared = CryptoPrimitives::randomBytes(32);
    const Bytes pairing = CryptoPrimitives::randomBytes(32);
    // Both ends get the same secrets, and the flag alone decides which derived key is for sending
    // and which for receiving.
    const FennowSessionCipher initiator{shared, pairing, true};
    const FennowSessionCipher responder{shared, pairing, false};
    // Passed along as additional data: it is authenticated with the message but is not part of the
    // sealed bytes, so both sides must supply the same header.
    const Bytes header{0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00};  // version, flags, type, stream id
};

TEST_F(SessionCipherTest, DirectionsInteroperateAndAreDistinct) {
    EXPECT_EQ(initiator.sendKey(), responder.receiveKey());
    EXPECT_EQ(initiator.receiveKey(), responder.sendKey());
    EXPECT_NE(initiator.sendKey(), initiator.receiveKey());
    const Bytes message = bytesOf("dictated text");
    EXPECT_EQ(responder.open(initiator.seal(message, header), header), message);
    EXPECT_EQ(initiator.open(responder.seal(message, header), header), message);
    // A side cannot open its own message, because it seals with the send key and opens with the
    // receive key. A message reflected to its sender is refused for that reason.
    EXPECT_THROW(initiator.open(initiator.seal(message, header), header), CryptoLibraryError);
}

TEST_F(SessionCipherTest, SealedLayoutAndFreshNonces) {
    const Bytes message = bytesOf("same");
    const Bytes first = initiator.seal(message, header);
    const Bytes second = initiator.seal(message, header);
    // The extra 28 bytes are the 12-byte nonce in front plus 16 bytes of authentication tag.
    EXPECT_EQ(first.size(), message.size() + 28);
    EXPECT_NE(first, second);
    // Compares just the leading nonces. Reusing one under the same key would break the encryption,
    // so equal messages must still get different ones.
    EXPECT_FALSE(std::equal(first.begin(), first.begin() + 12, second.begin()));
    // An empty message without a header is valid and seals to the 28 bytes of overhead alone.
    const Bytes empty = initiator.seal({}, {});
    EXPECT_EQ(empty.size(), 28u);
    EXPECT_TRUE(responder.open(empty, {}).empty());
    const Bytes big = CryptoPrimitives::randomBytes(1 << 20);
    EXPECT_EQ(responder.open(initiator.seal(big, header), header), big);
}

TEST_F(SessionCipherTest, OpenRejectsTamperingOtherDataAndShortInput) {
    const Bytes sealed = initiator.seal(bytesOf("key event"), header);
    // Flips one bit in each of the 37 bytes, 9 of text and 28 of overhead, so nonce, ciphertext
    // and tag are all covered.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        Bytes altered = sealed;
        altered[i] ^= 0x01;
        EXPECT_THROW(responder.open(altered, header), CryptoLibraryError) << "byte " << i;
    }
    Bytes otherHeader = header;
    // Changes one bit of the header while the sealed bytes stay intact, which must be enough for a
    // refusal.
    otherHeader[3] = 0x21;
    EXPECT_THROW(responder.open(sealed, otherHeader), CryptoLibraryError);
    EXPECT_THROW(responder.open(sealed, {}), CryptoLibraryError);
    // One byte less than the smallest possible message, so there is no room for both nonce and
    // tag. It must give the ordinary error and not read past the end.
    EXPECT_THROW(responder.open(Bytes(27, 0), {}), CryptoLibraryError);
    EXPECT_THROW(responder.open(Bytes(sealed.begin(), sealed.begin() + 27), header), CryptoLibraryError);
    // The shared secret is right and only the pairing secret differs, so the keys depend on both.
    const FennowSessionCipher otherPairing(shared, CryptoPrimitives::randomBytes(32), false);
    EXPECT_THROW(otherPairing.open(sealed, header), CryptoLibraryError);
}

class HandshakeTest : public ::testing::Test {
protected:
    const DeviceIdentity phone{"phone-1"};
    const DeviceIdentity mac{"mac-1"};
    const Bytes pairing = CryptoPrimitives::randomBytes(32);
    const Bytes nonce = CryptoPrimitives::randomBytes(32);
};

TEST_F(HandshakeTest, StepsChainIntoInteroperatingCiphers) {
    // The nonce comes from the caller. The state keeps it together with the ephemeral private key,
    // because finalizeInitiator needs both later.
    const auto state = Handshake::beginInitiator(phone, nonce);
    EXPECT_EQ(state.challenge.deviceID, "phone-1");
    EXPECT_EQ(state.nonce, nonce);
    EXPECT_EQ(CryptoEncoding::base64Decode(state.challenge.nonceB64), nonce);
    EXPECT_EQ(state.ephemeralPrivateKeyRaw.size(), 32u);
    // The public key in the challenge belongs to the private key kept in the state; otherwise the
    // two sides could not reach the same shared secret.
    EXPECT_EQ(CryptoEncoding::base64Decode(state.challenge.ephemeralPublicKeyB64),
              CryptoPrimitives::p256PublicKeyRaw(state.ephemeralPrivateKeyRaw));
    EXPECT_EQ(CryptoEncoding::base64Decode(state.challenge.signatureB64)->size(), 64u);

    const auto response = Handshake::respond(state.challenge, mac, phone.publicKeyRaw(), pairing);
    EXPECT_EQ(response.authOk.deviceID, "mac-1");
    EXPECT_TRUE(response.authOk.accepted);
    EXPECT_FALSE(response.authOk.reason.has_value());
    // Despite its name the field carries two things, the responder's 64-byte ephemeral public key
    // and its 64-byte signature.
    EXPECT_EQ(CryptoEncoding::base64Decode(response.authOk.transcriptSignatureB64)->size(), 128u);

    const auto phoneCipher = Handshake::finalizeInitiator(state, response.authOk, "phone-1", mac.publicKeyRaw(), pairing);
    const Bytes ad = bytesOf("hdr");
    EXPECT_EQ(response.sessionCipher.open(phoneCipher.seal(bytesOf("hi mac"), ad), ad), bytesOf("hi mac"));
    EXPECT_EQ(phoneCipher.open(response.sessionCipher.seal(bytesOf("hi phone"), ad), ad), bytesOf("hi phone"));

    // Another pairing secret on one side: same handshake, but nothing opens.
    const auto stranger = Handshake::finalizeInitiator(state, response.authOk, "phone-1", mac.publicKeyRaw(),
                                                       CryptoPrimitives::randomBytes(32));
    EXPECT_THROW(response.sessionCipher.open(stranger.seal(bytesOf("x"), ad), ad), CryptoLibraryError);
}

TEST_F(HandshakeTest, TranscriptsAreTheDocumentedConcatenations) {
    // Different fill bytes for the two keys, so swapping them would change the transcript and fail
    // the test.
    const Bytes a(64, 0xA1), b(64, 0xB2);
    // The parts follow each other without separators or lengths: label, the two ids, nonce and
    // then the two keys. Both sides must build exactly these bytes, or the signatures will not
    // verify.
    const std::string expectedText = std::string(FennowCryptoLabels::authOk) + "p" + "m" +
                                     std::string(nonce.begin(), nonce.end()) + std::string(a.begin(), a.end()) +
                                     std::string(b.begin(), b.end());
    const Bytes expected(expectedText.begin(), expectedText.end());
    EXPECT_EQ(Handshake::responseTranscript("p", "m", nonce, a, b), expected);

    // The signature in the challenge covers label || id || nonce || ephemeral key.
    const auto state = Handshake::beginInitiator(phone, nonce);
    const Bytes ephemeral = *CryptoEncoding::base64Decode(state.challenge.ephemeralPublicKeyB64);
    const std::string text = std::string(FennowCryptoLabels::authChallenge) + phone.deviceID() +
                             std::string(nonce.begin(), nonce.end()) + std::string(ephemeral.begin(), ephemeral.end());
    const Bytes transcript(text.begin(), text.end());
    // Verified with the long-term public key of the phone, not with the ephemeral key that was
    // sent along.
    EXPECT_TRUE(DeviceIdentity::verify(*CryptoEncoding::base64Decode(state.challenge.signatureB64), transcript,
                                       phone.publicKeyRaw()));
}

TEST_F(HandshakeTest, RespondFailures) {
    const auto state = Handshake::beginInitiator(phone, nonce);
    // Runs once per Base64 field through a member pointer. Each round copies the good challenge
    // and adds an exclamation mark, which is outside the Base64 alphabet, so one field is broken
    // at a time.
    for (auto field : {&AuthChallengePayload::nonceB64, &AuthChallengePayload::ephemeralPublicKeyB64,
                       &AuthChallengePayload::signatureB64}) {
        auto challenge = state.challenge;
        challenge.*field += "!";
        EXPECT_EQ(cryptoErrorOf([&] { Handshake::respond(challenge, mac, phone.publicKeyRaw(), pairing); }),
                  FennowCryptoError::handshakeFailed("Malformed auth challenge base64"));
    }
    // Signed by another key: untrusted, before the (here unusable) ephemeral key is looked at.
    const DeviceIdentity impostor("phone-1");
    auto forged = Handshake::beginInitiator(impostor, nonce).challenge;
    forged.ephemeralPublicKeyB64 = CryptoEncoding::base64Encode(Bytes(64, 0x01));
    EXPECT_EQ(cryptoErrorOf([&] { Handshake::respond(forged, mac, phone.publicKeyRaw(), pairing); }),
              FennowCryptoError::untrustedPeer("phone-1"));
    // A changed device id breaks the signed transcript.
    auto renamed = state.challenge;
    // The error names the id from the received challenge, so it reads "phone-2" although the phone
    // signed as "phone-1".
    renamed.deviceID = "phone-2";
    EXPECT_EQ(cryptoErrorOf([&] { Handshake::respond(renamed, mac, phone.publicKeyRaw(), pairing); }),
              FennowCryptoError::untrustedPeer("phone-2"));
    // A correctly signed ephemeral key that is not a curve point: the library's own error.
    const Bytes badEphemeral(64, 0x01);
    AuthChallengePayload offCurve = state.challenge;
    offCurve.ephemeralPublicKeyB64 = CryptoEncoding::base64Encode(badEphemeral);
    // Signed again over the bad key. Without that the signature check would fail first, and the
    // curve check would not be reached.
    offCurve.signatureB64 = CryptoEncoding::base64Encode(
        phone.sign(Handshake::challengeTranscript("phone-1", nonce, badEphemeral)));
    EXPECT_THROW(Handshake::respond(offCurve, mac, phone.publicKeyRaw(), pairing), CryptoLibraryError);
}

TEST_F(HandshakeTest, FinalizeFailures) {
    const auto state = Handshake::beginInitiator(phone, nonce);
    const auto response = Handshake::respond(state.challenge, mac, phone.publicKeyRaw(), pairing);
    // Varies the answer, the saved state and the trusted key. The initiator's id and the pairing
    // secret stay fixed.
    auto finalize = [&](const AuthOkPayload& authOk, const Handshake::InitiatorState& s, const Bytes& trusted) {
        return cryptoErrorOf([&] { Handshake::finalizeInitiator(s, authOk, "phone-1", trusted, pairing); });
    };
    const Bytes blob = *CryptoEncoding::base64Decode(response.authOk.transcriptSignatureB64);

    // A refusal is reported before the signature field matters, which is empty here. Without a
    // reason a fixed text is used; otherwise the peer's own text is passed on.
    AuthOkPayload rejected{"mac-1", false, "", std::nullopt};
    EXPECT_EQ(finalize(rejected, state, mac.publicKeyRaw()), FennowCryptoError::handshakeFailed("Rejected by peer"));
    rejected.reason = "Device not paired";
    EXPECT_EQ(finalize(rejected, state, mac.publicKeyRaw()), FennowCryptoError::handshakeFailed("Device not paired"));

    const auto malformed = FennowCryptoError::handshakeFailed("Malformed auth_ok payload");
    // Encodes the bytes again, so the Base64 is valid and only the content or length is at fault.
    auto withBlob = [&](const Bytes& bytes) {
        AuthOkPayload authOk = response.authOk;
        authOk.transcriptSignatureB64 = CryptoEncoding::base64Encode(bytes);
        return authOk;
    };
    // 64 bytes can hold the ephemeral key but leave nothing for a signature.
    EXPECT_EQ(finalize(withBlob(Bytes(blob.begin(), blob.begin() + 64)), state, mac.publicKeyRaw()), malformed);
    AuthOkPayload notBase64 = response.authOk;
    notBase64.transcriptSignatureB64 = "@@@@";
    EXPECT_EQ(finalize(notBase64, state, mac.publicKeyRaw()), malformed);
    auto brokenState = state;
    // The answer is good here and the initiator's own state is broken, yet the error is the same
    // as for a malformed answer.
    brokenState.ephemeralPrivateKeyRaw = Bytes(32, 0);
    EXPECT_EQ(finalize(response.authOk, brokenState, mac.publicKeyRaw()), malformed);

    // With 129 or 127 bytes the key part is still complete, and what follows is taken as a
    // signature of the wrong length. It fails to verify, so the error is untrustedPeer and not the
    // malformed one.
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_EQ(finalize(withBlob(longer), state, mac.publicKeyRaw()), FennowCryptoError::untrustedPeer("mac-1"));
    EXPECT_EQ(finalize(withBlob(Bytes(blob.begin(), blob.end() - 1)), state, mac.publicKeyRaw()),
              FennowCryptoError::untrustedPeer("mac-1"));
    EXPECT_EQ(finalize(response.authOk, state, DeviceIdentity("other").publicKeyRaw()),
              FennowCryptoError::untrustedPeer("mac-1"));
    // The responder's id is part of the signed transcript, so changing it breaks the signature.
    // The error carries the changed id.
    AuthOkPayload otherID = response.authOk;
    otherID.deviceID = "mac-2";
    EXPECT_EQ(finalize(otherID, state, mac.publicKeyRaw()), FennowCryptoError::untrustedPeer("mac-2"));
    // The responder's answer to another attempt (other nonce and ephemeral key) does not verify.
    const auto otherAttempt = Handshake::respond(Handshake::beginInitiator(phone, nonce).challenge, mac,
                                                 phone.publicKeyRaw(), pairing);
    EXPECT_EQ(finalize(otherAttempt.authOk, state, mac.publicKeyRaw()), FennowCryptoError::untrustedPeer("mac-1"));
}

}  // namespace
}  // namespace fennow
