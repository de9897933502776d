#pragma once

// One connected Unix-domain stream socket of the local IPC channel, used on both ends.
//
// Incoming bytes are cut into LocalIPCMessage values and offered on incomingMessages(); send()
// frames a message and writes it whole on the connection's write queue, blocking the caller until
// it is written. close() ends the connection once, from any thread.
//
// Threads: a reader task (started by startReading()) and a serial write queue, made by the first
// send (a peer that is only ever read from holds one thread, not two). The descriptor is
// shared by the reader, the write in progress and the object itself: close() shuts the socket
// down at once, which wakes both, and the descriptor is closed only when the last of them lets go,
// so its number can never be reused under a read or a write that is still running.
//
// A write must make progress (move at least one byte) within writeProgressTimeout; otherwise the
// connection is closed and send() fails, so a peer that never reads cannot stall its sender.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowConcurrency/SerialQueue.h"
#include "FennowConcurrency/Task.h"
#include "FennowProtocol/LocalIPCMessage.h"

namespace fennow {

namespace unixsocket {
class FileDescriptor;
}

struct UnixSocketPeerOptions {
    // How long a write may go without moving a byte before the connection is dropped.
    std::chrono::steady_clock::duration writeProgressTimeout = std::chrono::seconds(2);
};

class UnixSocketPeerConnection : public std::enable_shared_from_this<UnixSocketPeerConnection> {
public:
    using OnClose = std::function<void(int fd)>;

    // Takes ownership of the connected descriptor `fd`. `onClose` runs once, on the thread that
    // closes the connection, before incomingMessages() ends. Call startReading() right after.
    static std::shared_ptr<UnixSocketPeerConnection> create(int fd, OnClose onClose = {},
                                                            UnixSocketPeerOptions options = {});

    UnixSocketPeerConnection(const UnixSocketPeerConnection&) = delete;
    UnixSocketPeerConnection& operator=(const UnixSocketPeerConnection&) = delete;
    // Closes the connection (running onClose) if that has not happened yet.
    ~UnixSocketPeerConnection();

    // The descriptor number, fixed for the object's life (also after close()).
    int fd() const noexcept { return fdNumber_; }

    // Makes the socket non-blocking and starts the reader. Does nothing after close() or when
    // already reading.
    void startReading();

    // The decoded messages in arrival order; created on first access, ended by close().
    std::shared_ptr<AsyncStream<LocalIPCMessage>> incomingMessages();

    // Frames `message` and writes all of it. Blocks until written. Throws the framing error
    // (nothing written), UnixSocketIPCError::disconnected when the connection is closed before or
    // during the write, or socketError("send() failed: errno"); a write that makes no progress for
    // writeProgressTimeout closes the connection and fails with errno ETIMEDOUT.
    void send(const LocalIPCMessage& message);

    // The same write without waiting for it: the frame is queued behind the frames already queued
    // and `done` runs on the write queue's thread once it is written (nullptr) or has failed (the
    // error send() would throw). A framing error is thrown here, and then `done` never runs.
    void sendAsync(const LocalIPCMessage& message, std::function<void(std::exception_ptr)> done);

    // Ends the connection: shuts the socket down, ends incomingMessages(), runs onClose. Only the
    // first call has an effect.
    void close();

    bool isClosed() const;

private:
    UnixSocketPeerConnection(int fd, OnClose onClose, UnixSocketPeerOptions options);

    void writeFrame(const Bytes& frame);
    // Reader body: waits for readiness and drains the socket until the connection ends.
    static void readLoop(std::weak_ptr<UnixSocketPeerConnection> weak,
                         std::shared_ptr<unixsocket::FileDescriptor> fd, std::stop_token stop);
    // Feeds one chunk to the decoder and yields what it completes. False when the connection
    // was closed because of a bad frame.
    bool receive(const std::uint8_t* data, std::size_t size);

    const int fdNumber_;
    const OnClose onClose_;
    const UnixSocketPeerOptions options_;

    mutable std::mutex lock_;  // guards fd_, reader_, decoder_, closed_
    std::shared_ptr<unixsocket::FileDescriptor> fd_;
    Task reader_;
    LocalIPCFrameDecoder decoder_;
    bool closed_ = false;

    LazyAsyncStream<LocalIPCMessage> incoming_;
    SerialQueue& writeQueue();  // made on first use; never replaced
    std::mutex writeQueueLock_;
    std::unique_ptr<SerialQueue> writeQueue_;
};

}  // namespace fennow
