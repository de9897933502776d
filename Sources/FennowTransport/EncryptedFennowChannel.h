#pragma once
// The message-level pipe of an authenticated session: turns a frame transport into a stream of
// FennowMessage values in both directions. With a session cipher (BLE, where the link itself is
// not encrypted) every outgoing payload is sealed and every incoming one opened, the frame's
// eight header bytes (version, flags, message type, stream id) serving as associated data. Without
// one (the LAN, already inside TLS) frames pass unsealed.
//
// Replay: every sealed payload carries a fresh random 12-byte nonce. The channel remembers the
// nonce of every sealed frame it has opened in this session and closes the channel when one comes
// again, so a recorded frame (a key press, a paste) cannot be played back into the session. The
// wire carries no sequence number, so dropping or reordering sealed frames is not detectable.
// Random nonces cannot be forgotten without letting their frames be played back, so a session
// opens at most maxSealedFrames of them (about 12 bytes of memory each, in one flat table); the
// frame past that closes the channel like a replay, and the peer's next handshake starts a fresh
// session with fresh keys.
//
// Threads: send() may be called from any thread. The relay (one detached task started by the
// first incomingMessages() access) reads frames one at a time, in order, and holds the channel
// strongly while it runs. close() never blocks or joins.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowCrypto/FennowSessionCipher.h"
#include "FennowProtocol/Bytes.h"
#include "FennowProtocol/FennowFrame.h"
#include "FennowProtocol/FennowMessage.h"
#include "FennowTransport/FennowFrameTransport.h"

namespace fennow {

class EncryptedFennowChannel final : public std::enable_shared_from_this<EncryptedFennowChannel> {
public:
    /// Bytes of associated data bound to a sealed payload.
    static constexpr std::size_t associatedDataSize = 8;
    /// How far the transport reads ahead of the relay: 16 frames or 2 MiB of payload.
    static constexpr AsyncStreamBound frameReadAhead{16, 2 * FennowConstants::maxPayloadLength};

    /// Sealed frames one session opens at most (its nonces are remembered): 524,288, some 14 hours
    /// of a phone streaming ten updates a second; about 12 MiB at the most.
    static constexpr std::size_t defaultMaxSealedFrames = std::size_t{1} << 19;

    /// The channel owns `transport` (closing the channel closes it) and lifts the bound on its
    /// unread frames (the session is authenticated). Starts nothing.
    static std::shared_ptr<EncryptedFennowChannel> create(std::shared_ptr<FennowFrameTransport> transport,
                                                          std::optional<FennowSessionCipher> cipher,
                                                          std::size_t maxSealedFrames = defaultMaxSealedFrames);

    /// The associated data of a sealed frame: version, flags raw value, message type (big-endian
    /// 16 bits), stream id (big-endian 32 bits) — header bytes 2 to 9 of the wire form.
    static std::array<std::uint8_t, associatedDataSize> associatedData(const FennowFrame& frame);

    const std::shared_ptr<FennowFrameTransport>& transport() const noexcept { return transport_; }
    /// The carrier's transport mode, read each time.
    TransportMode transportMode() const { return transport_->transportMode(); }
    bool isSealing() const noexcept { return cipher_.has_value(); }

    /// Encodes the message (the encoder's error reaches the caller), seals its payload when the
    /// channel has a cipher (the cipher's error reaches the caller; nothing is sent) and hands the
    /// frame to the transport (its error reaches the caller). The channel stays open either way.
    void send(const FennowMessage& message, std::uint32_t streamID = 0, FrameFlags flags = {});

    /// Created on first access (which starts the relay, once); the same stream afterwards. Ends
    /// when the transport's frames end, when a frame fails to open or decode, repeats a nonce or
    /// is one sealed frame more than the session opens (the channel then closes), or when close()
    /// runs. Unread messages are not limited
    /// unless the reader sets a read-ahead on the stream (AsyncStream::setReadAhead): the relay
    /// then waits while that much is unread, the transport stops reading once its own few frames
    /// are unread, and the peer's sends wait (flow control, never a cut-off).
    std::shared_ptr<AsyncStream<FennowMessage>> incomingMessages();

    /// Stops the relay, closes the transport, finishes the message stream. Idempotent.
    void close();

private:
    struct PrivateTag {};

public:
    EncryptedFennowChannel(PrivateTag, std::shared_ptr<FennowFrameTransport> transport,
                           std::optional<FennowSessionCipher> cipher, std::size_t maxSealedFrames);

private:
    using Nonce = std::array<std::uint8_t, FennowSessionCipher::nonceSize>;

    // The nonces opened so far: open addressing with linear probing in one array (12 bytes a slot,
    // at most half of the slots used), the all-zero nonce kept aside as the empty slot's mark.
    class NonceSet {
    public:
        // False when `nonce` is already in the set.
        bool insert(const Nonce& nonce);
        std::size_t size() const noexcept { return count_ + (zeroSeen_ ? 1 : 0); }

    private:
        void grow();
        std::vector<Nonce> slots_;
        std::size_t count_ = 0;
        bool zeroSeen_ = false;
    };

    void relay(std::stop_token stop);
    // Opens (when sealing) and decodes one frame; std::nullopt when the channel must close.
    std::optional<FennowMessage> unwrap(const FennowFrame& frame);

    const std::shared_ptr<FennowFrameTransport> transport_;
    const std::optional<FennowSessionCipher> cipher_;
    const std::size_t maxSealedFrames_;

    std::mutex lock_;  // guards relayStop_, relayStarted_
    LazyAsyncStream<FennowMessage> messages_;
    std::stop_source relayStop_{std::nostopstate};
    bool relayStarted_ = false;
    bool closed_ = false;

    // Touched only by the relay task.
    NonceSet seenNonces_;
};

}  // namespace fennow
