// bench-libs: FennowProtocol
//
// Receiving a media transfer: a 256 MiB file assembled from 64 KiB chunks and verified (size, chunk
// count, SHA-256), in MB/s (10^6 bytes per second), beside two references measured in the same
// run on the same folder: `sha256sum` of the same file, and a plain write of the same bytes in the
// same pieces. Each figure is the best of a few rounds. The goal is at least 70% of the slower
// reference.
//
// Usage: fennow-bench-media [MiB] [rounds]   (defaults 256 and 3; the folder is $TMPDIR or /tmp)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "FennowProtocol/MediaTransferAssembler.h"

// main fills one buffer in memory, hashes it, then in each round times a plain write, an assembly
// and an external hash of the same bytes, keeping the shortest time of each. Order within a round
// matters: the hash reads the file that the assembly has just left on disk, so that file is
// removed only afterwards. The timing helpers return seconds and report failure by throwing, which
// main turns into removal of the temporary folder and exit status 1.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using fennow::Bytes;
using fennow::ByteView;
using fennow::MediaTransferAssembler;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double assembleOnce(const Bytes& content, const std::string& digest, const fs::path& dest) {
    const auto start = Clock::now();
    {
        fennow::MediaBeginPayload begin{1, fennow::MediaKind::file, "bench.bin", "application/octet-stream",
                                        content.size(), digest, fennow::MediaInjectMode::auto_};
        // The enclosing block destroys the assembler before the clock is read again, so the cost
        // of its destructor counts in the result.
        MediaTransferAssembler assembler(begin, dest);
        std::uint32_t chunks = 0;
        // The last chunk may be shorter than kChunk. The counter ends as the total that finalize
        // receives: 256 MiB gives 4096.
        for (std::size_t at = 0; at < content.size(); at += kChunk, ++chunks) {
            assembler.appendChunk(1, ByteView(content).subspan(at, std::min(kChunk, content.size() - at)));
        }
        assembler.finalize(fennow::MediaEndPayload{1, chunks, digest});
    }
    return seconds(Clock::now() - start);
}

double plainWriteOnce(const Bytes& content, const fs::path& dest) {
    const auto start = Clock::now();
    // O_EXCL makes the open fail if the file already exists, so the caller has to remove it
    // between rounds.
    const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open failed");
    for (std::size_t at = 0; at < content.size();) {
        // write may accept fewer bytes than asked; advancing by n makes the next call resume at
        // the first unwritten byte. A result of 0 counts as failure, so the loop cannot spin
        // without progress.
        const ssize_t n = ::write(fd, content.data() + at, std::min(kChunk, content.size() - at));
        if (n <= 0) throw std::runtime_error("write failed");
        at += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return seconds(Clock::now() - start);
}

// Runs `sha256sum file` and checks it prints `digest`.
double sha256sumOnce(const fs::path& file, const std::string& digest) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the duplicate made on standard output is not, so that
    // is the only pipe descriptor the child keeps.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::string program = "sha256sum";
    std::string path = file.string();
    char* argv[] = {program.data(), path.data(), nullptr};
    const auto start = Clock::now();
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // posix_spawnp returns the error number itself. The parent's write end is closed by now; while
    // it stayed open, the read loop below would never reach end of file.
    if (rc != 0) throw std::runtime_error("cannot run sha256sum");
    std::string output;
    char buffer[256];
    // Draining the pipe before waitpid means the child cannot block on a full pipe while the
    // parent waits for it to exit.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The figure covers starting the process and waiting for its exit as well as the hashing.
    const double elapsed = seconds(Clock::now() - start);
    ::close(pipeFds[0]);
    // sha256sum prints the digest first and the file name after it, so only the leading
    // digest.size() characters are compared; shorter output counts as a mismatch.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.compare(0, digest.size(), digest) != 0) {
        throw std::runtime_error("sha256sum disagrees: " + output);
    }
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    // atoi gives 0 for text that is not a number; the lower bound of 1 ensures that the best times
    // below get real values.
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::size_t size = mebibytes * 1024 * 1024;

    const char* tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when it is an absolute path; unset, empty or relative values fall back
    // to /tmp. mkdtemp overwrites the six X characters in place, so the string has to be writable.
    std::string pattern = (fs::path(tmp && tmp[0] == '/' ? tmp : "/tmp") / "fennow-bench-media-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;

    // Incompressible content (xorshift), its digest computed once outside the timings.
    Bytes content(size);
    // The seed must not be zero, since xorshift would then produce zeros forever. Being fixed, it
    // gives the same bytes on every run.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    // The size is a whole number of MiB, so steps of 8 leave no unfilled tail.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(content.data() + i, &state, 8);
    }
    const std::string digest = MediaTransferAssembler::sha256Hex(content);

    double bestAssemble = 1e300, bestHash = 1e300, bestWrite = 1e300;
    try {
        for (int round = 0; round < rounds; ++round) {
            const fs::path assembled = dir / "assembled.bin";
            const fs::path plain = dir / "plain.bin";
            bestWrite = std::min(bestWrite, plainWriteOnce(content, plain));
            fs::remove(plain);
            bestAssemble = std::min(bestAssemble, assembleOnce(content, digest, assembled));
            bestHash = std::min(bestHash, sha256sumOnce(assembled, digest));
            fs::remove(assembled);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "media benchmark failed: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);

    // For example, 256 MiB is 268435456 bytes, so 0.5 seconds gives about 536.9 MB/s.
    const auto mbps = [&](double secs) { return static_cast<double>(size) / 1e6 / secs; };
    const double assemble = mbps(bestAssemble), hash = mbps(bestHash), write = mbps(bestWrite);
    // The slower reference is the one with the lower throughput: with hash at 500, write at 800
    // and assemble at 400, the printed ratio is 80%.
    const double slower = std::min(hash, write);
    std::printf("media transfer of %zu MiB in %zu KiB chunks, best of %d, folder %s\n", mebibytes, kChunk / 1024, rounds,
                dir.parent_path().c_str());
    std::printf("  assemble + verify : %8.1f MB/s\n", assemble);
    std::printf("  sha256sum         : %8.1f MB/s\n", hash);
    std::printf("  plain write       : %8.1f MB/s\n", write);
    std::printf("  assemble / slower reference: %.0f%% (goal >= 70%%)\n", 100.0 * assemble / slower);
    return 0;
}
