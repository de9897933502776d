/*
 * Verifies the path of a message to the wire and back: a typed payload becomes a frame, the frame
 * becomes bytes, a stream decoder recovers the frames, and decode rebuilds the message. Most
 * payloads travel as JSON, whose exact text, integer ranges and required fields are fixed here;
 * media chunks travel as raw bytes instead. Malformed JSON payloads must end in a decoding error,
 * while unknown keys are tolerated.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "FennowProtocol/FennowMessage.h"
#include "FennowProtocol/FrameCodec.h"

using namespace fennow;
using nlohmann::json;

namespace {

// Copies the characters unchanged, so a test can pass invalid UTF-8 or an empty payload.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Builds a frame by hand with version 1, no flags and stream 0, which lets a test feed decode with
// JSON that the encoder would not produce.
FennowFrame frameWith(MessageType type, std::string_view payload) {
    return FennowFrame{1, {}, type, 0, bytesOf(payload)};
}

// The order must match allMessageTypes, because the round trip compares the two by index; a new
// message type needs its entry at the same position. Values sit at awkward spots on purpose: the
// largest 64-bit and 32-bit integers, a negative timestamp, a size above 32 bits, non-ASCII text
// and absent optionals.
std::vector<FennowMessage> oneOfEach() {
    return {
        HelloPayload{1, "dev-1", "Phone", DevicePlatform::ios, {"media", "clipboard"}},
        PairRequestPayload{"nonce", "dev-1", "cHVi", "123456", "Phone"},
        PairAckPayload{false, "mac-1", "a2V5", "Invalid PIN or nonce"},
        AuthChallengePayload{"dev-1", "bm9uY2U=", "ZXBo", "c2ln"},
        AuthOkPayload{"mac-1", true, "c2ln", std::nullopt},
        HeartbeatPayload{-5, TransportMode::awdl},
        HostContextUpdatePayload{"org.example.term", "Term", true, false, true},
        TextPreeditUpdatePayload{5, 3, "hello 世界", 8},
        TextCommitPayload{std::numeric_limits<std::uint64_t>::max(), 4'294'967'295u, "done", true},
        UtteranceCommittedPayload{9, CommitReason::controlKey},
        KeyEventPayload{FennowKeyCode::return_, true},
        MediaBeginPayload{77, MediaKind::image, "a/b.png", "image/png", 1ull << 40, "ab12", MediaInjectMode::auto_},
        FennowMessage::mediaChunk(77, Bytes{0, 1, 2, 255}),
        MediaEndPayload{77, 3, "ab12"},
        MediaAckPayload{77, MediaAckStatus::blockedSecureInput, "/tmp/x y.png", MediaInjectAction::terminalPath},
        ClipboardPushPayload{ClipboardContentType::imageRef, std::nullopt},
        ErrorPayload{FennowErrorCode::internalError, "boom", false},
    };
}

}  // namespace

TEST(FennowMessageTest, EveryCaseRoundTripsThroughTheWire) {
    const auto messages = oneOfEach();
    // Stops here if a type has no sample, since the loop below indexes both lists together.
    ASSERT_EQ(messages.size(), allMessageTypes.size());
    Bytes stream;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].messageType(), allMessageTypes[i]);
        const auto frame = messages[i].encodeFrame();
        EXPECT_EQ(frame.messageType, allMessageTypes[i]);
        EXPECT_EQ(frame.version, 1);
        const auto bytes = FrameCodec::encode(frame);
        // All frames are joined into one run of bytes, so the decoder has to find each frame
        // boundary by itself.
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    FrameStreamDecoder decoder;
    const auto frames = decoder.append(stream);
    // Must hold before the loop, which uses the index of a frame to look up the message it came
    // from.
    ASSERT_EQ(frames.size(), messages.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(FennowMessage::decode(frames[i]), messages[i]) << "case " << i;
    }
}

TEST(FennowMessageTest, JSONIsCompactWithKeysInByteOrder) {
    // The whole text is compared, not the parsed value: keys are sorted, there are no spaces, the
    // slash is not escaped and the accented letter stays as UTF-8.
    const auto preedit = FennowMessage::textPreeditUpdate({5, 3, "a/b \"q\" é", 2}).encodeFrame();
    EXPECT_EQ(textOf(preedit.payload),
              R"({"cursor_utf16_offset":2,"revision":3,"text":"a/b \"q\" é","utterance_id":5})");
    // An empty list is still written as [], unlike an absent optional, which is omitted.
    const auto hello = FennowMessage::hello({1, "d", "n", DevicePlatform::linux, {}}).encodeFrame();
    EXPECT_EQ(textOf(hello.payload),
              R"({"capabilities":[],"device_id":"d","device_name":"n","platform":"linux","protocol_version":1})");
    const auto error = FennowMessage::error({FennowErrorCode::internalError, "x", true}).encodeFrame();
    // The wire name is "internal", which differs from the enumerator's name; the enum tests below
    // refuse the longer spelling.
    EXPECT_EQ(json::parse(error.payload)["code"], "internal");
}

TEST(FennowMessageTest, AbsentOptionalsAreOmittedAndNullReadsAsAbsent) {
    const auto pair = FennowMessage::pairRequest({"n", "d", "k", std::nullopt, "name"}).encodeFrame();
    EXPECT_FALSE(json::parse(pair.payload).contains("pin_code"));
    const auto ack = FennowMessage::mediaAck({1, MediaAckStatus::failed, std::nullopt, MediaInjectAction::none});
    EXPECT_FALSE(json::parse(ack.encodeFrame().payload).contains("saved_path"));

    // Other writers may send null for an optional field, and this must equal a message in which
    // the field is absent.
    const auto decoded = FennowMessage::decode(frameWith(
        MessageType::pairRequest,
        R"({"pairing_nonce":"n","client_device_id":"d","client_public_key_b64":"k","pin_code":null,"device_name":"x"})"));
    EXPECT_EQ(decoded, FennowMessage(PairRequestPayload{"n", "d", "k", std::nullopt, "x"}));
    const auto clip = FennowMessage::decode(frameWith(MessageType::clipboardPush, R"({"content_type":"text","text":null})"));
    EXPECT_EQ(clip, FennowMessage(ClipboardPushPayload{ClipboardContentType::text, std::nullopt}));
}

TEST(FennowMessageTest, ReaderIgnoresUnknownKeysOrderFlagsAndVersion) {
    // The keys are out of order and one is unknown with nested content; neither may disturb the
    // known fields.
    auto frame = frameWith(MessageType::heartbeat, R"({"extra":{"nested":[1,2]},"transport_mode":"ble","timestamp_ms":7})");
    const auto expected = FennowMessage(HeartbeatPayload{7, TransportMode::ble});
    EXPECT_EQ(FennowMessage::decode(frame), expected);
    // Decoding a payload looks at neither the flags nor the version, so even all flag bits set and
    // version 9 give the same message.
    frame.flags = FrameFlags(std::uint8_t{0xFF});
    frame.version = 9;
    EXPECT_EQ(FennowMessage::decode(frame), expected);
}

TEST(FennowMessageTest, IntegerFieldsKeepTheirExactWidth) {
    struct Case {
        MessageType type;
        const char* json;
        bool ok;
    };
    // Each field accepts exactly the range of its integer type: utterance_id up to
    // 18446744073709551615, revision and transfer_id up to 4294967295, and timestamp_ms down to
    // -9223372036854775808. One step beyond is refused rather than wrapped. A number written as
    // 1.0 or 1e3 is refused although its value is whole, and booleans and numbers do not stand in
    // for each other. The cursor offset is signed, so -3 passes.
    const std::vector<Case> cases{
        {MessageType::textCommit,
         R"({"utterance_id":18446744073709551615,"revision":4294967295,"text":"","append_newline":false})", true},
        {MessageType::textCommit, R"({"utterance_id":18446744073709551616,"revision":0,"text":"","append_newline":false})", false},
        {MessageType::textCommit, R"({"utterance_id":-1,"revision":0,"text":"","append_newline":false})", false},
        {MessageType::textCommit, R"({"utterance_id":1,"revision":-1,"text":"","append_newline":false})", false},
        {MessageType::textCommit, R"({"utterance_id":1,"revision":4294967296,"text":"","append_newline":false})", false},
        {MessageType::textCommit, R"({"utterance_id":1,"revision":1.5,"text":"","append_newline":false})", false},
        {MessageType::textCommit, R"({"utterance_id":1,"revision":1.0,"text":"","append_newline":false})", false},
        {MessageType::textCommit, R"({"utterance_id":1,"revision":1e3,"text":"","append_newline":false})", false},
        {MessageType::textCommit, R"({"utterance_id":1,"revision":true,"text":"","append_newline":false})", false},
        {MessageType::textCommit, R"({"utterance_id":"1","revision":1,"text":"","append_newline":false})", false},
        {MessageType::textCommit, R"({"utterance_id":1,"revision":1,"text":"","append_newline":1})", false},
        {MessageType::mediaEnd, R"({"transfer_id":4294967295,"total_chunks":0,"sha256":""})", true},
        {MessageType::mediaEnd, R"({"transfer_id":4294967296,"total_chunks":0,"sha256":""})", false},
        {MessageType::heartbeat, R"({"timestamp_ms":-9223372036854775808,"transport_mode":"lan"})", true},
        {MessageType::heartbeat, R"({"timestamp_ms":9223372036854775808,"transport_mode":"lan"})", false},
        {MessageType::textPreeditUpdate, R"({"utterance_id":1,"revision":1,"text":"","cursor_utf16_offset":-3})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto frame = frameWith(c.type, c.json);
        if (c.ok) {
            const auto message = FennowMessage::decode(frame);
            // A second trip through the encoder shows that the limits survive writing as well as
            // reading.
            EXPECT_EQ(FennowMessage::decode(message.encodeFrame()), message);
        } else {
            EXPECT_THROW(FennowMessage::decode(frame), JSONDecodingError);
        }
    }
    // The first row holds the largest 64-bit value. Going through a double would round it to
    // 18446744073709551616, so the exact comparison shows that it stays an integer.
    const auto big = FennowMessage::decode(frameWith(MessageType::textCommit, cases[0].json));
    // Stops the test before the next line dereferences the pointer to a payload of this type.
    ASSERT_TRUE(big.is<TextCommitPayload>());
    EXPECT_EQ(big.getIf<TextCommitPayload>()->utteranceID, std::numeric_limits<std::uint64_t>::max());
}

TEST(FennowMessageTest, MissingNullWrongTypeAndUnknownEnumsFail) {
    // Null is allowed only where a field is optional. Enum text must match exactly, list elements
    // are checked for type, and the payload must be one complete object with nothing after it and
    // valid UTF-8 even under an unknown key.
    const std::vector<std::pair<MessageType, const char*>> bad{
        {MessageType::heartbeat, R"({"timestamp_ms":1})"},
        {MessageType::heartbeat, R"({"timestamp_ms":1,"transport_mode":null})"},
        {MessageType::heartbeat, R"({"timestamp_ms":1,"transport_mode":"LAN"})"},
        {MessageType::heartbeat, R"({"timestamp_ms":1,"transport_mode":"wifi"})"},
        {MessageType::heartbeat, R"({"timestamp_ms":1,"transport_mode":1})"},
        {MessageType::error, R"({"code":"internalError","message":"m","recoverable":true})"},
        {MessageType::keyEvent, R"({"key":"Return","repeat":false})"},
        {MessageType::pairRequest, R"({"pairing_nonce":"n","client_device_id":"d","client_public_key_b64":"k","pin_code":5,"device_name":"x"})"},
        {MessageType::hello, R"({"protocol_version":1,"device_id":"d","device_name":"n","platform":"ios","capabilities":[1]})"},
        {MessageType::hello, R"({"protocol_version":1,"device_id":"d","device_name":"n","platform":"ios","capabilities":"a"})"},
        {MessageType::keyEvent, ""},
        {MessageType::keyEvent, "[]"},
        {MessageType::keyEvent, "null"},
        {MessageType::keyEvent, R"("return")"},
        {MessageType::keyEvent, R"({"key":"up","repeat":false} trailing)"},
        {MessageType::keyEvent, "{\"key\":\"up\",\"repeat\":false,\"x\":\"\xFF\"}"},
    };
    for (const auto& [type, text] : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(FennowMessage::decode(frameWith(type, text)), JSONDecodingError);
    }
}

TEST(FennowMessageTest, MediaChunkTravelsRawOnItsTransferStream) {
    // The bytes start and end like a JSON object but contain 0 and 0xFF, so any attempt to parse
    // or re-encode them would show.
    const Bytes data{'{', 0, 0xFF, '}'};
    // Stream 7 is requested, yet the frame leaves on stream 42: a chunk has no JSON to hold its
    // transfer id, so the stream id carries it.
    const auto frame = FennowMessage::mediaChunk(42, data).encodeFrame(7, {});
    EXPECT_EQ(frame.streamID, 42u);
    EXPECT_EQ(frame.payload, data);
    EXPECT_EQ(FennowMessage::decode(frame), FennowMessage::mediaChunk(42, data));
    // Decoding from an rvalue frame must give the same message; a copy is moved so that the
    // original stays intact.
    auto moved = frame;
    EXPECT_EQ(FennowMessage::decode(std::move(moved)), FennowMessage::mediaChunk(42, data));
    // Other messages take the stream id and flags they are given.
    const auto other = FennowMessage::keyEvent({FennowKeyCode::tab, false}).encodeFrame(9, FrameFlags::ackRequired);
    EXPECT_EQ(other.streamID, 9u);
    EXPECT_EQ(other.flags, FrameFlags::ackRequired);
}

TEST(FennowMessageTest, TextThatIsNotUTF8CannotBeWritten) {
    // 0xC3 opens a two-byte sequence and 0x28 cannot continue it, so the string is not UTF-8.
    const auto message = FennowMessage::textCommit({1, 1, std::string("\xC3\x28"), false});
    // Writing fails with the JSON library's own exception, whereas reading reports
    // JSONDecodingError.
    EXPECT_THROW(message.encodeFrame(), nlohmann::json::exception);
}

TEST(PayloadEnumTest, StringValuesAreExactAndCaseSensitive) {
    EXPECT_EQ(toString(CommitReason::macInterrupt), "mac_interrupt");
    EXPECT_EQ(toString(FennowKeyCode::return_), "return");
    EXPECT_EQ(toString(MediaInjectMode::auto_), "auto");
    EXPECT_EQ(toString(MediaAckStatus::blockedSecureInput), "blocked_secure_input");
    // Parsing knows only the wire spelling: "image_ref" is found, while the enumerator's spelling
    // or a different case gives an empty result and no exception.
    EXPECT_EQ(fromString<ClipboardContentType>("image_ref"), ClipboardContentType::imageRef);
    EXPECT_FALSE(fromString<ClipboardContentType>("imageRef"));
    EXPECT_FALSE(fromString<DevicePlatform>("iOS"));
    EXPECT_FALSE(fromString<FennowErrorCode>("internalError"));
    const auto keys = allFennowKeyCodes;
    // The size and both ends of the list are fixed, so adding a key code means updating this test.
    EXPECT_EQ(keys.size(), 10u);
    EXPECT_EQ(keys.front(), FennowKeyCode::return_);
    EXPECT_EQ(keys.back(), FennowKeyCode::undo);
}
