/*
 * Sends real files through MediaChunkStreamer and checks the sequence of messages: one begin, the
 * chunks, one end. The fixture's stream method records each message in sent before it calls the
 * test's own hook, so the record includes a message whose sending failed. The later tests connect
 * the streamer to a MediaTransferAssembler through Receiver and compare the rebuilt file with the
 * source. Begin announces the size and digest before the chunks go out, which is why a file that
 * changes in between can be detected.
 */
#include "FennowProtocol/MediaChunkStreamer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "FennowProtocol/MediaTransferAssembler.h"

namespace fennow {
namespace {

namespace fs = std::filesystem;

class StreamerTest : public ::testing::Test {
protected:
    StreamerTest() {
        std::string pattern = (fs::temp_directory_path() / "fennow-stream-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        root = pattern;
    }
    ~StreamerTest() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The second term changes every 256 bytes, so neighbouring chunks of 1,024 bytes differ: byte
    // 0 is 0 and byte 1,024 is 4. Chunks swapped or sent twice would therefore change the content.
    // An existing file of the same name is overwritten, and the temporary stream is closed before
    // the path is returned.
    fs::path writeFile(const std::string& name, std::size_t size) {
        Bytes content(size);
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 8));
        const fs::path path = root / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(size));
        return path;
    }

    // Stream buffer iterators deliver the raw bytes; formatted reading with >> would skip bytes
    // that look like white space.
    static Bytes readFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    MediaChunkStreamer::Summary stream(const fs::path& file, std::int64_t chunkSize,
                                       const MediaChunkStreamer::SendMessage& send = {},
                                       const MediaChunkStreamer::ProgressHandler& progress = {},
                                       std::stop_token stop = {}) {
        return MediaChunkStreamer::streamFile(
            file, 42, MediaKind::file, "dir/report.pdf", "application/pdf", MediaInjectMode::path, chunkSize,
            progress,
            [&](const FennowMessage& m) {
                // Recording comes before the hook, so a message whose hook throws is still
                // counted. The failing-send test relies on this.
                sent.push_back(m);
                if (send) send(m);
            },
            stop);
    }

    // Looks at chunks alone, so begin and end do not disturb the comparison.
    std::vector<std::size_t> chunkSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& m : sent) {
            if (const auto* c = m.getIf<MediaChunkPayload>()) sizes.push_back(c->data.size());
        }
        return sizes;
    }

    fs::path root;
    std::vector<FennowMessage> sent;
};

TEST_F(StreamerTest, SendsBeginChunksAndEndInOrder) {
    const fs::path file = writeFile("a.bin", 2500);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    // The handler receives the bytes sent so far and the total, once per chunk.
    const auto summary = stream(file, 1024, {}, [&](std::uint64_t s, std::uint64_t t) { progress.emplace_back(s, t); });

    // Computed from the file on disk, independently of the streamer. The same digest must appear
    // in begin, in end and in the summary.
    const std::string digest = MediaTransferAssembler::sha256Hex(readFile(file));
    ASSERT_EQ(sent.size(), 5u);
    // The fixture passes "dir/report.pdf", but just the last part of the name is announced.
    EXPECT_EQ(sent.front(), FennowMessage::mediaBegin(MediaBeginPayload{42, MediaKind::file, "report.pdf", "application/pdf",
                                                                        2500, digest, MediaInjectMode::path}));
    // 2,500 bytes are two full chunks of 1,024 and a remainder of 452.
    EXPECT_EQ(chunkSizes(), (std::vector<std::size_t>{1024, 1024, 452}));
    for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(sent[i].getIf<MediaChunkPayload>()->transferID, 42u);
    EXPECT_EQ(sent.back(), FennowMessage::mediaEnd(MediaEndPayload{42, 3, digest}));
    EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1024, 2500}, {2048, 2500}, {2500, 2500}}));
    EXPECT_EQ(summary, (MediaChunkStreamer::Summary{42, 2500, 3, digest}));
}

TEST_F(StreamerTest, ChunkSizeIsClamped) {
    // Sizes below 1,024, including zero and negative ones, are raised to 1,024, and large ones are
    // cut to 1,048,548. Asking for 1,048,576 with a file of that size therefore gives two chunks,
    // the second with the remaining 28 bytes.
    const struct {
        std::int64_t wanted;
        std::size_t fileSize;
        std::vector<std::size_t> chunks;
    } cases[] = {
        {0, 1500, {1024, 476}},
        {500, 1500, {1024, 476}},
        {-7, 1024, {1024}},
        {10'000'000, 1'048'548 + 10, {1'048'548, 10}},  // never a chunk that cannot be sealed into a frame
        {1'048'576, 1'048'576, {1'048'548, 28}},
    };
    for (const auto& c : cases) {
        // The record grows across calls, so the messages of the previous case must go first.
        sent.clear();
        stream(writeFile("c.bin", c.fileSize), c.wanted);
        EXPECT_EQ(chunkSizes(), c.chunks) << c.wanted;
    }
}

TEST_F(StreamerTest, ExactMultipleSendsNoEmptyChunk) {
    // 4,096 is exactly four chunks. An empty fifth one would show in the sizes and in both counts
    // below.
    const auto summary = stream(writeFile("m.bin", 4096), 1024);
    EXPECT_EQ(chunkSizes(), (std::vector<std::size_t>{1024, 1024, 1024, 1024}));
    EXPECT_EQ(summary.totalChunks, 4u);
    EXPECT_EQ(sent.back().getIf<MediaEndPayload>()->totalChunks, 4u);
}

TEST_F(StreamerTest, EmptyOrMissingFileSendsNothing) {
    try {
        stream(writeFile("empty.bin", 0), 1024);
        FAIL() << "no error";
    } catch (const MediaChunkStreamerError& e) {
        // An empty file has its own error, while a missing one surfaces as the system error
        // checked below.
        EXPECT_EQ(e, MediaChunkStreamerError::emptyTransfer());
    }
    try {
        stream(root / "missing.bin", 1024);
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    // Both failures must come before begin, so that the receiver never opens a transfer that
    // cannot follow.
    EXPECT_TRUE(sent.empty());
}

TEST_F(StreamerTest, FailingSendEndsTheTransfer) {
    const fs::path file = writeFile("f.bin", 5000);
    int calls = 0;
    EXPECT_THROW(stream(file, 1024,
                        [&](const FennowMessage&) {
                            // Call 1 is begin and calls 2 and 3 are chunks, so the link breaks in
                            // the middle of the data.
                            if (++calls == 3) throw std::runtime_error("link down");
                        }),
                 std::runtime_error);
    EXPECT_EQ(sent.size(), 3u);  // begin, two chunks, the second failing
    EXPECT_FALSE(sent.back().is<MediaEndPayload>());
}

TEST_F(StreamerTest, CancellationStopsBeforeTheNextReadWithoutEnd) {
    std::stop_source source;
    // The stop is requested from the progress handler, after the first chunk has gone out. The
    // check before the next read must notice it, leaving one chunk and no end message.
    EXPECT_THROW(stream(writeFile("x.bin", 5000), 1024, {}, [&](std::uint64_t, std::uint64_t) { source.request_stop(); },
                        source.get_token()),
                 MediaChunkStreamer::CancellationError);
    EXPECT_EQ(chunkSizes().size(), 1u);
    EXPECT_FALSE(sent.back().is<MediaEndPayload>());
}

// MARK: - Streamer to assembler on real files

// Feeds every message to a receiver as the companion does: an assembler per begin, finalize at end.
struct Receiver {
    fs::path destination;
    // Empty until a begin message arrives. Begin has to come first, because the chunk and end
    // branches use the assembler without checking it.
    std::unique_ptr<MediaTransferAssembler> assembler;
    // Set only when finalize returns; a refused transfer leaves it empty.
    std::optional<fs::path> result;

    void operator()(const FennowMessage& m) {
        if (const auto* begin = m.getIf<MediaBeginPayload>()) {
            assembler = std::make_unique<MediaTransferAssembler>(*begin, destination / begin->filename);
        } else if (const auto* chunk = m.getIf<MediaChunkPayload>()) {
            assembler->appendChunk(chunk->transferID, chunk->data);
        } else if (const auto* end = m.getIf<MediaEndPayload>()) {
            result = assembler->finalize(*end);
        }
    }
};

TEST_F(StreamerTest, AssemblerRebuildsEveryFileExactly) {
    // The sizes lie just below, at and just above one small chunk, with exact multiples of both
    // chunk sizes and one larger file that leaves a remainder.
    for (std::size_t size : {std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025}, std::size_t{3 * 1024},
                             std::size_t{200'000}, std::size_t{3 * 65'536}}) {
        for (std::int64_t chunk : {std::int64_t{1024}, std::int64_t{65'536}}) {
            SCOPED_TRACE(std::to_string(size) + " bytes in " + std::to_string(chunk));
            const fs::path file = writeFile("src.bin", size);
            // Each combination has its own folder, so a file from an earlier pass can be neither
            // met nor mistaken for the new result.
            Receiver receiver{root / "received" / std::to_string(size) / std::to_string(chunk), {}, {}};
            // Passed by reference because the result is read from this very object afterwards, and
            // its unique_ptr makes it impossible to copy. The name "../pic.png" must lose its
            // folder part, or the file would land outside the destination.
            const auto summary = MediaChunkStreamer::streamFile(file, 5, MediaKind::image, "../pic.png", "image/png",
                                                                MediaInjectMode::auto_, chunk, {}, std::ref(receiver), {});
            ASSERT_TRUE(receiver.result.has_value());
            EXPECT_EQ(receiver.result->filename(), "pic.png");
            EXPECT_EQ(readFile(*receiver.result), readFile(file));
            EXPECT_EQ(summary.totalBytes, size);
            // Division rounded up: 1,025 bytes in chunks of 1,024 give (1,025 + 1,023) / 1,024 =
            // 2, while 1,024 bytes give 1.
            EXPECT_EQ(summary.totalChunks, (size + static_cast<std::size_t>(chunk) - 1) / static_cast<std::size_t>(chunk));
        }
    }
}

// A file that changes after its size and digest were announced is refused by the receiver, and no
// partial or wrong file remains.
TEST_F(StreamerTest, FileChangingDuringSendingIsRefused) {
    enum class Change { grow, shrink, rewrite };
    for (Change change : {Change::grow, Change::shrink, Change::rewrite}) {
        SCOPED_TRACE(static_cast<int>(change));
        const fs::path file = writeFile("live.bin", 4096);
        const fs::path dest = root / "recv" / std::to_string(static_cast<int>(change));
        Receiver receiver{dest, {}, {}};
        std::optional<MediaTransferError> refusal;
        // Hands messages to the receiver and notes its refusal before passing the exception on,
        // which ends the streaming.
        const auto send = [&](const FennowMessage& m) {
            try {
                receiver(m);
            } catch (const MediaTransferError& e) {
                refusal = e;
                receiver.assembler.reset();  // the companion drops a refused transfer
                throw;
            }
            // The change is made right after begin was accepted, when size and digest are already
            // announced but no chunk has been sent.
            if (m.is<MediaBeginPayload>()) {
                if (change == Change::grow) std::ofstream(file, std::ios::binary | std::ios::app) << "more";
                if (change == Change::shrink) fs::resize_file(file, 1000);
                // Opening for both reading and writing does not truncate, so the first four bytes
                // change and the size stays 4,096.
                if (change == Change::rewrite) std::fstream(file, std::ios::binary | std::ios::in | std::ios::out) << "XXXX";
            }
        };
        try {
            MediaChunkStreamer::streamFile(file, 3, MediaKind::file, "live.bin", "application/octet-stream",
                                           MediaInjectMode::auto_, 1024, {}, send, {});
        } catch (const MediaTransferError&) {
        }
        ASSERT_TRUE(refusal.has_value());
        // Growing adds 4 bytes, so the receiver counts 4,100 against 4,096. Shrinking leaves 1,000
        // bytes, too few for the announced size. After a rewrite the count is right, and the
        // digest alone reveals the change.
        switch (change) {
            case Change::grow: EXPECT_EQ(*refusal, MediaTransferError::byteCountOverflow(4096, 4100)); break;
            case Change::shrink: EXPECT_EQ(*refusal, MediaTransferError::byteCountMismatch(4096, 1000)); break;
            case Change::rewrite: EXPECT_EQ(refusal->errorCase(), MediaTransferError::Case::digestMismatch); break;
        }
        receiver.assembler.reset();
        EXPECT_FALSE(fs::exists(dest / "live.bin"));
    }
}

}  // namespace
}  // namespace fennow
