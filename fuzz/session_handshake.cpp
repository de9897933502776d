// fuzz-libs: FennowTransport
// The companion's side of the session handshake against an arbitrary phone: every frame before
// authentication is untrusted. The input is an option byte (pairing window open or expired, phone
// already known, sealing) followed by records that each make one frame: a raw frame of any type,
// the phone's genuine HELLO, a genuine PAIR_REQUEST with one field replaced, or an AUTH_CHALLENGE
// with fuzzed fields. The handshake must end with a session or an error, never crash or hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/InMemoryPairedDeviceStore.h"
#include "FennowCrypto/PairingQRCodePayload.h"
#include "FennowProtocol/FrameCodec.h"
#include "FennowTransport/FennowSessionHandshake.h"

using namespace fennow;

namespace {

// A transport whose frames are all there from the start and whose stream then ends, so no read
// waits; what the server sends is dropped.
class ScriptedTransport final : public FennowFrameTransport {
public:
    explicit ScriptedTransport(const std::vector<FennowFrame>& frames) : frames_(std::make_shared<AsyncStream<FennowFrame>>()) {
        for (const FennowFrame& f : frames) frames_->yield(f);
        frames_->finish();
    }
    TransportMode transportMode() const override { return TransportMode::ble; }
    std::shared_ptr<AsyncStream<FennowFrame>> incomingFrames() override { return frames_; }
    void send(const FennowFrame& frame) override { FrameCodec::encode(frame); }
    using FennowFrameTransport::send;
    void close() override { frames_->finish(); }

private:
    std::shared_ptr<AsyncStream<FennowFrame>> frames_;
};

struct Fixture {
    DeviceIdentity mac{"fuzz-mac"};
    DeviceIdentity phone{"fuzz-phone"};
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'800'000'000)};
    PairingQRCodePayload window = PairingQRCodePayload::generate(mac, "Mac", now, 120);
};

const Fixture& fixture() {
    static const Fixture f;
    return f;
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    Bytes bytes() {
        const std::size_t length = std::min<std::size_t>(byte() | (std::size_t{byte()} << 8), size_ - std::min(pos_, size_));
        Bytes out(data_ + pos_, data_ + pos_ + length);
        pos_ += length;
        return out;
    }
    std::string text() {
        Bytes b = bytes();
        return std::string(b.begin(), b.end());
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

FennowFrame makeFrame(Reader& in, const Fixture& f) {
    const std::uint8_t kind = in.byte();
    switch (kind % 4) {
        case 0: {
            FennowFrame frame;
            frame.messageType = allMessageTypes[in.byte() % allMessageTypes.size()];
            frame.streamID = in.byte();
            frame.payload = in.bytes();
            return frame;
        }
        case 1:
            return FennowMessage::hello({1, f.phone.deviceID(), "Phone", DevicePlatform::ios,
                                         FennowSessionHandshake::helloCapabilities()})
                .encodeFrame();
        case 2: {
            PairRequestPayload request{CryptoEncoding::base64Encode(f.window.pairingNonce), f.phone.deviceID(),
                                       f.phone.publicKeyBase64(), std::nullopt, "Phone"};
            const std::uint8_t field = in.byte();
            const std::string value = in.text();
            switch (field % 5) {
                case 0: request.pairingNonce = value; break;
                case 1: request.clientDeviceID = value; break;
                case 2: request.clientPublicKeyB64 = value; break;
                case 3: request.pinCode = value; break;
                default: request.clientPublicKeyB64 = CryptoEncoding::base64Encode(Bytes(value.begin(), value.end()));
            }
            try {
                return FennowMessage::pairRequest(request).encodeFrame();
            } catch (...) {
                return FennowFrame{};  // text that is not UTF-8 cannot be written as JSON
            }
        }
        default: {
            AuthChallengePayload challenge{f.phone.deviceID(), in.text(), in.text(), in.text()};
            if (kind & 0x10) {
                challenge.nonceB64 = CryptoEncoding::base64Encode(in.bytes());
                challenge.ephemeralPublicKeyB64 = CryptoEncoding::base64Encode(in.bytes());
                challenge.signatureB64 = CryptoEncoding::base64Encode(in.bytes());
            }
            try {
                return FennowMessage::authChallenge(challenge).encodeFrame();
            } catch (...) {
                return FennowFrame{};
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Fixture& f = fixture();
    Reader in(data, size);
    const std::uint8_t options = in.byte();
    std::vector<FennowFrame> frames;
    while (!in.done() && frames.size() < 8) frames.push_back(makeFrame(in, f));

    auto store = std::make_shared<InMemoryPairedDeviceStore>();
    if (options & 0x02) {
        store->upsert({f.phone.deviceID(), "Phone", DevicePlatform::ios, f.phone.publicKeyRaw(), f.window.pairingSecret,
                       std::nullopt, std::nullopt, std::nullopt, 0});
    }
    std::optional<PairingQRCodePayload> pairing;
    if (options & 0x01) pairing = f.window;
    const auto at = (options & 0x04) ? f.now + std::chrono::seconds(121) : f.now;
    ServerHandshakeGuard guard;
    auto transport = std::make_shared<ScriptedTransport>(frames);
    try {
        auto session = FennowSessionHandshake::handleServerHandshake(transport, f.mac, "Mac", pairing, store, at,
                                                                     (options & 0x08) != 0, guard);
        session.channel->close();
    } catch (const std::exception&) {
        // Every rejection is an exception; only a crash or a hang is a finding.
    }
    return 0;
}
