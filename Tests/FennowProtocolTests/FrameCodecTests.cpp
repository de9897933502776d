/*
 * Checks frame encoding and stream decoding against byte layouts written out by hand. One path
 * goes from makeFrame through FrameCodec::encode into a FrameStreamDecoder, and the frames that
 * come out are compared with those that went in. The other path uses header and concat to build
 * raw bytes the encoder would refuse, and captureError turns the thrown error into a value to
 * compare. A decoder keeps unfinished bytes between append calls, so the tests watch
 * bufferedByteCount as well as the returned frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "FennowProtocol/FrameCodec.h"

using namespace fennow;

namespace {

// The version is fixed at 1, the one the codec accepts. A test that needs another version changes
// the field afterwards.
FennowFrame makeFrame(MessageType type, std::uint32_t streamID, Bytes payload, FrameFlags flags = {}) {
    return FennowFrame{1, flags, type, streamID, std::move(payload)};
}

// Writes the 14 header bytes without the encoder, so a test can announce a wrong magic, version,
// type or length. Flags and stream ID stay zero. Numbers go out high byte first: a length of
// 0x00100001 ends the header with 00 10 00 01.
Bytes header(std::uint8_t m0, std::uint8_t m1, std::uint8_t version, std::uint16_t type, std::uint32_t length) {
    return {m0,
            m1,
            version,
            0,
            static_cast<std::uint8_t>(type >> 8),
            static_cast<std::uint8_t>(type),
            0,
            0,
            0,
            0,
            static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs f and returns the FrameCodecError it throws, so that tests can compare the whole error and
// not just its type. An exception of another type passes through and fails the test in GoogleTest.
template <class F>
FrameCodecError captureError(F&& f) {
    try {
        f();
    } catch (const FrameCodecError& e) {
        return e;
    }
    // ADD_FAILURE records the failure and goes on, whereas FAIL contains a plain return and would
    // not compile in a function with a result. The value returned below equals one that a test
    // really expects, invalidMagic(0), so this recorded failure is what tells the two apart.
    ADD_FAILURE() << "no FrameCodecError thrown";
    return FrameCodecError::invalidMagic(0);
}

}  // namespace

TEST(MessageTypeTest, RawValuesRoundTripAndUnknownCodesHaveNoCase) {
    ASSERT_EQ(allMessageTypes.size(), 17u);
    EXPECT_EQ(allMessageTypes.front(), MessageType::hello);
    EXPECT_EQ(allMessageTypes.back(), MessageType::error);
    for (MessageType type : allMessageTypes) EXPECT_EQ(messageTypeFromRawValue(rawValue(type)), type);
    int known = 0;
    // The counter is wider than 16 bits on purpose: a 16-bit one would wrap from 0xFFFF to 0 and
    // the loop would not end.
    for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
        if (messageTypeFromRawValue(static_cast<std::uint16_t>(code))) ++known;
    }
    // The sweep finds codes that the list lacks. If an eighteenth code were recognized, the round
    // trip above would still pass, but this count would be 18.
    EXPECT_EQ(known, 17);
    EXPECT_FALSE(messageTypeFromRawValue(0x0007));
    EXPECT_FALSE(messageTypeFromRawValue(0x0000));
}

TEST(FrameFlagsTest, SetOperationsKeepUnnamedBits) {
    FrameFlags flags{FrameFlags::compressed, FrameFlags::ackRequired};
    EXPECT_EQ(flags.rawValue, 0x03);
    EXPECT_TRUE(FrameFlags{}.isEmpty());
    flags.remove(FrameFlags::compressed);
    EXPECT_EQ(flags, FrameFlags::ackRequired);
    EXPECT_FALSE(flags.contains(FrameFlags::compressed));
    // 0xF4 has neither of the two named bits used here. Inserting compressed (0x01) gives 0xF5,
    // the intersection with ackRequired (0x02) is 0, and the union is 0xF7. The high bits 0xF0
    // survive each step.
    FrameFlags raw(std::uint8_t{0xF4});
    raw.insert(FrameFlags::compressed);
    EXPECT_EQ(raw.rawValue, 0xF5);
    EXPECT_EQ((raw & FrameFlags::ackRequired).rawValue, 0);
    EXPECT_EQ((raw | FrameFlags::ackRequired).rawValue, 0xF7);
}

TEST(FrameCodecTest, EncodeWritesBigEndianHeaderThenPayload) {
    const auto bytes = FrameCodec::encode(
        makeFrame(MessageType::textCommit, 0x01020304, {0xAA, 0xBB}, FrameFlags(std::uint8_t{0x81})));
    // In order: magic 51 5A, version 01, flags 81, type 00 21, stream ID 01 02 03 04, length 00 00
    // 00 02, then the two payload bytes. Spelling the bytes out catches a layout change that
    // encoder and decoder make together, which a round trip would miss.
    const Bytes expected{0x51, 0x5A, 0x01, 0x81, 0x00, 0x21, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x02, 0xAA, 0xBB};
    EXPECT_EQ(bytes, expected);
}

TEST(FrameCodecTest, EncodeChecksLengthBeforeVersion) {
    // 1,048,577 is one byte above the largest payload; the round-trip test below covers exactly
    // 1,048,576.
    EXPECT_EQ(captureError([] { FrameCodec::encode(makeFrame(MessageType::mediaChunk, 1, Bytes(1'048'577))); }),
              FrameCodecError::payloadTooLarge(1'048'577));
    // This frame breaks both rules, so the error that comes back shows which one is checked first.
    auto tooLongWrongVersion = makeFrame(MessageType::mediaChunk, 1, Bytes(2 * 1'048'576));
    tooLongWrongVersion.version = 2;
    EXPECT_EQ(captureError([&] { FrameCodec::encode(tooLongWrongVersion); }),
              FrameCodecError::payloadTooLarge(2 * 1'048'576));
    auto wrongVersion = makeFrame(MessageType::hello, 0, {});
    wrongVersion.version = 2;
    EXPECT_EQ(captureError([&] { FrameCodec::encode(wrongVersion); }), FrameCodecError::unsupportedVersion(2));
}

TEST(FrameStreamDecoderTest, RoundTripsEdgeSizesAndCarriesFlags) {
    // Covers an empty payload, the largest allowed one, and a frame with every flag bit and every
    // stream ID bit set.
    const std::vector<FennowFrame> frames{
        makeFrame(MessageType::heartbeat, 0, {}),
        makeFrame(MessageType::mediaChunk, 42, Bytes(1'048'576, 0x5A)),
        makeFrame(MessageType::error, 0xFFFFFFFF, {1, 2, 3}, FrameFlags(std::uint8_t{0xFF})),
    };
    Bytes stream;
    for (const auto& f : frames) {
        const auto bytes = FrameCodec::encode(f);
        EXPECT_EQ(bytes.size(), f.payload.size() + 14);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    FrameStreamDecoder decoder;
    EXPECT_EQ(decoder.append(stream), frames);
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
}

TEST(FrameStreamDecoderTest, BytesOneAtATimeYieldOneFrameAtTheLastByte) {
    const auto bytes = FrameCodec::encode(makeFrame(MessageType::textPreeditUpdate, 0, {'{', '}'}));
    FrameStreamDecoder decoder;
    // Stops before the last byte. The frame is 14 + 2 = 16 bytes, so 15 calls return nothing while
    // the buffer grows from 1 to 15, and the sixteenth byte releases the frame.
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
        EXPECT_TRUE(decoder.append(ByteView(&bytes[i], 1)).empty()) << "byte " << i;
        EXPECT_EQ(decoder.bufferedByteCount(), i + 1);
    }
    const auto frames = decoder.append(ByteView(&bytes.back(), 1));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, (Bytes{'{', '}'}));
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
    EXPECT_TRUE(decoder.append({}).empty());
}

TEST(FrameStreamDecoderTest, ArbitrarySplitsGiveTheSameFrames) {
    // The fixed seed makes a failure repeatable with the same build. The language leaves the
    // evaluation order of the makeFrame arguments below open, so another compiler may draw
    // different frames; the comparison uses the frames as made and does not depend on it.
    std::mt19937 rng(1234);
    std::vector<FennowFrame> frames;
    Bytes stream;
    for (int i = 0; i < 40; ++i) {
        Bytes payload(rng() % 3000);
        std::generate(payload.begin(), payload.end(), [&] { return static_cast<std::uint8_t>(rng()); });
        frames.push_back(makeFrame(allMessageTypes[rng() % allMessageTypes.size()], rng(), std::move(payload),
                                   FrameFlags(static_cast<std::uint8_t>(rng()))));
        const auto bytes = FrameCodec::encode(frames.back());
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    for (int round = 0; round < 20; ++round) {
        FrameStreamDecoder decoder;
        std::vector<FennowFrame> out;
        std::size_t pos = 0;
        while (pos < stream.size()) {
            // Takes 0 to 4,999 bytes. Payloads stay below 3,000 bytes, so one piece may hold
            // several frames or just part of one, and a piece of zero bytes exercises an empty
            // append in mid-stream.
            const std::size_t take = std::min<std::size_t>(stream.size() - pos, rng() % 5000);
            auto got = decoder.append(ByteView(stream).subspan(pos, take));
            out.insert(out.end(), got.begin(), got.end());
            pos += take;
        }
        EXPECT_EQ(out, frames);
        EXPECT_EQ(decoder.bufferedByteCount(), 0u);
    }
}

TEST(FrameStreamDecoderTest, BadHeadersFailAtOnceEmptyTheBufferAndLeaveTheDecoderUsable) {
    struct Case {
        const char* name;
        Bytes header;
        FrameCodecError error;
    };
    // Apart from the last one, each case has a single wrong field, so the error names that field.
    // 0x00100001 is 1,048,577, one above the limit. The last case has every checked field wrong
    // and must report the magic, which fixes that check as the first.
    const std::vector<Case> cases{
        {"magic", header(0x51, 0x59, 1, 0x0021, 0), FrameCodecError::invalidMagic(0x5159)},
        {"version", header(0x51, 0x5A, 2, 0x0021, 0), FrameCodecError::unsupportedVersion(2)},
        {"type", header(0x51, 0x5A, 1, 0x0007, 0), FrameCodecError::unknownMessageType(7)},
        {"length", header(0x51, 0x5A, 1, 0x0031, 0x00100001), FrameCodecError::payloadTooLarge(1'048'577)},
        {"huge length", header(0x51, 0x5A, 1, 0x0031, 0xFFFFFFFF), FrameCodecError::payloadTooLarge(0xFFFFFFFF)},
        {"magic before version", header(0x00, 0x00, 9, 0x0007, 0xFFFFFFFF), FrameCodecError::invalidMagic(0)},
    };
    const auto good = FrameCodec::encode(makeFrame(MessageType::keyEvent, 3, {7}));
    const Bytes trailing(100, 0x51);  // bytes behind the bad header are discarded with it

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameStreamDecoder decoder;
        // Whole header in one call, with a complete frame before it: that frame is lost too.
        EXPECT_EQ(captureError([&] { decoder.append(concat({good, c.header, trailing})); }), c.error);
        EXPECT_EQ(decoder.bufferedByteCount(), 0u);
        EXPECT_EQ(decoder.append(good).size(), 1u);

        // Header completed across calls, after a frame returned by an earlier call.
        EXPECT_EQ(decoder.append(concat({good, Bytes(c.header.begin(), c.header.begin() + 5)})).size(), 1u);
        EXPECT_EQ(decoder.bufferedByteCount(), 5u);
        EXPECT_EQ(captureError([&] { decoder.append(concat({Bytes(c.header.begin() + 5, c.header.end()), trailing})); }),
                  c.error);
        EXPECT_EQ(decoder.bufferedByteCount(), 0u);
        const auto after = decoder.append(good);
        // Must be an ASSERT, because the next check reads the first element.
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].payload, Bytes{7});
    }
}

TEST(FrameStreamDecoderTest, ValidHeaderWaitsForItsPayload) {
    FrameStreamDecoder decoder;
    // Announces exactly the largest payload, which is accepted, so the decoder has to wait rather
    // than throw.
    const auto max = header(0x51, 0x5A, 1, 0x0031, 1'048'576);
    EXPECT_TRUE(decoder.append(max).empty());
    EXPECT_EQ(decoder.bufferedByteCount(), 14u);
    EXPECT_TRUE(decoder.append(Bytes(1'048'575, 1)).empty());
    EXPECT_EQ(decoder.bufferedByteCount(), 14u + 1'048'575u);
    // The single byte completes the large frame, and the header behind it is a whole frame by
    // itself because its length is 0. Both must come out of the same call.
    const auto frames = decoder.append(concat({Bytes{1}, header(0x51, 0x5A, 1, 0x0006, 0)}));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload.size(), 1'048'576u);
    EXPECT_EQ(frames[0].messageType, MessageType::mediaChunk);
    EXPECT_TRUE(frames[1].payload.empty());
    EXPECT_EQ(frames[1].messageType, MessageType::heartbeat);
}
