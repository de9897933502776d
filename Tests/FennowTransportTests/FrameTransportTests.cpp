// StreamFrameConnection over real descriptors: framing across reads, end of stream, close
// semantics, writes that block or fail, and the transport error texts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FrameTransportTestSupport.h"
#include "FennowTransport/FennowFrameTransport.h"
#include "FennowTransport/StreamFrameConnection.h"

namespace fennow {
namespace {

using namespace fennow::testing;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Equality looks at the kind and, for connectionFailed, at the detail too, so "x" and "y" differ.
// The detail is also what what() returns for that kind; the other two kinds carry a fixed
// sentence.
TEST(FennowTransportErrorTest, DescriptionsAndEquality) {
    EXPECT_STREQ(FennowTransportError::connectionFailed("Broken pipe").what(), "Broken pipe");
    EXPECT_STREQ(FennowTransportError::connectionClosed().what(), "Connection was closed before handshake completed.");
    EXPECT_STREQ(FennowTransportError::invalidEndpoint().what(), "Invalid Mac host address or port.");
    EXPECT_EQ(FennowTransportError::connectionFailed("x"), FennowTransportError::connectionFailed("x"));
    EXPECT_FALSE(FennowTransportError::connectionFailed("x") == FennowTransportError::connectionFailed("y"));
    EXPECT_FALSE(FennowTransportError::connectionClosed() == FennowTransportError::invalidEndpoint());
}

// Each test drives the connection on one end of a fresh socket pair and plays the remote side by
// hand through `peer` on the other. The reader is not started here, because some tests close first
// or start twice.
class StreamFrameConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto [mine, theirs] = makeSocketPair();
        peer = std::make_unique<RawPeer>(theirs);
        // One descriptor serves as both input and output, so ending the connection shows up at the
        // peer as an end of stream. The tests that need the two directions to fail separately
        // build their own connection.
        connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.io");
    }

    std::unique_ptr<RawPeer> peer;
    std::shared_ptr<StreamFrameConnection> connection;
};

TEST_F(StreamFrameConnectionTest, FramesSplitAndMergedAcrossReadsArriveWholeAndInOrder) {
    connection->start();
    connection->start();  // a second start neither reopens nor adds a reader
    auto frames = connection->incomingFrames();
    EXPECT_EQ(frames, connection->incomingFrames());

    const FennowFrame first = makeFrame(MessageType::heartbeat, text("{\"a\":1}"));
    // The 40,000-byte payload and the nonzero stream ID make this frame differ from its neighbours
    // in size and header, so a wrong split between the merged frames would show up in the
    // comparison.
    const FennowFrame second = makeFrame(MessageType::mediaChunk, Bytes(40'000, 0x5A), 42);
    const FennowFrame third = makeFrame(MessageType::textCommit, {});

    // Two frames in one write.
    Bytes merged = FrameCodec::encode(first);
    // Both encodings are joined into one buffer so that the end of the first frame and the start
    // of the second can reach the reader together; it has to keep the remainder for the next
    // frame.
    Bytes secondBytes = FrameCodec::encode(second);
    merged.insert(merged.end(), secondBytes.begin(), secondBytes.end());
    peer->write(merged);
    EXPECT_EQ(nextGuarded(frames), first);
    EXPECT_EQ(nextGuarded(frames), second);

    // One frame dribbled in pieces: nothing until the last byte, then exactly once.
    const Bytes thirdBytes = FrameCodec::encode(third);
    // The third frame has no payload, so its last byte still belongs to the header, and the frame
    // counts as complete as soon as the header is, with no further read.
    for (std::size_t i = 0; i < thirdBytes.size(); ++i) {
        peer->write(Bytes{thirdBytes[i]});
        // The emptiness check is left out after the last byte, since the frame may rightly have
        // arrived by then. For earlier bytes it cannot fail by bad timing: the yield only gives
        // the reader a chance to deliver too early.
        if (i + 1 < thirdBytes.size()) {
            std::this_thread::yield();
            EXPECT_FALSE(frames->tryNext().has_value());
        }
    }
    EXPECT_EQ(nextGuarded(frames), third);
    // An empty buffer after the third frame shows that none of the three was delivered twice.
    EXPECT_EQ(frames->bufferedCount(), 0u);
}

// A bad frame also discards the good one that came in with it: the stream ends without handing
// anything out, and the peer sees the socket close.
TEST_F(StreamFrameConnectionTest, ValidFrameFollowedByBadMagicDeliversNothingAndCloses) {
    connection->start();
    Bytes bytes = FrameCodec::encode(makeFrame(MessageType::heartbeat, text("{}")));
    Bytes bad = FrameCodec::encode(makeFrame(MessageType::heartbeat, text("{}")));
    bad[1] = 0x59;  // "QY"
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    // Both frames go out in a single write. With two writes the reader could deliver the first
    // frame before it met the bad one.
    peer->write(bytes);

    EXPECT_TRUE(endsGuarded(connection->incomingFrames()));
    EXPECT_TRUE(connection->isClosed());
    EXPECT_TRUE(peer->seesEndOfStream());
}

// Writes `frame` again and again until the other end closes or `limit` bytes went out; returns
// whether the other end closed.
bool floodUntilClosed(int fd, const FennowFrame& frame, std::size_t limit) {
    const Bytes bytes = FrameCodec::encode(frame);
    std::size_t sent = 0;
    while (sent < limit) {
        std::size_t done = 0;
        // A send may accept only part of the frame, so the loop goes on from `done` until the
        // whole encoding is out. Restarting at the beginning would corrupt the framing and close
        // the connection for the wrong reason.
        while (done < bytes.size()) {
            // MSG_DONTWAIT reports a full socket as EAGAIN, so the wait below can be limited in
            // time. MSG_NOSIGNAL turns a closed peer into EPIPE, where a SIGPIPE would end the
            // test process.
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{fd, POLLOUT, 0};
                // Running into the guard means the other end neither read nor closed, which counts
                // as not closed.
                if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kGuard).count())) <= 0) return false;
                // poll reports POLLHUP and POLLERR even though only POLLOUT was asked for, so a
                // close during the wait is noticed here without another send.
                if (p.revents & (POLLHUP | POLLERR)) return true;
            } else {
                return errno == EPIPE || errno == ECONNRESET;
            }
        }
        // The limit is checked between whole frames, so the total may pass it by part of a frame.
        // With 600,000-byte payloads and a limit of 67,108,864 bytes, at most 112 frames go out.
        sent += bytes.size();
    }
    return false;
}

// The bound has to hold both for numerous tiny frames and for a few big ones, so one case sends
// two-byte payloads and the other 600,000-byte payloads. Passing it closes the connection, marks
// the stream as overflowed and drops what was queued.
TEST(StreamFrameConnectionFloodTest, APeerFloodingBeforeAuthenticationIsClosedAndBuffersLittle) {
    struct Case {
        const char* name;
        FennowFrame frame;
    };
    const Case cases[] = {
        {"many small frames", makeFrame(MessageType::heartbeat, text("{}"))},
        {"a few large frames", makeFrame(MessageType::mediaChunk, Bytes(600'000, 0x5A), 1)},
    };
    for (const Case& c : cases) {
        auto [mine, theirs] = makeSocketPair();
        RawPeer peer(theirs);
        auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.flood");
        connection->start();
        auto frames = connection->incomingFrames();  // nobody reads: the handshake has not begun
        EXPECT_TRUE(floodUntilClosed(peer.fd(), c.frame, 64 * 1'048'576)) << c.name << ": never closed";
        EXPECT_TRUE(connection->isClosed()) << c.name;
        EXPECT_TRUE(frames->overflowed()) << c.name;
        EXPECT_EQ(frames->bufferedCount(), 0u) << c.name << ": what was buffered is released";
        // The stream is over, so a direct next() comes back empty and does not wait for more.
        EXPECT_FALSE(frames->next().has_value()) << c.name;
    }
}

TEST(StreamFrameConnectionFloodTest, AfterTheBoundIsLiftedUnreadFramesQueueFreely) {
    auto [mine, theirs] = makeSocketPair();
    RawPeer peer(theirs);
    auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.flood");
    connection->start();
    auto frames = connection->incomingFrames();
    // The bound has to go before the peer starts writing; otherwise the unread chunks could
    // overflow the queue and close the connection.
    frames->removeBound();  // what an authenticated session does
    const FennowFrame chunk = makeFrame(MessageType::mediaChunk, Bytes(65'536, 0x5A), 1);
    for (int i = 0; i < 64; ++i) peer.writeFrame(chunk);  // 4 MiB nobody has read yet
    for (int i = 0; i < 64; ++i) ASSERT_EQ(nextGuarded(frames), chunk) << i;
    EXPECT_FALSE(connection->isClosed());
}

// Only a header is sent. A reader that waited for the announced payload before checking its length
// would stay waiting, and the stream would not end within the guard.
TEST_F(StreamFrameConnectionTest, OversizedLengthInHeaderClosesWithoutWaitingForPayload) {
    connection->start();
    Bytes header = FrameCodec::encode(makeFrame(MessageType::mediaChunk, {}));
    // The payload length sits in header bytes 10 to 13, most significant byte first: 0x10 << 16 is
    // 1,048,576, and the last byte adds 1.
    header[10] = 0x00, header[11] = 0x10, header[12] = 0x00, header[13] = 0x01;  // 1,048,577
    peer->write(header);
    EXPECT_TRUE(endsGuarded(connection->incomingFrames()));
}

// The peer's close follows its frame at once, so the reader may meet the end of the stream before
// anyone has asked for the frame. It must still come out first, and the end after it.
TEST_F(StreamFrameConnectionTest, PeerEndOfStreamFinishesFramesAfterDeliveringBufferedOnes) {
    connection->start();
    const FennowFrame frame = makeFrame(MessageType::heartbeat, text("{}"));
    peer->writeFrame(frame);
    peer->closeNow();
    auto frames = connection->incomingFrames();
    EXPECT_EQ(nextGuarded(frames), frame);
    EXPECT_TRUE(endsGuarded(frames));
    // close() was not called on this side: the peer's end of stream alone is enough to make send
    // throw.
    EXPECT_THROW(connection->send(frame), FennowTransportError);
}

TEST_F(StreamFrameConnectionTest, CloseIsIdempotentFromAnyThreadAndTheFramesFinishOnce) {
    connection->start();
    auto frames = connection->incomingFrames();
    std::vector<std::thread> closers;
    // Four closing threads race with each other and with the reader, which may be finishing the
    // same stream because of the peer's close. The later call covers a close after everything has
    // settled.
    for (int i = 0; i < 4; ++i) closers.emplace_back([&] { connection->close(); });
    peer->closeNow();  // the reader may see the end of stream at the same time
    for (auto& t : closers) t.join();
    connection->close();
    EXPECT_TRUE(endsGuarded(frames));
    EXPECT_TRUE(connection->isClosed());
}

TEST_F(StreamFrameConnectionTest, SendAfterCloseFailsWithConnectionClosedAndWritesNothing) {
    connection->start();
    connection->close();
    try {
        connection->send(makeFrame(MessageType::heartbeat, text("{}")));
        FAIL() << "send after close succeeded";
    } catch (const FennowTransportError& error) {
        EXPECT_EQ(error, FennowTransportError::connectionClosed());
        EXPECT_STREQ(error.what(), "Connection was closed before handshake completed.");
    }
    EXPECT_TRUE(peer->seesEndOfStream());  // shutdown reached the peer, and no byte before it
}

// start() after close() must not bring the connection back to life, and a caller that asks for
// frames still gets a stream, already finished, and does not hang.
TEST_F(StreamFrameConnectionTest, CloseBeforeStartLeavesAFinishedStreamAndStartDoesNothing) {
    connection->close();
    connection->start();
    EXPECT_TRUE(endsGuarded(connection->incomingFrames()));
}

TEST_F(StreamFrameConnectionTest, OversizedPayloadFailsWithCodecErrorAndConnectionStaysUsable) {
    connection->start();
    try {
        // The length is refused before a byte is written. Had part of the frame gone out, the peer
        // could not find the start of the next one, and the connection would be useless.
        connection->send(makeFrame(MessageType::mediaChunk, Bytes(FennowConstants::maxPayloadLength + 1)));
        FAIL() << "oversized frame was sent";
    } catch (const FrameCodecError& error) {
        EXPECT_EQ(error, FrameCodecError::payloadTooLarge(FennowConstants::maxPayloadLength + 1));
    }
    const FennowFrame frame = makeFrame(MessageType::heartbeat, text("{}"));
    connection->send(frame);
    EXPECT_EQ(peer->readFrame(), frame);  // the first bytes on the wire are this frame's
}

TEST_F(StreamFrameConnectionTest, SendWaitsForAPeerThatReadsNothingAndDeliversTheWholeFrame) {
    connection->start();
    // A maximum-size frame overflows the socket buffers: the writer must wait for the peer.
    const FennowFrame big = makeFrame(MessageType::mediaChunk, Bytes(FennowConstants::maxPayloadLength, 0xA5), 7);
    std::atomic<bool> sent{false};
    // send blocks until the peer has taken enough of the frame, so it needs its own thread while
    // this one does the reading.
    std::thread sender([&] {
        connection->send(big);
        sent = true;
    });
    const Bytes expected = FrameCodec::encode(big);
    // Comparing the full encoding checks that the writer resumes at the right offset after each
    // partial write, with no byte lost or repeated.
    EXPECT_EQ(peer->readExactly(expected.size()), expected);
    // `sent` is set only after send returns, so it is checked after the join; before it, the peer
    // could have the last byte while the sender has not yet stored the flag.
    sender.join();
    EXPECT_TRUE(sent);
}

TEST_F(StreamFrameConnectionTest, CloseWakesASendBlockedOnAFullPeer) {
    connection->start();
    const FennowFrame big = makeFrame(MessageType::mediaChunk, Bytes(FennowConstants::maxPayloadLength, 1), 7);
    std::thread sender([&] {
        EXPECT_THROW(connection->send(big), FennowTransportError);
    });
    // Wait until bytes are stuck in the socket, then close under the blocked writer.
    ASSERT_FALSE(peer->readSome().empty());
    connection->close();
    sender.join();
}

TEST_F(StreamFrameConnectionTest, ConcurrentSendersNeverInterleaveFrames) {
    connection->start();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The stream ID tells who sent the frame and which one it is: sender 2's frame 7
                // has ID 2007 and a payload of 3007 bytes of value 2. This stays unambiguous as
                // long as a sender sends fewer than 1000 frames.
                connection->send(makeFrame(MessageType::mediaChunk, Bytes(3000 + i, static_cast<std::uint8_t>(t)),
                                           static_cast<std::uint32_t>(t * 1000 + i)));
            }
        });
    }
    // Holds the index expected next from each sender, starting at zero on first use. Order is
    // required within one sender only; frames of different senders may mix freely.
    std::map<int, int> nextIndex;
    for (int n = 0; n < kThreads * kPerThread; ++n) {
        auto frame = peer->readFrame();
        ASSERT_TRUE(frame.has_value());
        const int thread = static_cast<int>(frame->streamID / 1000);
        const int index = static_cast<int>(frame->streamID % 1000);
        EXPECT_EQ(index, nextIndex[thread]++) << "frames of one sender out of order";
        // Length and fill byte both follow from the stream ID, so bytes of another sender's frame
        // inside this one would not match.
        EXPECT_EQ(frame->payload, Bytes(3000 + index, static_cast<std::uint8_t>(thread)));
    }
    // Joined only after the 100 frames are read, because a sender may be waiting for the peer to
    // make room.
    for (auto& s : senders) s.join();
}

TEST_F(StreamFrameConnectionTest, SendMessageEncodesOnStreamZeroWithEmptyFlags) {
    connection->start();
    const auto message = FennowMessage::heartbeat({123, TransportMode::ble});
    connection->send(message);
    auto frame = peer->readFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, message.encodeFrame(0, {}));
    EXPECT_EQ(FennowMessage::decode(*frame), message);

    // An invalid UTF-8 text cannot be encoded: the writer's error, nothing sent.
    const auto bad = FennowMessage::heartbeat({1, TransportMode::ble});
    EXPECT_ANY_THROW(connection->send(FennowMessage::error({FennowErrorCode::internalError, "\xff\xfe", false})));
    connection->send(bad);
    EXPECT_EQ(peer->readFrame(), bad.encodeFrame());
}

TEST(StreamFrameConnectionWriteTest, PacketDescriptorReceivesTheFrameInCappedPiecesInOrder) {
    // A SOCK_SEQPACKET socket keeps message boundaries, so each write of the connection arrives as
    // one packet and its size can be checked. A stream socket would blur them.
    auto [mine, theirs] = makeSocketPair(SOCK_SEQPACKET);
    RawPeer peer(theirs);
    // The last argument caps a single write at 100 bytes; the 1000-byte payload plus its header
    // therefore needs at least 11 packets.
    auto connection = StreamFrameConnection::create(mine, mine, TransportMode::ble, "test.seq", 100);
    connection->start();
    Bytes payload(1000);
    // Steps of 7 modulo 256 repeat only after 256 bytes, so 100-byte pieces that were swapped or
    // repeated would change the result.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const FennowFrame frame = makeFrame(MessageType::mediaChunk, payload, 3);
    connection->send(frame);
    const Bytes expected = FrameCodec::encode(frame);
    Bytes received;
    while (received.size() < expected.size()) {
        Bytes packet = peer.readSome();
        ASSERT_FALSE(packet.empty());
        EXPECT_LE(packet.size(), 100u);
        received.insert(received.end(), packet.begin(), packet.end());
    }
    EXPECT_EQ(received, expected);
    connection->close();
}

// Separate input and output descriptors, so a failing output does not end the reader.
TEST(StreamFrameConnectionWriteTest, WriteErrorsCarryTheSystemTextAndCloseOnlyWhenMidFrame) {
    struct Case {
        const char* name;
        bool midFrame;
    };
    for (const Case& c : {Case{"at frame start", false}, Case{"mid frame", true}}) {
        SCOPED_TRACE(c.name);
        auto [in, inPeerFD] = makeSocketPair();
        auto [out, outPeerFD] = makeSocketPair();
        RawPeer inPeer(inPeerFD);
        RawPeer outPeer(outPeerFD);
        auto connection = StreamFrameConnection::create(in, out, TransportMode::ble, "test.split");
        connection->start();

        // The mid-frame case needs a frame too big to be written before the peer goes away; for
        // the other case ten bytes are enough.
        FennowFrame frame = makeFrame(MessageType::mediaChunk, Bytes(c.midFrame ? FennowConstants::maxPayloadLength : 10));
        if (c.midFrame) {
            std::thread closer([&] {
                // Reading first makes sure that part of the frame has left before the close. The
                // receiver could not find a frame boundary after such a cut, which is why this
                // failure ends the connection.
                outPeer.readSome();  // part of the frame is out; then the reader goes away
                outPeer.closeNow();
            });
            try {
                connection->send(frame);
                ADD_FAILURE() << "send succeeded";
            } catch (const FennowTransportError& error) {
                // Only the kind and a non-empty text are checked: a socket closed with unread data
                // can report a reset as well as a broken pipe.
                EXPECT_EQ(error.kind(), FennowTransportError::Kind::connectionFailed);
                EXPECT_FALSE(error.detail().empty());
            }
            closer.join();
            EXPECT_TRUE(connection->isClosed());
            EXPECT_TRUE(endsGuarded(connection->incomingFrames()));
        } else {
            // The output is closed before send begins, so no byte of the frame gets out and the
            // error is exactly EPIPE.
            outPeer.closeNow();
            try {
                connection->send(frame);
                ADD_FAILURE() << "send succeeded";
            } catch (const FennowTransportError& error) {
                EXPECT_EQ(error, FennowTransportError::connectionFailed(std::strerror(EPIPE)));
            }
            EXPECT_FALSE(connection->isClosed());  // a clean failure leaves the decision to the caller
            connection->close();
        }
    }
}

TEST(StreamFrameConnectionLifetimeTest, ConnectionsTalkToEachOtherAndDropWhileRunning) {
    // The repeated rounds give the race between the dropped connection and its reader a different
    // timing each time, and the round number in the payload keeps the frames apart.
    for (int round = 0; round < 20; ++round) {
        auto pair = makeConnectedPair();
        const FennowFrame frame = makeFrame(MessageType::heartbeat, text("{\"r\":" + std::to_string(round) + "}"));
        pair.a->send(frame);
        EXPECT_EQ(nextGuarded(pair.b->incomingFrames()), frame);
        // Dropping one side while its reader runs: the other sees the end when that side closes.
        pair.a->close();
        pair.a.reset();
        EXPECT_TRUE(endsGuarded(pair.b->incomingFrames()));
    }
}

}  // namespace
}  // namespace fennow
