// EncryptedFennowChannel over real descriptors: sealing with the header as associated data,
// pass-through without a cipher, and every way an incoming frame ends the channel.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FrameTransportTestSupport.h"
#include "FennowCrypto/FennowSessionCipher.h"
#include "FennowTransport/EncryptedFennowChannel.h"

namespace fennow {
namespace {

using namespace fennow::testing;

// A matching pair: what one side seals the other opens.
struct CipherPair {
    // makeCiphers() fills this struct by position, so the mac side has to stay first: it gets the
    // cipher built with `false`, the phone the one built with `true`.
    FennowSessionCipher mac;
    FennowSessionCipher phone;
};

// Both ciphers start from the same two 32-byte inputs and differ in the last argument alone, which
// sets the direction. The inputs are fixed, so frames sealed by one pair open with another pair
// made here.
CipherPair makeCiphers() {
    const Bytes shared(32, 0x11);
    const Bytes pairingSecret(32, 0x22);
    return {FennowSessionCipher(shared, pairingSecret, false), FennowSessionCipher(shared, pairingSecret, true)};
}

// The tests use `ms` as a serial number: comparing a received heartbeat with heartbeat(n) shows
// which message arrived.
FennowMessage heartbeat(std::int64_t ms) { return FennowMessage::heartbeat({ms, TransportMode::ble}); }

// A channel on one end of a socketpair; the test plays the phone byte by byte on the other.
class ChannelWireTest : public ::testing::Test {
public:
    // May be called again within a test: the new RawPeer replaces the old one, whose destructor
    // closes its descriptor, and a fresh connection and channel follow. The ciphers stay as they
    // are, so frames sealed before a reopen still open afterwards.
    void open(bool sealing, std::size_t maxSealedFrames = EncryptedFennowChannel::defaultMaxSealedFrames) {
        auto [mine, theirs] = makeSocketPair();
        peer = std::make_unique<RawPeer>(theirs);
        // One descriptor serves as both the reading and the writing end.
        connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.channel");
        connection->start();
        channel = EncryptedFennowChannel::create(
            connection, sealing ? std::optional<FennowSessionCipher>(ciphers.mac) : std::nullopt, maxSealedFrames);
    }

    // The frame the phone would send for `message`, sealed with the phone's keys.
    FennowFrame phoneFrame(const FennowMessage& message) {
        FennowFrame frame = message.encodeFrame();
        const auto aad = EncryptedFennowChannel::associatedData(frame);
        // The associated data leaves out the payload length, so it can be taken from the plain
        // frame and still match after sealing has made the payload longer.
        frame.payload = ciphers.phone.seal(frame.payload, ByteView(aad.data(), aad.size()));
        return frame;
    }

    CipherPair ciphers = makeCiphers();
    std::unique_ptr<RawPeer> peer;
    std::shared_ptr<StreamFrameConnection> connection;
    std::shared_ptr<EncryptedFennowChannel> channel;
};

TEST(EncryptedChannelTest, AssociatedDataIsTheHeaderWithoutMagicAndLength) {
    // The stream id has four different bytes, so a wrong byte order would show: 0x0A0B0C0D must
    // come out as 0A 0B 0C 0D, after version, flags and the two-byte type.
    FennowFrame frame = makeFrame(MessageType::mediaChunk, {1, 2, 3}, 0x0A0B0C0D);
    frame.flags = FrameFlags(std::uint8_t{0x81});
    const auto aad = EncryptedFennowChannel::associatedData(frame);
    const std::array<std::uint8_t, 8> expected{0x01, 0x81, 0x00, 0x31, 0x0A, 0x0B, 0x0C, 0x0D};
    EXPECT_EQ(aad, expected);
    const Bytes wire = FrameCodec::encode(frame);
    // Skipping the two magic bytes, the next eight bytes on the wire must equal the associated
    // data, so a receiver can rebuild it from the header it read.
    EXPECT_TRUE(std::equal(aad.begin(), aad.end(), wire.begin() + 2));
}

TEST_F(ChannelWireTest, SealedFramesKeepTheirHeaderAndOpenAtThePeer) {
    open(true);
    const FennowMessage chunk = FennowMessage::mediaChunk(42, Bytes(500, 0xEE));
    channel->send(heartbeat(7));
    channel->send(chunk);

    for (const FennowMessage& sent : {heartbeat(7), chunk}) {
        auto wire = peer->readFrame();
        ASSERT_TRUE(wire.has_value());
        const FennowFrame plain = sent.encodeFrame();
        EXPECT_EQ(wire->version, plain.version);
        EXPECT_EQ(wire->flags, plain.flags);
        EXPECT_EQ(wire->messageType, plain.messageType);
        EXPECT_EQ(wire->streamID, plain.streamID);  // the chunk's transfer id
        EXPECT_EQ(wire->payload.size(), plain.payload.size() + FennowSessionCipher::overhead);
        // The associated data is rebuilt from the received header, not from `plain`. Opening
        // therefore succeeds only if the sender sealed with the same header it put on the wire.
        const auto aad = EncryptedFennowChannel::associatedData(*wire);
        EXPECT_EQ(ciphers.phone.open(wire->payload, ByteView(aad.data(), aad.size())), plain.payload);
    }
}

TEST_F(ChannelWireTest, WithoutACipherTheWireCarriesExactlyTheEncodedFrame) {
    open(false);
    EXPECT_FALSE(channel->isSealing());
    channel->send(heartbeat(99));
    EXPECT_EQ(peer->readFrame(), heartbeat(99).encodeFrame());

    peer->writeFrame(heartbeat(5).encodeFrame());
    EXPECT_EQ(nextGuarded(channel->incomingMessages()), heartbeat(5));
    EXPECT_EQ(channel->transportMode(), TransportMode::ble);
}

TEST_F(ChannelWireTest, IncomingSealedMessagesArriveInOrder) {
    open(true);
    auto messages = channel->incomingMessages();
    // Compares the stream pointers: a second call must hand out the same stream, not a new one
    // that would compete for messages.
    EXPECT_EQ(messages, channel->incomingMessages());
    const FennowMessage chunk = FennowMessage::mediaChunk(9, Bytes(64, 1));
    peer->writeFrame(phoneFrame(heartbeat(1)));
    peer->writeFrame(phoneFrame(chunk));
    peer->writeFrame(phoneFrame(heartbeat(3)));
    EXPECT_EQ(nextGuarded(messages), heartbeat(1));
    EXPECT_EQ(nextGuarded(messages), chunk);
    EXPECT_EQ(nextGuarded(messages), heartbeat(3));
}

// Each of these frames must end the channel: nothing from it (or after it) is delivered, the
// transport closes (the phone sees the end of the stream) and the message stream finishes.
TEST_F(ChannelWireTest, AFrameThatDoesNotOpenOrDecodeClosesTheChannel) {
    struct Case {
        const char* name;
        // Takes the fixture so that the frame is sealed when the case runs, with the ciphers of
        // the running test.
        std::function<FennowFrame(ChannelWireTest&)> make;
    };
    const std::vector<Case> cases{
        {"message type changed in transit",
         [](ChannelWireTest& t) {
             FennowFrame f = t.phoneFrame(heartbeat(1));
             // The header is changed after sealing. The frame stays well formed on the wire, but
             // the receiver computes other associated data than the phone sealed with, so opening
             // fails.
             f.messageType = MessageType::textCommit;
             return f;
         }},
        {"stream id changed in transit",
         [](ChannelWireTest& t) {
             FennowFrame f = t.phoneFrame(FennowMessage::mediaChunk(1, Bytes(10, 2)));
             f.streamID = 2;
             return f;
         }},
        {"flags changed in transit",
         [](ChannelWireTest& t) {
             FennowFrame f = t.phoneFrame(heartbeat(1));
             f.flags = FrameFlags::ackRequired;
             return f;
         }},
        {"ciphertext byte flipped",
         [](ChannelWireTest& t) {
             FennowFrame f = t.phoneFrame(heartbeat(1));
             // Index nonceSize is the first byte after the nonce, so the nonce itself stays
             // intact.
             f.payload[FennowSessionCipher::nonceSize] ^= 0x01;
             return f;
         }},
        {"shorter than nonce and tag", [](ChannelWireTest&) { return makeFrame(MessageType::heartbeat, Bytes(27, 0)); }},
        {"unsealed frame on a sealing channel",
         [](ChannelWireTest&) { return heartbeat(1).encodeFrame(); }},
        {"sealed with the wrong direction's key",
         [](ChannelWireTest& t) {
             FennowFrame f = heartbeat(1).encodeFrame();
             const auto aad = EncryptedFennowChannel::associatedData(f);
             // Header and associated data are right here; the key is the one the channel seals
             // with itself. A frame reflected back to its sender must not open.
             f.payload = t.ciphers.mac.seal(f.payload, ByteView(aad.data(), aad.size()));
             return f;
         }},
        {"opens but is not the announced message",
         [](ChannelWireTest& t) {
             // This one is sealed correctly and passes the cipher, so the channel has to end at
             // the later step, decoding `{}` as a heartbeat.
             FennowFrame f = makeFrame(MessageType::heartbeat, Bytes{'{', '}'});
             const auto aad = EncryptedFennowChannel::associatedData(f);
             f.payload = t.ciphers.phone.seal(f.payload, ByteView(aad.data(), aad.size()));
             return f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open(true);
        auto messages = channel->incomingMessages();
        // One write puts the good, the bad and the trailing frame on the socket together. Written
        // separately, the last could fail because the channel had already closed.
        peer->writeFrames({phoneFrame(heartbeat(100)), c.make(*this), phoneFrame(heartbeat(101))});
        EXPECT_EQ(nextGuarded(messages), heartbeat(100));
        EXPECT_TRUE(endsGuarded(messages));
        // Checked without waiting, so the connection must already be closed when the message
        // stream ends.
        EXPECT_TRUE(connection->isClosed());
        EXPECT_TRUE(peer->seesEndOfStream());
        EXPECT_THROW(channel->send(heartbeat(2)), FennowTransportError);
    }
}

TEST_F(ChannelWireTest, AReplayedSealedFrameClosesTheChannel) {
    open(true);
    auto messages = channel->incomingMessages();
    // Sealed once and written twice, so both copies carry the same nonce.
    const FennowFrame paste = phoneFrame(FennowMessage::keyEvent({FennowKeyCode::paste, false}));
    // The paste is recorded and played back.
    peer->writeFrames({paste, phoneFrame(heartbeat(1)), paste, phoneFrame(heartbeat(2))});
    EXPECT_EQ(nextGuarded(messages), FennowMessage::keyEvent({FennowKeyCode::paste, false}));
    EXPECT_EQ(nextGuarded(messages), heartbeat(1));
    EXPECT_TRUE(endsGuarded(messages));
    EXPECT_TRUE(connection->isClosed());
}

TEST_F(ChannelWireTest, ASessionOpensABoundedNumberOfSealedFramesAndRemembersEveryOneOfThem) {
    // Every nonce of the session is kept (none may be played back), so their number is bounded:
    // here 2,000 frames. Played back after all of them, the first frame is still recognised; a
    // fresh frame past the bound closes the channel too.
    std::vector<FennowFrame> sent;
    // Both rounds reuse these frames. The second round can accept them again because its new
    // channel has no memory of the nonces the first one saw.
    for (int i = 0; i < 2000; ++i) sent.push_back(phoneFrame(heartbeat(i)));
    for (const bool replay : {true, false}) {
        SCOPED_TRACE(replay ? "the first frame again" : "a fresh frame past the bound");
        open(true, 2000);
        auto messages = channel->incomingMessages();
        std::vector<FennowFrame> frames = sent;
        // The replay takes the place of the 2000th frame: 1999 fresh frames are delivered, and the
        // closing frame is still within the bound, so the repeat alone ends the channel.
        if (replay) frames.back() = sent.front();
        frames.push_back(phoneFrame(heartbeat(9999)));  // after the closing frame: never delivered
        // Inserted before the trailing 9999, this is frame number 2001, one past the bound.
        if (!replay) frames.insert(frames.end() - 1, phoneFrame(heartbeat(2000)));
        // Writing runs on its own thread because the frames may exceed the socket buffer, and the
        // write would then block until the channel reads.
        std::thread writer([&] { peer->writeFrames(frames); });
        const int delivered = replay ? 1999 : 2000;
        std::stop_source guard;  // one watchdog for the whole read
        // The captured copy of `guard` shares its stop state, so a request made in the task
        // reaches the tokens used in the loop below.
        Task watchdog([guard](std::stop_token token) mutable {
            if (sleepFor(token, kGuard)) guard.request_stop();
        });
        for (int i = 0; i < delivered; ++i) ASSERT_EQ(messages->next(guard.get_token()), heartbeat(i)) << i;
        watchdog.cancel();
        EXPECT_TRUE(endsGuarded(messages));
        EXPECT_TRUE(connection->isClosed());
        writer.join();
    }
}

// The wire has no sequence numbers: frames that arrive reordered each open on their own. This
// test pins down that limit of the design (dropping a frame is equally undetectable).
TEST_F(ChannelWireTest, ReorderedSealedFramesAreNotDetectable) {
    open(true);
    auto messages = channel->incomingMessages();
    const FennowFrame first = phoneFrame(heartbeat(1));
    const FennowFrame second = phoneFrame(heartbeat(2));
    peer->writeFrame(second);
    peer->writeFrame(first);
    EXPECT_EQ(nextGuarded(messages), heartbeat(2));
    EXPECT_EQ(nextGuarded(messages), heartbeat(1));
}

TEST_F(ChannelWireTest, SealingLeavesRoomForTheOverheadOnly) {
    open(true);
    // Sealing adds `overhead` bytes, so a chunk of this size fills the payload limit exactly and
    // one more byte exceeds it.
    const std::size_t largest = FennowConstants::maxPayloadLength - FennowSessionCipher::overhead;
    try {
        channel->send(FennowMessage::mediaChunk(1, Bytes(largest + 1)));
        FAIL() << "oversized sealed chunk was sent";
    } catch (const FrameCodecError& error) {
        // The reported size is that of the sealed payload: largest + 1 + overhead, which is
        // maxPayloadLength + 1.
        EXPECT_EQ(error, FrameCodecError::payloadTooLarge(FennowConstants::maxPayloadLength + 1));
    }
    // Reads in parallel, since a payload of the maximum size may not fit the socket buffer and
    // send() could block.
    std::thread reader([&] {
        auto frame = peer->readFrame();  // the first frame on the wire is the one that fits
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->payload.size(), FennowConstants::maxPayloadLength);
    });
    channel->send(FennowMessage::mediaChunk(1, Bytes(largest)));
    reader.join();
}

TEST_F(ChannelWireTest, PeerEndOfStreamFinishesTheMessages) {
    open(true);
    auto messages = channel->incomingMessages();
    peer->writeFrame(phoneFrame(heartbeat(1)));
    // Bytes written before the close remain readable, so the heartbeat must arrive before the end.
    peer->closeNow();
    EXPECT_EQ(nextGuarded(messages), heartbeat(1));
    EXPECT_TRUE(endsGuarded(messages));
}

TEST_F(ChannelWireTest, CloseBeforeAndAfterReadingFinishesOnceAndClosesTheTransport) {
    open(true);
    channel->close();
    channel->close();
    EXPECT_TRUE(connection->isClosed());
    // The stream is first requested after the close and must already be finished.
    EXPECT_TRUE(endsGuarded(channel->incomingMessages()));
    EXPECT_TRUE(peer->seesEndOfStream());

    open(false);
    auto messages = channel->incomingMessages();
    // The close may land before or during the read; the stream has to end either way.
    std::thread closer([&] { channel->close(); });
    EXPECT_TRUE(endsGuarded(messages));
    closer.join();
}

TEST(EncryptedChannelPairTest, TwoChannelsTalkBothWaysWhileSendingConcurrently) {
    auto pair = makeConnectedPair();
    CipherPair ciphers = makeCiphers();
    auto mac = EncryptedFennowChannel::create(pair.a, ciphers.mac);
    auto phone = EncryptedFennowChannel::create(pair.b, ciphers.phone);
    // Stays below 256, so the cast to a byte gives each chunk a distinct fill value.
    constexpr int kCount = 200;
    std::thread phoneSender([&] {
        for (int i = 0; i < kCount; ++i) phone->send(heartbeat(i));
    });
    std::thread macSender([&] {
        for (int i = 0; i < kCount; ++i) mac->send(FennowMessage::mediaChunk(7, Bytes(100, static_cast<std::uint8_t>(i))));
    });
    // The senders are already running, so messages that arrive before this call must be kept for
    // the loop to start at 0.
    auto atMac = mac->incomingMessages();
    auto atPhone = phone->incomingMessages();
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(nextGuarded(atMac), heartbeat(i));
        EXPECT_EQ(nextGuarded(atPhone), FennowMessage::mediaChunk(7, Bytes(100, static_cast<std::uint8_t>(i))));
    }
    phoneSender.join();
    macSender.join();
    // Closing one side is enough: the phone's stream ends through the socket, with no extra
    // message before it.
    mac->close();
    EXPECT_TRUE(endsGuarded(atPhone));
}

}  // namespace
}  // namespace fennow
