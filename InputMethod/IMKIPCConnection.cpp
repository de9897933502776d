#include "IMKIPCConnection.h"

#include <utility>

namespace fennow {

std::shared_ptr<IMKIPCConnection> IMKIPCConnection::create(MainLoop& loop, std::string socketPath,
                                                           std::chrono::steady_clock::duration reconnectInterval) {
    return std::shared_ptr<IMKIPCConnection>(new IMKIPCConnection(loop, std::move(socketPath), reconnectInterval));
}

IMKIPCConnection::IMKIPCConnection(MainLoop& loop, std::string socketPath,
                                   std::chrono::steady_clock::duration interval)
    : loop_(loop), client_(std::move(socketPath)), interval_(interval) {}

IMKIPCConnection::~IMKIPCConnection() { stop(); }

void IMKIPCConnection::start(Callbacks callbacks) {
    callbacks_ = std::move(callbacks);
    std::weak_ptr<IMKIPCConnection> weak = weak_from_this();
    task_ = Task([weak](std::stop_token stop) { run(weak, stop); });
}

void IMKIPCConnection::stop() {
    {
        std::lock_guard lock(lock_);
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

void IMKIPCConnection::send(const LocalIPCMessage& message) {
    std::shared_ptr<UnixSocketPeerConnection> peer;
    {
        std::lock_guard lock(lock_);
        peer = peer_;
    }
    if (!peer) return;
    writer_.post([peer, message] {
        try {
            peer->send(message);
        } catch (...) {
            // A failed send is dropped; the reader notices a dead connection.
        }
    });
}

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
                self->postToLoop([](IMKIPCConnection& c) {
                    if (c.callbacks_.onConnected) c.callbacks_.onConnected();
                });
            }
        }
        if (peer) {
            while (auto message = messages->next(stop)) {
                auto self = weak.lock();
                if (!self) return;
                self->postToLoop([m = std::move(*message)](IMKIPCConnection& c) {
                    if (c.callbacks_.onMessage) c.callbacks_.onMessage(m);
                });
            }
            peer->close();
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->lock_);
                if (self->peer_ == peer) self->peer_.reset();
            }
            self->postToLoop([](IMKIPCConnection& c) {
                if (c.callbacks_.onDisconnected) c.callbacks_.onDisconnected();
            });
        }
        if (!sleepFor(stop, interval)) return;
    }
}

}  // namespace fennow
