/*
 * Pins down the JSON messages exchanged locally and their framing, a four-byte big-endian length
 * followed by the body. Messages from the factory functions are encoded and either inspected
 * through bodyOf or decoded again; handwritten bodies go through frameOf, so the reader also meets
 * input the encoder would not produce. The decoder tests cover the errors: a bad body costs its
 * own frame, while a length above the limit empties the whole buffer.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "FennowProtocol/LocalIPCMessage.h"

using namespace fennow;
using nlohmann::json;

namespace {

// Puts the length in front and does not look at the body, so broken JSON can be framed too.
// {"kind":"ping"} has 15 bytes and gets the prefix 00 00 00 0F.
Bytes frameOf(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes out(4 + body.size());
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

json bodyOf(const Bytes& frame) {
    EXPECT_GE(frame.size(), 4u);
    // Bytes are widened before the shift, since a byte of 0x80 or more shifted left by 24 would
    // not fit a 32-bit int.
    const std::size_t n = (std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) | (std::size_t{frame[2]} << 8) | frame[3];
    EXPECT_EQ(n + 4, frame.size());
    return json::parse(frame.begin() + 4, frame.end());
}

// The first eleven entries must stand in the order of LocalIPCMessage::Kind, because the
// round-trip test compares their index with the kind's number. Further variants go behind them.
// The largest 64-bit ID checks that no precision is lost in JSON, and "你好" is six UTF-8 bytes but
// two UTF-16 units, so its offset 2 is the end of the text.
std::vector<LocalIPCMessage> oneOfEach() {
    return {
        LocalIPCMessage::setMarkedText(5, "你好", 2),
        LocalIPCMessage::commitText(std::numeric_limits<std::uint64_t>::max(), "done", true),
        LocalIPCMessage::insertEscapedPath("'/tmp/a b.png'"),
        LocalIPCMessage::clearMarkedText(),
        LocalIPCMessage::ping(),
        LocalIPCMessage::imActivated("org.example.editor"),
        LocalIPCMessage::imDeactivated(),
        LocalIPCMessage::macInterruptCommitted(7, "partial", CommitReason::macInterrupt),
        LocalIPCMessage::physicalKeyPressed(),
        LocalIPCMessage::pong(),
        LocalIPCMessage::textNotTyped(9, "not typed"),
        LocalIPCMessage::commitText(10, "after a takeover", false, true),
        LocalIPCMessage::setMarkedText(11, "after a takeover", 3, true),
        LocalIPCMessage::commitRest(12, " and the rest"),
        LocalIPCMessage::textNotTyped(13, "settled words", true),
    };
}

}  // namespace

TEST(LocalIPCMessageTest, EveryKindRoundTripsThroughOneStream) {
    const auto messages = oneOfEach();
    Bytes stream;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // The bound is the number of textNotTyped plus one; entries after it repeat kinds or add
        // variants, so their index means nothing.
        if (i < static_cast<std::size_t>(LocalIPCMessage::Kind::textNotTyped) + 1) {
            EXPECT_EQ(static_cast<std::size_t>(messages[i].kind()), i);
        }
        const auto frame = LocalIPCFrameDecoder::encode(messages[i]);
        EXPECT_EQ(bodyOf(frame)["kind"], toString(messages[i].kind()));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    LocalIPCFrameDecoder decoder;
    EXPECT_EQ(decoder.append(stream), messages);
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
}

TEST(LocalIPCMessageTest, BodyIsAFlatObjectWithExactlyTheKindsKeys) {
    // Both sides are compared as parsed objects: key order does not matter, but an extra or
    // missing key fails.
    const auto marked = bodyOf(LocalIPCFrameDecoder::encode(LocalIPCMessage::setMarkedText(5, "ab", 2)));
    EXPECT_EQ(marked, json::parse(R"({"kind":"set_marked_text","utterance_id":5,"text":"ab","cursor_utf16_offset":2})"));
    // Without a client ID the key is left out rather than written as null, and secure_input is
    // left out when it is false.
    const auto activated = bodyOf(LocalIPCFrameDecoder::encode(LocalIPCMessage::imActivated(std::nullopt)));
    EXPECT_EQ(activated, json::parse(R"({"kind":"im_activated"})"));
    const auto secure = bodyOf(LocalIPCFrameDecoder::encode(LocalIPCMessage::imActivated("a", true)));
    EXPECT_EQ(secure, json::parse(R"({"kind":"im_activated","client_bundle_id":"a","secure_input":true})"));
    const auto interrupted =
        bodyOf(LocalIPCFrameDecoder::encode(LocalIPCMessage::macInterruptCommitted(1, "x", CommitReason::controlKey)));
    EXPECT_EQ(interrupted["reason"], "control_key");
    const auto clear = bodyOf(LocalIPCFrameDecoder::encode(LocalIPCMessage::clearMarkedText()));
    EXPECT_EQ(clear, json::parse(R"({"kind":"clear_marked_text"})"));
    // phone_session appears here because a value was given; the call without one above must not
    // write the key.
    const auto sessionClear = bodyOf(LocalIPCFrameDecoder::encode(LocalIPCMessage::clearMarkedText(3)));
    EXPECT_EQ(sessionClear, json::parse(R"({"kind":"clear_marked_text","phone_session":3})"));
}

TEST(LocalIPCMessageTest, StrictReaderRules) {
    struct Case {
        const char* body;
        std::optional<LocalIPCMessage> expected;  // none: a decoding error
    };
    // Null counts as absent for optional keys, but a value of the wrong type is an error. Keys
    // that a kind does not use are ignored even when their value would be invalid elsewhere, as
    // the ping with utterance_id -1 shows. Required keys must be present, IDs must not be
    // negative, offsets must be whole, and names match by exact case, so "PING" and "Timer" fail.
    const std::vector<Case> cases{
        {R"({"kind":"im_activated","client_bundle_id":null})", LocalIPCMessage::imActivated(std::nullopt)},
        {R"({"client_bundle_id":"b","kind":"im_activated"})", LocalIPCMessage::imActivated("b")},
        {R"({"kind":"im_activated","secure_input":true})", LocalIPCMessage::imActivated(std::nullopt, true)},
        {R"({"kind":"im_activated","secure_input":null})", LocalIPCMessage::imActivated(std::nullopt, false)},
        {R"({"kind":"im_activated","secure_input":1})", std::nullopt},
        {R"({"kind":"ping","text":"ignored","utterance_id":-1})", LocalIPCMessage::ping()},
        {R"({"kind":"clear_marked_text","phone_session":4})", LocalIPCMessage::clearMarkedText(4)},
        {R"({"kind":"clear_marked_text","phone_session":null})", LocalIPCMessage::clearMarkedText()},
        {R"({"kind":"clear_marked_text","phone_session":-4})", std::nullopt},
        {R"({"kind":"PING"})", std::nullopt},
        {R"({"kind":null})", std::nullopt},
        {R"({"text":"no kind"})", std::nullopt},
        {R"({"kind":"commit_text","utterance_id":1,"text":"t"})", std::nullopt},
        {R"({"kind":"commit_text","utterance_id":1,"text":"t","append_newline":"yes"})", std::nullopt},
        {R"({"kind":"set_marked_text","utterance_id":-1,"text":"t","cursor_utf16_offset":0})", std::nullopt},
        {R"({"kind":"set_marked_text","utterance_id":1,"text":"t","cursor_utf16_offset":0.5})", std::nullopt},
        {R"({"kind":"mac_interrupt_committed","utterance_id":1,"committed_text":"t","reason":"Timer"})", std::nullopt},
        {R"({"kind":"im_activated","client_bundle_id":3})", std::nullopt},
        {R"(["ping"])", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A new decoder for each case keeps a failure from affecting the next one.
        LocalIPCFrameDecoder decoder;
        if (c.expected) {
            const auto got = decoder.append(frameOf(c.body));
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], *c.expected);
        } else {
            EXPECT_THROW(decoder.append(frameOf(c.body)), JSONDecodingError);
            // The length was valid, so the frame is removed although its body was refused;
            // otherwise the next append would meet the same bad body again.
            EXPECT_EQ(decoder.bufferedByteCount(), 0u);
        }
    }
}

TEST(LocalIPCFrameDecoderTest, BadBodyIsSkippedAndTheStreamStaysInStep) {
    LocalIPCFrameDecoder decoder;
    Bytes stream = frameOf(R"({"kind":"ping"})");
    const auto bad = frameOf("{{{");
    const auto pong = LocalIPCFrameDecoder::encode(LocalIPCMessage::pong());
    stream.insert(stream.end(), bad.begin(), bad.end());
    stream.insert(stream.end(), pong.begin(), pong.end());
    stream.push_back(0);  // start of the next length prefix
    EXPECT_THROW(decoder.append(stream), JSONDecodingError);  // the ping cut before it is lost
    // The good frame behind the bad one has not been decoded yet: its bytes and the single prefix
    // byte stay buffered.
    EXPECT_EQ(decoder.bufferedByteCount(), pong.size() + 1);
    // An empty append is enough to carry on with what is buffered. A caller that catches the error
    // has to call append again to get these messages, even if no new bytes arrive.
    EXPECT_EQ(decoder.append({}), std::vector{LocalIPCMessage::pong()});
    EXPECT_EQ(decoder.bufferedByteCount(), 1u);
}

TEST(LocalIPCFrameDecoderTest, LengthLimitIsInclusiveAndCheckedBeforeTheBody) {
    // A body of exactly maxFrameBytes passes both ways.
    const std::string overhead = R"({"kind":"insert_escaped_path","path":""})";
    const std::string path(LocalIPCFrameDecoder::maxFrameBytes - overhead.size(), 'p');
    const auto frame = LocalIPCFrameDecoder::encode(LocalIPCMessage::insertEscapedPath(path));
    EXPECT_EQ(frame.size(), LocalIPCFrameDecoder::maxFrameBytes + 4);
    LocalIPCFrameDecoder decoder;
    EXPECT_EQ(decoder.append(frame), std::vector{LocalIPCMessage::insertEscapedPath(path)});

    try {
        // One more letter makes the body 262,145 bytes, which the encoder must refuse.
        LocalIPCFrameDecoder::encode(LocalIPCMessage::insertEscapedPath(path + "p"));
        ADD_FAILURE() << "no error";
    } catch (const LocalIPCFrameError& e) {
        EXPECT_EQ(e, LocalIPCFrameError::payloadTooLarge(262'145));
    }

    // 262,145 announced: fails at once, with no body byte present, and empties the decoder.
    EXPECT_TRUE(decoder.append(Bytes{0, 4}).empty());
    try {
        // Completes the length prefix begun above: 00 04 and 00 01 make 0x00040001, which is
        // 262,145. The two letters behind it are dropped together with the prefix.
        decoder.append(Bytes{0, 1, 'x', 'y'});
        ADD_FAILURE() << "no error";
    } catch (const LocalIPCFrameError& e) {
        EXPECT_EQ(e.value(), 262'145u);
    }
    EXPECT_EQ(decoder.bufferedByteCount(), 0u);
    EXPECT_EQ(decoder.append(LocalIPCFrameDecoder::encode(LocalIPCMessage::ping())), std::vector{LocalIPCMessage::ping()});
}

TEST(LocalIPCFrameDecoderTest, BytesOneAtATimeYieldAtTheLastBodyByte) {
    const auto frame = LocalIPCFrameDecoder::encode(LocalIPCMessage::commitText(3, "hi", false));
    LocalIPCFrameDecoder decoder;
    // Every byte but the last goes in singly, so the length prefix itself arrives in pieces and
    // must not be read before its fourth byte.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        EXPECT_TRUE(decoder.append(ByteView(&frame[i], 1)).empty());
    }
    EXPECT_EQ(decoder.append(ByteView(&frame.back(), 1)), std::vector{LocalIPCMessage::commitText(3, "hi", false)});
}
