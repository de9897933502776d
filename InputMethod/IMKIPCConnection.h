#pragma once

// Keeps the input method connected to the companion's local socket.
//
// A Task tries to connect once per `reconnectInterval` while there is no connection and waits for
// its end while there is one; everything reaches the main loop in order: onConnected, each message,
// onDisconnected. The messages are handed to the loop by the connection's own reader as they are
// decoded (one thread hand-over from the socket to the field), and the loop tells the task when the
// connection's messages have ended. Connecting, reading and writing all happen off the loop, so the
// loop never waits for a companion that is absent, stuck or not accepting. send() queues a
// message on a serial writer and drops it while disconnected; errors are ignored.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowConcurrency/MainLoop.h"
#include "FennowConcurrency/SerialQueue.h"
#include "FennowConcurrency/Task.h"
#include "FennowProtocol/LocalIPCMessage.h"
#include "FennowTransport/UnixSocketIPCClient.h"

namespace fennow {

class IMKIPCConnection : public std::enable_shared_from_this<IMKIPCConnection> {
public:
    struct Callbacks {
        std::function<void()> onConnected;
        std::function<void(const LocalIPCMessage&)> onMessage;
        std::function<void()> onDisconnected;
    };

    static std::shared_ptr<IMKIPCConnection> create(MainLoop& loop, std::string socketPath,
                                                    std::chrono::steady_clock::duration reconnectInterval =
                                                        std::chrono::seconds(1));
    IMKIPCConnection(const IMKIPCConnection&) = delete;
    IMKIPCConnection& operator=(const IMKIPCConnection&) = delete;
    ~IMKIPCConnection();

    // Starts the connection loop; the callbacks run on the main loop.
    void start(Callbacks callbacks);
    // Ends the loop and the connection. The callbacks are not called afterwards.
    void stop();

    void send(const LocalIPCMessage& message);

    // True while connected (as last reported to the main loop).
    bool isConnected() const;

private:
    IMKIPCConnection(MainLoop& loop, std::string socketPath, std::chrono::steady_clock::duration interval);
    static void run(std::weak_ptr<IMKIPCConnection> weak, std::stop_token stop);
    void postToLoop(std::function<void(IMKIPCConnection&)> fn);
    struct EndOfMessages;
    // Hands the stream's messages to the loop whenever some are ready; sets `ended` on the loop once
    // the last one is handled.
    static void deliverWhenReady(std::weak_ptr<IMKIPCConnection> weak,
                                 std::weak_ptr<AsyncStream<LocalIPCMessage>> messages,
                                 std::shared_ptr<EndOfMessages> ended);

    MainLoop& loop_;
    UnixSocketIPCClient client_;
    const std::chrono::steady_clock::duration interval_;
    Callbacks callbacks_;  // set before the task starts, read on the loop only
    mutable std::mutex lock_;  // guards peer_, stopped_
    std::shared_ptr<UnixSocketPeerConnection> peer_;
    bool stopped_ = false;
    SerialQueue writer_{"inputmethod.ipc.send"};
    Task task_;
};

}  // namespace fennow
