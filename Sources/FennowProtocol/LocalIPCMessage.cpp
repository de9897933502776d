/*
 * Turns local IPC messages into length-prefixed JSON frames and back. Outbound, encode dumps the
 * object built by toJSON and puts its byte count in front; inbound, append gathers stream bytes,
 * cuts out complete frames and hands each parsed body to fromJSON. toJSON and fromJSON have to
 * agree on every key and on which keys may be absent, so a new field needs a change in both. The
 * receive buffer is the only state kept between calls.
 */
#include "FennowProtocol/LocalIPCMessage.h"

#include <nlohmann/json.hpp>

#include "FennowProtocol/StrictJSON.h"

namespace fennow {

using nlohmann::json;
using namespace StrictJSON;

namespace {

constexpr std::size_t lengthPrefixSize = 4;

// The caller must have four bytes at p. Widening before the shift keeps a high top byte out of an
// int's sign bit. Bytes 00 00 01 2C give 256 + 44 = 300.
std::uint32_t readLength(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

json LocalIPCMessage::toJSON() const {
    json j = json::object();
    j["kind"] = std::string(toString(kind()));
    // The branch is chosen at compile time for each alternative. Types without fields, such as
    // Ping and Pong, match no branch and leave the object with only its kind.
    std::visit(
        [&j](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, SetMarkedText>) {
                j["utterance_id"] = v.utteranceID;
                j["text"] = v.text;
                j["cursor_utf16_offset"] = v.cursorUTF16Offset;
                // Leaving the key out loses nothing, because fromJSON turns a missing flag into
                // false.
                if (v.keysAsTyped) j["keys_as_typed"] = true;
            } else if constexpr (std::is_same_v<V, CommitText>) {
                j["utterance_id"] = v.utteranceID;
                j["text"] = v.text;
                j["append_newline"] = v.appendNewline;
                if (v.keysAsTyped) j["keys_as_typed"] = true;
                if (v.rest) j["rest"] = true;
            } else if constexpr (std::is_same_v<V, InsertEscapedPath>) {
                j["path"] = v.path;
            } else if constexpr (std::is_same_v<V, ClearMarkedText>) {
                if (v.phoneSession) j["phone_session"] = *v.phoneSession;
            } else if constexpr (std::is_same_v<V, ImActivated>) {
                if (v.clientBundleID) j["client_bundle_id"] = *v.clientBundleID;
                if (v.secureInput) j["secure_input"] = true;
            } else if constexpr (std::is_same_v<V, MacInterruptCommitted>) {
                j["utterance_id"] = v.utteranceID;
                j["committed_text"] = v.committedText;
                j["reason"] = std::string(toString(v.reason));
            } else if constexpr (std::is_same_v<V, TextNotTyped>) {
                j["utterance_id"] = v.utteranceID;
                j["text"] = v.text;
                if (v.partial) j["partial"] = true;
            }
        },
        value_);
    return j;
}

LocalIPCMessage LocalIPCMessage::fromJSON(const json& o) {
    requireObject(o, "local IPC message");
    // Fields inside the braces are read left to right, so when several are bad, the first one
    // listed decides which error is thrown.
    switch (requireEnum<Kind>(o, "kind")) {
        case Kind::setMarkedText:
            return SetMarkedText{requireInteger<std::uint64_t>(o, "utterance_id"), requireString(o, "text"),
                                 requireInteger<std::int64_t>(o, "cursor_utf16_offset"),
                                 optionalBool(o, "keys_as_typed").value_or(false)};
        case Kind::commitText:
            return CommitText{requireInteger<std::uint64_t>(o, "utterance_id"), requireString(o, "text"),
                              requireBool(o, "append_newline"), optionalBool(o, "keys_as_typed").value_or(false),
                              optionalBool(o, "rest").value_or(false)};
        case Kind::insertEscapedPath: return InsertEscapedPath{requireString(o, "path")};
        // Stays optional instead of defaulting to 0, so a clear without a session remains distinct
        // from one naming session 0.
        case Kind::clearMarkedText: return ClearMarkedText{optionalInteger<std::uint64_t>(o, "phone_session")};
        case Kind::ping: return Ping{};
        case Kind::imActivated: return ImActivated{optionalString(o, "client_bundle_id"), optionalBool(o, "secure_input").value_or(false)};
        case Kind::imDeactivated: return ImDeactivated{};
        case Kind::macInterruptCommitted:
            return MacInterruptCommitted{requireInteger<std::uint64_t>(o, "utterance_id"),
                                         requireString(o, "committed_text"), requireEnum<CommitReason>(o, "reason")};
        case Kind::physicalKeyPressed: return PhysicalKeyPressed{};
        case Kind::pong: return Pong{};
        case Kind::textNotTyped:
            return TextNotTyped{requireInteger<std::uint64_t>(o, "utterance_id"), requireString(o, "text"),
                                optionalBool(o, "partial").value_or(false)};
    }
    // Each Kind returns above, so only a value outside the enumeration gets here.
    fail("kind", "is not a known value");
}

const char* LocalIPCFrameError::what() const noexcept { return "LocalIPCFrameError.payloadTooLarge"; }

Bytes LocalIPCFrameDecoder::encode(const LocalIPCMessage& message) {
    const std::string body = dump(message.toJSON());
    // Checked before the cast to 32 bits, which therefore cannot truncate: a body of 262,144 bytes
    // passes, 262,145 throws.
    if (body.size() > maxFrameBytes) throw LocalIPCFrameError::payloadTooLarge(body.size());
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes out;
    out.reserve(lengthPrefixSize + body.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<LocalIPCMessage> LocalIPCFrameDecoder::append(ByteView data) {
    if (!data.empty()) buffer_.insert(buffer_.end(), data.begin(), data.end());

    std::vector<LocalIPCMessage> messages;
    std::size_t offset = 0;  // bytes consumed in this call
    // Erasing once at the end, not after each frame, avoids shifting the remaining bytes
    // repeatedly and keeps body views into buffer_ valid while the loop runs.
    auto consume = [this, &offset] { buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset)); };

    while (buffer_.size() - offset >= lengthPrefixSize) {
        const std::uint32_t length = readLength(buffer_.data() + offset);
        if (length > maxFrameBytes) {
            // Without a usable length the next frame boundary is unknown, so nothing buffered can
            // be kept.
            Bytes().swap(buffer_);
            throw LocalIPCFrameError::payloadTooLarge(length);
        }
        // The loop condition guarantees the four prefix bytes, so the subtraction cannot wrap.
        // With 30 bytes buffered and bodies of 8 and 20 announced, the first frame moves offset to
        // 12; then 30 - 12 - 4 = 14 is below 20, and 18 bytes wait for the next call.
        if (buffer_.size() - offset - lengthPrefixSize < length) break;
        const ByteView body(buffer_.data() + offset + lengthPrefixSize, length);
        // Advanced before decoding, so that consume in the handler also removes the frame that
        // failed; otherwise each later call would hit it again.
        offset += lengthPrefixSize + length;
        try {
            messages.push_back(LocalIPCMessage::fromJSON(parseObject(body)));
        } catch (...) {
            consume();  // the bad frame is gone; what follows it stays for the next call
            throw;
        }
    }
    consume();
    return messages;
}

}  // namespace fennow
