// fuzz-libs: FennowProtocol
// Feeds a byte stream, in pieces, to one FrameStreamDecoder and checks that every frame it
// returns re-encodes to the same bytes and that errors leave it empty and usable. The first byte
// picks the piece size (low 7 bits) and the mode (high bit): raw bytes, or a stream built from
// well-formed frames described by the input, so decoding is reached without a seed corpus.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FennowProtocol/FennowMessage.h"
#include "FennowProtocol/FrameCodec.h"

using namespace fennow;

namespace {

/// Records of [type byte, flags byte, length byte, payload...]; a type byte of 0xFF inserts the
/// next byte raw instead, which lets the fuzzer corrupt the stream between frames.
Bytes buildStream(const std::uint8_t* data, std::size_t size) {
    Bytes stream;
    std::size_t pos = 0;
    while (pos + 3 <= size) {
        if (data[pos] == 0xFF) {
            stream.push_back(data[pos + 1]);
            pos += 2;
            continue;
        }
        FennowFrame frame;
        frame.messageType = allMessageTypes[data[pos] % allMessageTypes.size()];
        frame.flags = FrameFlags(data[pos + 1]);
        frame.streamID = data[pos];
        const std::size_t length = std::min<std::size_t>(data[pos + 2], size - pos - 3);
        frame.payload.assign(data + pos + 3, data + pos + 3 + length);
        pos += 3 + length;
        const auto bytes = FrameCodec::encode(frame);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t pieceSize = std::size_t{data[0] & 0x7Fu} + 1;
    Bytes stream = (data[0] & 0x80) ? buildStream(data + 1, size - 1) : Bytes(data + 1, data + size);

    FrameStreamDecoder decoder;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        const std::size_t take = std::min(stream.size() - pos, pieceSize);
        const ByteView piece(stream.data() + pos, take);
        pos += take;
        try {
            for (const auto& frame : decoder.append(piece)) {
                const auto bytes = FrameCodec::encode(frame);
                if (bytes.size() != frame.payload.size() + FennowConstants::frameHeaderSize) std::abort();
                FrameStreamDecoder again;
                const auto back = again.append(bytes);
                if (back.size() != 1 || !(back[0] == frame)) std::abort();
                try {
                    (void)FennowMessage::decode(frame);
                } catch (const JSONDecodingError&) {
                }
            }
        } catch (const FrameCodecError&) {
            if (decoder.bufferedByteCount() != 0) std::abort();
        }
        if (decoder.bufferedByteCount() > FennowConstants::frameHeaderSize + FennowConstants::maxPayloadLength) {
            std::abort();
        }
    }
    return 0;
}
