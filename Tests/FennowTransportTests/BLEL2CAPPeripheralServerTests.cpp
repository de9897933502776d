/*
 * Drives BLEL2CAPPeripheralServer against a simulated Bluetooth radio, from power-on through
 * publishing and advertising to accepted channels and shutdown. Tests change the radio's state,
 * wait on its snapshots until the server has reacted, and then check what the radio, the server or
 * a phone's end of a channel shows. Work runs on the server's own queue, so a characteristic read
 * doubles as a fence before checking that something did not happen. Real handshakes over the
 * simulated channels cover pairing, sealed messages and the limits on channels that do not
 * authenticate.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <future>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FennowCrypto/InMemoryPairedDeviceStore.h"
#include "FennowCrypto/PairingQRCodePayload.h"
#include "FennowPlatform/SimulatedBluetoothPeripheralStack.h"
#include "FennowProtocol/FennowConstants.h"
#include "FennowProtocol/FrameCodec.h"
#include "FennowTransport/BLEL2CAPPeripheralServer.h"
#include "FennowTransport/FennowSessionHandshake.h"
#include "FrameTransportTestSupport.h"

namespace fennow {
namespace {

using State = BluetoothManagerState;
using Snapshot = SimulatedBluetoothRadio::Snapshot;
using Bytes8 = std::vector<std::uint8_t>;

const std::string kDeviceID = "mac-device-1";
const std::string kService(FennowConstants::bleDefaultServiceUUID);
const std::string kPSMChar(FennowConstants::blePSMCharacteristicUUID);
const std::string kIDChar(FennowConstants::bleDeviceIDCharacteristicUUID);

// Has the shape of a waitUntil() predicate, so it can be passed by name. In these tests an
// advertisement appears only after a PSM has been published, which makes it the sign that the
// server is ready.
bool advertising(const Snapshot& s) { return s.advertisement.has_value(); }

struct Fixture {
    explicit Fixture(State initial = State::poweredOn, BLEL2CAPPeripheralServerOptions options = {})
        : radio(SimulatedBluetoothRadio::create(initial)),
          server(BLEL2CAPPeripheralServer::create(kDeviceID, kService, radio->factory(), options)) {}
    ~Fixture() {
        // A test may already have reset the server to watch its destruction, hence the null check.
        if (server) server->stop();
    }

    // Reads go through the server's queue; a read answered proves every callback posted before it ran.
    SimulatedBluetoothRadio::ReadAnswer read(const std::string& uuid, std::size_t offset = 0) {
        // An unanswered read is recorded as a failure, but a default answer is returned so that
        // the caller can go on without touching an empty optional.
        auto answer = radio->read(uuid, offset);
        EXPECT_TRUE(answer.has_value()) << "no answer to a read of " << uuid;
        return answer.value_or(SimulatedBluetoothRadio::ReadAnswer{});
    }

    struct Pairing {
        std::shared_ptr<StreamFrameConnection> accepted;  // the server's end of the channel
        AuthenticatedFennowSession mac;
        AuthenticatedFennowSession phone;
    };
    /// A phone opens a channel (at `mtu`; 0 for the radio's own) and pairs through a fresh pairing window.
    std::optional<Pairing> pairPhone(std::size_t mtu = 0) {
        using namespace std::chrono_literals;
        DeviceIdentity mac{kDeviceID};
        DeviceIdentity phone{"PHONE-7"};
        auto macStore = std::make_shared<InMemoryPairedDeviceStore>();
        auto phoneStore = std::make_shared<InMemoryPairedDeviceStore>();
        // The stores and the guard are new on each call, so no pairing or handshake state carries
        // over from one call to the next.
        ServerHandshakeGuard guard;
        const auto now = std::chrono::system_clock::now();
        const auto window = PairingQRCodePayload::generate(mac, "Studio", now, 120);
        const int phoneFD = radio->openChannel(mtu);
        if (phoneFD < 0) {
            ADD_FAILURE() << "the radio opened no channel";
            return std::nullopt;
        }
        // The same descriptor is passed twice because one socket serves both reading and writing.
        auto phoneTransport = StreamFrameConnection::create(phoneFD, phoneFD, TransportMode::ble, "test.phone", mtu);
        phoneTransport->start();
        // The client side needs its own thread because each side of the handshake waits for the
        // other. It also has to be running before the wait below, as the server hands out a
        // channel only after the phone has sent something. The lambda captures locals by
        // reference, which is sound because the future is declared after them: on an early return
        // its destructor waits for the client to finish before they go.
        auto phoneSide = std::async(std::launch::async, [&] {
            return FennowSessionHandshake::performClientPairing(phoneTransport, phone, "Pocket", window, std::nullopt,
                                                                phoneStore, true, 10s);
        });
        auto accepted = testing::nextGuarded(server->acceptedChannels());
        if (!accepted || !*accepted) {
            ADD_FAILURE() << "no channel was handed out";
            return std::nullopt;
        }
        auto macSession = FennowSessionHandshake::handleServerHandshake(*accepted, mac, "Studio", window, macStore,
                                                                        now, true, guard, 10s);
        // get() waits for the phone's side and rethrows an exception from it, so a handshake that
        // failed only on the phone still fails the test.
        return Pairing{*accepted, std::move(macSession), phoneSide.get()};
    }

    // The radio must be declared before the server: members are initialised in this order, and the
    // server is created from the radio's factory. Destruction runs the other way, so the server
    // lets go first.
    std::shared_ptr<SimulatedBluetoothRadio> radio;
    std::shared_ptr<BLEL2CAPPeripheralServer> server;
};

TEST(BLEL2CAPPeripheralServer, OffAtStartThenOnBuildsServicePublishesAndAdvertises) {
    Fixture f(State::poweredOff);
    f.server->start();
    ASSERT_TRUE(f.radio->waitUntil([](const Snapshot& s) { return s.stacksCreated == 1; }));
    // Without this fence the checks below could pass merely because the server had not yet looked
    // at the powered-off state.
    f.read(kPSMChar);  // the initial state report has been handled
    auto before = f.radio->snapshot();
    EXPECT_TRUE(before.services.empty());
    EXPECT_FALSE(before.advertisement);
    EXPECT_EQ(before.publishRequests, 0);

    f.radio->setState(State::poweredOn);
    ASSERT_TRUE(f.radio->waitUntil(advertising));
    auto s = f.radio->snapshot();
    ASSERT_EQ(s.services.size(), 1u);
    const auto& service = s.services[0];
    EXPECT_EQ(service.uuid, kService);
    EXPECT_TRUE(service.primary);
    ASSERT_EQ(service.characteristics.size(), 2u);
    EXPECT_EQ(service.characteristics[0].uuid, kIDChar);  // device id first
    EXPECT_EQ(service.characteristics[0].fixedValue, Bytes8(kDeviceID.begin(), kDeviceID.end()));
    EXPECT_EQ(service.characteristics[1].uuid, kPSMChar);
    EXPECT_FALSE(service.characteristics[1].fixedValue);  // answered on each read
    EXPECT_FALSE(s.lastPublishEncrypted);
    EXPECT_EQ(s.advertisement->serviceUUIDs, std::vector<std::string>{kService});
    EXPECT_EQ(s.advertisement->localName, "TalvixFennow");
    EXPECT_EQ(f.server->publishedPSM(), 0x0081);
    EXPECT_EQ(f.server->serviceUUID(), kService);
}

TEST(BLEL2CAPPeripheralServer, ReadsAnswerPSMDeviceIDAndOffsets) {
    Fixture f;
    f.radio->setPublishFailure(true);
    f.server->start();
    // Waits for the publish request and not for advertising, which never comes while publishing
    // fails.
    ASSERT_TRUE(f.radio->waitUntil([](const Snapshot& s) { return s.publishRequests == 1; }));
    // Publishing failed: no advertising and the PSM reads as zero.
    auto zero = f.read(kPSMChar);
    EXPECT_EQ(zero.result, BluetoothATTResult::success);
    EXPECT_EQ(zero.value, (Bytes8{0x00, 0x00}));
    EXPECT_FALSE(f.radio->snapshot().advertisement);

    // Power-cycle with publishing working: PSM 0x0081 is reported big-endian.
    f.radio->setPublishFailure(false);
    // The server makes a new publish attempt when power returns, so an off and on cycle is what
    // takes it from the failed state to a working one.
    f.radio->setState(State::poweredOff);
    f.radio->setState(State::poweredOn);
    ASSERT_TRUE(f.radio->waitUntil(advertising));

    const Bytes8 id(kDeviceID.begin(), kDeviceID.end());
    struct Case {
        std::string uuid;
        std::size_t offset;
        BluetoothATTResult result;
        std::optional<Bytes8> value;
    };
    // The PSM value is two bytes long. Offset 1 returns the last byte, offset 2 equals the length
    // and is a successful empty read, and offset 3 is past the end and refused. For the device id,
    // offset 4 skips "mac-" and returns "device-1". A lower-case UUID finds the same
    // characteristic, while an unknown UUID and a text that is no UUID get the same answer.
    const Case cases[] = {
        {kPSMChar, 0, BluetoothATTResult::success, Bytes8{0x00, 0x81}},
        {kPSMChar, 1, BluetoothATTResult::success, Bytes8{0x81}},
        {kPSMChar, 2, BluetoothATTResult::success, Bytes8{}},
        {kPSMChar, 3, BluetoothATTResult::invalidOffset, std::nullopt},
        {kIDChar, 0, BluetoothATTResult::success, id},
        {kIDChar, 4, BluetoothATTResult::success, Bytes8(id.begin() + 4, id.end())},
        {"9b7e4f10-4a3b-4c92-9e11-a6e7b2c1d002", 0, BluetoothATTResult::success, Bytes8{0x00, 0x81}},
        {"0000180F-0000-1000-8000-00805F9B34FB", 0, BluetoothATTResult::attributeNotFound, std::nullopt},
        {"not-a-uuid", 0, BluetoothATTResult::attributeNotFound, std::nullopt},
    };
    for (const auto& c : cases) {
        auto answer = f.read(c.uuid, c.offset);
        EXPECT_EQ(answer.result, c.result) << c.uuid << " at " << c.offset;
        EXPECT_EQ(answer.value, c.value) << c.uuid << " at " << c.offset;
    }
}

TEST(BLEL2CAPPeripheralServer, PowerCycleRebuildsServiceAndReplacesPSM) {
    Fixture f;
    f.server->start();
    ASSERT_TRUE(f.radio->waitUntil(advertising));
    EXPECT_EQ(f.read(kPSMChar).value, (Bytes8{0x00, 0x81}));

    f.radio->setState(State::poweredOff);
    f.read(kPSMChar);  // the power-off report has been handled: nothing is torn down by the server
    // Set while the radio is off, so that the next publish is certain to get the new number and a
    // PSM remembered from before would be noticed.
    f.radio->setNextPSM(0x00C5);
    f.radio->setState(State::poweredOn);
    // Comparing the whole list, not just looking for the new number, also requires that 0x0081 is
    // no longer published.
    ASSERT_TRUE(f.radio->waitUntil(
        [](const Snapshot& s) { return advertising(s) && s.publishedPSMs == std::vector<std::uint16_t>{0x00C5}; }));
    auto s = f.radio->snapshot();
    EXPECT_EQ(s.services.size(), 1u);
    // One request for each time the power came on. The single service above shows that the rebuild
    // did not add a second copy.
    EXPECT_EQ(s.publishRequests, 2);
    EXPECT_EQ(f.read(kPSMChar).value, (Bytes8{0x00, 0xC5}));
    EXPECT_EQ(f.server->publishedPSM(), 0x00C5);
}

TEST(BLEL2CAPPeripheralServer, ChannelsArriveInOrderStartedAndDistinct) {
    Fixture f;
    auto channels = f.server->acceptedChannels();
    // Repeated calls give the same stream object, so callers share one queue of channels and each
    // channel goes to just one of them.
    EXPECT_EQ(channels, f.server->acceptedChannels());
    f.server->start();
    ASSERT_TRUE(f.radio->waitUntil(advertising));

    // Failed and stream-less channels are dropped silently.
    f.radio->openFailedChannel(std::string("link lost"));
    f.radio->openFailedChannel(std::nullopt);

    const int phoneA = f.radio->openChannel();
    const int phoneB = f.radio->openChannel(23);
    ASSERT_GE(phoneA, 0);
    ASSERT_GE(phoneB, 0);

    // A channel is handed out once the phone has said something; what it said is delivered too.
    auto frameFor = [](std::uint32_t stream) {
        FennowFrame frame;
        frame.messageType = MessageType::heartbeat;
        frame.streamID = stream;
        frame.payload = {'{', '}'};
        return frame;
    };
    // Each phone sends a frame with its own stream number, which later shows that the first
    // connection delivered is the first channel and that the two were not swapped.
    for (auto [fd, stream] : {std::pair{phoneA, 1u}, std::pair{phoneB, 2u}}) {
        auto bytes = FrameCodec::encode(frameFor(stream));
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    auto first = testing::nextGuarded(channels);
    auto second = testing::nextGuarded(channels);
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(second && *second);
    EXPECT_NE(first->get(), second->get());
    EXPECT_EQ((*first)->transportMode(), TransportMode::ble);
    EXPECT_EQ((*second)->transportMode(), TransportMode::ble);
    // Nothing is left over, so the two failed openings produced no entry of any kind.
    EXPECT_EQ(channels->bufferedCount(), 0u);
    auto a = testing::nextGuarded((*first)->incomingFrames());
    auto b = testing::nextGuarded((*second)->incomingFrames());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->streamID, 1u);
    EXPECT_EQ(b->streamID, 2u);

    // The server keeps no hold on delivered connections: stop() leaves them open.
    f.server->stop();
    // The wait ends with no value because stop() finishes the stream. A reader blocked on it is
    // released instead of waiting for another channel.
    EXPECT_FALSE(testing::nextGuarded(channels).has_value());
    EXPECT_FALSE((*first)->isClosed());
    (*first)->close();
    (*second)->close();
    ::close(phoneA);
    ::close(phoneB);
}

TEST(BLEL2CAPPeripheralServer, StopUnpublishesOnlyAPublishedPSM) {
    {
        Fixture f;
        f.server->start();
        ASSERT_TRUE(f.radio->waitUntil(advertising));
        f.server->stop();
        auto s = f.radio->snapshot();
        EXPECT_EQ(s.unpublishedPSMs, std::vector<std::uint16_t>{0x0081});
        EXPECT_FALSE(s.advertisement);
        EXPECT_TRUE(s.services.empty());
        EXPECT_TRUE(f.server->acceptedChannels()->isFinished());
        // Zero is the value for "nothing published", the same one a phone reads when publishing
        // has failed.
        EXPECT_EQ(f.server->publishedPSM(), 0);
        // A later start creates no new stack and delivers nothing.
        f.server->start();
        // The count stays at one, the stack made by the first start, so stop() is final for a
        // server object.
        EXPECT_EQ(f.radio->snapshot().stacksCreated, 1);
    }
    {
        Fixture f;
        // Here the radio reports success but with a PSM of zero. The server must treat that as not
        // published: it does not advertise, and stop() has nothing to unpublish.
        f.radio->setPublishFailure(false, /*zeroPSM=*/true);
        f.server->start();
        ASSERT_TRUE(f.radio->waitUntil([](const Snapshot& s) { return s.publishRequests == 1; }));
        // Makes sure the publish report has been handled, since the request count rises before the
        // server hears the result.
        f.read(kPSMChar);
        EXPECT_FALSE(f.radio->snapshot().advertisement);
        f.server->stop();
        EXPECT_TRUE(f.radio->snapshot().unpublishedPSMs.empty());
        EXPECT_TRUE(f.server->acceptedChannels()->isFinished());
    }
}


TEST(BLEL2CAPPeripheralServer, PairsAndExchangesSealedMessagesOverAnAcceptedChannel) {
    using namespace std::chrono_literals;
    Fixture f;
    f.server->start();
    ASSERT_TRUE(f.radio->waitUntil(advertising));

    // The phone opens the channel at a small MTU, so frames cross in many writes.
    auto pairing = f.pairPhone(64);
    ASSERT_TRUE(pairing);
    auto& macSession = pairing->mac;
    auto& phoneSession = pairing->phone;

    EXPECT_EQ(macSession.peerRecord.deviceID, "PHONE-7");
    EXPECT_TRUE(macSession.channel->isSealing());
    EXPECT_TRUE(phoneSession.channel->isSealing());
    EXPECT_EQ(macSession.channel->transportMode(), TransportMode::ble);

    // Both messages are sent before either is read, so the two directions are in use at once.
    // Different message types make sure that a side reading back its own message would fail.
    const auto fromPhone = FennowMessage::heartbeat({42, TransportMode::ble});
    const auto fromMac = FennowMessage::utteranceCommitted({7, CommitReason::controlKey});
    phoneSession.channel->send(fromPhone);
    macSession.channel->send(fromMac);
    EXPECT_EQ(testing::nextGuarded(macSession.channel->incomingMessages()), fromPhone);
    EXPECT_EQ(testing::nextGuarded(phoneSession.channel->incomingMessages()), fromMac);

    // Closing the phone's end must also end the message stream on the other side, so a reader
    // there sees the end and not a hang.
    phoneSession.channel->close();
    EXPECT_FALSE(testing::nextGuarded(macSession.channel->incomingMessages()).has_value());
    macSession.channel->close();
}

std::size_t entriesIn(const char* folder) {
    std::size_t count = 0;
    // Used on folders under /proc/self, where entries are the process's threads or open
    // descriptors. Listing the descriptors opens one more for the listing itself, but this happens
    // in each count and cancels out when two are compared.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

// True once the phone's end sees the channel closed (or anything at all).
bool closedByServer(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a look and not a wait. A hang-up is reported by poll even though
    // only POLLIN is requested.
    return ::poll(&p, 1, 0) == 1;
}

template <typename Predicate>
bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kGuard;
    // The predicate is tried before the deadline is looked at, so it runs at least once, and a
    // condition that already holds costs no sleep.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Channels that never speak cost a descriptor and no thread, never reach the reader, and go at
// the bound (oldest first) or at their time limit; a genuine channel opened after hundreds of them
// pairs at once. One that speaks but never authenticates is closed at its limit.
TEST(BLEL2CAPPeripheralServer, SilentChannelsStayBoundedAndNeverHoldUpAGenuineOne) {
    using namespace std::chrono_literals;
    BLEL2CAPPeripheralServerOptions options;
    // The limit for the first bytes is kept shorter than the one for authentication, so waiting
    // out the second also outlasts the first for channels opened earlier. The check on the silent
    // channels at the end of the test depends on this.
    options.firstBytesTimeLimit = 1500ms;
    options.unauthenticatedTimeLimit = 3s;
    Fixture f(State::poweredOn, options);
    f.server->start();
    ASSERT_TRUE(f.radio->waitUntil(advertising));
    // Taken only once the server is advertising, so that the threads and descriptors it needs for
    // itself are part of the baseline.
    const std::size_t threadsBefore = entriesIn("/proc/self/task");
    const std::size_t descriptorsBefore = entriesIn("/proc/self/fd");

    constexpr std::size_t kSilent = 400;
    std::vector<int> silent;
    for (std::size_t i = 0; i < kSilent; ++i) silent.push_back(f.radio->openChannel());
    ASSERT_EQ(std::count(silent.begin(), silent.end(), -1), 0);
    f.read(kPSMChar);  // every opening has been handled
    // At most, not exactly: on a slow machine some silent channels may already have reached their
    // time limit.
    EXPECT_LE(f.server->unauthenticatedChannelCount(), options.maxUnauthenticatedChannels);
    // The server's side of the evicted ones goes; the test keeps its 400 ends.
    EXPECT_TRUE(eventually([&] { return entriesIn("/proc/self/fd") <= descriptorsBefore + kSilent + 8 + 4; }))
        << entriesIn("/proc/self/fd") - descriptorsBefore - kSilent << " server descriptors";
    // The allowance of two is far below the 400 open channels, so one thread per channel could not
    // slip through.
    EXPECT_LE(entriesIn("/proc/self/task"), threadsBefore + 2) << "a silent channel starts no thread";
    // With 400 silent phones at least 392 must see their end closed, leaving room for 8 the server
    // may still hold. More is fine, since the time limit may have closed some of those as well.
    EXPECT_GE(std::count_if(silent.begin(), silent.end(), closedByServer), std::ptrdiff_t{kSilent - 8});

    // A genuine phone, after all of them.
    const auto started = std::chrono::steady_clock::now();
    auto pairing = f.pairPhone();
    ASSERT_TRUE(pairing);
    auto& macSession = pairing->mac;
    auto& phoneSession = pairing->phone;
    // Well under the ten seconds the handshake allows itself, so a phone held up behind the silent
    // channels fails here even if it pairs in the end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "measured: about 20 ms";
    EXPECT_TRUE(pairing->accepted->isAuthenticated());

    // One that speaks and then stalls is handed out, and closed at its authentication limit.
    const int stalling = f.radio->openChannel();
    // Two bytes are enough to count as speaking, so the channel leaves the silent group and is
    // handed out, but nothing more follows and it cannot authenticate.
    const Bytes partial{0x51, 0x59};
    ASSERT_EQ(::send(stalling, partial.data(), partial.size(), MSG_NOSIGNAL), 2);
    auto stalled = testing::nextGuarded(f.server->acceptedChannels());
    ASSERT_TRUE(stalled && *stalled);
    // This waits for the server to close the channel, which also lets the silent ones pass their
    // shorter limit before they are checked.
    EXPECT_TRUE(testing::endsGuarded((*stalled)->incomingFrames()));

    // By now every silent one ran out of time; the authenticated session is untouched.
    EXPECT_TRUE(eventually([&] {
        // A count of zero also shows that the authenticated session is no longer counted and the
        // stalled channel has been removed.
        return std::all_of(silent.begin(), silent.end(), closedByServer) && f.server->unauthenticatedChannelCount() == 0;
    }));
    EXPECT_EQ(f.server->acceptedChannels()->bufferedCount(), 0u) << "no silent channel was handed out";
    // Both limits have passed by now, so a working exchange proves that authentication took this
    // channel out of their reach.
    const auto fromPhone = FennowMessage::heartbeat({42, TransportMode::ble});
    phoneSession.channel->send(fromPhone);
    EXPECT_EQ(testing::nextGuarded(macSession.channel->incomingMessages()), fromPhone);

    phoneSession.channel->close();
    macSession.channel->close();
    ::close(stalling);
    for (int fd : silent) ::close(fd);
}

TEST(BLEL2CAPPeripheralServer, APublishReportedAfterStopLeavesNothingBehind) {
    Fixture f;
    // Separates the stack's publishing from the server's learning of it, which lets the test place
    // stop() between the two.
    f.radio->holdPublishCallbacks();
    f.server->start();
    // This is the radio's own list, so it fills although the callback is being held back.
    ASSERT_TRUE(f.radio->waitUntil([](const Snapshot& s) { return s.publishedPSMs.size() == 1; }));
    f.server->stop();  // the stack has published 0x0081, the server has not heard of it yet
    f.radio->releasePublishCallbacks();
    f.server.reset();  // the server's queue has run the late report by the time it is gone
    auto s = f.radio->snapshot();
    // Stopping came too early to unpublish 0x0081, so the late report itself must lead to its
    // removal. Otherwise the PSM would stay published with no owner.
    EXPECT_TRUE(s.publishedPSMs.empty());
    EXPECT_TRUE(s.services.empty());
    EXPECT_FALSE(s.advertisement);
}

TEST(BLEL2CAPPeripheralServer, DroppingTheServerWithoutStopEndsTheChannelStream) {
    // Built without the fixture, whose destructor would call stop(); here only destruction may end
    // the stream. The test holds the stream separately, so it outlives the server and can still be
    // asked.
    auto radio = SimulatedBluetoothRadio::create();
    auto server = BLEL2CAPPeripheralServer::create(kDeviceID, kService, radio->factory());
    auto channels = server->acceptedChannels();
    server->start();
    server.reset();
    EXPECT_FALSE(testing::nextGuarded(channels).has_value());
    EXPECT_TRUE(channels->isFinished());
}

TEST(BLEL2CAPPeripheralServer, RejectsAServiceTextThatIsNotAUUID) {
    auto radio = SimulatedBluetoothRadio::create();
    // Eight hex digits are refused even though they begin like a full UUID, and so is a full one
    // with a character too many. The lower-case text below is accepted, and serviceUUID() gives it
    // back in the spelling of the constant.
    EXPECT_THROW(BLEL2CAPPeripheralServer::create(kDeviceID, "9B7E4F10", radio->factory()), std::invalid_argument);
    EXPECT_THROW(BLEL2CAPPeripheralServer::create(kDeviceID, kService + "0", radio->factory()), std::invalid_argument);
    EXPECT_EQ(BLEL2CAPPeripheralServer::create(kDeviceID, "9b7e4f10-4a3b-4c92-9e11-a6e7b2c1d001", radio->factory())
                  ->serviceUUID(),
              kService);
}

}  // namespace
}  // namespace fennow
