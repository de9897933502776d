#pragma once
// The exchange that turns a freshly accepted frame transport into an authenticated session.
//
// Message order (C = phone, S = companion), all on stream 0 with empty flags, never sealed:
//   pairing a new phone:  C HELLO, S HELLO, C PAIR_REQUEST, S PAIR_ACK, C AUTH_CHALLENGE, S AUTH_OK
//   a known phone:        C HELLO, S HELLO, C AUTH_CHALLENGE, S AUTH_OK
//
// Each operation reads the transport's incomingFrames() and blocks its caller (a worker thread,
// never the main loop). None of them closes the transport on failure: the caller does; on
// success it belongs to the session's channel. Frames the peer sends after its last handshake
// message stay in the transport's stream for the channel. Until the peer is authenticated that
// stream holds only a few unread frames (see FennowFrame.h); the handshake lifts the bound as soon
// as the peer has proven itself, before its last message goes out. On success the server side
// also marks the transport authenticated (FennowFrameTransport::markAuthenticated()).
//
// Time limit: every operation is bounded by `timeLimit` (default 15 s). When it passes before
// the session is returned, the transport is closed, which ends its frame stream, and the
// waiting step fails with its end-of-stream failure (for example "Missing client HELLO"). Calls
// into the paired-device store are bounded by the same deadline (a keychain prompt must not
// hold an accept loop): a store that does not answer in time fails the handshake with
// handshakeFailed("Paired-device store did not answer in time").
//
// Server-side hardening, kept across handshakes in a ServerHandshakeGuard (one per companion,
// shared by every accept loop):
// - a PAIR_REQUEST whose clientDeviceID, or an AUTH_CHALLENGE whose deviceID, differs from the
//   HELLO's device id is rejected;
// - the offered public key must be 64 bytes forming a P-256 point before anything is stored;
// - after 5 failed nonce/PIN checks against one pairing window, that window takes no further
//   request (each is answered "Invalid PIN or nonce") until a new window opens;
// - a pairing window pairs one phone: the first request that proves it uses the window up, at
//   once, and every later one (a second phone whose handshake overlapped, or came late) is answered
//   "Invalid PIN or nonce" and stores nothing;
// - the (device id, challenge nonce) of recent successful authentications is remembered and a
//   repeat is rejected as untrustedPeer. The nonce is remembered as the bytes it decodes to, not
//   as its base64 text, and base64 decodes strictly (one spelling per byte string), so a
//   recorded challenge cannot come back respelled.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FennowCrypto/DeviceIdentity.h"
#include "FennowCrypto/FennowSessionCipher.h"
#include "FennowCrypto/PairedDeviceRecord.h"
#include "FennowCrypto/PairedDeviceStoring.h"
#include "FennowCrypto/PairingQRCodePayload.h"
#include "FennowProtocol/FennowMessage.h"
#include "FennowTransport/EncryptedFennowChannel.h"
#include "FennowTransport/FennowFrameTransport.h"

namespace fennow {

/// The result of a successful handshake.
struct AuthenticatedFennowSession {
    HelloPayload peerHello;                            // the peer's HELLO, as received
    PairedDeviceRecord peerRecord;                     // just created by pairing, or the stored one
    FennowSessionCipher cipher;                        // present whether or not the channel seals
    std::shared_ptr<EncryptedFennowChannel> channel;   // over the handshake's transport
};

/// What the server side remembers between handshakes. Thread-safe.
class ServerHandshakeGuard {
public:
    /// Failed nonce/PIN checks one pairing window tolerates.
    static constexpr int maxFailedPairingChecks = 5;
    /// Successful (device id, challenge nonce) pairs remembered, oldest forgotten first.
    static constexpr std::size_t challengeMemorySize = 1024;
    /// Used-up pairing windows remembered, oldest forgotten first (a window is open for minutes).
    static constexpr std::size_t usedWindowMemorySize = 64;

    ServerHandshakeGuard() = default;
    ServerHandshakeGuard(const ServerHandshakeGuard&) = delete;
    ServerHandshakeGuard& operator=(const ServerHandshakeGuard&) = delete;

    /// Admits one nonce/PIN check against the window identified by `windowNonce`; false when the
    /// window has used up its failures (counting checks still in flight). A window not seen
    /// before replaces the remembered one.
    bool admitPairingCheck(const Bytes& windowNonce);
    /// Ends an admitted check; a failed one counts against its window. A successful one uses the
    /// window up: true for the first success only, false for any later one (nothing may be
    /// stored for it).
    bool finishPairingCheck(const Bytes& windowNonce, bool succeeded);
    /// Failed checks counted against the window (0 for any other window).
    int failedPairingChecks(const Bytes& windowNonce) const;

    /// True when this challenge (device id, decoded nonce bytes) authenticated recently.
    bool hasSeenChallenge(const std::string& deviceID, const Bytes& nonce) const;
    /// Remembers a challenge; false when it was already remembered.
    bool rememberChallenge(const std::string& deviceID, const Bytes& nonce);

private:
    using ChallengeKey = std::pair<std::string, Bytes>;

    mutable std::mutex mutex_;
    Bytes windowNonce_;
    int failedChecks_ = 0;
    int checksInFlight_ = 0;
    std::deque<Bytes> usedWindows_;
    std::set<ChallengeKey> challenges_;
    std::deque<ChallengeKey> challengeOrder_;
};

namespace FennowSessionHandshake {

/// The default bound on one handshake, from the first read to the returned session. Generous
/// for a slow BLE link; short enough that a silent peer cannot hold an accept loop for long.
inline constexpr std::chrono::milliseconds defaultTimeLimit{15'000};

/// Capabilities announced in both HELLOs, in this order.
const std::vector<std::string>& helloCapabilities();

/// The companion's side. `activePairing` is the open pairing window's payload, if any; `now`
/// judges its expiry and stamps a new record; `encryptApplicationFrames` gives the channel the
/// session cipher (BLE) or not (LAN).
AuthenticatedFennowSession handleServerHandshake(const std::shared_ptr<FennowFrameTransport>& connection,
                                                 const DeviceIdentity& serverIdentity, const std::string& serverName,
                                                 const std::optional<PairingQRCodePayload>& activePairing,
                                                 const std::shared_ptr<PairedDeviceStoring>& store,
                                                 std::chrono::system_clock::time_point now,
                                                 bool encryptApplicationFrames, ServerHandshakeGuard& guard,
                                                 std::chrono::milliseconds timeLimit = defaultTimeLimit);

/// The phone's side when pairing from a scanned QR payload (and optionally a typed PIN).
AuthenticatedFennowSession performClientPairing(const std::shared_ptr<FennowFrameTransport>& connection,
                                                const DeviceIdentity& clientIdentity, const std::string& clientName,
                                                const PairingQRCodePayload& qrPayload,
                                                const std::optional<std::string>& pinCode,
                                                const std::shared_ptr<PairedDeviceStoring>& store,
                                                bool encryptApplicationFrames,
                                                std::chrono::milliseconds timeLimit = defaultTimeLimit);

/// The phone's side with a Mac it paired with before.
AuthenticatedFennowSession performClientAuth(const std::shared_ptr<FennowFrameTransport>& connection,
                                             const DeviceIdentity& clientIdentity, const std::string& clientName,
                                             const PairedDeviceRecord& macRecord, bool encryptApplicationFrames,
                                             std::chrono::milliseconds timeLimit = defaultTimeLimit);

}  // namespace FennowSessionHandshake

}  // namespace fennow
