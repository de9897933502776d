// bench-libs: FennowTransport
// The LAN carrier on loopback: 64 KiB media-chunk frames over an authenticated TLS-PSK connection
// beside the same encoded bytes over a plain TCP socket (both cut back into frames on arrival),
// a 100 MiB file's worth of such frames over both in the same run with the ratio of the two rates,
// and the time from TCP connect to an authenticated session (TLS + session handshake) beside the
// bare TLS handshake.

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FennowCrypto/FennowCryptoLabels.h"
#include "FennowCrypto/InMemoryPairedDeviceStore.h"
#include "FennowPlatform/DnsSdInMemory.h"
#include "FennowProtocol/FrameCodec.h"
#include "FennowTransport/FennowSessionHandshake.h"
#include "FennowTransport/NWFennowClient.h"
#include "FennowTransport/NWFennowServer.h"

namespace {

using namespace fennow;
using namespace std::chrono_literals;

constexpr std::size_t kChunkSize = 65'536;
constexpr int kFramesPerIteration = 64;  // 4 MiB of payload per iteration
constexpr int kFramesPerFile = 1600;     // 100 MiB

FennowFrame mediaChunk() {
    FennowFrame frame;
    frame.messageType = MessageType::mediaChunk;
    frame.streamID = 1;
    frame.payload = Bytes(kChunkSize, 0xA5);
    return frame;
}

TLSPSKMaterial material() { return TLSPSKMaterial(Bytes(32, 7), FennowCryptoLabels::tlsPSKContext); }

std::shared_ptr<NWFennowServer> startServer(std::uint16_t& port) {
    NWFennowServerOptions options;
    options.dnsSd = InMemoryDnsSd::create();
    options.unauthenticatedTimeLimit = 600s;
    auto server = NWFennowServer::create({material()}, 0, false, std::nullopt, std::nullopt, options);
    port = server->startAndWaitUntilReady(5);
    return server;
}

// A phone connected to the desktop over TLS, the desktop's side marked authenticated.
struct TLSPair {
    std::shared_ptr<NWFennowServer> server;
    std::shared_ptr<NWFennowConnection> phone;
    std::shared_ptr<NWFennowConnection> desktop;
    std::shared_ptr<AsyncStream<FennowFrame>> desktopFrames;

    TLSPair() {
        std::uint16_t port = 0;
        server = startServer(port);
        phone = NWFennowClient::connect("127.0.0.1", port, material(), false, 10);
        desktop = *server->acceptedConnections()->next();
        desktop->markAuthenticated();
        desktopFrames = desktop->incomingFrames();
        desktopFrames->removeBound();  // the stand-in for a finished handshake
    }
    ~TLSPair() {
        phone->close();
        desktop->close();
        server->stop();
    }

    // Sends `count` frames and returns once the desktop has cut them all back out.
    void move(const FennowFrame& frame, int count) {
        auto reader = std::async(std::launch::async, [&] {
            for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(desktopFrames->next());
        });
        for (int i = 0; i < count; ++i) phone->send(frame);
        reader.get();
    }
};

void TLSMediaChunks(benchmark::State& state) {
    TLSPair pair;
    const FennowFrame frame = mediaChunk();
    for (auto _ : state) pair.move(frame, kFramesPerIteration);
    state.SetBytesProcessed(state.iterations() * kFramesPerIteration * static_cast<int64_t>(kChunkSize));
}

struct PlainPair {
    int writer = -1;
    int reader = -1;
};

PlainPair plainLoopbackPair();

// Writes `count` copies of `encoded` and returns once the reader has cut them all back out.
void movePlain(const PlainPair& pair, const Bytes& encoded, int count) {
    auto reader = std::async(std::launch::async, [&] {
        FrameStreamDecoder decoder;
        Bytes buffer(kChunkSize);
        int frames = 0;
        while (frames < count) {
            const ssize_t n = ::recv(pair.reader, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            frames += static_cast<int>(decoder.append(ByteView(buffer.data(), static_cast<std::size_t>(n))).size());
        }
    });
    for (int i = 0; i < count; ++i) {
        std::size_t done = 0;
        while (done < encoded.size()) {
            const ssize_t n = ::send(pair.writer, encoded.data() + done, encoded.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
    }
    reader.get();
}

PlainPair plainLoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    PlainPair pair;
    pair.writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(pair.writer, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    pair.reader = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    const int on = 1;
    ::setsockopt(pair.writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return pair;
}

void PlainTCPMediaChunks(benchmark::State& state) {
    PlainPair pair = plainLoopbackPair();
    const Bytes encoded = FrameCodec::encode(mediaChunk());
    for (auto _ : state) movePlain(pair, encoded, kFramesPerIteration);
    state.SetBytesProcessed(state.iterations() * kFramesPerIteration * static_cast<int64_t>(kChunkSize));
    ::close(pair.writer);
    ::close(pair.reader);
}

// A 100 MiB file in 64 KiB media chunks, over TLS and then over plain TCP, in every iteration. The
// time reported is the TLS one; the counters give both rates (MB = 10^6 bytes) and their ratio.
void MediaFileTLSAgainstPlainTCP(benchmark::State& state) {
    TLSPair tls;
    PlainPair plain = plainLoopbackPair();
    const FennowFrame frame = mediaChunk();
    const Bytes encoded = FrameCodec::encode(frame);
    double tlsSeconds = 0;
    double plainSeconds = 0;
    const auto secondsOf = [](auto&& work) {
        const auto start = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        const double tlsTime = secondsOf([&] { tls.move(frame, kFramesPerFile); });
        plainSeconds += secondsOf([&] { movePlain(plain, encoded, kFramesPerFile); });
        tlsSeconds += tlsTime;
        state.SetIterationTime(tlsTime);
    }
    const double megabytes = static_cast<double>(state.iterations()) * kFramesPerFile * kChunkSize / 1e6;
    state.counters["TLS_MB/s"] = megabytes / tlsSeconds;
    state.counters["TCP_MB/s"] = megabytes / plainSeconds;
    state.counters["TLS/TCP"] = plainSeconds / tlsSeconds;
    ::close(plain.writer);
    ::close(plain.reader);
}

// TCP connect + TLS handshake until the client connection is ready.
void BareTLSHandshake(benchmark::State& state) {
    std::uint16_t port = 0;
    auto server = startServer(port);
    auto accepted = server->acceptedConnections();
    for (auto _ : state) {
        auto client = NWFennowClient::connect("127.0.0.1", port, material(), false, 10);
        state.PauseTiming();
        client->close();
        (*accepted->next())->close();
        state.ResumeTiming();
    }
    server->stop();
}

// TCP connect + TLS + the session handshake of a known phone, until both sides hold the session.
void ConnectToAuthenticatedSession(benchmark::State& state) {
    std::uint16_t port = 0;
    auto server = startServer(port);
    auto accepted = server->acceptedConnections();
    DeviceIdentity mac("bench-mac");
    DeviceIdentity phone("bench-phone");
    auto macStore = std::make_shared<InMemoryPairedDeviceStore>();
    const Bytes secret(32, 7);
    macStore->upsert(PairedDeviceRecord{"bench-phone", "Phone", DevicePlatform::ios, phone.publicKeyRaw(), secret,
                                        std::nullopt, std::nullopt, std::nullopt, 0});
    const PairedDeviceRecord macRecord{"bench-mac", "Mac", DevicePlatform::macos, mac.publicKeyRaw(), secret,
                                       std::nullopt, std::nullopt, std::nullopt, 0};
    ServerHandshakeGuard guard;
    for (auto _ : state) {
        auto phoneSide = std::async(std::launch::async, [&] {
            auto connection = NWFennowClient::connect("127.0.0.1", port, material(), false, 10);
            return FennowSessionHandshake::performClientAuth(connection, phone, "Phone", macRecord, false);
        });
        auto connection = *accepted->next();
        auto macSession = FennowSessionHandshake::handleServerHandshake(connection, mac, "Mac", std::nullopt, macStore,
                                                                        std::chrono::system_clock::now(), false, guard);
        auto phoneSession = phoneSide.get();
        state.PauseTiming();
        phoneSession.channel->close();
        macSession.channel->close();
        state.ResumeTiming();
    }
    server->stop();
}

BENCHMARK(TLSMediaChunks)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PlainTCPMediaChunks)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MediaFileTLSAgainstPlainTCP)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BareTLSHandshake)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ConnectToAuthenticatedSession)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
