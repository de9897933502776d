#pragma once
// The one interface through which everything above the carriers sees a connection to the phone:
// a bidirectional pipe of whole frames. The session handshake and the encrypted message channel
// are written against it alone, so they run unchanged over every carrier (TLS-PSK over TCP on the
// LAN, stream connections over a BLE L2CAP channel, socketpairs in tests).
//
// Contract for every conformer (a shared object created by a factory, kept by std::shared_ptr):
// - transportMode(): which carrier this is; fixed for the object's life.
// - incomingFrames(): every frame received, in arrival order. Created on first access, the same
//   stream on every later call; finished exactly once, when the transport closes (frames buffered
//   before that are still delivered). Thread-safe. Until the session is authenticated the stream
//   holds at most 16 unread frames and 2 MiB of payload (see FennowFrame.h); past that it ends,
//   and the conformer closes itself at once.
// - send(frame): blocks the caller until the whole frame has been handed to the carrier, or
//   throws: the codec's FrameCodecError for a frame that cannot be encoded (nothing written,
//   transport unchanged), FennowTransportError::connectionClosed once the transport is closed
//   (also when it closes while the caller waits), connectionFailed(text) for a carrier error.
//   Callable from any thread; frames leave in the order their send calls were made.
//   "Handed to the carrier" may mean queued: a carrier may return once the frame is in a bounded
//   outgoing queue and write it later (the LAN carrier does, within a 4 MiB window, waiting only
//   while that is full; the stream connections return once the frame is written). A successful
//   send therefore promises order, not delivery. When the carrier fails before it has written a
//   queued frame, that frame and every later one are lost: the transport closes itself at once
//   (incomingFrames ends, nothing more is written) and every later send, a send waiting for room
//   included, throws connectionFailed with the carrier's text. A caller that must know its frames
//   arrived waits for the peer's answer (the media sender waits for mediaAck after mediaEnd).
// - close(): ends the connection, finishes incomingFrames and wakes every blocked send. Never
//   blocks and never joins a thread, callable from any thread (the transport's own included) and
//   any number of times. Frames whose send already returned are still written before the link is
//   taken down (a final message followed by close() reaches the peer); a carrier bounds that
//   flush in time (the LAN carrier: 10 s, then it cuts the link and drops the rest). Sends after
//   close() throw connectionClosed, or the carrier's connectionFailed if it had failed first.
// - markAuthenticated() / isAuthenticated(): the server side of the session handshake marks the
//   transport once it has authenticated the peer. The servers that accept transports keep their
//   bounds on unauthenticated peers (time limits, slots) only until then.
//
// A conformer that overrides send(const FennowFrame&) should add
// `using FennowFrameTransport::send;` so the message form stays visible on the derived type.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowProtocol/FennowFrame.h"
#include "FennowProtocol/FennowMessage.h"
#include "FennowProtocol/FrameFlags.h"

namespace fennow {

/// The errors of the frame transports, with their user-facing descriptions (what()).
class FennowTransportError : public std::exception {
public:
    enum class Kind {
        connectionFailed,  // what(): the carried text itself
        connectionClosed,  // what(): "Connection was closed before handshake completed."
        invalidEndpoint,   // what(): "Invalid Mac host address or port."
    };

    static FennowTransportError connectionFailed(std::string text);
    static FennowTransportError connectionClosed();
    static FennowTransportError invalidEndpoint();

    Kind kind() const noexcept { return kind_; }
    /// The text carried by connectionFailed; empty for the other cases.
    const std::string& detail() const noexcept { return detail_; }
    /// The user-facing description.
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const FennowTransportError& other) const noexcept {
        return kind_ == other.kind_ && detail_ == other.detail_;
    }

private:
    FennowTransportError(Kind kind, std::string detail, std::string description);

    Kind kind_;
    std::string detail_;
    std::string description_;
};

/// A bidirectional pipe of whole frames (see the contract above).
class FennowFrameTransport {
public:
    virtual ~FennowFrameTransport() = default;

    virtual TransportMode transportMode() const = 0;
    virtual std::shared_ptr<AsyncStream<FennowFrame>> incomingFrames() = 0;
    virtual void send(const FennowFrame& frame) = 0;
    virtual void close() = 0;

    /// Builds the message's frame (FennowMessage::encodeFrame) and sends it with send(frame).
    /// An encoding failure reaches the caller unchanged and nothing is sent; so does a failure
    /// of send(frame). The session handshake always uses stream 0 and empty flags.
    void send(const FennowMessage& message, std::uint32_t streamID = 0, FrameFlags flags = {});

    /// The session handshake authenticated the peer over this transport. Idempotent, any thread.
    void markAuthenticated() noexcept { authenticated_.store(true); }
    bool isAuthenticated() const noexcept { return authenticated_.load(); }

protected:
    FennowFrameTransport() = default;
    FennowFrameTransport(const FennowFrameTransport&) = delete;
    FennowFrameTransport& operator=(const FennowFrameTransport&) = delete;

private:
    std::atomic<bool> authenticated_{false};
};

}  // namespace fennow
