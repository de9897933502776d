#include "FennowTransport/FennowSessionHandshake.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <stop_token>
#include <utility>

#include "FennowConcurrency/OnceContinuation.h"
#include "FennowConcurrency/Task.h"
#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/CryptoPrimitives.h"
#include "FennowCrypto/FennowCryptoError.h"
#include "FennowCrypto/MutualAuthHandshake.h"

namespace fennow {

// MARK: - ServerHandshakeGuard

std::deque<ServerHandshakeGuard::UsedWindow>::const_iterator ServerHandshakeGuard::usedWindowLocked(
    const Bytes& windowNonce) const {
    return std::find_if(usedWindows_.begin(), usedWindows_.end(),
                        [&](const UsedWindow& used) { return used.windowNonce == windowNonce; });
}

bool ServerHandshakeGuard::admitPairingCheck(const Bytes& windowNonce, const std::string& deviceID,
                                             const Bytes& publicKey) {
    std::lock_guard lock(mutex_);
    // Remembered beyond the window that is current: a late request for an older window is no new window.
    if (const auto used = usedWindowLocked(windowNonce);
        used != usedWindows_.end() && (used->deviceID != deviceID || used->publicKey != publicKey)) {
        return false;
    }
    if (windowNonce != windowNonce_) {
        windowNonce_ = windowNonce;
        failedChecks_ = 0;
        checksInFlight_ = 0;
    }
    if (failedChecks_ + checksInFlight_ >= maxFailedPairingChecks) return false;
    ++checksInFlight_;
    return true;
}

bool ServerHandshakeGuard::finishPairingCheck(const Bytes& windowNonce, bool succeeded, const std::string& deviceID,
                                              const Bytes& publicKey) {
    std::lock_guard lock(mutex_);
    if (windowNonce == windowNonce_) {  // else a newer window took over meanwhile
        if (checksInFlight_ > 0) --checksInFlight_;
        if (!succeeded) ++failedChecks_;
    }
    if (!succeeded) return false;
    if (const auto used = usedWindowLocked(windowNonce); used != usedWindows_.end()) {
        return used->deviceID == deviceID && used->publicKey == publicKey;  // the same phone again
    }
    usedWindows_.push_back(UsedWindow{windowNonce, deviceID, publicKey});
    if (usedWindows_.size() > usedWindowMemorySize) usedWindows_.pop_front();
    return true;
}

int ServerHandshakeGuard::failedPairingChecks(const Bytes& windowNonce) const {
    std::lock_guard lock(mutex_);
    return windowNonce == windowNonce_ ? failedChecks_ : 0;
}

bool ServerHandshakeGuard::hasSeenChallenge(const std::string& deviceID, const Bytes& nonce) const {
    std::lock_guard lock(mutex_);
    return challenges_.count(ChallengeKey(deviceID, nonce)) != 0;
}

bool ServerHandshakeGuard::rememberChallenge(const std::string& deviceID, const Bytes& nonce) {
    ChallengeKey key(deviceID, nonce);
    std::lock_guard lock(mutex_);
    if (!challenges_.insert(key).second) return false;
    challengeOrder_.push_back(std::move(key));
    while (challengeOrder_.size() > challengeMemorySize) {
        challenges_.erase(challengeOrder_.front());
        challengeOrder_.pop_front();
    }
    return true;
}

namespace FennowSessionHandshake {

namespace {

using Clock = std::chrono::steady_clock;

const std::string kStoreTimeout = "Paired-device store did not answer in time";

FennowCryptoError failed(std::string text) { return FennowCryptoError::handshakeFailed(std::move(text)); }

// The time limit of one handshake. A watchdog closes the transport when the limit passes before
// finish(); closing ends the frame stream, so the step waiting for a frame fails with its
// end-of-stream failure. Reads also wake on the watchdog's stop request, in case a carrier's
// stream outlives its close.
class Deadline {
public:
    Deadline(std::shared_ptr<FennowFrameTransport> connection, std::chrono::milliseconds limit)
        : state_(std::make_shared<State>()), deadline_(Clock::now() + limit) {
        state_->connection = std::move(connection);
        watchdog_ = Task([state = state_, limit](std::stop_token token) {
            if (sleepFor(token, limit)) expire(*state);
        });
    }

    ~Deadline() { watchdog_.cancel(); }

    std::stop_token token() const { return state_->expired.get_token(); }
    Clock::duration remaining() const { return std::max(Clock::duration::zero(), deadline_ - Clock::now()); }

    // The limit passed (also when a store call ran out of time): close the transport, wake reads.
    void expireNow() const { expire(*state_); }

    // Ends the race with the watchdog. False when the limit passed first (the transport is closed).
    bool finish() {
        std::lock_guard lock(state_->mutex);
        if (state_->fired) return false;
        state_->finished = true;
        return true;
    }

private:
    struct State {
        std::mutex mutex;
        bool finished = false;
        bool fired = false;
        std::shared_ptr<FennowFrameTransport> connection;
        std::stop_source expired;
    };
    static void expire(State& state) {
        {
            std::lock_guard lock(state.mutex);
            if (state.finished || state.fired) return;
            state.fired = true;
        }
        state.connection->close();
        state.expired.request_stop();
    }

    std::shared_ptr<State> state_;
    Clock::time_point deadline_;
    Task watchdog_;
};

// Reads the peer's frames through one stream, bounded by the deadline.
class FrameReader {
public:
    FrameReader(const std::shared_ptr<FennowFrameTransport>& connection, const Deadline& deadline)
        : frames_(connection->incomingFrames()), token_(deadline.token()) {}

    // The next frame decoded as a message; std::nullopt at the end of the stream (or once the
    // time limit passed). A decoding failure reaches the caller unchanged.
    std::optional<FennowMessage> next() {
        std::optional<FennowFrame> frame = frames_->next(token_);
        if (!frame) return std::nullopt;
        return FennowMessage::decode(*frame);
    }

    // The peer has proven itself: its frames are no longer held to the bound on what an
    // unauthenticated peer can make us buffer. Lifted before our last message goes out, so a
    // peer that starts sending the moment it is accepted is never cut off.
    void peerAuthenticated() { frames_->removeBound(); }

private:
    std::shared_ptr<AsyncStream<FennowFrame>> frames_;
    std::stop_token token_;
};

// Runs a store operation on its own task and waits for it no longer than the deadline allows.
// A store that does not answer in time is left to finish on its own.
template <typename R>
R callStore(const Deadline& deadline, std::function<R()> operation) {
    auto result = std::make_shared<OnceContinuation<std::optional<R>>>();
    Task::detached([result, operation = std::move(operation)](std::stop_token) {
        try {
            result->resume(std::optional<R>(operation()));
        } catch (...) {
            result->resume(std::current_exception());  // stores do not fail; pass it on if one does
        }
    });
    auto outcome = result->waitFor(deadline.remaining());
    if (!outcome) {
        deadline.expireNow();
        throw failed(kStoreTimeout);
    }
    return std::move(**outcome);
}

void upsertWithin(const Deadline& deadline, const std::shared_ptr<PairedDeviceStoring>& store,
                  const PairedDeviceRecord& record) {
    callStore<bool>(deadline, [store, record] {
        store->upsert(record);
        return true;
    });
}

HelloPayload makeHello(const DeviceIdentity& identity, const std::string& name, DevicePlatform platform) {
    return HelloPayload{FennowConstants::protocolVersion, identity.deviceID(), name, platform, helloCapabilities()};
}

double secondsSince1970(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

AuthenticatedFennowSession makeSession(const std::shared_ptr<FennowFrameTransport>& connection, HelloPayload peerHello,
                                       PairedDeviceRecord peerRecord, FennowSessionCipher cipher,
                                       bool encryptApplicationFrames) {
    auto channel = EncryptedFennowChannel::create(
        connection, encryptApplicationFrames ? std::optional<FennowSessionCipher>(cipher) : std::nullopt);
    return AuthenticatedFennowSession{std::move(peerHello), std::move(peerRecord), std::move(cipher),
                                      std::move(channel)};
}

// Server steps 4.1-4.6: judges a PAIR_REQUEST and, when it is accepted, stores the new record
// and acknowledges it. Returns the record.
PairedDeviceRecord acceptPairing(const std::shared_ptr<FennowFrameTransport>& connection, const Deadline& deadline,
                                 const PairRequestPayload& request, const HelloPayload& peerHello,
                                 const DeviceIdentity& serverIdentity, const ServerPairingWindow& window,
                                 const std::shared_ptr<PairedDeviceStoring>& store, ServerHandshakeGuard& guard) {
    const std::string macPublicKeyB64 = CryptoEncoding::base64Encode(serverIdentity.publicKeyRaw());
    auto reject = [&](const std::string& reason) {
        try {
            connection->send(FennowMessage::pairAck({false, serverIdentity.deviceID(), macPublicKeyB64, reason}));
        } catch (...) {
            // The rejection is a courtesy; the handshake fails either way.
        }
    };

    if (request.clientDeviceID != peerHello.deviceID) {
        const std::string reason = "Device id does not match HELLO";
        reject(reason);
        throw failed(reason);
    }
    // The window as it is now: one closed or replaced since the connection came in refuses.
    const std::optional<PairingQRCodePayload> activePairing = window.current ? window.current() : std::nullopt;
    const auto now = window.clock ? window.clock() : std::chrono::system_clock::now();
    if (!activePairing) {
        reject("No active pairing window");
        throw failed("No active pairing window");
    }
    if (secondsSince1970(now) > activePairing->expiresAtEpoch) {
        reject("Pairing QR expired");
        throw FennowCryptoError::expiredPairingPayload();
    }

    // The key is judged before the proof: a request that could never pair does not use the window up.
    std::optional<Bytes> clientKey = CryptoEncoding::base64Decode(request.clientPublicKeyB64);
    if (!clientKey || !CryptoPrimitives::p256IsValidPublicKeyRaw(*clientKey)) {
        throw FennowCryptoError::invalidKeyData();
    }

    const std::string invalidPIN = "Invalid PIN or nonce";
    if (!guard.admitPairingCheck(activePairing->pairingNonce, request.clientDeviceID, *clientKey)) {
        reject(invalidPIN);
        throw failed(invalidPIN);
    }
    const bool proven = request.pairingNonce == CryptoEncoding::base64Encode(activePairing->pairingNonce) ||
                        (request.pinCode && *request.pinCode == activePairing->deriveSixDigitPIN());
    // One phone per window: of two proofs that overlap, only the first binds the window; another
    // phone's is refused like a wrong code, and nothing is stored for it. The same phone again is
    // the same pairing (its last try lost its connection after the store).
    if (!guard.finishPairingCheck(activePairing->pairingNonce, proven, request.clientDeviceID, *clientKey)) {
        reject(invalidPIN);
        throw failed(invalidPIN);
    }

    PairedDeviceRecord record{request.clientDeviceID,
                              request.deviceName,
                              peerHello.platform,
                              *clientKey,
                              activePairing->pairingSecret,
                              std::nullopt,
                              std::nullopt,
                              activePairing->bleServiceUUID,
                              secondsSince2001(now)};
    upsertWithin(deadline, store, record);
    if (window.stored) window.stored(record);
    connection->send(FennowMessage::pairAck({true, serverIdentity.deviceID(), macPublicKeyB64, std::nullopt}));
    return record;
}

// Client steps 7-10: signed challenge, AUTH_OK, session keys.
AuthenticatedFennowSession authenticateAsClient(const std::shared_ptr<FennowFrameTransport>& connection,
                                                Deadline& deadline, FrameReader& reader,
                                                const DeviceIdentity& clientIdentity, HelloPayload peerHello,
                                                PairedDeviceRecord macRecord, const std::string& missingAuthOk,
                                                bool encryptApplicationFrames) {
    const Bytes nonce = CryptoPrimitives::randomBytes(32);
    const MutualAuthHandshake::InitiatorState state = MutualAuthHandshake::beginInitiator(clientIdentity, nonce);
    connection->send(FennowMessage::authChallenge(state.challenge));

    std::optional<FennowMessage> reply = reader.next();
    const AuthOkPayload* authOk = reply ? reply->getIf<AuthOkPayload>() : nullptr;
    if (!authOk) throw failed(missingAuthOk);

    FennowSessionCipher cipher = MutualAuthHandshake::finalizeInitiator(
        state, *authOk, clientIdentity.deviceID(), macRecord.publicKeyRaw, macRecord.pairingSecret);
    reader.peerAuthenticated();
    if (!deadline.finish()) throw FennowTransportError::connectionClosed();
    return makeSession(connection, std::move(peerHello), std::move(macRecord), std::move(cipher),
                       encryptApplicationFrames);
}

}  // namespace

const std::vector<std::string>& helloCapabilities() {
    static const std::vector<std::string> capabilities{"preedit", "media", "ble_l2cap"};
    return capabilities;
}

AuthenticatedFennowSession handleServerHandshake(const std::shared_ptr<FennowFrameTransport>& connection,
                                                 const DeviceIdentity& serverIdentity, const std::string& serverName,
                                                 const std::optional<PairingQRCodePayload>& activePairing,
                                                 const std::shared_ptr<PairedDeviceStoring>& store,
                                                 std::chrono::system_clock::time_point now,
                                                 bool encryptApplicationFrames, ServerHandshakeGuard& guard,
                                                 std::chrono::milliseconds timeLimit) {
    ServerPairingWindow window{[activePairing] { return activePairing; }, [now] { return now; }, nullptr};
    return handleServerHandshake(connection, serverIdentity, serverName, window, store, encryptApplicationFrames, guard,
                                 timeLimit);
}

AuthenticatedFennowSession handleServerHandshake(const std::shared_ptr<FennowFrameTransport>& connection,
                                                 const DeviceIdentity& serverIdentity, const std::string& serverName,
                                                 const ServerPairingWindow& window,
                                                 const std::shared_ptr<PairedDeviceStoring>& store,
                                                 bool encryptApplicationFrames, ServerHandshakeGuard& guard,
                                                 std::chrono::milliseconds timeLimit) {
    Deadline deadline(connection, timeLimit);
    FrameReader reader(connection, deadline);

    // 1. The client's HELLO.
    std::optional<FennowMessage> first = reader.next();
    const HelloPayload* hello = first ? first->getIf<HelloPayload>() : nullptr;
    if (!hello) throw failed("Missing client HELLO");
    const HelloPayload peerHello = *hello;

    // 2. Ours.
    connection->send(FennowMessage::hello(makeHello(serverIdentity, serverName, DevicePlatform::macos)));

    // 3. Pairing or authentication.
    std::optional<FennowMessage> next = reader.next();
    if (!next) throw failed("Connection closed before auth/pair");

    PairedDeviceRecord peerRecord;
    std::optional<FennowMessage> challengeMessage;
    if (const auto* request = next->getIf<PairRequestPayload>()) {
        // 4. Pairing.
        peerRecord = acceptPairing(connection, deadline, *request, peerHello, serverIdentity, window, store, guard);
        challengeMessage = reader.next();
        if (!challengeMessage) throw failed("Missing AUTH_CHALLENGE after PAIR_ACK");
    } else if (next->is<AuthChallengePayload>()) {
        std::optional<PairedDeviceRecord> known = callStore<std::optional<PairedDeviceRecord>>(
            deadline, [store, id = peerHello.deviceID] { return store->device(id); });
        if (!known) throw FennowCryptoError::untrustedPeer(peerHello.deviceID);
        peerRecord = std::move(*known);
        challengeMessage = std::move(next);
    } else {
        throw failed("Unexpected handshake message " + std::string(toString(next->messageType())));
    }

    // 5. Authentication.
    const auto* challenge = challengeMessage->getIf<AuthChallengePayload>();
    if (!challenge) throw failed("Expected AUTH_CHALLENGE");
    if (challenge->deviceID != peerHello.deviceID) throw failed("Device id does not match HELLO");
    // Remembered by its bytes: a text key would let a respelled replay through.
    const std::optional<Bytes> nonce = CryptoEncoding::base64Decode(challenge->nonceB64);
    if (!nonce) throw failed("Malformed auth challenge base64");
    if (guard.hasSeenChallenge(challenge->deviceID, *nonce)) {
        throw FennowCryptoError::untrustedPeer(peerHello.deviceID);
    }
    MutualAuthHandshake::ResponderResult result = MutualAuthHandshake::respond(
        *challenge, serverIdentity, peerRecord.publicKeyRaw, peerRecord.pairingSecret);
    if (!guard.rememberChallenge(challenge->deviceID, *nonce)) {
        throw FennowCryptoError::untrustedPeer(peerHello.deviceID);
    }
    reader.peerAuthenticated();
    connection->send(FennowMessage::authOk(result.authOk));

    // 6. The session. The carrier's bounds on unauthenticated peers no longer apply.
    if (!deadline.finish()) throw FennowTransportError::connectionClosed();
    connection->markAuthenticated();
    return makeSession(connection, peerHello, std::move(peerRecord), std::move(result.sessionCipher),
                       encryptApplicationFrames);
}

AuthenticatedFennowSession performClientPairing(const std::shared_ptr<FennowFrameTransport>& connection,
                                                const DeviceIdentity& clientIdentity, const std::string& clientName,
                                                const PairingQRCodePayload& qrPayload,
                                                const std::optional<std::string>& pinCode,
                                                const std::shared_ptr<PairedDeviceStoring>& store,
                                                bool encryptApplicationFrames, std::chrono::milliseconds timeLimit) {
    Deadline deadline(connection, timeLimit);
    FrameReader reader(connection, deadline);

    connection->send(FennowMessage::hello(makeHello(clientIdentity, clientName, DevicePlatform::ios)));
    std::optional<FennowMessage> first = reader.next();
    const HelloPayload* hello = first ? first->getIf<HelloPayload>() : nullptr;
    if (!hello) throw failed("Missing server HELLO");
    HelloPayload peerHello = *hello;

    const std::string pin = pinCode ? *pinCode : qrPayload.deriveSixDigitPIN();
    connection->send(FennowMessage::pairRequest({CryptoEncoding::base64Encode(qrPayload.pairingNonce),
                                                 clientIdentity.deviceID(), clientIdentity.publicKeyBase64(), pin,
                                                 clientName}));

    std::optional<FennowMessage> reply = reader.next();
    const PairAckPayload* ack = reply ? reply->getIf<PairAckPayload>() : nullptr;
    if (!ack) throw failed("Missing PAIR_ACK");

    auto lower = [](std::string text) {
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        return text;
    };
    std::optional<Bytes> macKey = ack->accepted ? CryptoEncoding::base64Decode(ack->macPublicKeyB64) : std::nullopt;
    if (!macKey || lower(DeviceIdentity::fingerprint(*macKey)) != lower(qrPayload.publicKeyFingerprint)) {
        throw failed(ack->reason ? *ack->reason : std::string("Pairing rejected or fingerprint mismatch"));
    }

    PairedDeviceRecord macRecord{ack->macDeviceID,
                                 qrPayload.displayName,
                                 DevicePlatform::macos,
                                 std::move(*macKey),
                                 qrPayload.pairingSecret,
                                 std::nullopt,
                                 std::nullopt,
                                 qrPayload.bleServiceUUID,
                                 secondsSince2001(std::chrono::system_clock::now())};
    upsertWithin(deadline, store, macRecord);

    return authenticateAsClient(connection, deadline, reader, clientIdentity, std::move(peerHello),
                                std::move(macRecord), "Missing AUTH_OK after pairing", encryptApplicationFrames);
}

AuthenticatedFennowSession performClientAuth(const std::shared_ptr<FennowFrameTransport>& connection,
                                             const DeviceIdentity& clientIdentity, const std::string& clientName,
                                             const PairedDeviceRecord& macRecord, bool encryptApplicationFrames,
                                             std::chrono::milliseconds timeLimit) {
    Deadline deadline(connection, timeLimit);
    FrameReader reader(connection, deadline);

    connection->send(FennowMessage::hello(makeHello(clientIdentity, clientName, DevicePlatform::ios)));
    std::optional<FennowMessage> first = reader.next();
    const HelloPayload* hello = first ? first->getIf<HelloPayload>() : nullptr;
    if (!hello) throw failed("Missing server HELLO");

    return authenticateAsClient(connection, deadline, reader, clientIdentity, *hello, macRecord, "Missing AUTH_OK",
                                encryptApplicationFrames);
}

}  // namespace FennowSessionHandshake

}  // namespace fennow
