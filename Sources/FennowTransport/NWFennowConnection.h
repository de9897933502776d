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

#include <chrono>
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
    using FennowFrameTransport::send;
    /// Encodes (FrameCodecError for a frame that cannot be encoded, nothing sent) and blocks until
    /// the bytes are written. After close(): connectionClosed; a carrier error: connectionFailed.
    void send(const FennowFrame& frame) override;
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
    std::optional<std::string> consumeLastWaitingErrorDescription();
    void cancelTimeoutTask();
    void storeModeFromCurrentPath();

    const std::shared_ptr<NWConnection> connection_;
    const std::string queueLabel_;

    mutable std::mutex lock_;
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
