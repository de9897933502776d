/*
 * Checks how UnixSocketPeerConnection frames, orders, times out and closes, by holding the other
 * end of a socketpair. For the incoming direction a test pushes raw bytes with writeRemote and
 * takes decoded messages from incomingMessages(); for the outgoing one it calls send() and decodes
 * the wire with readRemote. The kernel's socket buffer decides when send() has to wait, so tests
 * that need a stalled write leave the remote end unread. The close callback records into atomics
 * of the fixture, which therefore have to outlive the peer.
 */
#include "FennowTransport/UnixSocketPeerConnection.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "FennowTransport/UnixSocketIPCError.h"
#include "UnixSocketTestSupport.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;
using testing::nextWithin;
using testing::waitUntil;

// A peer connection on one end of a socketpair; the test drives the other end by hand.
struct PeerFixture {
    std::shared_ptr<UnixSocketPeerConnection> peer;
    int remote = -1;
    // Atomic because a hang-up or bad frame is noticed while the test thread waits on the stream,
    // so the callback may run on another thread.
    std::atomic<int> closeCalls{0};
    std::atomic<int> closedFD{-1};

    explicit PeerFixture(UnixSocketPeerOptions options = {}, bool startReading = true) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        remote = ends[1];
        peer = UnixSocketPeerConnection::create(
            ends[0],
            [this](int fd) {
                // Stored before the count goes up, so whoever sees closeCalls at 1 also sees the
                // descriptor.
                closedFD = fd;
                ++closeCalls;
            },
            options);
        if (startReading) peer->startReading();
    }
    ~PeerFixture() {
        // The peer goes first: its callback writes through `this`, and left to member destruction
        // it would outlive the atomics, which are declared after it.
        peer.reset();
        if (remote >= 0) ::close(remote);
    }

    void writeRemote(const Bytes& bytes) const {
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            // MSG_NOSIGNAL turns a write to a peer that has shut down into an error return;
            // SIGPIPE would end the whole test process.
            const ssize_t n = ::send(remote, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            offset += static_cast<std::size_t>(n);
        }
    }
    // Reads from the remote end until `count` messages are decoded.
    std::vector<LocalIPCMessage> readRemote(std::size_t count, std::size_t chunk = 65'536) const {
        // One decoder serves all reads, because a read may end in the middle of a frame and the
        // rest comes with the next.
        LocalIPCFrameDecoder decoder;
        std::vector<LocalIPCMessage> messages;
        std::vector<std::uint8_t> buffer(chunk);
        while (messages.size() < count) {
            const ssize_t n = ::recv(remote, buffer.data(), buffer.size(), 0);
            // End of stream or an error returns fewer than `count` messages, so callers compare
            // the whole result or its size.
            if (n <= 0) break;
            for (auto& m : decoder.append(ByteView(buffer.data(), static_cast<std::size_t>(n)))) {
                messages.push_back(std::move(m));
            }
        }
        return messages;
    }
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

LocalIPCMessage bigMessage(std::size_t textBytes) {
    return LocalIPCMessage::setMarkedText(1, std::string(textBytes, 'x'), 0);
}

// Bytes waiting in the send queue of `fd`.
int unsentBytes(int fd) {
    int queued = 0;
    ::ioctl(fd, SIOCOUTQ, &queued);
    return queued;
}

TEST(UnixSocketPeerConnectionTest, DeliversMessagesHoweverTheBytesAreCut) {
    const std::vector<LocalIPCMessage> messages = {
        LocalIPCMessage::setMarkedText(5, "hi", 2),
        LocalIPCMessage::imActivated(std::string("org.example.editor")),
        bigMessage(40'000),  // larger than one read of 16,384 bytes
        LocalIPCMessage::pong(),
    };
    Bytes wire;
    // The list holds copies of its parts, so passing `wire` while assigning to it simply appends.
    for (const auto& m : messages) wire = concat({wire, LocalIPCFrameDecoder::encode(m)});

    struct Case {
        const char* name;
        std::size_t chunk;  // bytes per write
    };
    // One byte at a time splits even the four-byte length header; 7,001 bytes cuts the 40,000-byte
    // text at several places.
    for (const Case& c : {Case{"all frames in one write", wire.size()}, Case{"one byte at a time", 1},
                          Case{"uneven chunks", 7'001}}) {
        SCOPED_TRACE(c.name);
        PeerFixture f;
        // The stream is consulted only after the last write, so the peer has to drain the socket
        // by itself and keep the decoded messages waiting.
        for (std::size_t offset = 0; offset < wire.size(); offset += c.chunk) {
            const auto end = std::min(wire.size(), offset + c.chunk);
            f.writeRemote(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(offset),
                                wire.begin() + static_cast<std::ptrdiff_t>(end)));
        }
        auto stream = f.peer->incomingMessages();
        for (const auto& expected : messages) EXPECT_EQ(nextWithin(stream), expected);
        EXPECT_EQ(stream->bufferedCount(), 0u);  // each message exactly once
    }
}

TEST(UnixSocketPeerConnectionTest, BadFrameClosesTheConnectionOnceAndYieldsNothingFromThatRead) {
    const Bytes pong = LocalIPCFrameDecoder::encode(LocalIPCMessage::pong());
    const Bytes oversized = {0x00, 0x04, 0x00, 0x01};  // 262,145: refused before any body byte
    // The length 3 matches the body, so the framing is valid and only the content is refused.
    const Bytes notJSON = {0x00, 0x00, 0x00, 0x03, 'a', 'b', 'c'};
    for (const Bytes& bad : {oversized, concat({notJSON, pong})}) {
        PeerFixture f;
        f.writeRemote(concat({pong, bad}));
        auto stream = f.peer->incomingMessages();
        // The first pong may or may not share a read with the bad frame; nothing after it arrives.
        auto first = nextWithin(stream);
        if (first) {
            EXPECT_EQ(*first, LocalIPCMessage::pong());
            EXPECT_EQ(nextWithin(stream), std::nullopt);
        }
        EXPECT_TRUE(f.peer->isClosed());
        f.peer->close();
        f.peer->close();
        EXPECT_EQ(f.closeCalls.load(), 1);
        EXPECT_EQ(f.closedFD.load(), f.peer->fd());
        char byte;
        // The peer object still exists and holds its descriptor, so the end of stream seen here
        // comes from a shutdown, not from the descriptor being closed.
        EXPECT_EQ(::recv(f.remote, &byte, 1, 0), 0);  // the other end sees the shutdown
    }
}

TEST(UnixSocketPeerConnectionTest, RemoteHangUpEndsTheStreamAndLaterSendsFailDisconnected) {
    PeerFixture f;
    ::close(f.remote);
    // Keeps the fixture's destructor from closing the number again, when it may already belong to
    // another descriptor.
    f.remote = -1;
    EXPECT_EQ(nextWithin(f.peer->incomingMessages()), std::nullopt);
    // Checked without waiting: the peer must mark itself closed and run the callback before it
    // ends the stream.
    EXPECT_TRUE(f.peer->isClosed());
    EXPECT_EQ(f.closeCalls.load(), 1);
    try {
        f.peer->send(LocalIPCMessage::ping());
        ADD_FAILURE() << "send on a closed connection succeeded";
    } catch (const UnixSocketIPCError& error) {
        EXPECT_EQ(error, UnixSocketIPCError::disconnected());
    }
}

TEST(UnixSocketPeerConnectionTest, UnframableMessageIsRefusedBeforeAnythingIsWritten) {
    PeerFixture f;
    // The text alone is as long as the largest frame, so with the JSON around it the message
    // cannot fit.
    EXPECT_THROW(f.peer->send(bigMessage(LocalIPCFrameDecoder::maxFrameBytes)), LocalIPCFrameError);
    EXPECT_FALSE(f.peer->isClosed());
    EXPECT_EQ(unsentBytes(f.peer->fd()), 0);
    // Any stray bytes from the refused message would come before this frame and spoil its
    // decoding.
    f.peer->send(LocalIPCMessage::pong());
    EXPECT_EQ(f.readRemote(1), std::vector<LocalIPCMessage>{LocalIPCMessage::pong()});
}

TEST(UnixSocketPeerConnectionTest, ConcurrentSendsWriteWholeFramesKeepingEachSendersOrder) {
    PeerFixture f;
    constexpr int kSenders = 3;
    constexpr int kEach = 40;
    std::vector<Task> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&f, s](std::stop_token) {
            for (int i = 0; i < kEach; ++i) {
                // Sizes vary so partial writes happen at different places.
                f.peer->send(LocalIPCMessage::commitText(static_cast<std::uint64_t>(s * 1000 + i),
                                                         std::string(static_cast<std::size_t>(i) * 997, 'a'), false));
            }
        });
    }
    // Must run before the joins: the senders write over 2.3 million text bytes (3 × 997 × 780),
    // far beyond what the socket normally buffers, so they finish only while someone reads.
    const auto received = f.readRemote(kSenders * kEach, 4'096);
    for (auto& t : senders) t.join();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(kSenders * kEach));
    std::vector<int> next(kSenders, 0);
    for (const auto& m : received) {
        const auto* commit = m.getIf<LocalIPCMessage::CommitText>();
        ASSERT_NE(commit, nullptr);
        // Undoes the sender's numbering: 2039 is sender 2, message 39. This holds while kEach is
        // at most 1,000.
        const int sender = static_cast<int>(commit->utteranceID / 1000);
        const int index = static_cast<int>(commit->utteranceID % 1000);
        // Senders may interleave freely, but a lost, repeated or reordered message of one sender
        // breaks its own count.
        EXPECT_EQ(index, next[sender]++);
        EXPECT_EQ(commit->text.size(), static_cast<std::size_t>(index) * 997);
    }
}

TEST(UnixSocketPeerConnectionTest, LargeMessageToASlowReaderCompletesInOrder) {
    PeerFixture f;
    std::string text(250'003, 'q');
    // Makes the last bytes differ from the rest, so a tail delivered in the wrong place does not
    // compare equal.
    std::copy_n("end", 3, text.end() - 3);
    const auto message = LocalIPCMessage::setMarkedText(9, std::move(text), 3);
    Task reader([&f, &message](std::stop_token) {
        // Small reads with pauses: the writer keeps finding the socket full.
        const auto got = f.readRemote(1, 1'024);
        EXPECT_EQ(got, std::vector<LocalIPCMessage>{message});
    });
    f.peer->send(message);
    reader.join();
    EXPECT_FALSE(f.peer->isClosed());
}

TEST(UnixSocketPeerConnectionTest, WriteWithoutProgressDropsThePeer) {
    UnixSocketPeerOptions options;
    options.writeProgressTimeout = 20ms;  // the remote end never reads
    PeerFixture f(options);
    std::optional<UnixSocketIPCError> failure;
    // How many messages fit depends on the kernel's buffer size, so the loop sends until one
    // fails; which one does not matter.
    for (int i = 0; i < 20 && !failure; ++i) {
        try {
            f.peer->send(bigMessage(200'000));
        } catch (const UnixSocketIPCError& error) {
            failure = error;
        }
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, UnixSocketIPCError::socketError("send() failed: " + std::to_string(ETIMEDOUT)));
    EXPECT_TRUE(f.peer->isClosed());
    EXPECT_EQ(f.closeCalls.load(), 1);
    // A failure on the writing side must end the reading side too.
    EXPECT_EQ(nextWithin(f.peer->incomingMessages()), std::nullopt);
    EXPECT_THROW(f.peer->send(LocalIPCMessage::ping()), UnixSocketIPCError);
}

TEST(UnixSocketPeerConnectionTest, CloseWakesABlockedWriteWhichFailsDisconnected) {
    UnixSocketPeerOptions options;
    // Long enough that only close() can end the wait, so a timeout cannot be mistaken for the
    // wake-up.
    options.writeProgressTimeout = 24h;
    PeerFixture f(options);
    std::optional<UnixSocketIPCError> failure;
    Task writer([&](std::stop_token) {
        try {
            for (int i = 0; i < 20; ++i) f.peer->send(bigMessage(200'000));
        } catch (const UnixSocketIPCError& error) {
            failure = error;
        }
    });
    // Wait until the socket is full and the write is parked.
    ASSERT_TRUE(waitUntil([&] { return unsentBytes(f.peer->fd()) > 100'000; }));
    // Should this land between two sends, the next one fails with the same error, so the exact
    // moment does not matter.
    f.peer->close();
    writer.join();
    // `failure` is written by the writer task without a lock; the join makes reading it here well
    // defined.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, UnixSocketIPCError::disconnected());
}

TEST(UnixSocketPeerConnectionTest, DescriptorIsClosedOnlyAfterTheLastUserLetsGo) {
    PeerFixture f;
    // Kept as a plain number, since the peer is gone by the time it is probed.
    const int fd = f.peer->fd();
    f.peer->close();
    EXPECT_EQ(nextWithin(f.peer->incomingMessages()), std::nullopt);
    f.peer.reset();  // joins the reader, which held the descriptor
    errno = 0;
    // F_GETFD only queries the descriptor, so EBADF shows that the number is no longer open.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace fennow
