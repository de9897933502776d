/*
 * Writes frames as a 14-byte big-endian header followed by the payload, and cuts them back out of
 * a byte stream that may be split at any point. The decoder keeps its place between append calls:
 * header_ and headerCount_ gather a split header, headerValid_ marks it as checked, and pending_
 * collects payload until pendingLength_ is reached. Whole frames in new data bypass that state.
 * Both paths run checkHeader first, and a failure resets the decoder before throwing.
 */
#include "FennowProtocol/FrameCodec.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace fennow {

namespace {

constexpr std::size_t headerSize = FennowConstants::frameHeaderSize;

// Magic and version are not kept, because a header that passes the checks has the one accepted
// value for each.
struct Header {
    FrameFlags flags;
    MessageType type;
    std::uint32_t streamID;
    std::uint32_t length;
};

// Big-endian: the bytes 0x01 0x02 give 0x0102, which is 258.
std::uint16_t readU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t readU32(const std::uint8_t* p) {
    // Each shifted byte is widened to unsigned first; as a plain int, a top byte of 0x80 or more
    // would reach the sign bit.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void writeU16(std::uint8_t* p, std::uint16_t v) {
    // The casts keep the low eight bits, so 258 is stored as 1, then 2.
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void writeU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

/// Checks the 14 header bytes at `p` in wire order; the first failing check wins.
std::optional<FrameCodecError> checkHeader(const std::uint8_t* p, Header& header) {
    // Offsets: magic 0, version 2, flags 3, type 4, stream id 6, length 10. On failure the header
    // may be partly filled, so use it only when nullopt comes back.
    if (const auto magic = readU16(p); magic != FennowConstants::frameMagic) {
        return FrameCodecError::invalidMagic(magic);
    }
    if (p[2] != FennowConstants::protocolVersion) return FrameCodecError::unsupportedVersion(p[2]);
    header.flags = FrameFlags(p[3]);
    const auto code = readU16(p + 4);
    const auto type = messageTypeFromRawValue(code);
    if (!type) return FrameCodecError::unknownMessageType(code);
    header.type = *type;
    header.streamID = readU32(p + 6);
    header.length = readU32(p + 10);
    // Checked before any caller reserves or waits for payload, so a bad length cannot drive an
    // allocation. A length equal to the limit passes.
    if (header.length > FennowConstants::maxPayloadLength) return FrameCodecError::payloadTooLarge(header.length);
    return std::nullopt;
}

}  // namespace

const char* FrameCodecError::what() const noexcept {
    switch (kind_) {
        case Kind::invalidMagic: return "FrameCodecError.invalidMagic";
        case Kind::unsupportedVersion: return "FrameCodecError.unsupportedVersion";
        case Kind::unknownMessageType: return "FrameCodecError.unknownMessageType";
        case Kind::payloadTooLarge: return "FrameCodecError.payloadTooLarge";
    }
    return "FrameCodecError";
}

Bytes FrameCodec::encode(const FennowFrame& frame) {
    const std::size_t length = frame.payload.size();
    // Both checks come before any output; an oversized frame with a wrong version reports the
    // size.
    if (length > FennowConstants::maxPayloadLength) throw FrameCodecError::payloadTooLarge(length);
    if (frame.version != FennowConstants::protocolVersion) throw FrameCodecError::unsupportedVersion(frame.version);

    std::uint8_t header[headerSize];
    writeU16(header, FennowConstants::frameMagic);
    header[2] = frame.version;
    header[3] = frame.flags.rawValue;
    writeU16(header + 4, rawValue(frame.messageType));
    writeU32(header + 6, frame.streamID);
    writeU32(header + 10, static_cast<std::uint32_t>(length));

    Bytes out;
    out.reserve(headerSize + length);
    out.insert(out.end(), header, header + headerSize);
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    return out;
}

void FrameStreamDecoder::reset() noexcept {
    headerCount_ = 0;
    headerValid_ = false;
    // A completed frame has been moved out of pending_, so a fresh one restores known field
    // values.
    pending_ = FennowFrame{};
    pendingLength_ = 0;
}

std::vector<FennowFrame> FrameStreamDecoder::append(ByteView data) {
    std::vector<FennowFrame> frames;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();

    // Frames already cut in the same append call are dropped with the local vector when this
    // throws.
    auto fail = [this](const FrameCodecError& error) {
        reset();
        throw error;
    };
    auto startPending = [this](const Header& header) {
        pending_.version = FennowConstants::protocolVersion;
        pending_.flags = header.flags;
        pending_.messageType = header.type;
        pending_.streamID = header.streamID;
        pending_.payload.clear();
        pending_.payload.reserve(header.length);  // checked against the limit already
        pendingLength_ = header.length;
        headerValid_ = true;
    };

    // Finish the frame left incomplete by earlier calls.
    if (headerCount_ > 0) {
        if (!headerValid_) {
            // With 10 header bytes held and 6 arriving, this takes 4 and leaves 2 for the payload.
            const std::size_t take = std::min(headerSize - headerCount_, n);
            // An empty view may have a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (take > 0) std::memcpy(header_.data() + headerCount_, p, take);
            headerCount_ += take;
            p += take;
            n -= take;
            if (headerCount_ < headerSize) return frames;
            Header header{};
            if (auto error = checkHeader(header_.data(), header)) fail(*error);
            startPending(header);
        }
        // With 60 of 100 bytes held and 70 arriving, this takes 40 and leaves 30 for the loop
        // below.
        const std::size_t take = std::min(pendingLength_ - pending_.payload.size(), n);
        pending_.payload.insert(pending_.payload.end(), p, p + take);
        p += take;
        n -= take;
        // A zero-length payload is complete at once, so its frame goes out as soon as the header
        // is whole.
        if (pending_.payload.size() < pendingLength_) return frames;
        frames.push_back(std::move(pending_));
        reset();
    }

    // Cut whole frames straight out of the new bytes; keep only an incomplete tail.
    while (n >= headerSize) {
        Header header{};
        if (auto error = checkHeader(p, header)) fail(*error);
        // The loop condition guarantees the subtraction cannot wrap.
        if (n - headerSize >= header.length) {
            const std::uint8_t* body = p + headerSize;
            frames.push_back(FennowFrame{FennowConstants::protocolVersion, header.flags, header.type, header.streamID,
                                         Bytes(body, body + header.length)});
            p += headerSize + header.length;
            n -= headerSize + header.length;
            continue;
        }
        std::memcpy(header_.data(), p, headerSize);
        // A full count with headerValid_ set sends the next call straight to collecting payload.
        headerCount_ = headerSize;
        startPending(header);
        pending_.payload.insert(pending_.payload.end(), p + headerSize, p + n);
        return frames;
    }
    if (n > 0) std::memcpy(header_.data(), p, n);
    // Fewer than 14 bytes remain here; zero means the stream stopped exactly between frames.
    headerCount_ = n;
    return frames;
}

}  // namespace fennow
