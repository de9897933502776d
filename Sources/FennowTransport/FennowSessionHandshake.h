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
// The pairing window is judged when the PAIR_REQUEST arrives, not when the connection was accepted:
// a window closed, replaced or expired since then refuses ("No active pairing window", "Pairing QR
// expired"), and the new record is stamped with the time of the request.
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
// - a pairing window pairs one phone: the first request that proves it binds the window to that
//   phone (its device id and key), at once, and a request of any other phone (a second phone whose
//   handshake overlapped, or came late) is answered "Invalid PIN or nonce" and stores nothing. The
//   phone the window is bound to may prove it again (a retry after its connection dropped past
//   PAIR_ACK): that pairing is the same one, stored again;
// - the (device id, challenge nonce) of recent successful authentications is remembered and a
//   repeat is rejected as untrustedPeer. The nonce is remembered as the bytes it decodes to, not
//   as its base64 text, and base64 decodes strictly (one spelling per byte string), so a
//   recorded challenge cannot come back respelled.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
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
    /// A window already bound to a phone admits checks only from that phone (`deviceID` and
    /// `publicKey` as offered).
    bool admitPairingCheck(const Bytes& windowNonce, const std::string& deviceID, const Bytes& publicKey);
    /// Ends an admitted check; a failed one counts against its window. A successful one binds the
    /// window to the phone: true for the first success and for any later one of the same phone,
    /// false for another phone's (nothing may be stored for it).
    bool finishPairingCheck(const Bytes& windowNonce, bool succeeded, const std::string& deviceID,
                            const Bytes& publicKey);
    /// Failed checks counted against the window (0 for any other window).
    int failedPairingChecks(const Bytes& windowNonce) const;

    /// True when this challenge (device id, decoded nonce bytes) authenticated recently.
    bool hasSeenChallenge(const std::string& deviceID, const Bytes& nonce) const;
    /// Remembers a challenge; false when it was already remembered.
    bool rememberChallenge(const std::string& deviceID, const Bytes& nonce);

private:
    using ChallengeKey = std::pair<std::string, Bytes>;
    struct UsedWindow {
        Bytes windowNonce;
        std::string deviceID;  // the phone the window paired
        Bytes publicKey;
    };
    std::deque<UsedWindow>::const_iterator usedWindowLocked(const Bytes& windowNonce) const;

    mutable std::mutex mutex_;
    Bytes windowNonce_;
    int failedChecks_ = 0;
    int checksInFlight_ = 0;
    std::deque<UsedWindow> usedWindows_;
    std::set<ChallengeKey> challenges_;
    std::deque<ChallengeKey> challengeOrder_;
};

/// The open pairing window, set on the companion's main loop and read by handshakes on their
/// threads. Thread-safe.
class OpenPairingWindow {
public:
    void set(std::optional<PairingQRCodePayload> window) {
        std::lock_guard lock(mutex_);
        window_ = std::move(window);
    }
    std::optional<PairingQRCodePayload> get() const {
        std::lock_guard lock(mutex_);
        return window_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<PairingQRCodePayload> window_;
};

/// The pairing window as the companion's side of a handshake sees it. Every function is called on
/// the handshake's thread.
struct ServerPairingWindow {
    /// The window open now (std::nullopt when none is): read when a PAIR_REQUEST arrives.
    std::function<std::optional<PairingQRCodePayload>()> current;
    /// The time to judge the window's expiry by and to stamp a new record with.
    std::function<std::chrono::system_clock::time_point()> clock;
    /// Told of every record a pairing stored, right after the store took it and before PAIR_ACK
    /// goes out, whether or not the handshake succeeds afterwards. May be null.
    std::function<void(const PairedDeviceRecord&)> stored;
};

namespace FennowSessionHandshake {

/// The default bound on one handshake, from the first read to the returned session. Generous
/// for a slow BLE link; short enough that a silent peer cannot hold an accept loop for long.
inline constexpr std::chrono::milliseconds defaultTimeLimit{15'000};

/// Capabilities announced in both HELLOs, in this order.
const std::vector<std::string>& helloCapabilities();

/// The companion's side. `window` gives the pairing window as it is when the phone's request
/// arrives; `encryptApplicationFrames` gives the channel the session cipher (BLE) or not (LAN).
AuthenticatedFennowSession handleServerHandshake(const std::shared_ptr<FennowFrameTransport>& connection,
                                                 const DeviceIdentity& serverIdentity, const std::string& serverName,
                                                 const ServerPairingWindow& window,
                                                 const std::shared_ptr<PairedDeviceStoring>& store,
                                                 bool encryptApplicationFrames, ServerHandshakeGuard& guard,
                                                 std::chrono::milliseconds timeLimit = defaultTimeLimit);

/// The same with a fixed window: `activePairing` is the open pairing window's payload, if any;
/// `now` judges its expiry and stamps a new record.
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
