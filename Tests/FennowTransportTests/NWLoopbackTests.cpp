// The LAN carrier for real, over loopback: listener and client built from pairing secrets, TLS 1.2
// and 1.3, wrong keys, refused and stalled peers, and the bounds on peers that never authenticate.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "FennowTransport/NWListener.h"
#include "FennowTransport/NWTLSConnection.h"
#include "FennowTransport/NWTLSHelper.h"
#include "NWTestSupport.h"

namespace fennow {
namespace {

using testing::endsGuarded;
using testing::makeFrame;
using testing::materialFor;
using testing::nextGuarded;
using testing::RawPeer;
using testing::RunningServer;

constexpr double kLongTimeout = 30;  // long enough that only the behaviour under test ends a wait

// Every connection and listener thread ends once its owner let go: none may outlive the tests
// (a stuck one would show here, and the process must not exit under a thread still using OpenSSL).
class NWThreadsEndEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        const auto deadline = std::chrono::steady_clock::now() + testing::kGuard;
        while ((NWTLSConnection::runningThreadCount() > 0 || NWListener::runningThreadCount() > 0) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(NWTLSConnection::runningThreadCount(), 0u);
        EXPECT_EQ(NWListener::runningThreadCount(), 0u);
    }
};
[[maybe_unused]] ::testing::Environment* const kThreadsEnd =
    ::testing::AddGlobalTestEnvironment(new NWThreadsEndEnvironment);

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
        auto server = running.accept();
        ASSERT_NE(server, nullptr);
        EXPECT_TRUE(endsGuarded(server->incomingFrames())) << "a failed TLS handshake never produces frames";
    }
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
    for (int i = 0; i < 40; ++i) client->send(makeFrame(MessageType::heartbeat, {'{', '}'}));
    const auto end = std::chrono::steady_clock::now() + testing::kGuard;
    while (!frames->overflowed() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(frames->overflowed());
    EXPECT_EQ(frames->bufferedCount(), 0u);
    EXPECT_TRUE(endsGuarded(frames)) << "a handshake reading it now fails at once";
    client->close();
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

// Bad input: a silent TCP peer and garbage instead of a TLS hello never hold up an honest client;
// the silent one is closed when its time runs out, the authenticated one is not.
TEST(NWLoopbackBounds, SilentAndGarbagePeersNeverBlockOthers) {
    const auto material = materialFor(1);
    NWFennowServerOptions options;
    options.unauthenticatedTimeLimit = std::chrono::milliseconds(300);
    RunningServer running = RunningServer::start({material}, options);

    auto silent = testing::rawConnect(running.port);
    auto garbage = testing::rawConnect(running.port);
    garbage->write(Bytes(600, 0xEE));
    auto silentServer = running.accept();
    auto garbageServer = running.accept();
    ASSERT_NE(silentServer, nullptr);
    ASSERT_NE(garbageServer, nullptr);

    auto client = NWFennowClient::connect("127.0.0.1", running.port, material, false, kLongTimeout);
    auto server = running.accept();
    ASSERT_NE(server, nullptr);
    server->send(makeFrame(MessageType::authOk, {1}));  // the session handshake's last frame
    EXPECT_TRUE(server->isAuthenticated());

    EXPECT_TRUE(endsGuarded(garbageServer->incomingFrames())) << "garbage fails TLS";
    EXPECT_TRUE(garbage->seesEndOfStream());

    EXPECT_TRUE(endsGuarded(silentServer->incomingFrames()));
    EXPECT_TRUE(silent->seesEndOfStream());
    // By now the authenticated connection's time would have run out too: it is still open.
    EXPECT_EQ(nextGuarded(client->incomingFrames()), makeFrame(MessageType::authOk, {1}));
    const auto after = makeFrame(MessageType::heartbeat, {2});
    client->send(after);
    EXPECT_EQ(nextGuarded(server->incomingFrames()), after);
    client->close();
}

// A peer whose TLS handshake fails gives up its carrier at once, thread included, even while
// its owner is busy elsewhere: failing peers cannot pile up until their time runs out.
TEST(NWLoopbackBounds, AFailedHandshakeLetsGoOfItsCarrierAtOnce) {
    NWFennowServerOptions options;
    options.unauthenticatedTimeLimit = std::chrono::seconds(60);  // never reached here
    RunningServer running = RunningServer::start({materialFor(1)}, options);
    auto garbage = testing::rawConnect(running.port);
    garbage->write(Bytes(600, 0xEE));
    EXPECT_TRUE(garbage->seesEndOfStream());
    const auto failed = running.accept();
    ASSERT_NE(failed, nullptr);
    auto platform = std::static_pointer_cast<NWTLSConnection>(failed->connection());
    const auto deadline = std::chrono::steady_clock::now() + testing::kGuard;
    while (platform->state().kind != NWConnectionState::Kind::cancelled && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(platform->state().kind, NWConnectionState::Kind::cancelled);
    EXPECT_TRUE(failed->isClosed());
}

// A flood: beyond the bound, new connections are closed at accept; a slot frees when one ends.
TEST(NWLoopbackBounds, FloodBeyondTheBoundIsClosedAtAccept) {
    NWFennowServerOptions options;
    options.unauthenticatedTimeLimit = std::chrono::seconds(60);  // never reached here
    options.maxUnauthenticatedConnections = 3;
    RunningServer running = RunningServer::start({materialFor(1)}, options);

    std::vector<std::unique_ptr<RawPeer>> admitted;
    std::vector<std::shared_ptr<NWFennowConnection>> pending;  // taken, handshake not done
    for (int i = 0; i < 3; ++i) {
        admitted.push_back(testing::rawConnect(running.port));
        pending.push_back(running.accept());
        ASSERT_NE(pending.back(), nullptr);
    }
    for (int i = 0; i < 3; ++i) {
        auto refused = testing::rawConnect(running.port);
        EXPECT_TRUE(refused->seesEndOfStream()) << "connection " << i << " over the bound";
    }
    EXPECT_EQ(running.server->acceptedConnections()->bufferedCount(), 0u) << "refused ones are never handed out";

    admitted.front()->closeNow();  // its TLS handshake fails, which frees a slot
    EXPECT_TRUE(endsGuarded(pending.front()->incomingFrames()));
    auto late = testing::rawConnect(running.port);
    auto next = nextGuarded(running.server->acceptedConnections());
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(*next, nullptr);
}

}  // namespace
}  // namespace fennow
