// bench-libs: FennowTransport
// Frame transport and session over a socketpair: a small frame's round trip between two stream
// connections, one-way media-chunk throughput through the channel sealed (BLE) and unsealed (LAN),
// and a whole known-phone handshake (both sides).

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <sys/socket.h>

#include "FennowCrypto/InMemoryPairedDeviceStore.h"
#include "FennowCrypto/PairingQRCodePayload.h"
#include "FennowTransport/EncryptedFennowChannel.h"
#include "FennowTransport/FennowSessionHandshake.h"
#include "FennowTransport/StreamFrameConnection.h"

namespace {

using namespace fennow;

// Each benchmark runs both ends in this process, over connections that are already started when
// the pair is returned. A socket carries both directions, so each connection receives the same
// descriptor twice. The round trip drives both ends from one thread, while the throughput and
// handshake benchmarks add a second thread so that one side can progress while the other waits.
// Each benchmark closes its own ends.
std::pair<std::shared_ptr<StreamFrameConnection>, std::shared_ptr<StreamFrameConnection>> connectedPair(
    TransportMode mode) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    auto a = StreamFrameConnection::create(fds[0], fds[0], mode, "bench.a");
    auto b = StreamFrameConnection::create(fds[1], fds[1], mode, "bench.b");
    a->start();
    b->start();
    return {a, b};
}

// One heartbeat-sized frame there and back.
void FrameRoundTrip(benchmark::State& state) {
    auto [a, b] = connectedPair(TransportMode::ble);
    auto atA = a->incomingFrames();
    auto atB = b->incomingFrames();
    const FennowFrame frame = FennowMessage::heartbeat({1, TransportMode::ble}).encodeFrame();
    for (auto _ : state) {
        // Only one frame is in flight at a time, so this measures latency and not throughput.
        a->send(frame);
        auto there = atB->next();
        b->send(*there);
        benchmark::DoNotOptimize(atA->next());
    }
    a->close();
    b->close();
}
// Waiting for the other end is part of a round trip, and the CPU time of the calling thread would
// leave it out.
BENCHMARK(FrameRoundTrip)->UseRealTime();

// 16 KiB media chunks (the BLE chunk size) from the phone's channel to the Mac's.
void ChannelChunkThroughput(benchmark::State& state) {
    const bool sealed = state.range(0) != 0;
    auto [a, b] = connectedPair(sealed ? TransportMode::ble : TransportMode::lan);
    const Bytes shared(32, 1), secret(32, 2);
    std::optional<FennowSessionCipher> macCipher, phoneCipher;
    if (sealed) {
        // Both ciphers take the same key material but opposite flags, one for each end. In the
        // unsealed case both optionals stay empty and the channels are created without a cipher.
        macCipher.emplace(shared, secret, false);
        phoneCipher.emplace(shared, secret, true);
    }
    auto mac = EncryptedFennowChannel::create(a, macCipher);
    auto phone = EncryptedFennowChannel::create(b, phoneCipher);
    auto received = mac->incomingMessages();
    const FennowMessage chunk = FennowMessage::mediaChunk(1, Bytes(FennowConstants::bleMediaChunkSize, 0x5A));
    constexpr int kBatch = 64;
    for (auto _ : state) {
        // A batch is 64 chunks of 16 KiB, or 1 MiB. Sending it from another thread lets this one
        // drain messages meanwhile, so a sender held up by full buffers can continue. Starting and
        // joining the thread is included in the time.
        std::thread sender([&] {
            for (int i = 0; i < kBatch; ++i) phone->send(chunk);
        });
        // The receive count must equal the send count: fewer would leave messages for the next
        // iteration, more would wait for one that is not coming.
        for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(received->next());
        sender.join();
    }
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(FennowConstants::bleMediaChunkSize));
    state.SetLabel(sealed ? "sealed" : "unsealed");
    mac->close();
    phone->close();
}
BENCHMARK(ChannelChunkThroughput)->Arg(1)->Arg(0)->UseRealTime();

// HELLO, HELLO, AUTH_CHALLENGE, AUTH_OK with a phone the Mac already knows.
void KnownPhoneHandshake(benchmark::State& state) {
    const DeviceIdentity mac("bench-mac"), phone("bench-phone");
    const Bytes secret(32, 7);
    // The two records mirror each other: each side holds the other's identifier and public key,
    // and both hold the same secret, so no pairing step is needed.
    auto macStore = std::make_shared<InMemoryPairedDeviceStore>(std::vector<PairedDeviceRecord>{
        {"bench-phone", "Phone", DevicePlatform::ios, phone.publicKeyRaw(), secret, std::nullopt, std::nullopt,
         std::nullopt, 0}});
    const PairedDeviceRecord macRecord{"bench-mac", "Mac", DevicePlatform::macos, mac.publicKeyRaw(), secret,
                                       std::nullopt, std::nullopt, std::nullopt, 0};
    // The guard, like the store, outlives the iterations, so state it keeps carries over from one
    // handshake to the next.
    ServerHandshakeGuard guard;
    for (auto _ : state) {
        // A new pair is made for each handshake, so socket creation and connection start-up are
        // part of the measured time.
        auto [a, b] = connectedPair(TransportMode::ble);
        std::optional<AuthenticatedFennowSession> atMac;
        // The init-capture copies the shared_ptr, giving the thread its own reference; C++17 does
        // not allow a structured binding to be captured directly.
        std::thread server([&, a = a] {
            atMac = FennowSessionHandshake::handleServerHandshake(a, mac, "Mac", std::nullopt, macStore,
                                                                  std::chrono::system_clock::now(), true, guard);
        });
        auto atPhone = FennowSessionHandshake::performClientAuth(b, phone, "Phone", macRecord, true);
        // The join must come before atMac is read, because the server thread assigns it.
        server.join();
        atPhone.channel->close();
        atMac->channel->close();
    }
}
BENCHMARK(KnownPhoneHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
