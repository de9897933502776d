#pragma once
// Frames over one TLS-PSK TCP connection (an NWConnection): the LAN carrier of FennowFrameTransport.
//
// Made by the LAN listener for every accepted connection (started with startAccepting()) and by
// the client (started with startAndWaitUntilReady(), which waits for the TLS link and turns a
// stalled or refused attempt into a readable message). Every NWConnection callback runs on the
// connection's own I/O thread; startAndWaitUntilReady(), send() and close() may come from any
// thread and block only their caller.
//
// The listener bounds unauthenticated connections (NWFennowServer.h); the session handshake marks
// a connection authenticated through FennowFrameTransport::markAuthenticated().
//
// Sending is windowed: send() hands the encoded frame to the platform connection and returns at
// once while the frames not yet written add up to at most sendWindowBytes; past that it waits for
// room. The I/O thread writes them in order. What that means for errors and for close() is in
// the contract of send() and close() in FennowFrameTransport.h. Never send from the connection's
// own callbacks: a full window waits for the thread they run on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowConcurrency/Task.h"
#include "FennowProtocol/FrameCodec.h"
#include "FennowTransport/FennowFrameTransport.h"
#include "FennowTransport/NWConnection.h"

namespace fennow {

class NWFennowConnection final : public FennowFrameTransport,
                                 public std::enable_shared_from_this<NWFennowConnection> {
public:
    /// Stores the connection; starts nothing.
    static std::shared_ptr<NWFennowConnection> create(std::shared_ptr<NWConnection> connection,
                                                      TransportMode transportMode, std::string queueLabel);
    /// Cancels the platform connection if the owner did not close it.
    ~NWFennowConnection() override;

    /// Client start: starts the connection and returns once it is ready, or throws
    /// FennowTransportError: connectionFailed (time-out after max(timeoutSeconds, 0.1 s), refused,
    /// TLS error, failure) or connectionClosed (closed while waiting).
    void startAndWaitUntilReady(double timeoutSeconds);

    /// Server start of an accepted connection, without waiting. Only the first start counts.
    /// `onReady` runs once, on the connection's I/O thread, when the TLS handshake has finished.
    void startAccepting(std::function<void()> onReady = nullptr);

    TransportMode transportMode() const override;
    std::shared_ptr<AsyncStream<FennowFrame>> incomingFrames() override;
    /// What may wait unwritten behind send() calls that already returned.
    static constexpr std::size_t sendWindowBytes = 4 * 1024 * 1024;
    /// How long close() lets the carrier write what is still queued before it cuts the connection.
    static constexpr std::chrono::milliseconds closeFlushLimit{10'000};
    /// How long a send waits for room while the carrier writes nothing at all (a peer that stopped
    /// reading with its socket open, an app suspended on the phone): then the connection fails.
    static constexpr std::chrono::milliseconds defaultSendStallLimit{30'000};
    /// Sets that bound for this connection (tests use a short one).
    void setSendStallLimit(std::chrono::milliseconds limit);

    using FennowFrameTransport::send;
    /// Encodes (FrameCodecError for a frame that cannot be encoded, nothing sent) and queues the
    /// bytes, waiting only while the window is full. After close() or the peer's end of the
    /// stream: connectionClosed; once the carrier failed (also on a frame queued earlier):
    /// connectionFailed with the carrier's text. A wait for room during which the carrier writes
    /// nothing for the send-stall limit fails the connection (closed at once, without a flush) and
    /// throws connectionFailed.
    void send(const FennowFrame& frame) override;
    /// Ends the frame stream and refuses further sends at once; the frames already queued are
    /// still written (for at most closeFlushLimit), then the TLS link is closed.
    void close() override;

    /// The platform connection.
    const std::shared_ptr<NWConnection>& connection() const { return connection_; }

    /// The mode rule on a path: no path gives lan; else the local endpoint's interface name, or
    /// failing that the remote one's, with the available interfaces.
    static TransportMode inferTransportMode(const std::optional<NWPath>& path);
    /// The mode rule on names: an endpoint interface beginning with "awdl" or "llw" (any case)
    /// gives awdl, any other endpoint interface lan; without one, the first available interface
    /// with such a prefix gives awdl; else lan. Never ble.
    static TransportMode inferTransportMode(const std::optional<std::string>& endpointInterfaceName,
                                            const std::vector<std::string>& availableInterfaceNames);

    /// The message of a client start that timed out, given the last waiting error's description.
    static std::string timeoutMessage(const std::optional<std::string>& waitingErrorDescription);

    /// Whether a waiting error ends a client start at once: connection refused to a host and
    /// port, or any TLS error.
    static bool isTerminalWaitingError(const NWError& error, const NWEndpoint& endpoint);

    /// True once close() ran or the frame stream ended.
    bool isClosed() const;

private:
    NWFennowConnection(std::shared_ptr<NWConnection> connection, TransportMode transportMode, std::string queueLabel);

    void installPathHandler();
    void startReceiveLoop();
    void closeStream();
    // close(), optionally without writing what is still queued (the carrier failed, or the peer
    // broke the rules).
    void shutDown(bool flushQueuedSends);
    void sendCompleted(std::size_t size, const std::optional<NWError>& error);
    void recordCarrierFailure(const NWError& error);
    std::optional<std::string> consumeLastWaitingErrorDescription();
    void cancelTimeoutTask();
    void storeModeFromCurrentPath();

    const std::shared_ptr<NWConnection> connection_;
    const std::string queueLabel_;

    std::mutex sendOrder_;  // held by one send() from its turn until its bytes are queued
    mutable std::mutex lock_;
    std::condition_variable windowOpened_;
    std::size_t bytesInFlight_ = 0;  // queued on the carrier, not yet written
    // Since when the carrier has written nothing of what is queued (its last write, or the moment
    // something was queued into an empty window).
    std::chrono::steady_clock::time_point lastWriteProgress_ = std::chrono::steady_clock::now();
    std::chrono::milliseconds sendStallLimit_ = defaultSendStallLimit;
    std::optional<FennowTransportError> carrierFailure_;
    mutable TransportMode transportMode_;
    FrameStreamDecoder decoder_;
    LazyAsyncStream<FennowFrame> frames_;
    Task timeoutTask_;
    std::optional<NWError> lastWaitingError_;
    bool isStarted_ = false;
    bool closed_ = false;
    bool streamEnded_ = false;
};

}  // namespace fennow
