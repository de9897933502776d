/*
 * Runs real servers and clients over Unix sockets in a temporary folder and checks who may own the
 * path, who may connect, and what happens to messages when a peer leaves, stalls or is refused.
 * The usual course is create, start, connect a client, then take the accepted peer from the
 * server's stream. Waiting for that peer matters, because connect() can return before the server
 * has accepted. Reads go through time-limited helpers, so a lost message fails a test instead of
 * hanging it. Ownership of the path rests on a lock, with a probe of the socket where locks are
 * unavailable.
 */
#include "FennowTransport/UnixSocketIPCServer.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "FennowPlatform/ProcessIdentityFake.h"
#include "FennowTransport/UnixSocketIPCClient.h"
#include "FennowTransport/UnixSocketIPCError.h"
#include "UnixSocketTestSupport.h"
#define FENNOW_DEFINE_INJECTED_SYSCALLS
#include "InjectedSyscallFailures.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;
using testing::kHangGuard;
using testing::nextWithin;
using testing::TempDir;
using testing::waitUntil;

// Uses lstat, so a symlink at the path is reported as a symlink and not as the socket it might
// point to. A missing entry fails the test here, with the path in the message.
mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Throws what `action` throws, as a UnixSocketIPCError message; empty if nothing was thrown.
std::string socketErrorOf(const std::function<void()>& action) {
    // Only UnixSocketIPCError is turned into text; an exception of another type passes through and
    // fails the calling test.
    try {
        action();
    } catch (const UnixSocketIPCError& error) {
        return error.message();
    }
    return {};
}

class UnixSocketIPCServerTest : public ::testing::Test {
protected:
    TempDir dir;
    // Declared after dir because members are initialised in order and this one reads dir.path().
    // The TalvixFennow folder is not made here, so start() has to create it.
    std::string path = dir.path() + "/TalvixFennow/ipc.sock";

    // Two input methods connect and are accepted, then `leaving` hangs up; the end of `staying`.
    std::shared_ptr<UnixSocketPeerConnection> oneLeftOneStays(UnixSocketIPCServer& server, UnixSocketIPCClient& leaving,
                                                              UnixSocketIPCClient& staying) {
        leaving.connect();
        auto stayingEnd = staying.connect();
        auto accepted = server.acceptedPeers();
        // Both peers must be accepted before one hangs up. Otherwise the leaving client could go
        // while still waiting in the backlog, and the callers would not be testing a peer the
        // server already lists.
        EXPECT_TRUE(nextWithin(accepted).has_value());
        EXPECT_TRUE(nextWithin(accepted).has_value());
        leaving.disconnect();
        return stayingEnd;
    }
};

TEST_F(UnixSocketIPCServerTest, StartMakesAPrivateFolderAndSocketAndReplacesAStaleFile) {
    auto server = UnixSocketIPCServer::create(path, std::nullopt);
    server->start();
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so an
    // unexpected special bit fails the comparison as well.
    EXPECT_EQ(modeOf(dir.path() + "/TalvixFennow") & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(modeOf(path)));
    EXPECT_EQ(modeOf(path) & 07777, 0600u);
    server->stop();
    EXPECT_FALSE(exists(path));

    std::ofstream(path) << "left over";  // a stale entry of an earlier run
    auto next = UnixSocketIPCServer::create(path, std::nullopt);
    next->start();
    EXPECT_TRUE(S_ISSOCK(modeOf(path)));
    UnixSocketIPCClient client(path);
    client.connect();
    EXPECT_TRUE(nextWithin(next->acceptedPeers()).has_value());
}

TEST_F(UnixSocketIPCServerTest, WhereTheFileSystemTakesNoLocksTheServerServesWithoutTheCheck) {
    // ENOLCK is what a file system without lock support reports. lockPath() then answers
    // unavailable instead of throwing, and start() must still bring up a working server.
    test::injected::Injection noLocks(test::injected::lockFileErrno, ENOLCK);
    auto server = UnixSocketIPCServer::create(path, std::nullopt);
    EXPECT_EQ(server->lockPath(), UnixSocketIPCServer::PathLock::unavailable);
    server->start();
    UnixSocketIPCClient client(path);
    client.connect();
    EXPECT_TRUE(nextWithin(server->acceptedPeers()).has_value());
    server->stop();
    EXPECT_FALSE(exists(path));
}

TEST_F(UnixSocketIPCServerTest, WithoutLocksAServerThatAnswersOnTheSocketRefusesASecondOne) {
    test::injected::Injection noLocks(test::injected::lockFileErrno, ENOLCK);  // the fallback folder's too
    UnixSocketIPCServerOptions options;
    options.fallbackLockFolder = dir.path();
    auto first = UnixSocketIPCServer::create(path, std::nullopt, options);
    first->start();
    struct stat before {};
    // Keeps the inode of the first server's socket. Existence alone would not show whether the
    // second server had unlinked the file and bound a new one under the same name; an equal st_ino
    // does.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto second = UnixSocketIPCServer::create(path, std::nullopt, options);
    std::optional<UnixSocketIPCError::Kind> refused;
    try {
        // No lock can tell the second server that the path is taken, so the refusal has to come
        // from the first server answering on the socket.
        second->start();
    } catch (const UnixSocketIPCError& error) {
        refused = error.kind();
    }
    EXPECT_EQ(refused, UnixSocketIPCError::Kind::inUse);
    // Destroyed before the second stat, so that the cleanup of a refused server is covered by the
    // check too.
    second.reset();
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0) << "the second server removed the first one's socket";
    EXPECT_EQ(after.st_ino, before.st_ino);
    first->stop();
    // Once nobody answers, a server serves there again.
    auto next = UnixSocketIPCServer::create(path, std::nullopt, options);
    EXPECT_EQ(next->lockPath(), UnixSocketIPCServer::PathLock::unavailable);
}

TEST_F(UnixSocketIPCServerTest, ALockTakenAheadIsKeptByStartAndRefusesASecondServer) {
    auto first = UnixSocketIPCServer::create(path, std::nullopt);
    // lockPath() claims the path without binding anything, which lets a caller find out about a
    // rival before start(). A rival shows up as a thrown inUse and not as a return value.
    EXPECT_EQ(first->lockPath(), UnixSocketIPCServer::PathLock::held);
    auto second = UnixSocketIPCServer::create(path, std::nullopt);
    std::optional<UnixSocketIPCError::Kind> refused;
    try {
        second->lockPath();
    } catch (const UnixSocketIPCError& error) {
        refused = error.kind();
    }
    EXPECT_EQ(refused, UnixSocketIPCError::Kind::inUse) << "the lock is held before the first one starts";
    // The refused server goes away before the first one starts, so its destruction must not
    // release a lock it never obtained.
    second.reset();
    first->start();
    UnixSocketIPCClient client(path);
    client.connect();
    EXPECT_TRUE(nextWithin(first->acceptedPeers()).has_value());
    first->stop();
    first.reset();
    // A server locked but never started lets go of the lock when it goes.
    auto never = UnixSocketIPCServer::create(path, std::nullopt);
    EXPECT_EQ(never->lockPath(), UnixSocketIPCServer::PathLock::held);
    never.reset();
    // This succeeds only if destroying the previous server released the lock; a lock left behind
    // would make lockPath() throw inUse.
    EXPECT_EQ(UnixSocketIPCServer::create(path, std::nullopt)->lockPath(), UnixSocketIPCServer::PathLock::held);
}

TEST_F(UnixSocketIPCServerTest, ASecondServerOnTheSamePathIsRefusedAndLeavesTheFirstOneServing) {
    auto first = UnixSocketIPCServer::create(path, std::nullopt);
    first->start();
    auto second = UnixSocketIPCServer::create(path, std::nullopt);
    std::optional<UnixSocketIPCError::Kind> refused;
    try {
        second->start();
    } catch (const UnixSocketIPCError& error) {
        refused = error.kind();
    }
    EXPECT_EQ(refused, UnixSocketIPCError::Kind::inUse);
    // stop() and then the destructor run on a server that never got the path. Both must leave the
    // socket alone, since the name belongs to the first server.
    second->stop();
    second.reset();
    ASSERT_TRUE(S_ISSOCK(modeOf(path))) << "the refused server removed the first one's socket";
    UnixSocketIPCClient client(path);
    client.connect();
    EXPECT_TRUE(nextWithin(first->acceptedPeers()).has_value());
    first->stop();
    EXPECT_FALSE(exists(path));

    // A server that died left its socket file (bound, never unlinked) but no lock: it is replaced.
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed struct supplies the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    auto next = UnixSocketIPCServer::create(path, std::nullopt);
    next->start();
    UnixSocketIPCClient(path).connect();
    EXPECT_TRUE(nextWithin(next->acceptedPeers()).has_value());
}

TEST_F(UnixSocketIPCServerTest, PathLimitIs103BytesOnBothEnds) {
    // Pads the folder path with 's' to an exact byte count: a prefix of 20 bytes and a length of
    // 103 give 83 letters. The prefix must be shorter than the length asked for, or the unsigned
    // subtraction wraps.
    auto pathOfLength = [&](std::size_t length) {
        std::string p = dir.path() + "/";
        return p + std::string(length - p.size(), 's');
    };
    // The refusals first, while no connection of this test is still closing its descriptors.
    const std::string tooLong = pathOfLength(104);
    // Counted before and after both refusals: a path that is too long must not leave an open
    // socket behind on either side.
    const auto descriptors = testing::openDescriptorCount();
    auto refused = UnixSocketIPCServer::create(tooLong, std::nullopt);
    EXPECT_EQ(socketErrorOf([&] { refused->start(); }), "Socket path exceeds sun_path limit");
    EXPECT_EQ(socketErrorOf([&] { UnixSocketIPCClient(tooLong).connect(); }), "Socket path exceeds sun_path limit");
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);

    const std::string fits = pathOfLength(103);
    auto server = UnixSocketIPCServer::create(fits, std::nullopt);
    server->start();
    UnixSocketIPCClient(fits).connect();
    EXPECT_TRUE(nextWithin(server->acceptedPeers()).has_value());
}

TEST_F(UnixSocketIPCServerTest, BindFailureNamesErrno) {
    // A folder where the socket should go survives the unlink, so the bind finds the name taken.
    std::filesystem::create_directories(path);
    auto server = UnixSocketIPCServer::create(path, std::nullopt);
    EXPECT_EQ(socketErrorOf([&] { server->start(); }), "bind() failed: " + std::to_string(EADDRINUSE));
}

TEST_F(UnixSocketIPCServerTest, ConnectToACompanionThatNeverAcceptsGivesUpAtItsTimeLimit) {
    // A listener whose backlog is full and that never accepts: alive, but taking nobody.
    std::filesystem::create_directories(dir.path() + "/TalvixFennow");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Linux still queues one connection with a backlog of 0. The loop below therefore normally
    // connects once and gets EAGAIN on its second try; 16 is just an upper bound.
    ASSERT_EQ(::listen(listener, 0), 0);
    std::vector<int> waiting;
    for (int i = 0; i < 16; ++i) {
        // Non-blocking, because a blocking connect to a full backlog would wait here and hang the
        // test during its own setup.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        waiting.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            break;
        }
    }
    ASSERT_EQ(::connect(waiting.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address), -1)
        << "the backlog never filled";

    const auto limit = 200ms;
    const auto started = std::chrono::steady_clock::now();
    // Runs on another thread so that a hang can be noticed. A future from std::async waits for its
    // thread when destroyed, so a stuck connect must be woken before the failed assertion leaves
    // the test.
    auto attempt = std::async(std::launch::async, [&] {
        return socketErrorOf([&] { UnixSocketIPCClient(path).connect(limit); });
    });
    const bool returned = attempt.wait_for(kHangGuard) == std::future_status::ready;
    if (!returned) ::close(listener);  // wakes a blocked connect, so the test can end
    ASSERT_TRUE(returned) << "connect() blocked on a listener that never accepts";
    // The caller sees ETIMEDOUT and not the EAGAIN of the single attempts, which tells a companion
    // that is alive but busy from other failures.
    EXPECT_EQ(attempt.get(), "connect() failed: " + std::to_string(ETIMEDOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit) << "a full backlog is retried until the limit";

    for (int fd : waiting) ::close(fd);
    ::close(listener);
}

TEST_F(UnixSocketIPCServerTest, AcceptsSeveralWaitingPeersInAcceptOrder) {
    auto server = UnixSocketIPCServer::create(path, std::nullopt);
    server->start();
    std::vector<std::unique_ptr<UnixSocketIPCClient>> clients;
    std::vector<std::shared_ptr<UnixSocketPeerConnection>> ends;
    // The clients connect one after another, so they stand in the backlog as client-0, client-1,
    // client-2.
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<UnixSocketIPCClient>(path));
        ends.push_back(clients.back()->connect());
    }
    // Each message carries its client's number, which ties an accepted peer back to its client: a
    // peer out of order delivers the wrong name. Sending before any peer is taken also shows that
    // early messages are kept.
    for (int i = 0; i < 3; ++i) ends[static_cast<std::size_t>(i)]->send(LocalIPCMessage::imActivated("client-" + std::to_string(i)));
    auto accepted = server->acceptedPeers();
    for (int i = 0; i < 3; ++i) {
        auto peer = nextWithin(accepted);
        ASSERT_TRUE(peer.has_value());
        EXPECT_EQ(nextWithin((*peer)->incomingMessages()),
                  LocalIPCMessage::imActivated("client-" + std::to_string(i)));
    }
    EXPECT_EQ(server->clientCount(), 3u);
}

TEST_F(UnixSocketIPCServerTest, PeerOfAnotherUserIsClosedBeforeAppearingAnywhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Copied out because getpwnam returns static storage that a later lookup may overwrite.
    const uid_t nobodyUID = nobody->pw_uid;
    const gid_t nobodyGID = nobody->pw_gid;

    auto server = UnixSocketIPCServer::create(path, std::nullopt);
    server->start();
    // Open the way for the other user: only the screening is left to stop it.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir.path() + "/TalvixFennow").c_str(), 0755);
    ::chmod(path.c_str(), 0666);

    // Everything the child needs is prepared before fork: it only makes system calls.
    const Bytes frame = LocalIPCFrameDecoder::encode(LocalIPCMessage::imActivated(std::string("intruder")));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order is required: once setuid has given up root, the process may no longer change
        // its groups. _exit leaves without running the exit handlers and buffered output inherited
        // from the test process.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobodyGID) != 0 || ::setuid(nobodyUID) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(11);
        // If the server kept the connection, recv would fail after 20 seconds and the child would
        // exit with 12, so the parent's waitpid cannot wait forever. MSG_NOSIGNAL keeps a hang-up
        // during the send from killing the child with SIGPIPE.
        timeval guard{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char byte;
        // An orderly close reads as 0 bytes. ECONNRESET counts as a hang-up too, because Linux
        // reports it when the other end closes with data still unread, here the frame just sent.
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 12);  // 0: the server hung up on us
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not drop to nobody, 11: connect failed, 12: not hung up";

    // Nothing of the intruder is left: the next peer to appear is ours, and it is the only one.
    UnixSocketIPCClient client(path);
    client.connect();
    auto accepted = server->acceptedPeers();
    auto peer = nextWithin(accepted);
    ASSERT_TRUE(peer.has_value());
    // The peer just taken was the first in the stream, so an empty buffer and a count of 1
    // together rule out a trace of the refused one.
    EXPECT_EQ(accepted->bufferedCount(), 0u);
    EXPECT_EQ(server->clientCount(), 1u);
}

TEST_F(UnixSocketIPCServerTest, TeamIdentifierScreening) {
    EXPECT_EQ(UnixSocketIPCServer::currentProcessTeamIdentifier(), std::nullopt);  // nothing is signed here

    struct Case {
        const char* name;
        std::optional<std::string> expected;
        std::optional<std::string> peerTeam;
        bool credentialsReadable;
        bool accepted;
    };
    // A missing or empty expected team turns the comparison off, so an unsigned peer passes. With
    // a team set, the match is exact: "team1" is not "TEAM1". Unreadable credentials refuse the
    // peer even when no team is expected.
    const Case cases[] = {
        {"same team", "TEAM1", "TEAM1", true, true},
        {"other team", "TEAM1", "TEAM2", true, false},
        {"team differs only in case", "TEAM1", "team1", true, false},
        {"unsigned peer", "TEAM1", std::nullopt, true, false},
        {"empty peer team", "TEAM1", "", true, false},
        {"no expected team", std::nullopt, std::nullopt, true, true},
        {"empty expected team", "", std::nullopt, true, true},
        {"credentials unreadable", std::nullopt, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own identity and server on the same path, which works because stop()
        // at the end of the row gives the path up.
        auto identity = std::make_shared<FakeProcessIdentity>();
        identity->setPeerTeamIdentifier(c.peerTeam);
        identity->setFailPeerCredentials(!c.credentialsReadable);
        UnixSocketIPCServerOptions options;
        options.identity = identity;
        auto server = UnixSocketIPCServer::create(path, c.expected, options);
        server->start();
        UnixSocketIPCClient client(path);
        auto end = client.connect();
        auto accepted = server->acceptedPeers();
        if (c.accepted) {
            EXPECT_TRUE(nextWithin(accepted).has_value());
            EXPECT_EQ(server->clientCount(), 1u);
        } else {
            // Waiting for the client's stream to end comes first, so that the server has already
            // decided. Read too early, the zero counts below would pass without proving anything.
            EXPECT_EQ(nextWithin(end->incomingMessages()), std::nullopt);  // hung up on
            EXPECT_TRUE(end->isClosed());
            EXPECT_EQ(accepted->bufferedCount(), 0u);
            EXPECT_EQ(server->clientCount(), 0u);
        }
        server->stop();
    }
}

TEST_F(UnixSocketIPCServerTest, BroadcastSkipsPeersThatHungUpAndForgetsThem) {
    auto server = UnixSocketIPCServer::create(path, std::nullopt);
    server->start();
    server->broadcast(LocalIPCMessage::clearMarkedText());  // no peers: returns at once

    UnixSocketIPCClient leaving(path);
    UnixSocketIPCClient staying(path);
    auto stayingEnd = oneLeftOneStays(*server, leaving, staying);
    const auto message = LocalIPCMessage::setMarkedText(7, "ni hao", 6);
    server->broadcast(message);  // the hung-up peer may still be listed: its failure is ignored
    EXPECT_EQ(nextWithin(stayingEnd->incomingMessages()), message);
    // The server may notice the hang-up only after broadcast() has returned, so the count is
    // polled.
    EXPECT_TRUE(waitUntil([&] { return server->clientCount() == 1; }));

    // A message that cannot be framed reaches nobody and does not disturb the others.
    server->broadcast(LocalIPCMessage::commitText(1, std::string(LocalIPCFrameDecoder::maxFrameBytes, 'x'), false));
    // The text alone already fills maxFrameBytes, so the message before this one exceeds the
    // limit. This one must be the very next thing the staying peer reads, which shows that no part
    // of the other was written.
    server->broadcast(LocalIPCMessage::clearMarkedText());
    EXPECT_EQ(nextWithin(stayingEnd->incomingMessages()), LocalIPCMessage::clearMarkedText());
}

TEST_F(UnixSocketIPCServerTest, BroadcastWithoutWaitingKeepsTheOrderAndReportsEachMessageDoneOnce) {
    auto server = UnixSocketIPCServer::create(path, std::nullopt);
    server->start();
    // Atomic because the callbacks may run on a thread other than the test's.
    std::atomic<int> done{0};
    server->broadcastAsync(LocalIPCMessage::clearMarkedText(), [&] { ++done; });
    // Checked without waiting: with no peers, the callback has to run before broadcastAsync
    // returns.
    EXPECT_EQ(done.load(), 1) << "no peers: done at once";

    UnixSocketIPCClient leaving(path);
    UnixSocketIPCClient staying(path);
    auto stayingEnd = oneLeftOneStays(*server, leaving, staying);

    // Queued one right behind the other; the hung-up peer's failures and a message that cannot be
    // framed still report done, once each.
    const std::vector<LocalIPCMessage> messages = {LocalIPCMessage::setMarkedText(7, "ni", 2),
                                                   LocalIPCMessage::setMarkedText(7, "ni hao", 6),
                                                   LocalIPCMessage::commitText(7, "ni hao", false)};
    server->broadcastAsync(messages[0], [&] { ++done; });
    server->broadcastAsync(LocalIPCMessage::commitText(1, std::string(LocalIPCFrameDecoder::maxFrameBytes, 'x'), false),
                           [&] { ++done; });
    server->broadcastAsync(messages[1], [&] { ++done; });
    server->broadcastAsync(messages[2], [&] { ++done; });
    // The three valid messages must arrive in the order queued, although one that cannot be framed
    // sat between the first and the second.
    for (const auto& message : messages) EXPECT_EQ(nextWithin(stayingEnd->incomingMessages()), message);
    // One report from the call without peers plus four queued calls make 5. With two peers listed,
    // a report per peer instead of per message would overshoot.
    EXPECT_TRUE(waitUntil([&] { return done.load() == 5; }));
    // Reaching 5 does not rule out a sixth report, so a late duplicate gets a moment to show up
    // before the second check.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.load(), 5);
}

TEST_F(UnixSocketIPCServerTest, PeerThatNeverReadsIsDroppedWhileOthersAreServed) {
    UnixSocketIPCServerOptions options;
    // Shortened so that the server gives up on the stalled peer quickly; the broadcasts below have
    // to wait for that.
    options.peer.writeProgressTimeout = 20ms;
    auto server = UnixSocketIPCServer::create(path, std::nullopt, options);
    server->start();

    // A raw connection that never reads a byte.
    const int stalled = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(stalled, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    UnixSocketIPCClient reader(path);
    auto readerEnd = reader.connect();
    auto accepted = server->acceptedPeers();
    ASSERT_TRUE(nextWithin(accepted).has_value());
    ASSERT_TRUE(nextWithin(accepted).has_value());

    std::atomic<int> received{0};
    // The reader's messages are consumed on a separate thread while the test broadcasts. Without
    // that its buffers could fill as well, and it might be dropped like the stalled peer. The loop
    // ends when next() returns nothing.
    Task drain([&](std::stop_token) {
        auto stream = readerEnd->incomingMessages();
        while (stream->next()) ++received;
    });
    int sent = 0;
    // Each message holds 200,000 bytes of text, so the stalled peer's socket buffer fills after a
    // few. The cap of 50, about 10 MB, ends the loop even if the peer is never dropped.
    while (server->clientCount() == 2 && sent < 50) {
        server->broadcast(LocalIPCMessage::setMarkedText(static_cast<std::uint64_t>(sent), std::string(200'000, 'z'), 0));
        ++sent;
    }
    EXPECT_EQ(server->clientCount(), 1u);  // the stalled one was dropped
    // The healthy peer must receive every message sent, including the one during which the stalled
    // peer was dropped.
    EXPECT_TRUE(waitUntil([&] { return received.load() == sent; }));
    // Comes before join(): disconnecting ends the stream, and without that the draining loop would
    // go on waiting for a next message.
    reader.disconnect();
    drain.join();
    ::close(stalled);
}

TEST_F(UnixSocketIPCServerTest, StopEndsEverythingAndTheClientReconnectsToANewServer) {
    auto first = UnixSocketIPCServer::create(path, std::nullopt);
    first->start();
    UnixSocketIPCClient client(path);
    auto oldEnd = client.connect();
    auto accepted = first->acceptedPeers();
    auto serverSide = nextWithin(accepted);
    ASSERT_TRUE(serverSide.has_value());

    first->stop();
    // One stop() has to end three streams: the accepted peers, the server's side of the connection
    // and the client's side. A reader blocked on one of them would otherwise never wake.
    EXPECT_EQ(nextWithin(accepted), std::nullopt);
    EXPECT_EQ(nextWithin((*serverSide)->incomingMessages()), std::nullopt);
    EXPECT_EQ(nextWithin(oldEnd->incomingMessages()), std::nullopt);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(first->clientCount(), 0u);
    // rfind with position 0 tests for a prefix, so the errno at the end of the message is left
    // open.
    EXPECT_EQ(socketErrorOf([&] { client.connect(); }).rfind("connect() failed: ", 0), 0u);
    first->stop();  // idempotent

    auto second = UnixSocketIPCServer::create(path, std::nullopt);
    second->start();
    // The same client object is used again after its server went away; it must open a new
    // connection and not hand back the ended one.
    auto newEnd = client.connect();
    EXPECT_NE(newEnd, oldEnd);
    // Messages are checked in both directions over the new connection, beginning with an
    // imActivated that carries no value, which must arrive as nullopt.
    newEnd->send(LocalIPCMessage::imActivated(std::nullopt));
    auto peer = nextWithin(second->acceptedPeers());
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(nextWithin((*peer)->incomingMessages()), LocalIPCMessage::imActivated(std::nullopt));
    second->broadcast(LocalIPCMessage::ping());
    EXPECT_EQ(nextWithin(newEnd->incomingMessages()), LocalIPCMessage::ping());

    // Connecting again replaces the current connection and ends its stream.
    auto newest = client.connect();
    EXPECT_EQ(nextWithin(newEnd->incomingMessages()), std::nullopt);
    EXPECT_EQ(client.peer(), newest);
    first.reset();  // destroying the stopped server leaves the new server's socket alone
    EXPECT_TRUE(exists(path));
}

}  // namespace
}  // namespace fennow
