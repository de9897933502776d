// The LAN carrier for real, over loopback: listener and client built from pairing secrets, TLS 1.2
// and 1.3, wrong keys, refused and stalled peers, and the bounds on peers that never authenticate.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "FennowTransport/EncryptedFennowChannel.h"
#include "FennowTransport/NWListener.h"
#include "FennowTransport/NWTLSContext.h"
#include "FennowTransport/NWTLSConnection.h"
#include "FennowTransport/NWTLSHelper.h"
#include "NWTestSupport.h"
#include "NWThreadsEnd.h"

namespace fennow {
namespace {

using testing::endsGuarded;
using testing::makeFrame;
using testing::materialFor;
using testing::nextGuarded;
using testing::RawPeer;
using testing::RunningServer;

constexpr double kLongTimeout = 30;  // long enough that only the behaviour under test ends a wait

// Every connection and listener thread ends once its owner let go: none may outlive the tests.
[[maybe_unused]] ::testing::Environment* const kThreadsEnd =
    ::testing::AddGlobalTestEnvironment(new testing::NWThreadsEndEnvironment(testing::kGuard));

std::string connectFailure(const std::string& host, std::uint16_t port, const TLSPSKMaterial& material,
                           double timeout = kLongTimeout) {
    try {
        auto connection = NWFennowClient::connect(host, port, material, false, timeout);
        connection->close();
    } catch (const FennowTransportError& error) {
        return error.what();
    }
    return "(connected)";
}

// Frames both ways between a client and the connection the server accepted for it.
void expectExchange(const std::shared_ptr<NWFennowConnection>& client, const std::shared_ptr<NWFennowConnection>& server) {
    const auto hello = makeFrame(MessageType::hello, {'{', '}'});
    const auto chunk = makeFrame(MessageType::mediaChunk, Bytes(65'536, 0xA5), 7);
    const auto largest = makeFrame(MessageType::mediaChunk, Bytes(1'048'576, 0x5A), 8);
    client->send(hello);
    client->send(chunk);
    client->send(largest);
    auto frames = server->incomingFrames();
    EXPECT_EQ(nextGuarded(frames), hello);
    EXPECT_EQ(nextGuarded(frames), chunk);
    EXPECT_EQ(nextGuarded(frames), largest);

    const auto reply = makeFrame(MessageType::authOk, {'o', 'k'});
    server->send(reply);
    EXPECT_EQ(nextGuarded(client->incomingFrames()), reply);
}

TEST(NWLoopback, SamePairingSecretConnectsAndFramesFlowBothWays) {
    const auto material = materialFor(1);
    RunningServer running = RunningServer::start({material});
    ASSERT_EQ(running.server->listeningPort(), running.port);

    auto client = NWFennowClient::connect("127.0.0.1", running.port, material, true, kLongTimeout);
    auto server = running.accept();
    ASSERT_NE(server, nullptr);
    expectExchange(client, server);

    EXPECT_EQ(client->transportMode(), TransportMode::lan);
    EXPECT_EQ(server->transportMode(), TransportMode::lan);
    ASSERT_TRUE(client->connection()->currentPath());
    EXPECT_EQ(client->connection()->currentPath()->localInterfaceName, "lo");
    EXPECT_EQ(server->connection()->presharedKeyIdentity(), material.identityData);

    client->close();
    EXPECT_TRUE(endsGuarded(server->incomingFrames())) << "the peer's close ends the server's frames";
    EXPECT_TRUE(endsGuarded(client->incomingFrames()));
}

TEST(NWLoopback, ListenerAcceptsEveryRegisteredIdentityInBothVersions) {
    const std::vector<TLSPSKMaterial> materials{materialFor(1), materialFor(2), materialFor(3)};
    RunningServer running = RunningServer::start(materials);

    struct Case {
        const char* name;
        std::size_t material;
        bool raw;  // the legacy raw identity instead of the hexadecimal one
        std::uint16_t maxVersion;
    };
    const Case cases[] = {
        {"first, TLS 1.3", 0, false, 0x0304}, {"second, TLS 1.3", 1, false, 0x0304},
        {"third, TLS 1.2", 2, false, 0x0303}, {"raw identity, TLS 1.3", 1, true, 0x0304},
        {"raw identity, TLS 1.2", 2, true, 0x0303},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& material = materials[c.material];
        NWParameters parameters = NWTLSHelper::makeTLSParameters(material, false);
        if (c.raw) parameters.preSharedKeys[0].identity = material.legacyRawIdentityData;
        parameters.maximumTLSProtocolVersion = c.maxVersion;
        auto client = NWFennowConnection::create(
            NWConnection::make(NWEndpoint::hostPort("127.0.0.1", running.port), parameters), TransportMode::lan,
            "test.nwconn");
        client->startAndWaitUntilReady(kLongTimeout);
        auto server = running.accept();
        ASSERT_NE(server, nullptr);
        expectExchange(client, server);
        EXPECT_EQ(server->connection()->presharedKeyIdentity(), parameters.preSharedKeys[0].identity);
        client->close();
    }
}

TEST(NWLoopback, WrongKeyOrUnknownIdentityFailsAtOnceWithTheTLSError) {
    const auto material = materialFor(1);
    RunningServer running = RunningServer::start({material});

    struct Case {
        const char* name;
        TLSPSKMaterial material;
    };
    const Case cases[] = {
        {"same identity, other key", materialFor(1, "another-context-for-this-key")},
        {"unknown identity", materialFor(9)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string failure = connectFailure("127.0.0.1", running.port, c.material);
        EXPECT_EQ(failure.rfind("TLS error: ", 0), 0u) << failure;
    }
    // A connection whose TLS handshake failed is never handed out: the next one is an honest one.
    auto client = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);
    auto server = running.accept();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->connection()->presharedKeyIdentity(), material.identityData);
    client->close();
}

TEST(NWLoopback, RefusedStalledAndCancelledClientStarts) {
    const auto material = materialFor(1);
    EXPECT_EQ(connectFailure("127.0.0.1", testing::closedPort(), material), "Connection refused");
    EXPECT_EQ(connectFailure("127.0.0.1", 0, material), "Invalid Mac host address or port.");
    EXPECT_EQ(connectFailure("", 4000, material), "Invalid Mac host address or port.");

    testing::SilentListener silent;  // accepts TCP, never answers the TLS hello
    EXPECT_EQ(connectFailure("127.0.0.1", silent.port(), material, 0.2), "Connection handshake timed out.");

    testing::SilentListener another;
    auto connection = NWFennowConnection::create(
        NWConnection::make(NWEndpoint::hostPort("127.0.0.1", another.port()),
                           NWTLSHelper::makeTLSParameters(material, false)),
        TransportMode::lan, "test.nwconn");
    std::string failure;
    std::thread waiter([&] {
        try {
            connection->startAndWaitUntilReady(kLongTimeout);
        } catch (const FennowTransportError& error) {
            failure = error.what();
        }
    });
    auto peer = another.accept();  // the client is now in its TLS handshake
    connection->close();
    waiter.join();
    EXPECT_EQ(failure, "Connection was closed before handshake completed.");
}

TEST(NWLoopback, SendingToAPeerThatLeftFails) {
    const auto material = materialFor(1);
    RunningServer running = RunningServer::start({material});
    auto client = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);
    auto server = running.accept();
    ASSERT_NE(server, nullptr);
    client->close();

    bool failed = false;
    for (int i = 0; i < 64 && !failed; ++i) {
        try {
            server->send(makeFrame(MessageType::mediaChunk, Bytes(1'048'576, 1)));
        } catch (const FennowTransportError&) {
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
}

TEST(NWLoopback, APeerNotYetAuthenticatedCannotMakeTheServerBufferWithoutLimit) {
    const auto material = materialFor(1);
    RunningServer running = RunningServer::start({material});
    auto client = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);
    auto server = running.accept();
    ASSERT_NE(server, nullptr);
    auto frames = server->incomingFrames();  // nobody reads: no handshake has begun
    try {
        for (int i = 0; i < 40; ++i) client->send(makeFrame(MessageType::heartbeat, {'{', '}'}));
    } catch (const FennowTransportError&) {
        // The server may already have closed over the bound and the client seen its end.
    }
    const auto end = std::chrono::steady_clock::now() + testing::kGuard;
    while (!frames->overflowed() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(frames->overflowed());
    EXPECT_EQ(frames->bufferedCount(), 0u);
    EXPECT_TRUE(endsGuarded(frames)) << "a handshake reading it now fails at once";
    EXPECT_TRUE(server->isClosed()) << "the connection closed itself at once";
    EXPECT_TRUE(endsGuarded(client->incomingFrames()));
    client->close();
}

TEST(NWLoopback, CloseRightAfterABurstStillDeliversEveryFrameInOrder) {
    const auto material = materialFor(1);
    RunningServer running = RunningServer::start({material});
    auto client = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);
    auto server = running.accept();
    ASSERT_NE(server, nullptr);
    server->markAuthenticated();
    auto frames = server->incomingFrames();
    frames->removeBound();  // what a finished session handshake does

    // 10 MiB: more than the send window, so the burst also waits for room on the way.
    const auto chunk = [](std::uint32_t index) {
        Bytes payload(65'536, static_cast<std::uint8_t>(index));
        payload[0] = static_cast<std::uint8_t>(index >> 8);
        return makeFrame(MessageType::mediaChunk, std::move(payload), 3);
    };
    constexpr std::uint32_t kCount = 160;
    for (std::uint32_t i = 0; i < kCount; ++i) client->send(chunk(i));
    const auto end = makeFrame(MessageType::mediaEnd, {'{', '}'}, 3);
    client->send(end);
    client->close();

    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(nextGuarded(frames), chunk(i)) << i;
    EXPECT_EQ(nextGuarded(frames), end);
    EXPECT_TRUE(endsGuarded(frames));
}

// A session's reader that falls behind its read-ahead: the carrier stops reading, the sender waits,
// nothing piles up on the reading side, and every message still arrives, in order.
void expectFlowControl(const std::shared_ptr<FennowFrameTransport>& receiving,
                       const std::shared_ptr<FennowFrameTransport>& sending) {
    auto reader = EncryptedFennowChannel::create(receiving, std::nullopt);
    auto writer = EncryptedFennowChannel::create(sending, std::nullopt);
    auto messages = reader->incomingMessages();
    messages->setReadAhead({8, std::numeric_limits<std::size_t>::max()});
    constexpr std::uint32_t kCount = 768;  // 48 MiB: many times what the socket buffers hold
    const auto chunk = [](std::uint32_t index) {
        Bytes data(65'536, static_cast<std::uint8_t>(index));
        data[0] = static_cast<std::uint8_t>(index >> 8);
        return FennowMessage::mediaChunk(3, std::move(data));
    };
    std::atomic<std::uint32_t> sent{0};
    std::thread sender([&] {
        try {
            for (std::uint32_t i = 0; i < kCount; ++i) {
                writer->send(chunk(i), 3);
                ++sent;
            }
        } catch (const std::exception&) {
        }
    });
    // Nobody reads until the sender has been held up for a while.
    std::uint32_t seen = 0;
    auto quietSince = std::chrono::steady_clock::now();
    const auto deadline = quietSince + testing::kGuard;
    while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(300) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (sent.load() != seen) {
            seen = sent.load();
            quietSince = std::chrono::steady_clock::now();
        }
    }
    EXPECT_LT(sent.load(), kCount) << "the sender was never held back";
    EXPECT_LE(messages->bufferedCount(), 8u);
    EXPECT_LE(receiving->incomingFrames()->bufferedCount(), EncryptedFennowChannel::frameReadAhead.maxElements);
    for (std::uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(nextGuarded(messages), chunk(i)) << i;
    sender.join();
    EXPECT_EQ(sent.load(), kCount);
    writer->close();
    reader->close();
}

TEST(NWLoopback, AReaderThatFallsBehindSlowsTheSenderInsteadOfBuffering) {
    {
        SCOPED_TRACE("TLS over loopback");
        const auto material = materialFor(1);
        RunningServer running = RunningServer::start({material});
        auto client = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);
        auto server = running.accept();
        ASSERT_NE(server, nullptr);
        server->markAuthenticated();
        expectFlowControl(server, client);
    }
    {
        SCOPED_TRACE("a stream socket (the Bluetooth carrier)");
        auto pair = testing::makeConnectedPair();
        expectFlowControl(pair.a, pair.b);
    }
}

TEST(NWLoopback, APhoneThatStopsReadingEndsTheConnectionInsteadOfHoldingTheSender) {
    // The phone's app is suspended with its socket open: it reads nothing more. The desktop's sends
    // fill the socket buffers and then the window; the send that then waits fails at the stall limit
    // and the connection ends, so neither a sending thread nor the session waits for good.
    const auto material = materialFor(1);
    RunningServer running = RunningServer::start({material});
    auto phone = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);
    auto phoneFrames = phone->incomingFrames();
    phoneFrames->setReadAhead({1, 1});  // the phone's transport stops reading at the first frame
    auto desktop = running.accept();
    ASSERT_NE(desktop, nullptr);
    desktop->markAuthenticated();
    desktop->setSendStallLimit(std::chrono::milliseconds(1000));
    auto desktopFrames = desktop->incomingFrames();

    std::optional<std::string> failure;
    std::atomic<std::size_t> sent{0};
    std::thread sender([&] {
        try {
            for (std::size_t i = 0; i < 4096; ++i) {  // 256 MiB: far more than the buffers and the window
                desktop->send(makeFrame(MessageType::mediaChunk, Bytes(65'536, 1), 1));
                ++sent;
            }
        } catch (const FennowTransportError& error) {
            failure = error.what();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + testing::kGuard;
    while (!desktop->isClosed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool closedItself = desktop->isClosed();
    if (!closedItself) desktop->close();  // wakes the sender
    sender.join();
    ASSERT_TRUE(closedItself) << "the sender waits for room for good (" << sent.load() << " frames sent)";
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("stopped reading"), std::string::npos) << *failure;
    EXPECT_LT(sent.load(), 4096u);
    EXPECT_TRUE(endsGuarded(desktopFrames)) << "the session reading this connection ends with it";
    phone->close();
}

TEST(NWLoopback, AFlushThePeerDoesNotTakeEndsAtItsLimit) {
    const auto material = materialFor(1);
    testing::SilentListener listener;
    auto client = NWTLSConnection::makeClient(NWEndpoint::hostPort("127.0.0.1", listener.port()),
                                              NWTLSHelper::makeTLSParameters(material, false), nullptr);
    std::promise<void> ready;
    std::atomic<bool> readySeen{false};
    client->setStateUpdateHandler([&](const NWConnectionState& state) {
        if (state.kind == NWConnectionState::Kind::ready && !readySeen.exchange(true)) ready.set_value();
    });
    client->start("test.flush");
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A peer that finishes TLS and then never reads.
    auto peer = NWTLSConnection::makeAccepted(
        fd, NWEndpoint::hostPort("127.0.0.1", 1),
        std::make_shared<const NWTLSContext>(NWTLSHelper::makeTLSParameters({material}, false, false),
                                             NWTLSContext::Role::server));
    peer->start("test.peer");
    ASSERT_EQ(ready.get_future().wait_for(testing::kGuard), std::future_status::ready);

    constexpr int kSends = 64;  // 64 MiB: far more than the socket buffers take
    std::mutex mutex;
    std::condition_variable done;
    int completed = 0;
    int cancelled = 0;
    for (int i = 0; i < kSends; ++i) {
        client->send(Bytes(1'048'576, 1), [&](std::optional<NWError> error) {
            std::lock_guard lock(mutex);
            ++completed;
            if (error && error->isPOSIX(ECANCELED)) ++cancelled;
            done.notify_all();
        });
    }
    const auto start = std::chrono::steady_clock::now();
    client->cancelAfterPendingSends(std::chrono::milliseconds(300));
    std::optional<NWError> late;
    client->send(Bytes(1, 1), [&](std::optional<NWError> error) { late = error; });
    ASSERT_TRUE(late && late->isPOSIX(ECANCELED)) << "nothing is queued after the flush began";

    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, testing::kGuard, [&] { return completed == kSends; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_GT(cancelled, 0) << "what the peer did not take in time is dropped";
    lock.unlock();
    const auto deadline = std::chrono::steady_clock::now() + testing::kGuard;
    while (client->state().kind != NWConnectionState::Kind::cancelled && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(client->state().kind, NWConnectionState::Kind::cancelled);
    peer->cancel();
}

// A client NWTLSConnection and the server side of its socket, both ready.
struct RawTLSPair {
    testing::SilentListener listener;
    std::shared_ptr<NWTLSConnection> client;
    std::shared_ptr<NWTLSConnection> peer;

    RawTLSPair() {
        const auto material = materialFor(1);
        client = NWTLSConnection::makeClient(NWEndpoint::hostPort("127.0.0.1", listener.port()),
                                             NWTLSHelper::makeTLSParameters(material, false), nullptr);
        auto ready = std::make_shared<std::promise<void>>();
        auto readySeen = std::make_shared<std::atomic<bool>>(false);
        client->setStateUpdateHandler([ready, readySeen](const NWConnectionState& state) {
            if (state.kind == NWConnectionState::Kind::ready && !readySeen->exchange(true)) ready->set_value();
        });
        client->start("test.client");
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);  // as the listener does
        EXPECT_GE(fd, 0);
        peer = NWTLSConnection::makeAccepted(
            fd, NWEndpoint::hostPort("127.0.0.1", 1),
            std::make_shared<const NWTLSContext>(NWTLSHelper::makeTLSParameters({material}, false, false),
                                                 NWTLSContext::Role::server));
        peer->start("test.peer");
        EXPECT_EQ(ready->get_future().wait_for(testing::kGuard), std::future_status::ready);
    }
    ~RawTLSPair() {
        client->cancel();
        peer->cancel();
    }
};

// What the peer reads, gathered until the stream ends or fails.
struct Collected {
    std::mutex mutex;
    std::condition_variable changed;
    Bytes bytes;
    bool ended = false;
};

void collect(const std::shared_ptr<NWTLSConnection>& connection, const std::shared_ptr<Collected>& into) {
    connection->receive(200'000, [connection, into](Bytes content, bool isComplete, std::optional<NWError> error) {
        {
            std::lock_guard lock(into->mutex);
            into->bytes.insert(into->bytes.end(), content.begin(), content.end());
            into->ended = isComplete || error.has_value();
        }
        into->changed.notify_all();
        if (!isComplete && !error) collect(connection, into);
    });
}

// The sends' records are gathered into large socket writes: sends of every size, from empty to
// many records, still arrive whole and in order, and each completes, in order, without error.
TEST(NWLoopback, SmallAndLargeSendsInterleavedArriveWholeAndInOrder) {
    RawTLSPair pair;
    auto collected = std::make_shared<Collected>();
    collect(pair.peer, collected);

    const std::size_t sizes[] = {0, 1, 11, 16'383, 16'384, 16'385, 65'547, 3, 300'000, 0, 2, 1'048'576, 5, 70'000};
    Bytes expected;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::pair<int, bool>> completions;  // (send index, succeeded)
    int index = 0;
    for (int round = 0; round < 8; ++round) {
        for (const std::size_t size : sizes) {
            Bytes content(size);
            for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>(index * 31 + i * 7);
            expected.insert(expected.end(), content.begin(), content.end());
            pair.client->send(std::move(content), [&, index](std::optional<NWError> error) {
                std::lock_guard lock(mutex);
                completions.emplace_back(index, !error.has_value());
                done.notify_all();
            });
            ++index;
        }
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, testing::kGuard, [&] { return static_cast<int>(completions.size()) == index; }));
        for (int i = 0; i < index; ++i) {
            EXPECT_EQ(completions[static_cast<std::size_t>(i)], std::make_pair(i, true));
        }
    }
    std::unique_lock lock(collected->mutex);
    ASSERT_TRUE(collected->changed.wait_for(lock, testing::kGuard,
                                            [&] { return collected->bytes.size() >= expected.size(); }))
        << collected->bytes.size() << " of " << expected.size() << (collected->ended ? ", ended" : "");
    ASSERT_EQ(collected->bytes.size(), expected.size());
    EXPECT_TRUE(collected->bytes == expected);
}

// A carrier that fails while gathered sends wait still reports it: the sends not yet written
// complete with the error (none succeeds after one failed) and the connection turns failed.
TEST(NWLoopback, AFailureWhileSendsAreGatheredReachesEveryUnwrittenSend) {
    RawTLSPair pair;
    constexpr int kSends = 64;  // 64 MiB: far more than the socket buffers take
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::optional<NWError>> outcomes;
    for (int i = 0; i < kSends; ++i) {
        pair.client->send(Bytes(1'048'576, 1), [&](std::optional<NWError> error) {
            std::lock_guard lock(mutex);
            outcomes.push_back(error);
            done.notify_all();
        });
    }
    pair.peer->cancel();  // leaves without reading: the client's writes hit a reset connection

    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, testing::kGuard, [&] { return static_cast<int>(outcomes.size()) == kSends; }));
    const auto firstFailure = std::find_if(outcomes.begin(), outcomes.end(), [](const auto& e) { return e.has_value(); });
    ASSERT_NE(firstFailure, outcomes.end()) << "the peer never took 64 MiB";
    EXPECT_TRUE((*firstFailure)->isPOSIX(EPIPE) || (*firstFailure)->isPOSIX(ECONNRESET))
        << (*firstFailure)->localizedDescription();
    EXPECT_TRUE(std::all_of(firstFailure, outcomes.end(), [](const auto& e) { return e.has_value(); }));
    lock.unlock();
    // The sends fail first, then the state turns.
    const auto deadline = std::chrono::steady_clock::now() + testing::kGuard;
    while (pair.client->state().kind != NWConnectionState::Kind::failed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto state = pair.client->state();
    EXPECT_EQ(state.kind, NWConnectionState::Kind::failed);
    EXPECT_TRUE(state.error && **firstFailure == *state.error);
}

TEST(NWLoopback, GarbageOverTLSClosesTheConnection) {
    const auto material = materialFor(1);
    RunningServer running = RunningServer::start({material});
    auto client = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);
    auto server = running.accept();
    ASSERT_NE(server, nullptr);

    std::promise<void> written;
    client->connection()->send(Bytes{0x51, 0x59, 1, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0},
                               [&](std::optional<NWError>) { written.set_value(); });
    written.get_future().wait();
    EXPECT_TRUE(endsGuarded(server->incomingFrames()));
    EXPECT_TRUE(server->isClosed());
    client->close();
}

TEST(NWLoopback, ListenerPortInUseOrStoppedFailsTheStart) {
    const auto material = materialFor(1);
    RunningServer first = RunningServer::start({material});
    auto second = NWFennowServer::create({material}, first.port, false, std::nullopt, std::nullopt,
                                         NWFennowServerOptions{InMemoryDnsSd::create()});
    try {
        second->startAndWaitUntilReady(5);
        ADD_FAILURE() << "a second listener on the same port started";
    } catch (const FennowTransportError& error) {
        EXPECT_EQ(error.kind(), FennowTransportError::Kind::connectionFailed);
        EXPECT_STREQ(error.what(), NWError::posix(EADDRINUSE).localizedDescription().c_str());
    }
    second->stop();

    auto stopped = NWFennowServer::create({material}, 0, false, std::nullopt, std::nullopt,
                                          NWFennowServerOptions{InMemoryDnsSd::create()});
    stopped->stop();
    try {
        stopped->startAndWaitUntilReady(30);
        ADD_FAILURE() << "a stopped listener started";
    } catch (const FennowTransportError& error) {
        EXPECT_EQ(error.kind(), FennowTransportError::Kind::connectionClosed);
    }
    EXPECT_TRUE(stopped->acceptedConnections()->isFinished());
}

TEST(NWLoopback, StopEndsTheStreamAndClosesWhatWasNotTaken) {
    const auto material = materialFor(1);
    RunningServer running = RunningServer::start({material});
    auto client = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);
    auto taken = running.accept();
    auto waitingClient = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);

    running.server->stop();
    auto accepted = running.server->acceptedConnections();
    while (accepted->tryNext()) {
    }
    EXPECT_TRUE(endsGuarded(accepted));
    EXPECT_TRUE(endsGuarded(waitingClient->incomingFrames())) << "the buffered connection was closed";
    expectExchange(client, taken);  // a connection already handed out stays with its reader
    client->close();
    waitingClient->close();
}

// Bad input: a silent TCP peer and garbage instead of a TLS hello are never handed out and never
// hold up an honest client; the silent one is closed when its TLS time runs out. Only the session
// handshake's mark lifts the authentication limit: an AUTH_OK frame sent by hand does not.
TEST(NWLoopbackBounds, OnlyTLSReadyConnectionsAreHandedOutAndOnlyTheMarkAuthenticates) {
    const auto material = materialFor(1);
    NWFennowServerOptions options;
    options.tlsReadyTimeLimit = std::chrono::milliseconds(300);
    options.unauthenticatedTimeLimit = std::chrono::milliseconds(600);
    RunningServer running = RunningServer::start({material}, options);

    auto silent = testing::rawConnect(running.port);
    auto garbage = testing::rawConnect(running.port);
    garbage->write(Bytes(600, 0xEE));

    auto handWritten = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);
    auto handWrittenServer = running.accept();
    auto marked = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);
    auto markedServer = running.accept();
    ASSERT_NE(handWrittenServer, nullptr);
    ASSERT_NE(markedServer, nullptr);
    EXPECT_EQ(handWrittenServer->connection()->presharedKeyIdentity(), material.identityData);
    handWrittenServer->send(makeFrame(MessageType::authOk, {1}));
    markedServer->markAuthenticated();

    EXPECT_TRUE(garbage->seesEndOfStream()) << "garbage fails TLS";
    EXPECT_TRUE(silent->seesEndOfStream()) << "closed when its TLS time ran out";
    EXPECT_EQ(nextGuarded(handWritten->incomingFrames()), makeFrame(MessageType::authOk, {1}));
    EXPECT_TRUE(endsGuarded(handWrittenServer->incomingFrames())) << "an AUTH_OK alone does not authenticate";

    std::this_thread::sleep_for(std::chrono::seconds(1));  // well past the marked one's limit too
    const auto after = makeFrame(MessageType::heartbeat, {2});
    marked->send(after);
    EXPECT_EQ(nextGuarded(markedServer->incomingFrames()), after);
    EXPECT_EQ(running.server->acceptedConnections()->bufferedCount(), 0u);
    marked->close();
    handWritten->close();
}

// A peer whose TLS handshake fails gives up its carrier at once, thread included: failing peers
// cannot pile up until their time runs out.
TEST(NWLoopbackBounds, AFailedHandshakeLetsGoOfItsCarrierAtOnce) {
    NWFennowServerOptions options;
    options.tlsReadyTimeLimit = std::chrono::seconds(60);  // never reached here
    RunningServer running = RunningServer::start({materialFor(1)}, options);
    const std::size_t before = NWTLSConnection::runningThreadCount();
    auto garbage = testing::rawConnect(running.port);
    garbage->write(Bytes(600, 0xEE));
    EXPECT_TRUE(garbage->seesEndOfStream());
    const auto deadline = std::chrono::steady_clock::now() + testing::kGuard;
    while (NWTLSConnection::runningThreadCount() > before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_LE(NWTLSConnection::runningThreadCount(), before);
    EXPECT_EQ(running.server->unauthenticatedConnectionCount(), 0u);
}

// Over the bounds a new connection is never refused: an older waiting one is closed, from its own
// address when that address holds its share, else from the address holding the most slots, then
// the one whose connections were closed most lately, then the oldest.
TEST(NWLoopbackBounds, OverTheBoundsAnOlderConnectionIsClosedNeverTheNewest) {
    NWFennowServerOptions options;
    options.tlsReadyTimeLimit = std::chrono::seconds(60);  // never reached here
    options.maxUnauthenticatedConnections = 4;
    options.maxUnauthenticatedPerAddress = 2;
    options.minimumTimeBeforeEviction = std::chrono::seconds(0);  // the order alone, not the age
    RunningServer running = RunningServer::start({materialFor(1)}, options);
    const auto& server = *running.server;
    auto waitForCount = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + testing::kGuard;
        while (server.unauthenticatedConnectionCount() != count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(server.unauthenticatedConnectionCount(), count);
    };

    auto a1 = testing::rawConnect(running.port, "127.0.0.2");
    waitForCount(1);
    auto a2 = testing::rawConnect(running.port, "127.0.0.2");
    waitForCount(2);
    auto a3 = testing::rawConnect(running.port, "127.0.0.2");  // over its address's share
    EXPECT_TRUE(a1->seesEndOfStream());
    auto b = testing::rawConnect(running.port, "127.0.0.3");
    waitForCount(3);
    auto c = testing::rawConnect(running.port, "127.0.0.4");
    waitForCount(4);
    auto d = testing::rawConnect(running.port, "127.0.0.5");  // full: 127.0.0.2 holds the most
    EXPECT_TRUE(a2->seesEndOfStream());
    auto e = testing::rawConnect(running.port, "127.0.0.6");  // one each: 127.0.0.2 was closed before
    EXPECT_TRUE(a3->seesEndOfStream());
    auto f = testing::rawConnect(running.port, "127.0.0.7");  // one each, none closed: the oldest
    EXPECT_TRUE(b->seesEndOfStream());
    waitForCount(4);
    for (const auto* open : {c.get(), d.get(), e.get(), f.get()}) EXPECT_TRUE(testing::stillOpen(*open));
    EXPECT_EQ(running.server->acceptedConnections()->bufferedCount(), 0u) << "none of them got through TLS";
}

// A connection is safe from newer ones of its own address for its minimum time: they wait for their
// turn instead, and once too many wait, the newest is turned away at once.
TEST(NWLoopbackBounds, NewerConnectionsOfOneAddressWaitTheirTurnAndTheNewestBeyondTheQueueIsTurnedAway) {
    using namespace std::chrono_literals;
    // An address starts 2 connections per 4 s: within the first 2 s nothing of it starts again.
    constexpr auto kMinimumAge = 4s;
    constexpr auto kNothingStartsWithin = 2s;
    NWFennowServerOptions options;
    options.tlsReadyTimeLimit = 60s;  // never reached here
    options.maxUnauthenticatedConnections = 8;
    options.maxUnauthenticatedPerAddress = 2;  // so 4 may wait
    options.minimumTimeBeforeEviction = kMinimumAge;
    RunningServer running = RunningServer::start({materialFor(1)}, options);
    const auto& server = *running.server;
    auto waitForCount = [&](std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + testing::kGuard;
        while (server.unauthenticatedConnectionCount() != count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(server.unauthenticatedConnectionCount(), count);
    };

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<testing::RawPeer>> peers;
    for (int i = 0; i < 6; ++i) peers.push_back(testing::rawConnect(running.port, "127.0.0.2"));
    waitForCount(6);  // 2 started, 4 waiting
    auto turnedAway = testing::rawConnect(running.port, "127.0.0.2");
    const bool inTime = std::chrono::steady_clock::now() - started < kNothingStartsWithin;
    EXPECT_TRUE(turnedAway->seesEndOfStream()) << "the newest beyond the queue is closed";
    if (inTime) {
        for (const auto& peer : peers) EXPECT_TRUE(testing::stillOpen(*peer)) << "closed for a newer one at once";
    }

    // Another address is not held up by this one's queue.
    auto other = testing::rawConnect(running.port, "127.0.0.3");

    // Past their minimum time the oldest give way to the waiting ones, in order.
    EXPECT_TRUE(peers[0]->seesEndOfStream());
    EXPECT_TRUE(peers[1]->seesEndOfStream());
    EXPECT_TRUE(testing::stillOpen(*peers[5]));
    EXPECT_TRUE(testing::stillOpen(*other));
}

// The address a connection counts against: IPv4 as it is; IPv6 by its /64, except where the prefix is
// the link's own (link-local, loopback, a /64 of this machine's interfaces): there every device has
// its own address, so the full address counts.
TEST(NWFennowServerSourceKey, IPv6CountsByItsPrefixOnlyBeyondTheLinksOwn) {
    const std::vector<std::string> local{"fe80::1c2:3ff:fe04:506", "2001:db8:aaaa:1::10", "fd12:3456:789a:1::9"};
    struct Case {
        const char* remote;
        const char* key;
    };
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2::5", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:aaaa:1::20", "2001:db8:aaaa:1::20"},
        {"2001:db8:aaaa:1:0:0:0:21", "2001:db8:aaaa:1::21"},
        {"2001:db8:aaaa:2::20", "2001:db8:aaaa:2::/64"},
        {"fd12:3456:789a:1::77", "fd12:3456:789a:1::77"},
        {"fe80::aa", "fe80::aa"},
        {"fe80::bb", "fe80::bb"},
        {"fe80::aa%eth0", "fe80::aa%eth0"},
        {"::1", "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        EXPECT_EQ(NWFennowServer::sourceAddressKey(NWEndpoint::hostPort(c.remote, 4242), local), c.key);
    }
    // Without interface addresses a global prefix counts as one, link-local still by address.
    EXPECT_EQ(NWFennowServer::sourceAddressKey(NWEndpoint::hostPort("2001:db8:aaaa:1::20", 1), {}),
              "2001:db8:aaaa:1::/64");
    EXPECT_EQ(NWFennowServer::sourceAddressKey(NWEndpoint::hostPort("fe80::aa", 1), {}), "fe80::aa");
}

// Silent sockets that reconnect whenever they are dropped, spread over `sources`, optionally
// stalling inside a TLS ClientHello. They stand for a host on the network without a key.
class ReconnectingFlood {
public:
    ReconnectingFlood(std::uint16_t port, std::vector<std::string> sources, std::size_t count, bool partialHello)
        : port_(port), sources_(std::move(sources)), partialHello_(partialHello), fds_(count, -1) {
        for (std::size_t i = 0; i < fds_.size(); ++i) fds_[i] = open(i);
        task_ = Task([this](std::stop_token stop) { run(stop); });
    }
    ~ReconnectingFlood() {
        task_.cancel();
        task_.join();
        for (int fd : fds_) {
            if (fd >= 0) ::close(fd);
        }
    }
    std::size_t reconnects() const { return reconnects_.load(); }

private:
    int open(std::size_t index) const {
        const int fd = testing::rawConnectFD(port_, sources_[index % sources_.size()].c_str());
        if (fd >= 0 && partialHello_) {
            // A TLS record header announcing 512 bytes of ClientHello, then only its first bytes.
            const std::uint8_t start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xFC, 0x03, 0x03};
            [[maybe_unused]] const ssize_t n = ::send(fd, start, sizeof start, MSG_NOSIGNAL);
        }
        return fd;
    }

    void run(std::stop_token stop) {
        std::vector<pollfd> polled(fds_.size());
        while (!stop.stop_requested()) {
            for (std::size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
            if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < fds_.size() && !stop.stop_requested(); ++i) {
                if (polled[i].revents == 0) continue;
                ::close(fds_[i]);  // the server dropped it (the silent never read what it is sent)
                fds_[i] = open(i);
                ++reconnects_;
            }
        }
    }

    const std::uint16_t port_;
    const std::vector<std::string> sources_;
    const bool partialHello_;
    std::vector<int> fds_;
    std::atomic<std::size_t> reconnects_{0};
    Task task_;
};

// Silent or stalling sockets from other hosts, however many and however they reconnect, never
// keep a paired phone out: it gets in every time, well within its own TLS limit. From the phone's
// own address (another app on it, a device behind the same NAT), a flood that fits the queue of
// that address does not either: the phone waits its turn and is not churned out before TLS.
TEST(NWLoopbackBounds, APairedPhoneGetsInPastSilentReconnectingFloods) {
    using namespace std::chrono_literals;
    constexpr auto kGetInBound = 5s;  // measured: 2 to 33 ms
    const auto material = materialFor(1);
    NWFennowServerOptions options;
    options.tlsReadyTimeLimit = 3s;
    options.unauthenticatedTimeLimit = 6s;
    const std::vector<std::string> one{"127.0.0.2"};
    const std::vector<std::string> phones{"127.0.0.1"};
    const std::vector<std::string> several{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                           "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
    struct Case {
        const char* name;
        const std::vector<std::string>& sources;
        std::size_t sockets;
        bool partialHello;
    };
    const Case cases[] = {
        {"8 silent, one address", one, 8, false},
        {"80 silent, one address", one, 80, false},
        {"8 silent, several addresses", several, 8, false},
        {"80 silent, several addresses", several, 80, false},
        {"80 stalling in the ClientHello, several addresses", several, 80, true},
        {"8 silent, the phone's address", phones, 8, false},
        {"8 stalling in the ClientHello, the phone's address", phones, 8, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningServer running = RunningServer::start({material}, options);
        // The desktop's side: takes every connection that got through TLS, reads the phone's first
        // frame, marks the connection authenticated as the session handshake would, answers.
        Task desktop([accepted = running.server->acceptedConnections()](std::stop_token stop) {
            while (auto connection = accepted->next(stop)) {
                auto frame = nextGuarded((*connection)->incomingFrames());
                if (!frame) continue;
                (*connection)->markAuthenticated();
                try {
                    (*connection)->send(*frame);
                } catch (const FennowTransportError&) {
                }
            }
        });
        ReconnectingFlood flood(running.port, c.sources, c.sockets, c.partialHello);
        std::this_thread::sleep_for(300ms);  // the flood fills every slot first

        for (int attempt = 0; attempt < 3; ++attempt) {
            SCOPED_TRACE(attempt);
            const auto started = std::chrono::steady_clock::now();
            const auto hello = makeFrame(MessageType::hello, {'{', '}'}, static_cast<std::uint32_t>(attempt));
            std::optional<FennowFrame> answer;
            try {
                auto phone = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);
                phone->send(hello);
                answer = nextGuarded(phone->incomingFrames());
                phone->close();
            } catch (const FennowTransportError& error) {
                ADD_FAILURE() << error.what();
            }
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_EQ(answer, hello) << "the phone did not get in";
            EXPECT_LT(took, kGetInBound);
            std::this_thread::sleep_for(500ms);
        }
        desktop.cancel();
    }
}

}  // namespace
}  // namespace fennow
