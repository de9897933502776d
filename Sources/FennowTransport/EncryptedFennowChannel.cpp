#include "FennowTransport/EncryptedFennowChannel.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "FennowConcurrency/Task.h"

namespace fennow {

namespace {
constexpr std::size_t kNonceSize = FennowSessionCipher::nonceSize;
}

std::shared_ptr<EncryptedFennowChannel> EncryptedFennowChannel::create(std::shared_ptr<FennowFrameTransport> transport,
                                                                       std::optional<FennowSessionCipher> cipher) {
    return std::make_shared<EncryptedFennowChannel>(PrivateTag{}, std::move(transport), std::move(cipher));
}

EncryptedFennowChannel::EncryptedFennowChannel(PrivateTag, std::shared_ptr<FennowFrameTransport> transport,
                                               std::optional<FennowSessionCipher> cipher)
    : transport_(std::move(transport)), cipher_(std::move(cipher)) {
    // A channel carries an authenticated session: its frames are no longer held to the bound
    // that protects a transport before authentication. The transport only reads a few frames
    // ahead of the relay, so a reader that falls behind slows the peer instead of growing memory.
    auto frames = transport_->incomingFrames();
    frames->removeBound();
    frames->setReadAhead(frameReadAhead);
}

std::array<std::uint8_t, EncryptedFennowChannel::associatedDataSize> EncryptedFennowChannel::associatedData(
    const FennowFrame& frame) {
    const auto type = static_cast<std::uint16_t>(frame.messageType);
    return {frame.version,
            frame.flags.rawValue,
            static_cast<std::uint8_t>(type >> 8),
            static_cast<std::uint8_t>(type & 0xFF),
            static_cast<std::uint8_t>(frame.streamID >> 24),
            static_cast<std::uint8_t>((frame.streamID >> 16) & 0xFF),
            static_cast<std::uint8_t>((frame.streamID >> 8) & 0xFF),
            static_cast<std::uint8_t>(frame.streamID & 0xFF)};
}

std::size_t EncryptedFennowChannel::NonceHash::operator()(const std::array<std::uint8_t, FennowSessionCipher::nonceSize>& nonce) const noexcept {
    // The nonces are random: any eight of their bytes already spread well.
    std::uint64_t value = 0;
    std::memcpy(&value, nonce.data(), sizeof value);
    return static_cast<std::size_t>(value);
}

void EncryptedFennowChannel::send(const FennowMessage& message, std::uint32_t streamID, FrameFlags flags) {
    FennowFrame frame = message.encodeFrame(streamID, flags);
    if (cipher_) {
        const auto aad = associatedData(frame);
        frame.payload = cipher_->seal(frame.payload, ByteView(aad.data(), aad.size()));
    }
    transport_->send(frame);
}

std::shared_ptr<AsyncStream<FennowMessage>> EncryptedFennowChannel::incomingMessages() {
    auto stream = messages_.stream();
    bool startRelay = false;
    {
        std::lock_guard guard(lock_);
        if (!relayStarted_ && !closed_) {
            relayStarted_ = true;
            startRelay = true;
        }
    }
    if (startRelay) {
        std::weak_ptr<EncryptedFennowChannel> weak = weak_from_this();
        std::stop_source stop = Task::detached([weak](std::stop_token token) {
            auto self = weak.lock();
            if (!self) return;
            self->relay(token);
        });
        bool cancelNow = false;
        {
            std::lock_guard guard(lock_);
            relayStop_ = stop;
            cancelNow = closed_;
        }
        if (cancelNow) stop.request_stop();
    }
    return stream;
}

std::optional<FennowMessage> EncryptedFennowChannel::unwrap(const FennowFrame& frame) {
    try {
        if (!cipher_) return FennowMessage::decode(frame);
        const auto aad = associatedData(frame);
        FennowFrame plain = frame;
        plain.payload = cipher_->open(frame.payload, ByteView(aad.data(), aad.size()));
        // Opened, so the payload is at least nonce + tag long and the nonce is authentic.
        std::array<std::uint8_t, kNonceSize> nonce{};
        std::copy_n(frame.payload.begin(), kNonceSize, nonce.begin());
        if (!seenNonces_.insert(nonce).second) return std::nullopt;  // replayed frame
        return FennowMessage::decode(plain);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void EncryptedFennowChannel::relay(std::stop_token stop) {
    auto frames = transport_->incomingFrames();
    auto messages = messages_.stream();
    while (true) {
        // With a read-ahead on the messages, no frame is taken while the reader is that far behind.
        if (!messages->waitForRoom(stop)) {
            messages_.finish();
            return;
        }
        std::optional<FennowFrame> frame = frames->next(stop);
        if (stop.stop_requested()) {
            messages_.finish();
            return;
        }
        if (!frame) {
            // The transport's frames ended; the transport has closed itself.
            messages_.finish();
            return;
        }
        std::optional<FennowMessage> message = unwrap(*frame);
        if (!message) {
            close();
            return;
        }
        messages_.yield(std::move(*message));
    }
}

void EncryptedFennowChannel::close() {
    std::stop_source stop;
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        stop = std::exchange(relayStop_, std::stop_source(std::nostopstate));
    }
    if (stop.stop_possible()) stop.request_stop();
    transport_->close();
    messages_.finish();
}

}  // namespace fennow
