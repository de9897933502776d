// bench-libs: FennowCompanionCore
//
// Dictation latency through the running coordinator: a phone (client handshake over TLS-PSK on
// loopback) sends textPreeditUpdate, the coordinator turns it into setMarkedText, and an input
// method (IPC client on the real socket) receives it; measured from the phone's send call until the
// input method's stream yields the message. Beside it, in the same run: the bare LAN frame round
// trip (TLS-PSK loopback, an echoing server) and the bare IPC round trip (broadcast, pong).
//
// Prints p50 and p99 in microseconds for each, and the ratio of the coordinator path to half of
// both round trips. Usage: fennow-bench-coordinator [iterations]

#include <QCoreApplication>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Companion/HostServiceDoubles.h"
#include "Companion/MacFennowCoordinator.h"
#include "FennowConcurrency/Task.h"
#include "FennowCrypto/FennowCryptoLabels.h"
#include "FennowCrypto/InMemoryPairedDeviceStore.h"
#include "FennowCrypto/TLSPSKMaterial.h"
#include "FennowPlatform/KeychainInMemory.h"
#include "FennowTransport/FennowSessionHandshake.h"
#include "FennowTransport/NWFennowClient.h"
#include "FennowTransport/NWFennowServer.h"
#include "FennowTransport/UnixSocketIPCClient.h"
#include "FennowTransport/UnixSocketIPCServer.h"

using namespace fennow;
using Clock = std::chrono::steady_clock;

namespace {

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// Takes its own copy because it sorts. The index is q * (n - 1) rounded down, with no
// interpolation: for 100 samples p50 is element 49 (from 49.5) and p99 is element 98 (from 98.01).
// No samples give zeros.
Percentiles percentiles(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.50), at(0.99)};
}

// A floating-point duration keeps the fraction that a cast to whole microseconds would drop.
double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Runs `fn` on the Qt thread and waits for it.
template <class F>
void onLoop(QObject* context, F fn) {
    // The call blocks until `fn` has run, so lambdas may capture locals by reference. It must come
    // from a thread other than the context's, where it would deadlock, and that thread's event
    // loop has to be running.
    QMetaObject::invokeMethod(context, fn, Qt::BlockingQueuedConnection);
}

// Runs on the driver thread. Coordinator state is reached through onLoop, while the phone and
// input method ends are used directly from here. Failures are thrown and reported by main.
std::vector<double> coordinatorPath(MacFennowCoordinator* coordinator, int iterations) {
    // Pairing window, then the phone pairs with its payload.
    onLoop(coordinator, [&] { coordinator->generatePairingPayload(); });
    std::optional<PairingQRCodePayload> payload;
    // Polls up to 2000 times with 5 ms sleeps, so for about 10 s. A payload alone isn't enough:
    // the port is needed to connect, so the loop goes on until that is set too.
    for (int i = 0; i < 2000 && !(payload && payload->directPort); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        onLoop(coordinator, [&] {
            if (!coordinator->isPreparingPairing()) payload = coordinator->activePairing();
        });
    }
    if (!payload || !payload->directPort) throw std::runtime_error("pairing window did not open");

    UnixSocketIPCClient im(coordinator->ipcSocketPath());
    auto imPeer = im.connect();
    auto imMessages = imPeer->incomingMessages();
    // The input method announces itself as active before the phone connects, so there is a
    // receiver for the marked text when the first preedit is sent.
    imPeer->send(LocalIPCMessage::imActivated(std::string("bench.editor")));

    DeviceIdentity phoneIdentity("bench-phone");
    auto phoneStore = std::make_shared<InMemoryPairedDeviceStore>();
    auto connection = NWFennowClient::connect("127.0.0.1", *payload->directPort,
                                              TLSPSKMaterial(payload->pairingSecret, FennowCryptoLabels::tlsPSKContext),
                                              false, 5.0);
    auto session = FennowSessionHandshake::performClientPairing(connection, phoneIdentity, "Bench Phone", *payload,
                                                                std::nullopt, phoneStore, false);
    auto phoneMessages = session.channel->incomingMessages();
    // Reads past the session's opening messages up to the first host context update, which keeps
    // that start-up work out of the samples.
    while (auto m = phoneMessages->next()) {
        if (m->is<HostContextUpdatePayload>()) break;
    }

    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(iterations));
    // A tenth of the iterations, at most 500, runs first and isn't recorded: 10,000 gives 500 and
    // 100 gives 10.
    const int warmup = std::min(500, iterations / 10);
    for (int i = 0; i < iterations + warmup; ++i) {
        // Revisions keep rising through warm-up and measurement, all within utterance 1, and the
        // number makes each text unique.
        const auto revision = static_cast<std::uint32_t>(i + 1);
        std::string text = "dictated words " + std::to_string(revision);
        const auto start = Clock::now();
        session.channel->send(FennowMessage::textPreeditUpdate({1, revision, text, 3}));
        // Other messages may arrive in between, so the loop reads on until it sees this
        // iteration's text. The next preedit is sent after that, so the samples measure latency
        // without a queue building up.
        for (;;) {
            auto message = imMessages->next();
            if (!message) throw std::runtime_error("input method disconnected");
            const auto* marked = message->getIf<LocalIPCMessage::SetMarkedText>();
            if (marked && marked->text == text) break;
        }
        if (i >= warmup) samples.push_back(micros(Clock::now() - start));
    }
    session.channel->close();
    imPeer->close();
    return samples;
}

std::vector<double> bareLANRoundTrip(int iterations) {
    const Bytes secret(32, 0x5A);
    const TLSPSKMaterial material(secret, FennowCryptoLabels::tlsPSKContext);
    auto server = NWFennowServer::create(material, 0, false, std::nullopt, std::nullopt);
    const auto port = server->startAndWaitUntilReady(5.0);
    // Sends each frame straight back. No session handshake takes place here, so the connection is
    // marked as authenticated by hand before frames are exchanged.
    Task echo([server](std::stop_token stop) {
        auto connection = server->acceptedConnections()->next(stop);
        if (!connection) return;
        (*connection)->markAuthenticated();
        auto frames = (*connection)->incomingFrames();
        while (auto frame = frames->next(stop)) (*connection)->send(*frame);
    });
    auto client = NWFennowClient::connect("127.0.0.1", port, material, false, 5.0);
    auto replies = client->incomingFrames();
    const auto message = FennowMessage::textPreeditUpdate({1, 1, "dictated words 1", 3});
    std::vector<double> samples;
    // The first 200 round trips are warm-up and are dropped. If the connection ends early, the
    // loop stops and the percentiles come from the samples gathered so far.
    for (int i = 0; i < iterations + 200; ++i) {
        const auto start = Clock::now();
        client->send(message);
        if (!replies->next()) break;
        if (i >= 200) samples.push_back(micros(Clock::now() - start));
    }
    // Closing both ends first lets the echo task's waits finish before it is cancelled.
    client->close();
    server->stop();
    echo.cancel();
    return samples;
}

std::vector<double> bareIPCRoundTrip(const std::string& socketPath, int iterations) {
    auto server = UnixSocketIPCServer::create(socketPath, std::nullopt);
    server->start();
    UnixSocketIPCClient client(socketPath);
    auto peer = client.connect();
    auto accepted = server->acceptedPeers()->next();
    if (!accepted) return {};
    auto pongs = (*accepted)->incomingMessages();
    // Plays the input method and answers whatever arrives with a pong. A send that throws, as may
    // happen while the connection is being torn down, ends the task quietly instead of letting the
    // exception escape.
    Task answer([peer](std::stop_token stop) {
        auto messages = peer->incomingMessages();
        while (auto m = messages->next(stop)) {
            try {
                peer->send(LocalIPCMessage::pong());
            } catch (...) {
                return;
            }
        }
    });
    const auto marked = LocalIPCMessage::setMarkedText(1, "dictated words 1", 3);
    std::vector<double> samples;
    for (int i = 0; i < iterations + 200; ++i) {
        const auto start = Clock::now();
        // One client is connected, so one broadcast brings one pong and the two can be paired by
        // order alone.
        server->broadcast(marked);
        if (!pongs->next()) break;
        if (i >= 200) samples.push_back(micros(Clock::now() - start));
    }
    server->stop();
    client.disconnect();
    answer.cancel();
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // atoi returns 0 for text that isn't a number, and the lower bound turns that, like any small
    // value, into 100 iterations.
    const int iterations = argc > 1 ? std::max(100, std::atoi(argv[1])) : 10'000;
    // Both sockets live in this folder. A short path matters because a Unix socket address has
    // room for little more than a hundred characters.
    char pattern[] = "/tmp/fbench-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(pattern);

    QCoreApplication app(argc, argv);
    // Keychain, preferences, media cache and socket are all private to this run, so the benchmark
    // neither reads nor changes a real companion's data.
    MacFennowCoordinator::Environment env;
    env.keychain = std::make_shared<InMemoryKeychain>();
    env.preferencesFile = folder / "preferences.json";
    env.mediaCacheRoot = folder / "media";
    env.ipcSocketPath = (folder / "ipc.sock").string();
    env.advertiseOnLAN = false;
    env.lanAddresses = [](int) { return std::vector<std::string>{"127.0.0.1"}; };
    env.hostName = "Bench Desk";
    auto autoTakeover = std::make_shared<RecordingAutoTakeover>();
    autoTakeover->enabled = false;
    env.host.autoTakeover = autoTakeover;
    MacFennowCoordinator coordinator(env);
    coordinator.start();

    std::vector<double> through, lan, ipc;
    std::string failure;
    // The measurements need a thread of their own: onLoop blocks its caller until the Qt thread
    // has run the call, and the Qt thread is busy in app.exec(). Exceptions end up in `failure` as
    // text.
    Task driver([&](std::stop_token) {
        try {
            through = coordinatorPath(&coordinator, iterations);
            lan = bareLANRoundTrip(iterations);
            ipc = bareIPCRoundTrip((folder / "bare.sock").string(), iterations);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // Posted as a queued call and reached after a failure as well. If the driver finishes
        // before exec() starts, the event waits in the queue, whereas a direct quit() at that
        // point would have no effect.
        QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    app.exec();
    // The vectors and `failure` are written by the driver without a lock, so they may be read only
    // after this join.
    driver.join();
    coordinator.stop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!failure.empty()) {
        std::fprintf(stderr, "fennow-bench-coordinator: %s\n", failure.c_str());
        return 1;
    }

    const auto c = percentiles(through);
    const auto l = percentiles(lan);
    const auto i = percentiles(ipc);
    std::printf("iterations: %d\n", iterations);
    std::printf("phone preedit -> input method setMarkedText via coordinator: p50 %.1f us  p99 %.1f us\n", c.p50, c.p99);
    std::printf("bare LAN frame round trip (TLS loopback):                    p50 %.1f us  p99 %.1f us\n", l.p50, l.p99);
    std::printf("bare IPC round trip (broadcast, pong):                       p50 %.1f us  p99 %.1f us\n", i.p50, i.p99);
    // Half of each round trip approximates one way, so the sum stands for one LAN hop plus one IPC
    // hop. With 80 us and 40 us the floor is 60 us, and a coordinator path of 90 us gives a ratio
    // of 1.50.
    const double floor50 = (l.p50 + i.p50) / 2.0;
    const double floor99 = (l.p99 + i.p99) / 2.0;
    std::printf("ratio to half of both round trips: p50 %.2f  p99 %.2f\n", c.p50 / floor50, c.p99 / floor99);
    // The goal is reported and doesn't affect the exit code: a slow run still returns 0.
    std::printf("goal p99 <= 1000 us: %s\n", c.p99 <= 1000.0 ? "met" : "not met");
    return 0;
}
