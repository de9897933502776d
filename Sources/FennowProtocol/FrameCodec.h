#pragma once
// Writing frames (FrameCodec::encode) and cutting them out of a byte stream (FrameStreamDecoder).
//
// Wire format, big-endian: magic 0x51 0x5A | version (1) | flags | type (2) | stream id (4) |
// payload length N (4, at most 1 MiB) | N payload bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "FennowProtocol/Bytes.h"
#include "FennowProtocol/FennowFrame.h"

namespace fennow {

/// A framing error. Carries no user-facing text.
class FrameCodecError : public std::exception {
public:
    enum class Kind {
        invalidMagic,        // value: the first two header bytes, big-endian
        unsupportedVersion,  // value: the version byte found, or the frame's version
        unknownMessageType,  // value: the type code found
        payloadTooLarge,     // value: the payload length found or given
    };

    static FrameCodecError invalidMagic(std::uint16_t magic) { return {Kind::invalidMagic, magic}; }
    static FrameCodecError unsupportedVersion(std::uint8_t version) { return {Kind::unsupportedVersion, version}; }
    static FrameCodecError unknownMessageType(std::uint16_t code) { return {Kind::unknownMessageType, code}; }
    static FrameCodecError payloadTooLarge(std::uint64_t length) { return {Kind::payloadTooLarge, length}; }

    Kind kind() const noexcept { return kind_; }
    /// The value carried by the case (magic, version, type code or length).
    std::uint64_t value() const noexcept { return value_; }

    const char* what() const noexcept override;

    bool operator==(const FrameCodecError& other) const noexcept {
        return kind_ == other.kind_ && value_ == other.value_;
    }

private:
    FrameCodecError(Kind kind, std::uint64_t value) : kind_(kind), value_(value) {}
    Kind kind_;
    std::uint64_t value_;
};

namespace FrameCodec {

/// The header followed by the payload (one allocation of N + 14 bytes).
/// Throws payloadTooLarge for a payload over 1 MiB (checked first), then unsupportedVersion
/// for a version other than 1.
Bytes encode(const FennowFrame& frame);

}  // namespace FrameCodec

/// Incremental reader of one inbound byte stream. Not thread-safe: one owner, one serial context.
///
/// A header is checked as soon as its 14 bytes are present. On any error the decoder empties its
/// buffer (frames cut earlier in the same call are dropped too) and throws; the next call starts
/// from an empty buffer. A length over the limit is never allocated.
class FrameStreamDecoder {
public:
    FrameStreamDecoder() = default;

    /// Adds `data` and returns every frame it completes, in stream order.
    std::vector<FennowFrame> append(ByteView data);

    /// Bytes of the incomplete frame held between calls.
    std::size_t bufferedByteCount() const noexcept { return headerCount_ + pending_.payload.size(); }

private:
    void reset() noexcept;

    // The incomplete frame: its header bytes so far and, once the header is complete and
    // valid, the payload bytes so far (reserved to the announced length).
    std::array<std::uint8_t, FennowConstants::frameHeaderSize> header_{};
    std::size_t headerCount_ = 0;
    bool headerValid_ = false;
    FennowFrame pending_;
    std::size_t pendingLength_ = 0;
};

}  // namespace fennow
