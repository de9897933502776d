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
                                                                       std::optional<FennowSessionCipher> cipher,
                                                                       std::size_t maxSealedFrames) {
    return std::make_shared<EncryptedFennowChannel>(PrivateTag{}, std::move(transport), std::move(cipher),
                                                    maxSealedFrames);
}

EncryptedFennowChannel::EncryptedFennowChannel(PrivateTag, std::shared_ptr<FennowFrameTransport> transport,
                                               std::optional<FennowSessionCipher> cipher, std::size_t maxSealedFrames)
    : transport_(std::move(transport)), cipher_(std::move(cipher)), maxSealedFrames_(maxSealedFrames) {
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

bool EncryptedFennowChannel::NonceSet::insert(const Nonce& nonce) {
    static constexpr Nonce zero{};
    if (nonce == zero) return !std::exchange(zeroSeen_, true);
    if ((count_ + 1) * 2 > slots_.size()) grow();
    // The nonces are random: any eight of their bytes already spread well.
    std::uint64_t hash = 0;
    std::memcpy(&hash, nonce.data(), sizeof hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t index = static_cast<std::size_t>(hash) & mask;; index = (index + 1) & mask) {
        if (slots_[index] == nonce) return false;
        if (slots_[index] == zero) {
            slots_[index] = nonce;
            ++count_;
            return true;
        }
    }
}

void EncryptedFennowChannel::NonceSet::grow() {
    const std::size_t capacity = std::max<std::size_t>(1024, slots_.size() * 2);
    std::vector<Nonce> old = std::exchange(slots_, std::vector<Nonce>(capacity));
    count_ = 0;
    const bool zero = zeroSeen_;
    for (const Nonce& nonce : old) {
        if (nonce != Nonce{}) insert(nonce);
    }
    zeroSeen_ = zero;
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
        // A replayed frame, or one more than the session may open (its nonce could not be kept).
        if (seenNonces_.size() + 1 > maxSealedFrames_ || !seenNonces_.insert(nonce)) return std::nullopt;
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
