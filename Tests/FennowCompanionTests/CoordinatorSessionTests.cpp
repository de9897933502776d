// Pairing windows, sessions and the LAN listener, driven from the outside by a phone over TLS
// loopback and an input method over the IPC socket.

#include <QSysInfo>

#include "CompanionTestSupport.h"
#include "InjectedSyscallFailures.h"

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/CryptoPrimitives.h"
#include "FennowCrypto/MutualAuthHandshake.h"

namespace fennow::test {
namespace {

using CoordinatorSessionTest = CoordinatorFixture;

// The listener needs a pairing key, and with no paired phone and no open window there is none, so
// no port is opened. What a pairing window will need (the addresses and whether Bluetooth is
// there) is published all the same.
TEST_F(CoordinatorSessionTest, WithoutKeysNothingListensButAddressesArePublished) {
    startCoordinator();
    EXPECT_FALSE(coordinator->listeningPort());
    EXPECT_EQ(coordinator->advertisedLANHosts(), QStringList{"127.0.0.1"});
    EXPECT_TRUE(coordinator->isBluetoothAvailable());
    EXPECT_EQ(monitor->starts, 1);
}

// Covers the normal pairing from the window to the session, then checks what it leaves behind: one
// stored phone, one logged authentication, no open window and a listener that no longer knows the
// window's key.
TEST_F(CoordinatorSessionTest, PairingByNonceClosesTheWindowAndTheWindowKeyIsRefusedAfterwards) {
    startCoordinator();
    const auto payload = openPairingWindow();
    ASSERT_TRUE(payload.directPort);
    EXPECT_EQ(payload.directHosts, std::vector<std::string>{"127.0.0.1"});
    // A window lasts 120 seconds. One may already have been counted down, so 119 is accepted too.
    EXPECT_GE(coordinator->pairingSecondsRemaining(), 119);
    EXPECT_FALSE(coordinator->pairingURI().isEmpty());

    TestPhone phone;
    phone.pairLAN(payload, *payload.directPort);
    ASSERT_TRUE(spinUntil([&] { return coordinator->connectionStatus().isConnected(); }));
    EXPECT_EQ(coordinator->connectionStatus(), MacConnectionStatus::connected("Test Phone", TransportMode::lan));
    // Pairing ends the window by itself; nobody called closePairingWindow.
    EXPECT_FALSE(coordinator->activePairing());
    EXPECT_EQ(coordinator->pairingSecondsRemaining(), 0);
    EXPECT_EQ(coordinator->pairedDevices().size(), 1);
    const auto context = phone.waitFor<HostContextUpdatePayload>();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->frontmostAppName, QSysInfo::machineHostName().toStdString());  // no window known yet
    EXPECT_EQ(eventCount("auth_ok"), 1u);

    // The listener is rebuilt: the window's payload no longer pairs anyone.
    ASSERT_TRUE(spinUntil([&] { return coordinator->listeningPort() && *coordinator->listeningPort() != *payload.directPort; }));
    // The second phone holds the same code but goes to the new port. At the old port it would fail
    // for want of a listener, which would prove nothing about the key.
    TestPhone intruder("phone-0002", "Intruder");
    EXPECT_ANY_THROW(intruder.pairLAN(payload, port()));
    EXPECT_EQ(coordinator->pairedDevices().size(), 1);
    EXPECT_TRUE(coordinator->connectionStatus().isConnected());
}

TEST_F(CoordinatorSessionTest, PairingByPinOverBluetoothAndAWrongPinIsRefused) {
    startCoordinator();
    // A phone can reach the computer over Bluetooth only once the channel number is published, and
    // that happens some time after the start.
    ASSERT_TRUE(radio->waitUntil([](const auto& s) { return !s.publishedPSMs.empty(); }));
    const auto payload = openPairingWindow();

    // The phone knows the window's secret but proves itself with the PIN, not the nonce.
    auto typed = payload;
    // A random nonce in place of the real one, so that neither phone below can get in by the nonce
    // and the PIN alone decides.
    typed.pairingNonce = CryptoPrimitives::randomBytes(16);
    TestPhone wrong("phone-0009", "Wrong");
    // The wrong PIN is 000000 unless that happens to be the right one, in which case it is 111111.
    // The attempt therefore fails on every run.
    EXPECT_ANY_THROW(wrong.pairBLE(*radio, typed, std::string("000000") == payload.deriveSixDigitPIN()
                                                       ? std::string("111111")
                                                       : std::string("000000")));
    // A mistyped PIN must not cost the user the window: the right PIN below is tried against the
    // same one.
    EXPECT_TRUE(coordinator->activePairing());
    EXPECT_TRUE(spinUntil([&] { return eventCount("handshake_failed") == 1u; }));

    TestPhone phone;
    // The PIN comes from the untouched payload, while the phone still presents the changed nonce.
    phone.pairBLE(*radio, typed, payload.deriveSixDigitPIN());
    ASSERT_TRUE(spinUntil([&] { return coordinator->connectionStatus().isConnected(); }));
    EXPECT_EQ(coordinator->connectionStatus().transport, TransportMode::ble);
    EXPECT_FALSE(coordinator->activePairing());
    ASSERT_TRUE(phone.waitFor<HostContextUpdatePayload>());
}

TEST_F(CoordinatorSessionTest, AWindowLeftAloneCountsDownExpiresAndDropsItsKey) {
    startCoordinator();
    const auto payload = openPairingWindow();
    // Kept now, because the coordinator reports no port once the window has expired.
    const auto windowPort = *payload.directPort;
    std::vector<int> seen;
    QObject::connect(coordinator.get(), &MacFennowCoordinator::pairingSecondsRemainingChanged,
                     [&](int value) { seen.push_back(value); });
    // Moves the coordinator's clock half-way through the 120 seconds without waiting. The
    // countdown has to follow the clock and not count its own ticks, or it would still stand near
    // 120.
    clockOffset = std::chrono::seconds(60);
    ASSERT_TRUE(spinUntil([&] { return !seen.empty() && seen.back() <= 60; }));
    EXPECT_TRUE(coordinator->activePairing());
    // One second past the end of the window.
    clockOffset = std::chrono::seconds(121);
    ASSERT_TRUE(spinUntil([&] { return !coordinator->activePairing(); }));
    // The last value published is 0, so a display that follows the signal does not stop at an
    // earlier number.
    EXPECT_EQ(seen.back(), 0);
    ASSERT_TRUE(spinUntil([&] { return !coordinator->listeningPort(); })) << "no key left, so nothing listens";
    TestPhone late;
    // The code is still well formed; it fails because its key and its listener are gone.
    EXPECT_ANY_THROW(late.pairLAN(payload, windowPort));
    EXPECT_EQ(coordinator->pairedDevices().size(), 0);
}

TEST_F(CoordinatorSessionTest, ClosingTheWindowAndRegeneratingLeaveOnePayloadAndNoStaleKey) {
    startCoordinator();
    coordinator->generatePairingPayload();
    // Called again without waiting, so the first preparation may still be under way when the
    // second payload replaces it.
    coordinator->generatePairingPayload();
    // Copied at once: the payload exists as soon as the call returns, while its port is filled in
    // later.
    const auto second = *coordinator->activePairing();
    ASSERT_TRUE(spinUntil([&] { return !coordinator->isPreparingPairing(); }));
    ASSERT_TRUE(coordinator->activePairing());
    // The same nonce shows that the preparation completed the second payload and that a late
    // result of the first did not take its place.
    EXPECT_EQ(coordinator->activePairing()->pairingNonce, second.pairingNonce);
    ASSERT_TRUE(coordinator->activePairing()->directPort);

    coordinator->closePairingWindow();
    EXPECT_FALSE(coordinator->activePairing());
    ASSERT_TRUE(spinUntil([&] { return !coordinator->listeningPort(); }));
    // Leaves time for a late preparation to finish after the close, which is what the next check
    // is about.
    spinFor(100ms);
    EXPECT_FALSE(coordinator->activePairing()) << "a finished preparation must not reopen the window";
}

// A phone pairing over the LAN one message at a time, so that the test can act between them.
struct StepwisePairing {
    // A reference, so the phone has to outlive the pairing; rememberDesktop and authenticate write
    // to it.
    TestPhone& phone;
    PairingQRCodePayload payload;
    // Empty until hello connects it. It carries plain protocol messages over TLS until
    // authenticate gives it to the phone's channel.
    std::shared_ptr<FennowFrameTransport> connection;
    // Taken once in hello and read by next, so replies come in order and none is skipped between
    // the steps.
    std::shared_ptr<AsyncStream<FennowFrame>> frames;

    // Empty when no frame comes within ten seconds or the peer closed the connection, so callers
    // see a refusal by hanging up as a missing reply.
    std::optional<FennowMessage> next() {
        auto frame = nextWithin(frames, 10s);
        if (!frame) return std::nullopt;
        return FennowMessage::decode(*frame);
    }
    void send(const FennowMessage& message) {
        // The closure gets its own reference, so the transport stays alive while the other thread
        // sends. The test's thread runs the coordinator's event loop and must not be the one that
        // blocks on a send.
        auto target = connection;
        offMain([target, message] { target->send(message); });
    }
    // TLS with the window's key, then HELLO both ways.
    bool hello(std::uint16_t port) {
        // Has to run while the window is open, because its key is what TLS accepts. The connection
        // then lives on after the window has ended, which the tests below depend on.
        const auto secret = payload.pairingSecret;
        connection = offMain([port, secret] { return TestPhone::connectLAN(port, secret); });
        frames = connection->incomingFrames();
        send(FennowMessage::hello({FennowConstants::protocolVersion, phone.identity.deviceID(), phone.name,
                                   DevicePlatform::ios, FennowSessionHandshake::helloCapabilities()}));
        // False when the first message is anything but the desktop's HELLO, or when none comes.
        const auto reply = next();
        return reply && reply->is<HelloPayload>();
    }
    // Presents the nonce and the PIN of the window, both correct, so a refusal cannot be due to
    // the code. A refusal is returned like an acceptance: the caller has to look at accepted.
    // Empty means that no PAIR_ACK came at all.
    std::optional<PairAckPayload> requestPairing() {
        send(FennowMessage::pairRequest({CryptoEncoding::base64Encode(payload.pairingNonce), phone.identity.deviceID(),
                                         phone.identity.publicKeyBase64(), payload.deriveSixDigitPIN(), phone.name}));
        const auto reply = next();
        if (!reply || !reply->is<PairAckPayload>()) return std::nullopt;
        return *reply->getIf<PairAckPayload>();
    }
    // The desktop's record as the phone keeps it once PAIR_ACK accepted it.
    std::optional<Bytes> rememberDesktop(const PairAckPayload& ack) {
        // Stores the desktop under the window's own secret, which serves as the phone's lasting
        // key from now on. Without this record the phone could not reconnect later. Empty when the
        // desktop's key is not valid base64, and then nothing is stored.
        const auto macKey = CryptoEncoding::base64Decode(ack.macPublicKeyB64);
        if (!macKey) return std::nullopt;
        phone.store->upsert(PairedDeviceRecord{ack.macDeviceID, payload.displayName, DevicePlatform::macos, *macKey,
                                               payload.pairingSecret, {}, {}, payload.bleServiceUUID, 0});
        return macKey;
    }
    // The signed challenge; the session is the phone's from here.
    bool authenticate(const PairAckPayload& ack) {
        // The record comes first, since checking the desktop's answer below needs the decoded key
        // and the phone needs the record to come back.
        const auto macKey = rememberDesktop(ack);
        if (!macKey) return false;
        // Fresh random bytes for each attempt, so an answer to an earlier challenge does not fit
        // this one.
        const auto state = MutualAuthHandshake::beginInitiator(phone.identity, CryptoPrimitives::randomBytes(32));
        send(FennowMessage::authChallenge(state.challenge));
        const auto reply = next();
        if (!reply || !reply->is<AuthOkPayload>()) return false;
        MutualAuthHandshake::finalizeInitiator(state, *reply->getIf<AuthOkPayload>(), phone.identity.deviceID(),
                                               *macKey, payload.pairingSecret);
        // From here the phone's channel reads the connection. Further replies come through
        // phone.waitFor, and next must not be called again.
        phone.adopt(EncryptedFennowChannel::create(connection, std::nullopt));
        return true;
    }
};

enum class WindowEnd { closedByTheUser, expired };

// Returns once the window is gone, so what the caller sends next is sure to be judged without it.
// The close takes effect by itself, while the expiry is noticed only when the coordinator looks at
// the clock again.
void endWindow(MacFennowCoordinator& coordinator, WindowEnd how,
               std::atomic<std::chrono::system_clock::duration>& clockOffset) {
    if (how == WindowEnd::closedByTheUser) {
        coordinator.closePairingWindow();
    } else {
        // An absolute offset and not a step: it ends the 120 seconds of a window that was opened
        // at offset zero. Callers therefore set the offset back before they open one.
        clockOffset = std::chrono::seconds(121);
    }
    // An ASSERT in a helper leaves the helper and not the test; the failure is recorded and the
    // caller goes on.
    ASSERT_TRUE(spinUntil([&] { return !coordinator.activePairing(); }));
}

// The window is judged when the phone asks to pair: a phone that connected while the code showed is
// refused once the window is closed or has expired, and nothing is stored for it.
TEST_F(CoordinatorSessionTest, APhoneAskingToPairAfterItsWindowClosedOrExpiredIsRefused) {
    for (const auto how : {WindowEnd::closedByTheUser, WindowEnd::expired}) {
        SCOPED_TRACE(how == WindowEnd::closedByTheUser ? "closed" : "expired");
        auto store = std::make_shared<InMemoryPairedDeviceStore>();
        pairedStore = store;
        // The round before may have left the offset at 121 seconds. A window opened there would
        // not expire when endWindow sets the same value again.
        clockOffset = std::chrono::system_clock::duration::zero();
        // The old coordinator has to go before the new one is made, or the new one would find
        // another companion running and start nothing.
        coordinator.reset();
        startCoordinator();
        int announced = 0;
        QObject::connect(coordinator.get(), &MacFennowCoordinator::phonePaired, [&](const QString&) { ++announced; });
        const auto payload = openPairingWindow();
        TestPhone phone;
        StepwisePairing pairing{phone, payload, {}, {}};
        // Connected and greeted while the code still shows; what is tested is the moment of the
        // pair request and not that of the connection.
        ASSERT_TRUE(pairing.hello(*payload.directPort));

        endWindow(*coordinator, how, clockOffset);
        const auto ack = pairing.requestPairing();
        ASSERT_TRUE(ack);
        EXPECT_FALSE(ack->accepted);
        // Both texts are right: the window may already be gone or be found expired when the
        // request comes, depending on how it ended.
        EXPECT_TRUE(ack->reason == "No active pairing window" || ack->reason == "Pairing QR expired") << *ack->reason;
        EXPECT_TRUE(spinUntil([&] { return eventCount("handshake_failed") == 1u; }));
        // Read from the store itself, since a record could be stored without being shown yet.
        EXPECT_TRUE(store->allDevices().empty()) << "a closed window paired a phone";
        EXPECT_EQ(announced, 0);
        EXPECT_FALSE(coordinator->connectionStatus().isConnected());
        pairing.connection->close();
    }
}

// A pairing the window accepted is announced and its phone can come back, also when the window closed
// or expired while the phone was still authenticating.
TEST_F(CoordinatorSessionTest, APairingWhoseWindowEndsBeforeThePhoneFinishesIsAnnouncedAndItsPhoneComesBack) {
    for (const auto how : {WindowEnd::closedByTheUser, WindowEnd::expired}) {
        SCOPED_TRACE(how == WindowEnd::closedByTheUser ? "closed" : "expired");
        pairedStore = std::make_shared<InMemoryPairedDeviceStore>();
        clockOffset = std::chrono::system_clock::duration::zero();
        coordinator.reset();
        startCoordinator();
        std::vector<QString> announced;
        QObject::connect(coordinator.get(), &MacFennowCoordinator::phonePaired,
                         [&](const QString& name) { announced.push_back(name); });
        const auto payload = openPairingWindow();
        TestPhone phone;
        StepwisePairing pairing{phone, payload, {}, {}};
        ASSERT_TRUE(pairing.hello(*payload.directPort));
        const auto ack = pairing.requestPairing();
        // The window accepts the phone here, before the phone has proved itself with its key.
        ASSERT_TRUE(ack && ack->accepted);

        endWindow(*coordinator, how, clockOffset);
        ASSERT_TRUE(pairing.authenticate(*ack));
        ASSERT_TRUE(spinUntil([&] { return coordinator->connectionStatus().isConnected(); }));
        // Exactly one announcement, with the phone's own name. It is due after the authentication,
        // though the window that it belonged to has gone by then.
        EXPECT_EQ(announced, std::vector<QString>{"Test Phone"}) << "a pairing the user was not told of";
        EXPECT_EQ(coordinator->pairedDevices().size(), 1);
        EXPECT_FALSE(coordinator->activePairing());

        // The first session has to be seen to end, or the check after the loop would pass on the
        // old connection.
        phone.channel->close();
        ASSERT_TRUE(spinUntil([&] { return !coordinator->connectionStatus().isConnected(); }));
        // The listener is rebuilt (on another port) after the pairing: the phone tries until it settled.
        bool back = false;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!back && std::chrono::steady_clock::now() < deadline) {
            try {
                // The port is read anew for each attempt, because a number read before the loop
                // may belong to a listener that has since been replaced. The pause after a failure
                // runs the event loop, which lets the rebuild go on.
                phone.reconnectLAN(port());
                back = true;
            } catch (const std::exception&) {
                spinFor(50ms);
            }
        }
        EXPECT_TRUE(back && spinUntil([&] { return coordinator->connectionStatus().isConnected(); }))
            << "the new phone cannot come back";
        phone.channel->close();
    }
}

// A phone whose connection drops after the window accepted it: the record is shown, the window stays
// open for that phone (and only that phone) to try again with the same code, or to come back with the
// desktop's record it kept; either closes the window as a pairing.
TEST_F(CoordinatorSessionTest, APairingCutOffAfterItsAckIsShownAndTheSamePhoneMayTryAgain) {
    enum class Retry { pairsAgain, comesBackAsKnown };
    for (const auto retry : {Retry::pairsAgain, Retry::comesBackAsKnown}) {
        SCOPED_TRACE(retry == Retry::pairsAgain ? "pairs again with the code" : "comes back as a known phone");
        auto store = std::make_shared<InMemoryPairedDeviceStore>();
        pairedStore = store;
        coordinator.reset();
        startCoordinator();
        int announced = 0;
        QObject::connect(coordinator.get(), &MacFennowCoordinator::phonePaired, [&](const QString&) { ++announced; });
        const auto payload = openPairingWindow();
        TestPhone phone;
        {
            // Lives in a block of its own, so the half-finished pairing and its connection are
            // gone before the phone tries again.
            StepwisePairing pairing{phone, payload, {}, {}};
            ASSERT_TRUE(pairing.hello(*payload.directPort));
            const auto ack = pairing.requestPairing();
            ASSERT_TRUE(ack && ack->accepted);
            // The phone keeps the desktop's record but sends no challenge, so both sides know each
            // other without ever having had a session. The way back as a known phone needs this
            // record.
            ASSERT_TRUE(pairing.rememberDesktop(*ack));
            pairing.connection->close();
        }
        ASSERT_TRUE(spinUntil([&] { return eventCount("handshake_failed") == 1u; }));
        EXPECT_TRUE(spinUntil([&] { return coordinator->pairedDevices().size() == 1; }))
            << "a stored record is not shown";
        EXPECT_EQ(store->allDevices().size(), 1u);
        ASSERT_TRUE(coordinator->activePairing()) << "the window still shows its code";
        // The same port as in the code: the listener was not rebuilt, so a code already scanned
        // still leads somewhere.
        EXPECT_EQ(coordinator->listeningPort(), payload.directPort);
        // Stored is not yet paired in the user's eyes; the announcement waits until the phone gets
        // through.
        EXPECT_EQ(announced, 0);

        TestPhone other("phone-0002", "Other Phone");
        // The second phone has the right code and the right port. It is refused because the window
        // now belongs to the phone that it accepted.
        EXPECT_ANY_THROW(other.pairLAN(payload, *payload.directPort));
        EXPECT_FALSE(store->device("phone-0002"));

        if (retry == Retry::pairsAgain) {
            phone.pairLAN(payload, *payload.directPort);
        } else {
            phone.reconnectLAN(*payload.directPort);
        }
        ASSERT_TRUE(spinUntil([&] { return coordinator->connectionStatus().isConnected(); }));
        // One announcement in all, whichever way the phone came back.
        EXPECT_EQ(announced, 1);
        EXPECT_FALSE(coordinator->activePairing());
        // Pairing again replaces the record of the same device id and does not add a second.
        EXPECT_EQ(coordinator->pairedDevices().size(), 1);
        EXPECT_TRUE(phone.waitFor<HostContextUpdatePayload>());
        phone.channel->close();
    }
}

TEST_F(CoordinatorSessionTest, AKnownPhoneReconnectsAndASecondPhoneReplacesTheFirst) {
    startCoordinator();
    // Connected before the phone, so that it receives the text and, later, the message that clears
    // it.
    auto im = connectInputMethod();
    TestPhone first;
    pairPhone(first);

    // The first phone leaves; the coordinator goes idle and clears the marked text.
    first.send(FennowMessage::textPreeditUpdate({5, 1, "hello", 5}));
    ASSERT_TRUE(spinUntil([&] { return coordinator->isStreamingInput(); }));
    first.channel->close();
    ASSERT_TRUE(spinUntil([&] { return !coordinator->connectionStatus().isConnected(); }));
    // Read right after the status changed, with no wait, so the streaming flag has to be cleared
    // no later than the connection status.
    EXPECT_FALSE(coordinator->isStreamingInput());
    // The clear names the session that ended: its utterance ids mean nothing to the next one.
    std::optional<std::uint64_t> clearedSession;
    // Goes through what the input method received and keeps the session of the last clear. Just
    // its presence is checked, since the number itself is up to the coordinator.
    for (const auto& m : im->drainFor(100ms)) {
        if (const auto* clear = m.getIf<LocalIPCMessage::ClearMarkedText>()) clearedSession = clear->phoneSession;
    }
    EXPECT_TRUE(clearedSession);

    // It comes back with its stored key.
    first.reconnectLAN(port());
    ASSERT_TRUE(spinUntil([&] { return coordinator->connectionStatus().isConnected(); }));
    ASSERT_TRUE(first.waitFor<HostContextUpdatePayload>());

    // A second phone pairs and takes over; the first one is told why, then its channel is closed.
    TestPhone second("phone-0002", "Second Phone");
    pairPhone(second);
    EXPECT_EQ(coordinator->connectionStatus().deviceName, "Second Phone");
    // The reason has to be sent before the channel closes. A phone that saw just a closed channel
    // would have no cause to stay away and could take the session back.
    const auto reason = first.waitFor<ErrorPayload>();
    ASSERT_TRUE(reason) << "the replaced phone was closed with no reason";
    EXPECT_EQ(*reason, (ErrorPayload{FennowErrorCode::internalError,
                                     "Another phone connection to this computer replaced this one", false}));
    ASSERT_TRUE(spinUntil([&] { return first.incoming->isFinished(); }));
    // Time for the replaced session to finish. If its end were taken for the end of the current
    // one, the second phone would lose its session here.
    spinFor(100ms);
    EXPECT_EQ(coordinator->connectionStatus().deviceName, "Second Phone") << "the old loop must not end the new session";
    EXPECT_EQ(coordinator->pairedDevices().size(), 2);
}

TEST_F(CoordinatorSessionTest, TheSamePhoneReconnectingIsNotTornDownByItsOldSession) {
    startCoordinator();
    TestPhone phone;
    pairPhone(phone);
    // reconnectLAN gives the phone a new channel, so the old one is kept here to see it close.
    auto oldChannel = phone.channel;
    phone.reconnectLAN(port());
    ASSERT_TRUE(phone.waitFor<HostContextUpdatePayload>());
    ASSERT_TRUE(spinUntil([&] { return oldChannel->incomingMessages()->isFinished(); }));
    spinFor(100ms);
    EXPECT_TRUE(coordinator->connectionStatus().isConnected());
    // The status alone could be stale. An echo with the same timestamp shows that the new session
    // really handles messages.
    phone.send(FennowMessage::heartbeat({77, TransportMode::lan}));
    const auto echo = phone.waitFor<HeartbeatPayload>();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->timestampMs, 77);
}

TEST_F(CoordinatorSessionTest, ForgettingTheConnectedPhoneEndsItsSessionAndStopsTheListener) {
    startCoordinator();
    TestPhone phone;
    pairPhone(phone);
    // Pairing rebuilds the listener, which leaves a moment without a port. Without this wait the
    // check below could take that moment for the effect of the forget.
    ASSERT_TRUE(spinUntil([&] { return coordinator->listeningPort().has_value(); }));
    coordinator->forgetPairedDevice(QString::fromStdString(phone.identity.deviceID()));
    ASSERT_TRUE(spinUntil([&] { return !coordinator->connectionStatus().isConnected(); }));
    ASSERT_TRUE(spinUntil([&] { return !coordinator->listeningPort(); }));
    EXPECT_TRUE(coordinator->pairedDevices().isEmpty());
}

// A store whose first read blocks until released, as a locked keychain would.
class GatedStore final : public PairedDeviceStoring {
public:
    std::vector<PairedDeviceRecord> allDevices() override {
        // The wait gives the mutex up, so release and readCount can run while a read is blocked.
        std::unique_lock lock(mutex);
        // Counted before the wait, so that the test can see a read that has started and not come
        // back.
        ++reads;
        released.wait(lock, [&] { return open; });
        return inner.allDevices();
    }
    // Neither this nor the two below wait for the gate: they stand for calls that are not held up.
    std::optional<PairedDeviceRecord> device(const std::string& id) override { return inner.device(id); }
    void upsert(const PairedDeviceRecord& record) override { inner.upsert(record); }
    void remove(const std::string& id) override { inner.remove(id); }
    // Opens the gate for good: reads after this one pass straight through. The notice is given
    // after the lock is dropped, so the woken reader can take the mutex at once.
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        released.notify_all();
    }
    int readCount() {
        std::lock_guard lock(mutex);
        return reads;
    }

    InMemoryPairedDeviceStore inner;
    std::mutex mutex;
    std::condition_variable released;
    // Guarded by the mutex, like reads; the waiting reader checks it again each time it wakes.
    bool open = false;
    int reads = 0;
};

TEST_F(CoordinatorSessionTest, StopWhileAReloadWaitsOnTheKeychainPublishesNothing) {
    auto store = std::make_shared<GatedStore>();
    // The record has a key of 32 bytes, so the reload would have something to listen with. Without
    // one, the missing listener below would prove nothing.
    store->inner.upsert(PairedDeviceRecord{"phone-x", "X", DevicePlatform::ios, {}, Bytes(32, 7), {}, {}, {}, 0});
    pairedStore = store;
    // Built but not started, so that the signals are connected before the first one can be sent.
    make();
    int portChanges = 0;
    int deviceChanges = 0;
    QObject::connect(coordinator.get(), &MacFennowCoordinator::listeningPortChanged, [&](auto) { ++portChanges; });
    QObject::connect(coordinator.get(), &MacFennowCoordinator::pairedDevicesChanged, [&](auto) { ++deviceChanges; });
    coordinator->start();
    // The read is blocked at this point, and the event loop still runs, so the read is not on this
    // thread.
    ASSERT_TRUE(spinUntil([&] { return store->readCount() == 1; }));
    // Has to return although the store has not answered, since the gate is opened only afterwards.
    coordinator->stop();
    // Stopping may itself report a change of port. What counts is that nothing more is reported
    // after it.
    const int portChangesAtStop = portChanges;
    store->release();
    // The read now returns with a phone in it. Its result has to be dropped, because the
    // coordinator it was meant for has stopped.
    spinFor(200ms);
    drain();
    EXPECT_EQ(deviceChanges, 0);
    EXPECT_EQ(portChanges, portChangesAtStop);
    EXPECT_FALSE(coordinator->listeningPort());
    EXPECT_EQ(eventCount("nw_server_ready"), 0u);
}

// A store that can hold one read back: it takes its answer at once (as a keychain read that started
// before a removal would) and hands it over only when released.
class HeldReadStore final : public PairedDeviceStoring {
public:
    std::vector<PairedDeviceRecord> allDevices() override {
        std::unique_lock lock(mutex);
        // The answer is taken before the wait, so a removal made during it is missing from the
        // result. That is the stale list the test needs.
        auto answer = inner.allDevices();
        // Takes the request and clears it in one step, so exactly one read is held and the reads
        // after it pass at once.
        if (std::exchange(holdNext, false)) {
            ++held;
            released.wait(lock, [&] { return open; });
        }
        return answer;
    }
    std::optional<PairedDeviceRecord> device(const std::string& id) override {
        // Free while a read is held, since the wait gives the mutex up. The forget below can
        // therefore remove the record in the meantime.
        std::lock_guard lock(mutex);
        return inner.device(id);
    }
    void upsert(const PairedDeviceRecord& record) override {
        std::lock_guard lock(mutex);
        inner.upsert(record);
    }
    void remove(const std::string& id) override {
        std::lock_guard lock(mutex);
        inner.remove(id);
    }
    // Also closes the gate, because an earlier release would have left it open and the held read
    // would not stop.
    void holdNextRead() {
        std::lock_guard lock(mutex);
        holdNext = true;
        open = false;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        released.notify_all();
    }
    int heldReads() {
        std::lock_guard lock(mutex);
        return held;
    }

    InMemoryPairedDeviceStore inner;
    std::mutex mutex;
    std::condition_variable released;
    bool holdNext = false;
    // Open at first, so the store behaves like an ordinary one until holdNextRead is called.
    bool open = true;
    int held = 0;
};

TEST_F(CoordinatorSessionTest, APhoneForgottenWhileItReconnectsGetsNoSession) {
    auto store = std::make_shared<HeldReadStore>();
    pairedStore = store;
    startCoordinator();
    TestPhone phone;
    pairPhone(phone);
    // Another paired phone keeps the listener up after the forget.
    store->upsert(PairedDeviceRecord{"phone-x", "X", DevicePlatform::ios, {}, Bytes(32, 7), {}, {}, {}, 0});
    // The first session has to end before the read is held, or the forget would find that session
    // and end it.
    phone.channel->close();
    ASSERT_TRUE(spinUntil([&] { return !coordinator->connectionStatus().isConnected(); }));

    // The phone comes back; its handshake passes, and the coordinator's read of the store is held.
    store->holdNextRead();
    phone.reconnectLAN(port());
    // The phone believes it is connected by now, while the coordinator is still waiting for its
    // list of phones.
    ASSERT_TRUE(spinUntil([&] { return store->heldReads() == 1; }));
    int connects = 0;
    QObject::connect(coordinator.get(), &MacFennowCoordinator::connectionStatusChanged,
                     [&](const MacConnectionStatus& status) { connects += status.isConnected(); });

    // The user forgets it meanwhile; the forget finds no session to end.
    coordinator->forgetPairedDevice(QString::fromStdString(phone.identity.deviceID()));
    // The reload after the forget is not held, as the request covered one read. One remaining
    // device shows that the removal is complete before the stale list comes out.
    ASSERT_TRUE(spinUntil([&] { return coordinator->pairedDevices().size() == 1; }));
    store->release();

    // The list just released still names the phone, so the coordinator has to notice the removal
    // itself and close the channel.
    ASSERT_TRUE(spinUntil([&] { return phone.incoming->isFinished(); })) << "the forgotten phone's channel stays open";
    spinFor(100ms);
    EXPECT_EQ(connects, 0) << "a forgotten phone was shown as connected";
    EXPECT_FALSE(coordinator->connectionStatus().isConnected());
    EXPECT_EQ(coordinator->pairedDevices().size(), 1);
}

TEST_F(CoordinatorSessionTest, PeersThatStallTheirHandshakeDoNotHoldAKnownPhoneOut) {
    // Longer than the phone waits for its own handshake: one handshake at a time would lock it out.
    handshakeTimeLimit = 60s;
    startCoordinator();
    TestPhone phone;
    pairPhone(phone);
    phone.channel->close();
    ASSERT_TRUE(spinUntil([&] { return !coordinator->connectionStatus().isConnected(); }));

    // Three peers pass TLS and then say nothing (a phone whose network changed mid-handshake).
    const auto secret = phone.store->allDevices().at(0).pairingSecret;
    // Copied, with the secret, for the closures that run on the other thread.
    const auto lan = port();
    std::vector<std::shared_ptr<FennowFrameTransport>> silent;
    // The silent peers use the phone's own secret, or TLS would refuse them and they would hold
    // nothing up. They are kept in the vector, so their connections stay open during the test.
    for (int i = 0; i < 3; ++i) silent.push_back(offMain([lan, secret] { return TestPhone::connectLAN(lan, secret); }));
    // Lets the coordinator take all three up before the real phone arrives.
    spinFor(100ms);

    phone.reconnectLAN(port());
    ASSERT_TRUE(spinUntil([&] { return coordinator->connectionStatus().isConnected(); }));
    EXPECT_TRUE(phone.waitFor<HostContextUpdatePayload>());
    for (auto& connection : silent) connection->close();
}

TEST_F(CoordinatorSessionTest, ASecondCompanionOfTheUserStartsNothingAndLeavesTheFirstServing) {
    startCoordinator();
    // The same environment, so it meets the lock and the socket of the first one.
    auto second = std::make_unique<MacFennowCoordinator>(environment());
    second->start();
    EXPECT_TRUE(second->isAnotherCompanionRunning());
    EXPECT_FALSE(coordinator->isAnotherCompanionRunning());
    // The monitor is shared by both, so a second start of it would show here.
    EXPECT_EQ(monitor->starts, 1) << "the second companion started its services";
    // Stopping and destroying the second are part of the test: a clean-up that removed the socket
    // by its path would cut off the first one.
    second->stop();
    second.reset();
    spinFor(50ms);
    // The first one still has its socket: an input method reaches it.
    auto im = connectInputMethod();
    EXPECT_EQ(eventCount("input_method_connected"), 1u);
}

TEST_F(CoordinatorSessionTest, WhereTheFileSystemTakesNoLocksTheInputMethodIsServedAllTheSame) {
    // Each attempt to lock fails with ENOLCK, as on a network share without locking.
    test::injected::Injection noLocks(test::injected::lockFileErrno, ENOLCK);
    startCoordinator();
    // A lock that cannot be tried is not a lock held by someone else. Taking one for the other
    // would leave the user with no companion at all.
    EXPECT_TRUE(coordinator->isSingleInstanceCheckOff());
    EXPECT_FALSE(coordinator->isAnotherCompanionRunning());
    auto im = connectInputMethod();
    EXPECT_EQ(eventCount("input_method_connected"), 1u);
    EXPECT_EQ(eventCount("ipc_bind_failed"), 0u);
}

TEST_F(CoordinatorSessionTest, GarbageAndMessagesInAnyOrderLeaveTheCoordinatorServing) {
    startCoordinator();
    auto im = connectInputMethod();
    TestPhone phone;
    pairPhone(phone);
    // Each message is well formed but out of place: an end and a chunk for a transfer that never
    // began, a second HELLO, a negative and a huge cursor, the largest utterance id, a file name
    // that climbs out of its folder, an image push without content. None of them may end the
    // session.
    const FennowMessage odd[] = {
        FennowMessage::mediaEnd({9, 1, std::string(64, 'a')}),
        FennowMessage::mediaChunk(9, Bytes(10, 1)),
        FennowMessage::hello({}),
        FennowMessage::textCommit({3, 1, "late", false}),
        FennowMessage::textPreeditUpdate({3, 0, "old", -5}),
        FennowMessage::textPreeditUpdate({std::numeric_limits<std::uint64_t>::max(), 4, std::string(3000, 'x'), 1 << 30}),
        FennowMessage::mediaBegin({1, MediaKind::file, "../../etc/passwd", "x", 0, "", MediaInjectMode::path}),
        FennowMessage::mediaAck({1, MediaAckStatus::injected, std::string("/"), MediaInjectAction::terminalPath}),
        FennowMessage::clipboardPush({ClipboardContentType::imageRef, std::nullopt}),
        FennowMessage::keyEvent({FennowKeyCode::escape, true}),
        FennowMessage::error({FennowErrorCode::internalError, "x", false}),
    };
    for (const auto& m : odd) phone.send(m);
    phone.send(FennowMessage::heartbeat({1, TransportMode::lan}));
    // Messages are handled in order, so the echo means that the whole list was gone through.
    ASSERT_TRUE(phone.waitFor<HeartbeatPayload>());
    EXPECT_TRUE(coordinator->connectionStatus().isConnected());

    // A raw frame the channel cannot decode ends only that session.
    auto raw = phone.channel->transport();
    // Sent on the transport beneath the channel, because the channel could not be made to send it.
    // The payload is a single brace and so not a complete message.
    offMain([raw] { raw->send(FennowFrame{FennowConstants::protocolVersion, {}, MessageType::textCommit, 0, Bytes{'{'}}); });
    ASSERT_TRUE(spinUntil([&] { return !coordinator->connectionStatus().isConnected(); }));
    TestPhone next("phone-0003", "Next");
    // Losing one session must leave the listener and the pairing in order, so a new phone goes
    // through all of it.
    pairPhone(next);
    EXPECT_TRUE(coordinator->connectionStatus().isConnected());
}

TEST_F(CoordinatorSessionTest, APhoneThatFloodsIsSlowedDownNotCutOff) {
    // Both have to be set before the start. 400 heartbeats are 25 times what may wait.
    maxPendingPeerMessages = 16;
    readAheadMessages = 16;
    startCoordinator();
    TestPhone flooder;
    pairPhone(flooder);
    // Sent while the loop is not running, so they pile up unread: the transport stops reading once
    // 16 wait, and every one is still handled, in order, on the same session.
    for (std::uint32_t r = 1; r <= 400; ++r) {
        // Sent straight from the test's thread and not through phone.send, which keeps the event
        // loop from running in between.
        flooder.channel->send(FennowMessage::heartbeat({static_cast<std::int64_t>(r), TransportMode::lan}));
    }
    for (std::int64_t r = 1; r <= 400; ++r) {
        const auto echo = flooder.waitFor<HeartbeatPayload>();
        ASSERT_TRUE(echo) << "the session ended after " << r - 1 << " echoes";
        // The timestamps serve as sequence numbers from 1 to 400, so a lost, repeated or reordered
        // message shows at the first wrong echo.
        ASSERT_EQ(echo->timestampMs, r);
    }
    EXPECT_TRUE(coordinator->connectionStatus().isConnected());
}

}  // namespace
}  // namespace fennow::test
