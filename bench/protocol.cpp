// bench-libs: FennowProtocol
// Media frames through the frame codec, measured beside a plain memcpy of the same bytes, and
// one textPreeditUpdate message through JSON encoding and decoding.
#include <benchmark/benchmark.h>

#include <cstring>

#include "FennowProtocol/FennowMessage.h"
#include "FennowProtocol/FrameCodec.h"

using namespace fennow;

namespace {

// Inputs are built before the timed loops, so the figures cover only copying, encoding or
// decoding. The three media benchmarks share one payload pattern, batch size and byte count, which
// makes their throughputs directly comparable. Their decoders live across iterations, so each
// encoded frame has to be fed in completely before the next one starts.
constexpr std::size_t mediaChunkBytes = 64 * 1024;
// One iteration handles 64 payloads of 64 KiB, or 4 MiB; the byte totals below must include this
// factor.
constexpr int framesPerBatch = 64;

FennowFrame mediaFrame(std::uint32_t transferID) {
    Bytes payload(mediaChunkBytes);
    // The values start 7, 138, 13 (269 wraps at 256). Because 131 is odd, each run of 256 bytes
    // contains every byte value once.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return FennowFrame{1, {}, MessageType::mediaChunk, transferID, std::move(payload)};
}

/// Baseline: plain memcpy of the same payload bytes into a buffer allocated once.
void BM_MemcpyMediaPayloads(benchmark::State& state) {
    const auto frame = mediaFrame(1);
    Bytes copy(frame.payload.size());
    for (auto _ : state) {
        for (int i = 0; i < framesPerBatch; ++i) {
            std::memcpy(copy.data(), frame.payload.data(), frame.payload.size());
            // Exposing the pointer and then clobbering memory makes the compiler treat each copy
            // as observed; otherwise it could drop repeated copies into the same buffer.
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * framesPerBatch * static_cast<std::int64_t>(mediaChunkBytes));
}
BENCHMARK(BM_MemcpyMediaPayloads);

/// FrameCodec::encode then FrameStreamDecoder::append of every frame of a batch.
void BM_EncodeAndDecodeMediaFrames(benchmark::State& state) {
    const auto frame = mediaFrame(1);
    FrameStreamDecoder decoder;
    for (auto _ : state) {
        for (int i = 0; i < framesPerBatch; ++i) {
            // The encoded buffer and the decoded frames are new objects on each pass, so creating
            // and destroying them is part of the time, unlike the baseline's reused buffer.
            const auto bytes = FrameCodec::encode(frame);
            auto frames = decoder.append(bytes);
            benchmark::DoNotOptimize(frames.data());
            benchmark::ClobberMemory();
        }
    }
    // Only payload bytes are counted, not frame headers, to match the memcpy baseline.
    state.SetBytesProcessed(state.iterations() * framesPerBatch * static_cast<std::int64_t>(mediaChunkBytes));
}
BENCHMARK(BM_EncodeAndDecodeMediaFrames);

/// The same, with the encoded stream arriving in 16 KiB reads as from a socket.
void BM_EncodeAndDecodeMediaFramesIn16KiBReads(benchmark::State& state) {
    const auto frame = mediaFrame(1);
    FrameStreamDecoder decoder;
    constexpr std::size_t readSize = 16 * 1024;
    for (auto _ : state) {
        for (int i = 0; i < framesPerBatch; ++i) {
            const auto bytes = FrameCodec::encode(frame);
            // The payload alone fills four reads and the header adds more, so a further, shorter
            // read is needed; min keeps it inside the buffer. The decoder must hold the partial
            // frame between calls, and an append that completes no frame is still timed.
            for (std::size_t pos = 0; pos < bytes.size(); pos += readSize) {
                auto frames = decoder.append(ByteView(bytes).subspan(pos, std::min(readSize, bytes.size() - pos)));
                benchmark::DoNotOptimize(frames.data());
            }
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(state.iterations() * framesPerBatch * static_cast<std::int64_t>(mediaChunkBytes));
}
BENCHMARK(BM_EncodeAndDecodeMediaFramesIn16KiBReads);

FennowMessage preeditMessage() {
    return FennowMessage::textPreeditUpdate({42, 7, "今天天气很好，我们去公园散步吧", 15});
}

void BM_EncodeTextPreeditUpdate(benchmark::State& state) {
    const auto message = preeditMessage();
    for (auto _ : state) {
        // The frame is destroyed at the end of each pass, so releasing it is timed along with
        // encoding.
        auto frame = message.encodeFrame();
        benchmark::DoNotOptimize(frame.payload.data());
    }
}
BENCHMARK(BM_EncodeTextPreeditUpdate);

void BM_DecodeTextPreeditUpdate(benchmark::State& state) {
    const auto frame = preeditMessage().encodeFrame();
    for (auto _ : state) {
        auto message = FennowMessage::decode(frame);
        benchmark::DoNotOptimize(&message);
    }
}
BENCHMARK(BM_DecodeTextPreeditUpdate);

}  // namespace

BENCHMARK_MAIN();
