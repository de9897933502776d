/*
 * Keeps a client connection to a Unix socket, reconnecting after each loss, and reports to its
 * callbacks on the main loop. A background task connects, publishes the peer and waits until the
 * message stream has been drained; stream readiness only posts a job, and that job delivers the
 * messages. Writes go through a separate queue. The lock guards the current peer and the stopped
 * flag, which every loop job checks before it calls back.
 */
#include "IMKIPCConnection.h"

#include <condition_variable>
#include <stop_token>
#include <utility>

namespace fennow {

// start() and postToLoop() use weak_from_this(), which works only on an object already owned by a
// shared_ptr.
std::shared_ptr<IMKIPCConnection> IMKIPCConnection::create(MainLoop& loop, std::string socketPath,
                                                           std::chrono::steady_clock::duration reconnectInterval) {
    return std::shared_ptr<IMKIPCConnection>(new IMKIPCConnection(loop, std::move(socketPath), reconnectInterval));
}

IMKIPCConnection::IMKIPCConnection(MainLoop& loop, std::string socketPath,
                                   std::chrono::steady_clock::duration interval)
    : loop_(loop), client_(std::move(socketPath)), interval_(interval) {}

IMKIPCConnection::~IMKIPCConnection() { stop(); }

void IMKIPCConnection::start(Callbacks callbacks) {
    // Stored before the task starts, because loop jobs read the callbacks without the lock.
    callbacks_ = std::move(callbacks);
    std::weak_ptr<IMKIPCConnection> weak = weak_from_this();
    task_ = Task([weak](std::stop_token stop) { run(weak, stop); });
}

void IMKIPCConnection::stop() {
    {
        std::lock_guard lock(lock_);
        // Set before the cancel and under the lock: a connect that completes during stop() then
        // sees it in run() and closes its peer instead of publishing it.
        stopped_ = true;
        peer_.reset();
    }
    task_.cancel();
    client_.disconnect();  // ends the read the task may be waiting in
    task_.join();
}

bool IMKIPCConnection::isConnected() const {
    std::lock_guard lock(lock_);
    return peer_ && !peer_->isClosed();
}

// The job holds a weak reference and checks again when it runs, so work queued before stop() or
// destruction is skipped. The lock is released before fn, since callbacks may call send(), which
// takes it.
void IMKIPCConnection::postToLoop(std::function<void(IMKIPCConnection&)> fn) {
    std::weak_ptr<IMKIPCConnection> weak = weak_from_this();
    loop_.post([weak, fn = std::move(fn)] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->lock_);
            if (self->stopped_) return;
        }
        fn(*self);
    });
}

// Lets the task wait for the loop to deliver the last message. The flag stays set, so a set() that
// comes before wait() is not lost.
struct IMKIPCConnection::EndOfMessages {
    std::mutex mutex;
    std::condition_variable_any changed;
    bool ended = false;

    void set() {
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
    void wait(std::stop_token stop) {
        std::unique_lock lock(mutex);
        changed.wait(lock, stop, [this] { return ended; });
    }
};

// One round of delivery: wait for readiness, drain on the loop, then register again. Only weak
// references are captured; the stream is kept alive by run()'s local pointer.
void IMKIPCConnection::deliverWhenReady(std::weak_ptr<IMKIPCConnection> weak,
                                        std::weak_ptr<AsyncStream<LocalIPCMessage>> messages,
                                        std::shared_ptr<EndOfMessages> ended) {
    auto stream = messages.lock();
    if (!stream) return;
    // Runs on the reader's thread as it yields (at once when something is already there).
    stream->whenReady([weak, messages, ended] {
        auto self = weak.lock();
        if (!self) return;
        self->postToLoop([weak, messages, ended](IMKIPCConnection& c) {
            auto stream = messages.lock();
            if (!stream) return;
            // Ended before the drain: nothing comes after what is buffered now.
            const bool finished = stream->isFinished();
            while (auto message = stream->tryNext()) {
                {
                    // Checked for each message, because the previous callback may have called
                    // stop().
                    std::lock_guard lock(c.lock_);
                    if (c.stopped_) return;
                }
                if (c.callbacks_.onMessage) c.callbacks_.onMessage(*message);
            }
            // Uses the value read before the drain. Checked afterwards, a message arriving with
            // the end just after the last tryNext() would be left undelivered.
            if (finished) {
                ended->set();
                return;
            }
            deliverWhenReady(weak, messages, ended);
        });
    });
}

void IMKIPCConnection::send(const LocalIPCMessage& message) {
    std::shared_ptr<UnixSocketPeerConnection> peer;
    {
        std::lock_guard lock(lock_);
        peer = peer_;
    }
    if (!peer) return;
    // The job keeps the peer it was queued for, so a message meant for an old connection is not
    // sent on the next one.
    writer_.post([peer, message] {
        try {
            peer->send(message);
        } catch (...) {
            // A failed send is dropped; the reader notices a dead connection.
        }
    });
}

// Holds a strong reference only in short scopes and not while waiting, so the task does not keep
// the object alive between steps.
void IMKIPCConnection::run(std::weak_ptr<IMKIPCConnection> weak, std::stop_token stop) {
    std::chrono::steady_clock::duration interval;
    {
        auto self = weak.lock();
        if (!self) return;
        interval = self->interval_;
    }
    while (!stop.stop_requested()) {
        std::shared_ptr<UnixSocketPeerConnection> peer;
        std::shared_ptr<AsyncStream<LocalIPCMessage>> messages;
        {
            auto self = weak.lock();
            if (!self) return;
            try {
                peer = self->client_.connect();
                messages = peer->incomingMessages();
            } catch (...) {
                peer.reset();
            }
            if (peer) {
                {
                    std::lock_guard lock(self->lock_);
                    if (self->stopped_) {
                        peer->close();
                        return;
                    }
                    self->peer_ = peer;
                }
                // Posted before deliverWhenReady() registers, so onConnected is queued ahead of
                // the first message.
                self->postToLoop([](IMKIPCConnection& c) {
                    if (c.callbacks_.onConnected) c.callbacks_.onConnected();
                });
            }
        }
        if (peer) {
            auto ended = std::make_shared<EndOfMessages>();
            deliverWhenReady(weak, messages, ended);
            // The stop token matters here: the flag is set by a loop job, which cannot run while
            // the loop's thread is blocked in stop() joining this task.
            ended->wait(stop);
            peer->close();
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->lock_);
                if (self->peer_ == peer) self->peer_.reset();
            }
            // Queued after the drain has finished, so onDisconnected follows the last onMessage.
            self->postToLoop([](IMKIPCConnection& c) {
                if (c.callbacks_.onDisconnected) c.callbacks_.onDisconnected();
            });
        }
        // Failed connects and ended connections both pause here, which keeps an absent server from
        // causing a busy loop.
        if (!sleepFor(stop, interval)) return;
    }
}

}  // namespace fennow
