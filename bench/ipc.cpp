// bench-libs: FennowTransport
//
// Local IPC round trip: the server broadcasts a setMarkedText message to one connected client,
// which answers with a pong; measured from the broadcast call until the server's peer stream
// yields the pong. Beside it, in the same run, a bare socketpair ping-pong of the same bytes
// (blocking read/write, one thread per end, no framing or JSON work) shows the floor.
//
// Prints p50 and p99 in microseconds for each. Usage: fennow-bench-ipc [iterations]

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FennowConcurrency/Task.h"
#include "FennowTransport/UnixSocketIPCClient.h"
#include "FennowTransport/UnixSocketIPCServer.h"

using namespace fennow;
using Clock = std::chrono::steady_clock;

namespace {

// Sends this message over two carriers and times each round until the pong is back. Both runs have
// the same shape: a background Task answers, while the calling thread sends, waits and stores the
// elapsed time once the warm-up rounds are over. Only one message is under way at a time, so the
// samples show latency and not throughput. Shutdown follows a fixed order: the connection is ended
// first, which makes the Task's read return, and only then is the Task joined.
const LocalIPCMessage kMarked =
    LocalIPCMessage::setMarkedText(42, "\xE4\xBB\x8A\xE5\xA4\xA9\xE5\xA4\xA9\xE6\xB0\x94\xE5\xBE\x88\xE5\xA5\xBD "
                                       "let us walk in the park",
                                   29);

struct Percentiles {
    double p50;
    double p99;
};

// Needs at least one sample, since size() - 1 would wrap around on an empty vector; main
// guarantees this by running at least 100 iterations.
Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    // Rounds the index down: for 20,000 samples p50 is index 9999 and p99 index 19799.
    auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
    return {at(0.50), at(0.99)};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

bool writeAll(int fd, const Bytes& bytes) {
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
        if (n <= 0) return false;
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

// The buffer must already hold at least size bytes. A stream socket may deliver a frame in pieces,
// and a result of 0 means that the peer has closed, which is how the echo thread learns to stop.
bool readExactly(int fd, std::vector<std::uint8_t>& buffer, std::size_t size) {
    std::size_t offset = 0;
    while (offset < size) {
        const ssize_t n = ::recv(fd, buffer.data() + offset, size - offset, 0);
        if (n <= 0) return false;
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<double> runIPC(int iterations, int warmup) {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/fennow-bench-ipc-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string path = dir + "/TalvixFennow/ipc.sock";

    auto server = UnixSocketIPCServer::create(path, std::nullopt);
    server->start();
    UnixSocketIPCClient client(path);
    auto clientEnd = client.connect();
    // Waits for the server's end of the connection, so that the first broadcast already has a peer
    // to reach.
    auto serverEnd = *server->acceptedPeers()->next();
    auto pongs = serverEnd->incomingMessages();

    // The stop token is ignored: the loop ends when the client's stream does. The lambda holds its
    // own copy of the client handle.
    Task responder([clientEnd](std::stop_token) {
        auto incoming = clientEnd->incomingMessages();
        while (auto message = incoming->next()) {
            if (message->is<LocalIPCMessage::SetMarkedText>()) clientEnd->send(LocalIPCMessage::pong());
        }
    });

    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < warmup + iterations; ++i) {
        const auto start = Clock::now();
        server->broadcast(kMarked);
        const auto pong = pongs->next();
        // Taken before the result is checked, so that the check stays out of the sample.
        const auto end = Clock::now();
        if (!pong) {
            std::fprintf(stderr, "ipc: connection ended early\n");
            std::exit(1);
        }
        if (i >= warmup) samples.push_back(micros(end - start));
    }
    server->stop();  // ends the client's stream, so the responder returns
    responder.join();
    std::filesystem::remove_all(dir);
    return samples;
}

std::vector<double> runSocketpair(int iterations, int warmup) {
    // Both frames are encoded once before the loop, so this run carries the same bytes as the IPC
    // run but pays nothing for encoding.
    const Bytes ping = LocalIPCFrameDecoder::encode(kMarked);
    const Bytes pong = LocalIPCFrameDecoder::encode(LocalIPCMessage::pong());
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::exit(1);

    // The lambda refers to local variables of this function, so the Task must be joined before
    // they go out of scope.
    Task echo([&](std::stop_token) {
        std::vector<std::uint8_t> buffer(ping.size());
        while (readExactly(ends[1], buffer, ping.size())) {
            if (!writeAll(ends[1], pong)) return;
        }
    });

    std::vector<std::uint8_t> buffer(pong.size());
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < warmup + iterations; ++i) {
        const auto start = Clock::now();
        if (!writeAll(ends[0], ping) || !readExactly(ends[0], buffer, pong.size())) std::exit(1);
        const auto end = Clock::now();
        if (i >= warmup) samples.push_back(micros(end - start));
    }
    ::shutdown(ends[0], SHUT_RDWR);
    // The shutdown above makes the echo thread's recv return 0. The descriptors are closed only
    // after the join, so the thread cannot use one that is already closed.
    echo.join();
    ::close(ends[0]);
    ::close(ends[1]);
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    // Smaller values, and text that atoi reads as 0, are raised to 100.
    const int iterations = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20'000;
    // Warm-up is a twentieth of the run but at least 100 rounds: 20,000 iterations get 1,000, and
    // 1,000 get 100.
    const int warmup = std::max(100, iterations / 20);
    const std::size_t frameBytes = LocalIPCFrameDecoder::encode(kMarked).size();
    const std::size_t pongBytes = LocalIPCFrameDecoder::encode(LocalIPCMessage::pong()).size();

    const auto bare = percentiles(runSocketpair(iterations, warmup));
    const auto ipc = percentiles(runIPC(iterations, warmup));

    std::printf("round trip: setMarkedText frame of %zu bytes out, pong frame of %zu bytes back; %d iterations\n",
                frameBytes, pongBytes, iterations);
    std::printf("%-34s %10s %10s\n", "", "p50 (us)", "p99 (us)");
    std::printf("%-34s %10.1f %10.1f\n", "bare socketpair ping-pong", bare.p50, bare.p99);
    std::printf("%-34s %10.1f %10.1f\n", "UnixSocketIPCServer -> client", ipc.p50, ipc.p99);
    return 0;
}
