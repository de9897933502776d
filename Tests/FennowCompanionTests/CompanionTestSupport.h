#pragma once
// A running coordinator in a temp folder, with a phone made of the shared phone-side modules over the
// real LAN listener (TLS over loopback) and an input method made of the IPC client over the real
// socket. Everything the test does that blocks runs on a worker while the Qt loop spins.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Companion/HostServiceDoubles.h"
#include "Companion/LoopAsync.h"
#include "Companion/MacFennowCoordinator.h"
#include "FennowConcurrency/Task.h"
#include "FennowCrypto/DeviceIdentity.h"
#include "FennowCrypto/FennowCryptoLabels.h"
#include "FennowCrypto/InMemoryPairedDeviceStore.h"
#include "FennowCrypto/TLSPSKMaterial.h"
#include "FennowPlatform/KeychainInMemory.h"
#include "FennowPlatform/SimulatedBluetoothPeripheralStack.h"
#include "FennowTransport/EncryptedFennowChannel.h"
#include "FennowTransport/FennowSessionHandshake.h"
#include "FennowTransport/NWFennowClient.h"
#include "FennowTransport/StreamFrameConnection.h"
#include "FennowTransport/UnixSocketIPCClient.h"

namespace fennow::test {

using namespace std::chrono_literals;

/// Runs the Qt loop until `done` holds or `timeout` passes; returns `done()`.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 8s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(200us);
    }
    return true;
}

/// Spins the loop for `duration`.
inline void spinFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    spinUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + 1s);
}

/// Runs a blocking call on a worker while the loop spins; returns its result or rethrows.
template <class F>
auto offMain(F fn, std::chrono::milliseconds timeout = 20s) -> decltype(fn()) {
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    Task worker([promise, fn = std::move(fn)](std::stop_token) mutable {
        try {
            if constexpr (std::is_void_v<R>) {
                fn();
                promise->set_value();
            } else {
                promise->set_value(fn());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    const bool finished = spinUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, timeout);
    if (!finished) throw std::runtime_error("blocking call did not finish in time");
    worker.join();
    return future.get();
}

/// Waits (spinning the loop) for the next element of a stream.
template <class T>
std::optional<T> nextWithin(const std::shared_ptr<AsyncStream<T>>& stream, std::chrono::milliseconds timeout = 5s) {
    std::optional<T> value;
    spinUntil([&] {
        value = stream->tryNext();
        return value.has_value() || (stream->isFinished() && stream->bufferedCount() == 0);
    }, timeout);
    return value;
}

/// A folder under /tmp (short, for the socket path), removed at the end.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        char pattern[] = "/tmp/fcoord-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

/// The phone: an identity, its own paired-device store and, once connected, its session channel.
struct TestPhone {
    explicit TestPhone(std::string deviceID = "phone-0001", std::string name = "Test Phone")
        : identity(std::move(deviceID)), name(std::move(name)) {}

    DeviceIdentity identity;
    std::string name;
    std::shared_ptr<InMemoryPairedDeviceStore> store = std::make_shared<InMemoryPairedDeviceStore>();
    std::shared_ptr<EncryptedFennowChannel> channel;
    std::shared_ptr<AsyncStream<FennowMessage>> incoming;

    static std::shared_ptr<FennowFrameTransport> connectLAN(std::uint16_t port, const Bytes& secret) {
        return NWFennowClient::connect("127.0.0.1", port, TLSPSKMaterial(secret, FennowCryptoLabels::tlsPSKContext),
                                       false, 5.0);
    }

    /// Pairs over the LAN with the window's payload (and a typed PIN when given).
    void pairLAN(const PairingQRCodePayload& payload, std::uint16_t port, std::optional<std::string> pin = {}) {
        auto self = this;
        auto session = offMain([self, payload, port, pin] {
            auto connection = connectLAN(port, payload.pairingSecret);
            return FennowSessionHandshake::performClientPairing(connection, self->identity, self->name, payload, pin,
                                                                self->store, false);
        });
        adopt(session.channel);
    }

    /// Authenticates over the LAN with the desktop it paired with.
    void reconnectLAN(std::uint16_t port) {
        auto self = this;
        auto session = offMain([self, port] {
            const auto mac = self->store->allDevices().at(0);
            auto connection = connectLAN(port, mac.pairingSecret);
            return FennowSessionHandshake::performClientAuth(connection, self->identity, self->name, mac, false);
        });
        adopt(session.channel);
    }

    /// Pairs over a simulated BLE channel.
    void pairBLE(SimulatedBluetoothRadio& radio, const PairingQRCodePayload& payload,
                 std::optional<std::string> pin = {}) {
        const int fd = radio.openChannel();
        ASSERT_GE(fd, 0);
        auto transport = StreamFrameConnection::create(fd, fd, TransportMode::ble, "test.phone.ble");
        transport->start();
        auto self = this;
        auto session = offMain([self, transport, payload, pin] {
            return FennowSessionHandshake::performClientPairing(transport, self->identity, self->name, payload, pin,
                                                                self->store, true);
        });
        adopt(session.channel);
    }

    void adopt(std::shared_ptr<EncryptedFennowChannel> newChannel) {
        channel = std::move(newChannel);
        incoming = channel->incomingMessages();
    }

    void send(const FennowMessage& message, std::uint32_t streamID = 0) {
        auto target = channel;
        offMain([target, message, streamID] { target->send(message, streamID); });
    }

    /// The next message of type P, skipping others; none on time-out or end.
    template <class P>
    std::optional<P> waitFor(std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = nextWithin(incoming, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    deadline - std::chrono::steady_clock::now()));
            if (!message) return std::nullopt;
            if (const auto* p = message->getIf<P>()) return *p;
        }
        return std::nullopt;
    }

    /// Every message that arrives within `duration`.
    std::vector<FennowMessage> drainFor(std::chrono::milliseconds duration) {
        std::vector<FennowMessage> messages;
        spinFor(duration);
        while (auto m = incoming->tryNext()) messages.push_back(std::move(*m));
        return messages;
    }
};

/// The input method: an IPC client on the coordinator's socket.
struct TestInputMethod {
    explicit TestInputMethod(std::string socketPath) : client(std::move(socketPath)) {}
    UnixSocketIPCClient client;
    std::shared_ptr<UnixSocketPeerConnection> peer;
    std::shared_ptr<AsyncStream<LocalIPCMessage>> incoming;

    void connect() {
        peer = client.connect();
        incoming = peer->incomingMessages();
    }
    void send(const LocalIPCMessage& message) {
        auto target = peer;
        offMain([target, message] { target->send(message); });
    }
    std::optional<LocalIPCMessage> next(std::chrono::milliseconds timeout = 5s) { return nextWithin(incoming, timeout); }
    std::vector<LocalIPCMessage> drainFor(std::chrono::milliseconds duration) {
        std::vector<LocalIPCMessage> messages;
        spinFor(duration);
        while (auto m = incoming->tryNext()) messages.push_back(std::move(*m));
        return messages;
    }
};

/// A coordinator with in-memory services and test timings, in its own temp folder.
class CoordinatorFixture : public ::testing::Test {
protected:
    void SetUp() override {
        keychain = std::make_shared<InMemoryKeychain>();
        system = std::make_shared<FakeHostSystemState>();
        inputMethodSystem = std::make_shared<FakeInputMethodSystem>();
        autoTakeover = std::make_shared<RecordingAutoTakeover>();
        monitor = std::make_shared<FakeHostContextMonitor>();
        injector = std::make_shared<RecordingMediaInjector>();
        keys = std::make_shared<RecordingKeyEventPoster>();
        radio = SimulatedBluetoothRadio::create();
    }

    void TearDown() override {
        coordinator.reset();
        drain();
    }

    static void drain() {
        spinUntil([] { return LoopDispatcher::pendingWork() == 0; }, 20s);
        spinFor(20ms);
    }

    MacFennowCoordinator::Environment environment() {
        MacFennowCoordinator::Environment env;
        env.keychain = keychain;
        env.pairedStore = pairedStore;
        env.preferencesFile = folder.path / "config" / "TalvixFennow" / "preferences.json";
        env.mediaCacheRoot = folder.path / "cache" / "media";
        env.ipcSocketPath = (folder.path / "ipc.sock").string();
        env.bluetoothStackFactory = radio->factory();
        env.advertiseOnLAN = false;
        env.host = HostServices{system, inputMethodSystem, autoTakeover, monitor, injector, keys};
        env.clock = [this] { return std::chrono::system_clock::now() + clockOffset.load(); };
        env.lanAddresses = [](int) { return std::vector<std::string>{"127.0.0.1"}; };
        env.hostName = "Test Desk";
        env.timings.pairingTick = 20ms;
        env.timings.cacheSweepInterval = 3'600'000ms;
        env.timings.handshakeTimeLimit = handshakeTimeLimit;
        env.timings.maxPendingPeerMessages = maxPendingPeerMessages;
        env.timings.sessionReadAheadMessages = readAheadMessages;
        env.timings.transferIdleLimit = transferIdleLimit;
        return env;
    }

    void make() { coordinator = std::make_unique<MacFennowCoordinator>(environment()); }

    void startCoordinator() {
        if (!coordinator) make();
        coordinator->start();
        ASSERT_TRUE(spinUntil([&] { return !coordinator->advertisedLANHosts().isEmpty() || coordinator->listeningPort(); }));
    }

    /// Opens the pairing window and waits until its payload carries the listener's port.
    PairingQRCodePayload openPairingWindow() {
        coordinator->generatePairingPayload();
        EXPECT_TRUE(spinUntil([&] { return !coordinator->isPreparingPairing() && coordinator->activePairing(); }));
        return *coordinator->activePairing();
    }

    std::uint16_t port() const { return coordinator->listeningPort().value_or(0); }

    /// A phone paired over the LAN through a pairing window, its session installed.
    void pairPhone(TestPhone& phone) {
        const auto payload = openPairingWindow();
        ASSERT_TRUE(payload.directPort.has_value());
        phone.pairLAN(payload, *payload.directPort);
        ASSERT_TRUE(spinUntil([&] { return coordinator->connectionStatus().isConnected(); }));
        ASSERT_TRUE(phone.waitFor<HostContextUpdatePayload>().has_value());
        // Pairing closes the window and rebuilds the listener on a new port.
        ASSERT_TRUE(spinUntil([&] { return coordinator->listeningPort() && *coordinator->listeningPort() != *payload.directPort; }));
    }

    /// An input method connected and known to the coordinator.
    std::unique_ptr<TestInputMethod> connectInputMethod() {
        auto im = std::make_unique<TestInputMethod>(coordinator->ipcSocketPath());
        im->connect();
        const int polls = monitor->polls;
        im->send(LocalIPCMessage::imActivated(std::string("org.example.editor")));
        EXPECT_TRUE(spinUntil([&] { return monitor->polls > polls; }));
        return im;
    }

    std::size_t eventCount(const std::string& statusCode) const {
        std::size_t n = 0;
        for (const auto& e : coordinator->diagnosticLog().snapshot()) n += e.statusCode == statusCode;
        return n;
    }

    TempFolder folder;
    std::shared_ptr<InMemoryKeychain> keychain;
    std::shared_ptr<PairedDeviceStoring> pairedStore;
    std::shared_ptr<FakeHostSystemState> system;
    std::shared_ptr<FakeInputMethodSystem> inputMethodSystem;
    std::shared_ptr<RecordingAutoTakeover> autoTakeover;
    std::shared_ptr<FakeHostContextMonitor> monitor;
    std::shared_ptr<RecordingMediaInjector> injector;
    std::shared_ptr<RecordingKeyEventPoster> keys;
    std::shared_ptr<SimulatedBluetoothRadio> radio;
    // Read by handshakes on their threads too.
    std::atomic<std::chrono::system_clock::duration> clockOffset{};
    std::size_t maxPendingPeerMessages = 1024;
    std::chrono::milliseconds handshakeTimeLimit = 5000ms;
    std::size_t readAheadMessages = 64;
    std::chrono::milliseconds transferIdleLimit = 60'000ms;
    std::unique_ptr<MacFennowCoordinator> coordinator;
};

/// A running coordinator with an input method connected and a phone paired over the LAN.
class ConnectedCoordinatorFixture : public CoordinatorFixture {
protected:
    void SetUp() override {
        CoordinatorFixture::SetUp();
        startCoordinator();
        im = connectInputMethod();
        pairPhone(phone);
    }

    std::unique_ptr<TestInputMethod> im;
    TestPhone phone;
};

}  // namespace fennow::test
