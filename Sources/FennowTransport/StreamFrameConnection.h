#pragma once
// A frame transport over a pair of already connected byte streams: file descriptors, one read
// from and one written to (the same descriptor may serve both). The BLE server wraps each L2CAP
// channel in one; tests use socketpairs.
//
// Reading: one reader thread per connection owns every read of the input descriptor. It waits
// for readiness with poll() (in place of a fixed-interval polling loop), reads up to 32,768 bytes
// at a time, cuts frames with a FrameStreamDecoder and yields them to incomingFrames() in arrival
// order. End of stream, a read error or bytes that break the frame format close the connection,
// and so does a peer that sends more than the frame stream holds unread before the session is
// authenticated (16 frames, 2 MiB of payload: see FennowFrame.h).
// The reader holds the connection strongly while it runs.
//
// Writing: each send() encodes the frame, then one job on the private serial queue writes it
// whole (writeLock held for the whole frame, so frames never interleave), waiting for
// writability with poll() when the descriptor takes nothing. The caller blocks until the job
// reports. A write error after part of a frame went out closes the connection: the peer would
// otherwise read the next frame as the tail of the broken one.
//
// close(): sets the closed flag, shutdown()s socket descriptors (the peer sees the end) and
// signals an internal wake-up descriptor that both the reader and a waiting writer poll, so they
// return at once. It never blocks or joins. The descriptors themselves are closed when the
// object is destroyed, after the reader and the write queue are done with them, so a descriptor
// number is never reused under a running reader.

#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowConcurrency/SerialQueue.h"
#include "FennowProtocol/FrameCodec.h"
#include "FennowTransport/FennowFrameTransport.h"

namespace fennow {

class StreamFrameConnection final : public FennowFrameTransport,
                                    public std::enable_shared_from_this<StreamFrameConnection> {
public:
    /// Bytes read per read call.
    static constexpr std::size_t readBufferSize = 32'768;

    /// Takes ownership of `inputFD` and `outputFD` (pass the same descriptor twice for one
    /// bidirectional socket); they are made non-blocking and close-on-exec. `queueLabel` names
    /// the write queue. `maxWriteSize` > 0 caps the bytes offered per write call (a packet
    /// socket such as an L2CAP LE channel takes at most its outgoing MTU per write); 0 offers
    /// all remaining bytes at once. Opens nothing and starts nothing.
    static std::shared_ptr<StreamFrameConnection> create(int inputFD, int outputFD, TransportMode transportMode,
                                                         std::string queueLabel, std::size_t maxWriteSize = 0);

    ~StreamFrameConnection() override;

    /// Starts the reader, once. Does nothing on a closed connection or when already started.
    void start();

    TransportMode transportMode() const override { return transportMode_; }
    std::shared_ptr<AsyncStream<FennowFrame>> incomingFrames() override;
    void send(const FennowFrame& frame) override;
    using FennowFrameTransport::send;
    void close() override;

    /// True once close() has run.
    bool isClosed() const;

private:
    struct PrivateTag {};

public:
    StreamFrameConnection(PrivateTag, int inputFD, int outputFD, TransportMode transportMode, std::string queueLabel,
                          std::size_t maxWriteSize);

private:
    void readLoop(std::stop_token stop);
    void writeAll(const Bytes& bytes);

    const TransportMode transportMode_;
    const int inputFD_;
    const int outputFD_;
    const bool inputIsSocket_;
    const bool outputIsSocket_;
    const std::size_t maxWriteSize_;
    int wakeFD_ = -1;  // eventfd, readable once close() has run

    std::unique_ptr<SerialQueue> ioQueue_;
    std::mutex writeLock_;    // held while one whole frame is written; may take stateLock_
    mutable std::mutex stateLock_;  // guards decoder_, readerStop_, readerStarted_, closed_

    FrameStreamDecoder decoder_;
    LazyAsyncStream<FennowFrame> frames_;
    std::stop_source readerStop_{std::nostopstate};
    bool readerStarted_ = false;
    bool closed_ = false;
};

}  // namespace fennow
