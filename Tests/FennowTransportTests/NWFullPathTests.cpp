// The whole LAN path on loopback: a phone pairs through the listener built from the pairing
// window's secret, then comes back as a known phone through a listener built from the stored
// record; the session handshake runs inside TLS and messages flow both ways.

#include <gtest/gtest.h>

#include <future>

#include "FennowCrypto/FennowCryptoLabels.h"
#include "FennowCrypto/InMemoryPairedDeviceStore.h"
#include "FennowTransport/FennowSessionHandshake.h"
#include "NWTestSupport.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;
using testing::endsGuarded;
using testing::nextGuarded;
using testing::RunningServer;

// A pre-shared-key handshake succeeds only if both ends hold the same key, so listener and phone
// both build theirs here, from the pairing secret and one context label.
TLSPSKMaterial lanMaterial(const Bytes& pairingSecret) {
    return TLSPSKMaterial(pairingSecret, FennowCryptoLabels::tlsPSKContext);
}

// Both ends of one authenticated connection. The Mac's transport connection is kept too, because
// the pairing test asks it whether it counts as authenticated.
struct Sessions {
    AuthenticatedFennowSession mac;
    AuthenticatedFennowSession phone;
    std::shared_ptr<NWFennowConnection> macConnection;
};

// Each side has its own store, and both stores last for the whole test. What pairing writes is
// therefore still there when the phone comes back.
class NWFullPath : public ::testing::Test {
protected:
    DeviceIdentity mac{"6d3e2b5a-0c1f-4a7b-9e8d-1234567890ab"};
    DeviceIdentity phone{"2F1C7A9E-PHONE"};
    std::shared_ptr<InMemoryPairedDeviceStore> macStore = std::make_shared<InMemoryPairedDeviceStore>();
    std::shared_ptr<InMemoryPairedDeviceStore> phoneStore = std::make_shared<InMemoryPairedDeviceStore>();
    ServerHandshakeGuard guard;
    // Read once and used both to create the window and as the Mac's handshake time, so a slow
    // machine cannot let the window expire during the test.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    // Built from mac and now. Members are initialised in the order of their declaration, so this
    // has to stay below both.
    PairingQRCodePayload window = PairingQRCodePayload::generate(mac, "Studio Mac", now, 120);

    // Runs the phone's side (`clientSide`, on its own thread) against the listener's side.
    Sessions handshakeOver(const RunningServer& running, const TLSPSKMaterial& phoneMaterial,
                           const std::optional<PairingQRCodePayload>& pairing,
                           std::function<AuthenticatedFennowSession(std::shared_ptr<NWFennowConnection>)> clientSide) {
        // Connecting and accepting wait for each other, so the phone needs a thread of its own.
        // The lambda may capture by reference: the future comes from std::async, and its
        // destructor waits for the thread even when the Mac's side throws.
        auto phoneSide = std::async(std::launch::async, [&] {
            auto connection = NWFennowClient::connect("127.0.0.1", running.port, phoneMaterial, false, 30);
            return clientSide(connection);
        });
        auto accepted = running.accept();
        EXPECT_NE(accepted, nullptr);
        auto macSession = FennowSessionHandshake::handleServerHandshake(accepted, mac, "Studio Mac", pairing, macStore,
                                                                        now, false, guard, 10s);
        // get() waits for the phone's side and rethrows its exception here, so a client failure
        // fails the test instead of being lost.
        return Sessions{std::move(macSession), phoneSide.get(), accepted};
    }

    static void expectMessagesBothWays(const Sessions& sessions) {
        const auto fromPhone = FennowMessage::heartbeat({42, TransportMode::lan});
        const auto fromMac = FennowMessage::utteranceCommitted({7, CommitReason::controlKey});
        // Both messages are sent before either is read, so neither direction can depend on the
        // other side reading first.
        sessions.phone.channel->send(fromPhone);
        sessions.mac.channel->send(fromMac);
        EXPECT_EQ(nextGuarded(sessions.mac.channel->incomingMessages()), fromPhone);
        EXPECT_EQ(nextGuarded(sessions.phone.channel->incomingMessages()), fromMac);
        EXPECT_FALSE(sessions.mac.channel->isSealing()) << "TLS protects LAN frames; no second sealing";
        EXPECT_EQ(sessions.mac.channel->transportMode(), TransportMode::lan);
    }
};

TEST_F(NWFullPath, PairThenReconnectAsAKnownPhone) {
    // Pairing: the listener holds the window's key; the phone derives the same from the QR code.
    PairedDeviceRecord macRecord;
    {
        // The block ends this listener and its sessions before the second half, so the
        // reconnection cannot lean on anything but the records.
        RunningServer running = RunningServer::start({lanMaterial(window.pairingSecret)});
        Sessions sessions = handshakeOver(running, lanMaterial(window.pairingSecret), window,
                                          [&](std::shared_ptr<NWFennowConnection> connection) {
                                              return FennowSessionHandshake::performClientPairing(
                                                  connection, phone, "Pocket", window, std::nullopt, phoneStore, false);
                                          });
        EXPECT_EQ(sessions.mac.peerRecord.deviceID, "2F1C7A9E-PHONE");
        EXPECT_TRUE(sessions.macConnection->isAuthenticated()) << "AUTH_OK went out: the accept bound no longer applies";
        expectMessagesBothWays(sessions);
        // Copied out because the sessions end with this block. It is the phone's record of the
        // Mac, and its secret is what the phone connects with later.
        macRecord = sessions.phone.peerRecord;
        sessions.phone.channel->close();
        EXPECT_TRUE(endsGuarded(sessions.mac.channel->incomingMessages()));
    }

    // Later: a listener built from the stored records (the window is gone), the phone known.
    const auto stored = macStore->device("2F1C7A9E-PHONE");
    // The record is dereferenced next, so the test must stop here if pairing stored nothing.
    ASSERT_TRUE(stored);
    RunningServer running = RunningServer::start({lanMaterial(stored->pairingSecret)});
    // The listener's key comes from the Mac's stored record and the phone's from its own, so TLS
    // succeeds only if pairing left the same secret on both sides. No window is passed: the phone
    // must be accepted as a known device.
    Sessions sessions = handshakeOver(running, lanMaterial(macRecord.pairingSecret), std::nullopt,
                                      [&](std::shared_ptr<NWFennowConnection> connection) {
                                          return FennowSessionHandshake::performClientAuth(connection, phone, "Pocket",
                                                                                           macRecord, false);
                                      });
    EXPECT_EQ(sessions.mac.peerRecord, *stored);
    expectMessagesBothWays(sessions);
    // This time the Mac closes; in the pairing half it was the phone. Together they show that the
    // end of a session reaches the other side in both directions.
    sessions.mac.channel->close();
    EXPECT_TRUE(endsGuarded(sessions.phone.channel->incomingMessages()));
}

}  // namespace
}  // namespace fennow
