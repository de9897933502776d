// fuzz-libs: FennowProtocol
// Feeds arbitrary bytes, in arbitrary pieces, to one LocalIPCFrameDecoder; every decoded message
// must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "FennowProtocol/LocalIPCMessage.h"

using namespace fennow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    LocalIPCFrameDecoder decoder;
    if (size == 0) return 0;
    // The first byte picks the piece size (1..256); the rest is the stream, fed piece by piece.
    const std::size_t pieceSize = std::size_t{data[0]} + 1;
    std::size_t pos = 1;
    while (pos < size) {
        const std::size_t take = std::min(size - pos, pieceSize);
        const ByteView piece(data + pos, take);
        pos += take;
        try {
            for (const auto& message : decoder.append(piece)) {
                LocalIPCFrameDecoder again;
                const auto back = again.append(LocalIPCFrameDecoder::encode(message));
                if (back.size() != 1 || !(back[0] == message)) std::abort();
            }
        } catch (const LocalIPCFrameError&) {
            if (decoder.bufferedByteCount() != 0) std::abort();
        } catch (const JSONDecodingError&) {
        }
    }
    return 0;
}
