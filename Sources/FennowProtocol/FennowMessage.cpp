/*
 * Converts typed payload records to frames and back. On the way out, encodeFrame visits the record
 * held by the message, its to_json builds an object, and the dumped text becomes the frame
 * payload. On the way in, decode picks the record type from the frame's message type, and
 * decodeRecord parses the payload and lets the matching from_json fill it. Media chunks skip JSON
 * both ways: their raw bytes are the payload and the transfer id travels as the stream id. Each
 * to_json and from_json pair must agree on key names and on which keys may be absent.
 */
#include "FennowProtocol/FennowMessage.h"

#include <nlohmann/json.hpp>

#include "FennowProtocol/StrictJSON.h"

namespace fennow {

using nlohmann::json;
using namespace StrictJSON;

namespace {

// Makes an owned string from the view, since nlohmann::json keeps text as a string of its own.
std::string str(std::string_view s) { return std::string(s); }

// The record type P selects the from_json overload at compile time. The record stays local until
// it is complete, so a reader that throws part way leaves no half-filled message behind.
template <class P>
FennowMessage decodeRecord(const FennowFrame& frame) {
    const json object = parseObject(ByteView(frame.payload));
    P payload{};
    from_json(object, payload);
    // Moving hands the decoded strings to the message instead of copying them.
    return FennowMessage(std::move(payload));
}

}  // namespace

// MARK: - Records

void to_json(json& j, const HelloPayload& p) {
    // Assigning a fresh object discards whatever j held before, so no stale keys can survive. The
    // other writers start the same way.
    j = json::object();
    j["protocol_version"] = p.protocolVersion;
    j["device_id"] = p.deviceID;
    j["device_name"] = p.deviceName;
    // Enums travel as the text in their EnumStrings table, so renaming an enumerator leaves the
    // wire format alone while editing the table changes it.
    j["platform"] = str(toString(p.platform));
    // Written even when the list is empty, as [], because the reader asks for this key
    // unconditionally.
    j["capabilities"] = p.capabilities;
}
// Fields are assigned one at a time, so if a later one throws, p keeps those already read. Callers
// should drop the record then, as decodeRecord does.
void from_json(const json& j, HelloPayload& p) {
    requireObject(j);
    // This number is separate from the version byte in the frame header, and it is not compared
    // with the supported version here.
    p.protocolVersion = requireInteger<std::int64_t>(j, "protocol_version");
    p.deviceID = requireString(j, "device_id");
    p.deviceName = requireString(j, "device_name");
    p.platform = requireEnum<DevicePlatform>(j, "platform");
    p.capabilities = requireStringArray(j, "capabilities");
}

void to_json(json& j, const PairRequestPayload& p) {
    j = json::object();
    j["pairing_nonce"] = p.pairingNonce;
    j["client_device_id"] = p.clientDeviceID;
    j["client_public_key_b64"] = p.clientPublicKeyB64;
    // An unset PIN leaves the key out rather than writing null. A PIN that is set but empty is
    // still written, as "".
    if (p.pinCode) j["pin_code"] = *p.pinCode;
    j["device_name"] = p.deviceName;
}
void from_json(const json& j, PairRequestPayload& p) {
    requireObject(j);
    p.pairingNonce = requireString(j, "pairing_nonce");
    p.clientDeviceID = requireString(j, "client_device_id");
    p.clientPublicKeyB64 = requireString(j, "client_public_key_b64");
    p.pinCode = optionalString(j, "pin_code");
    p.deviceName = requireString(j, "device_name");
}

void to_json(json& j, const PairAckPayload& p) {
    j = json::object();
    // Neither direction ties this flag to the reason: a refusal without a reason and an acceptance
    // with one both encode.
    j["accepted"] = p.accepted;
    j["mac_device_id"] = p.macDeviceID;
    j["mac_public_key_b64"] = p.macPublicKeyB64;
    if (p.reason) j["reason"] = *p.reason;
}
void from_json(const json& j, PairAckPayload& p) {
    requireObject(j);
    p.accepted = requireBool(j, "accepted");
    p.macDeviceID = requireString(j, "mac_device_id");
    p.macPublicKeyB64 = requireString(j, "mac_public_key_b64");
    p.reason = optionalString(j, "reason");
}

void to_json(json& j, const AuthChallengePayload& p) {
    j = json::object();
    j["device_id"] = p.deviceID;
    j["nonce_b64"] = p.nonceB64;
    // The _b64 values pass through as plain strings in both directions. Nothing is base64-decoded
    // here, so malformed text shows up only where the bytes are needed.
    j["ephemeral_public_key_b64"] = p.ephemeralPublicKeyB64;
    j["signature_b64"] = p.signatureB64;
}
void from_json(const json& j, AuthChallengePayload& p) {
    requireObject(j);
    p.deviceID = requireString(j, "device_id");
    p.nonceB64 = requireString(j, "nonce_b64");
    p.ephemeralPublicKeyB64 = requireString(j, "ephemeral_public_key_b64");
    p.signatureB64 = requireString(j, "signature_b64");
}

void to_json(json& j, const AuthOkPayload& p) {
    j = json::object();
    j["device_id"] = p.deviceID;
    j["accepted"] = p.accepted;
    // Written for refusals too, because the reader requires the key whatever the value of
    // accepted.
    j["transcript_signature_b64"] = p.transcriptSignatureB64;
    if (p.reason) j["reason"] = *p.reason;
}
void from_json(const json& j, AuthOkPayload& p) {
    requireObject(j);
    p.deviceID = requireString(j, "device_id");
    p.accepted = requireBool(j, "accepted");
    p.transcriptSignatureB64 = requireString(j, "transcript_signature_b64");
    p.reason = optionalString(j, "reason");
}

void to_json(json& j, const HeartbeatPayload& p) {
    j = json::object();
    j["timestamp_ms"] = p.timestampMs;
    j["transport_mode"] = str(toString(p.transportMode));
}
void from_json(const json& j, HeartbeatPayload& p) {
    requireObject(j);
    p.timestampMs = requireInteger<std::int64_t>(j, "timestamp_ms");
    p.transportMode = requireEnum<TransportMode>(j, "transport_mode");
}

void to_json(json& j, const HostContextUpdatePayload& p) {
    j = json::object();
    // All five keys are written each time and required on reading, so an update is a full
    // snapshot, not a list of changes.
    j["frontmost_bundle_id"] = p.frontmostBundleID;
    j["frontmost_app_name"] = p.frontmostAppName;
    j["is_terminal"] = p.isTerminal;
    j["secure_input_enabled"] = p.secureInputEnabled;
    j["ime_active"] = p.imeActive;
}
void from_json(const json& j, HostContextUpdatePayload& p) {
    requireObject(j);
    p.frontmostBundleID = requireString(j, "frontmost_bundle_id");
    p.frontmostAppName = requireString(j, "frontmost_app_name");
    p.isTerminal = requireBool(j, "is_terminal");
    p.secureInputEnabled = requireBool(j, "secure_input_enabled");
    p.imeActive = requireBool(j, "ime_active");
}

void to_json(json& j, const TextPreeditUpdatePayload& p) {
    j = json::object();
    // A 64-bit id goes out as a JSON number. nlohmann keeps it exact, but a peer that parses
    // numbers as doubles loses precision above 2^53.
    j["utterance_id"] = p.utteranceID;
    j["revision"] = p.revision;
    j["text"] = p.text;
    // The offset is passed through unconverted. It counts UTF-16 units while text is held as
    // UTF-8, so it must not be used as a byte index: after "a😀" the offset is 3, but the string
    // has 5 bytes.
    j["cursor_utf16_offset"] = p.cursorUTF16Offset;
}
void from_json(const json& j, TextPreeditUpdatePayload& p) {
    requireObject(j);
    p.utteranceID = requireInteger<std::uint64_t>(j, "utterance_id");
    p.revision = requireInteger<std::uint32_t>(j, "revision");
    p.text = requireString(j, "text");
    p.cursorUTF16Offset = requireInteger<std::int64_t>(j, "cursor_utf16_offset");
}

void to_json(json& j, const TextCommitPayload& p) {
    j = json::object();
    j["utterance_id"] = p.utteranceID;
    j["revision"] = p.revision;
    j["text"] = p.text;
    // The newline travels as a flag and is not added to the text here, so whoever applies the
    // commit has to act on it.
    j["append_newline"] = p.appendNewline;
}
void from_json(const json& j, TextCommitPayload& p) {
    requireObject(j);
    p.utteranceID = requireInteger<std::uint64_t>(j, "utterance_id");
    p.revision = requireInteger<std::uint32_t>(j, "revision");
    p.text = requireString(j, "text");
    p.appendNewline = requireBool(j, "append_newline");
}

void to_json(json& j, const UtteranceCommittedPayload& p) {
    j = json::object();
    j["utterance_id"] = p.utteranceID;
    // The wire strings use snake case where the enumerators do not: macInterrupt goes out as
    // "mac_interrupt".
    j["reason"] = str(toString(p.reason));
}
void from_json(const json& j, UtteranceCommittedPayload& p) {
    requireObject(j);
    p.utteranceID = requireInteger<std::uint64_t>(j, "utterance_id");
    p.reason = requireEnum<CommitReason>(j, "reason");
}

void to_json(json& j, const KeyEventPayload& p) {
    j = json::object();
    // The return_ enumerator is written as "return", without the underscore that C++ forces on it.
    j["key"] = str(toString(p.key));
    j["repeat"] = p.repeat;
}
void from_json(const json& j, KeyEventPayload& p) {
    requireObject(j);
    p.key = requireEnum<FennowKeyCode>(j, "key");
    p.repeat = requireBool(j, "repeat");
}

void to_json(json& j, const MediaBeginPayload& p) {
    j = json::object();
    // Must stay within 32 bits, because chunk frames carry the same id in the header's 32-bit
    // stream id field.
    j["transfer_id"] = p.transferID;
    j["kind"] = str(toString(p.kind));
    j["filename"] = p.filename;
    j["mime_type"] = p.mimeType;
    j["total_bytes"] = p.totalBytes;
    // Carried as text only; no hash is computed or compared in the coding.
    j["sha256"] = p.sha256;
    j["inject_mode"] = str(toString(p.injectMode));
}
void from_json(const json& j, MediaBeginPayload& p) {
    requireObject(j);
    p.transferID = requireInteger<std::uint32_t>(j, "transfer_id");
    p.kind = requireEnum<MediaKind>(j, "kind");
    p.filename = requireString(j, "filename");
    p.mimeType = requireString(j, "mime_type");
    p.totalBytes = requireInteger<std::uint64_t>(j, "total_bytes");
    p.sha256 = requireString(j, "sha256");
    p.injectMode = requireEnum<MediaInjectMode>(j, "inject_mode");
}

void to_json(json& j, const MediaEndPayload& p) {
    j = json::object();
    j["transfer_id"] = p.transferID;
    // The count is passed on as given; matching it against the chunks received is up to the code
    // that handles the transfer.
    j["total_chunks"] = p.totalChunks;
    j["sha256"] = p.sha256;
}
void from_json(const json& j, MediaEndPayload& p) {
    requireObject(j);
    p.transferID = requireInteger<std::uint32_t>(j, "transfer_id");
    p.totalChunks = requireInteger<std::uint32_t>(j, "total_chunks");
    p.sha256 = requireString(j, "sha256");
}

void to_json(json& j, const MediaAckPayload& p) {
    j = json::object();
    j["transfer_id"] = p.transferID;
    j["status"] = str(toString(p.status));
    if (p.savedPath) j["saved_path"] = *p.savedPath;
    // Unlike saved_path, this key is present in each ack; the case of no action is spelled out as
    // "none".
    j["inject_action"] = str(toString(p.injectAction));
}
void from_json(const json& j, MediaAckPayload& p) {
    requireObject(j);
    p.transferID = requireInteger<std::uint32_t>(j, "transfer_id");
    p.status = requireEnum<MediaAckStatus>(j, "status");
    p.savedPath = optionalString(j, "saved_path");
    p.injectAction = requireEnum<MediaInjectAction>(j, "inject_action");
}

void to_json(json& j, const ClipboardPushPayload& p) {
    j = json::object();
    j["content_type"] = str(toString(p.contentType));
    // The content type does not decide whether text is present. An image reference without text
    // encodes as {"content_type":"image_ref"}.
    if (p.text) j["text"] = *p.text;
}
void from_json(const json& j, ClipboardPushPayload& p) {
    requireObject(j);
    p.contentType = requireEnum<ClipboardContentType>(j, "content_type");
    p.text = optionalString(j, "text");
}

void to_json(json& j, const ErrorPayload& p) {
    j = json::object();
    // The enumerator and its wire string differ for internalError, which is written as "internal".
    j["code"] = str(toString(p.code));
    j["message"] = p.message;
    j["recoverable"] = p.recoverable;
}
void from_json(const json& j, ErrorPayload& p) {
    requireObject(j);
    p.code = requireEnum<FennowErrorCode>(j, "code");
    p.message = requireString(j, "message");
    p.recoverable = requireBool(j, "recoverable");
}

// MARK: - Frames

FennowFrame FennowMessage::encodeFrame(std::uint32_t streamID, FrameFlags flags) const {
    FennowFrame frame;
    frame.version = FennowConstants::protocolVersion;
    frame.flags = flags;
    frame.messageType = messageType();
    // Chunks leave before the JSON step. The streamID argument is ignored for them, since the
    // receiver reads the transfer id from that field.
    if (const auto* chunk = std::get_if<MediaChunkPayload>(&payload_)) {
        frame.streamID = chunk->transferID;
        frame.payload = chunk->data;
        return frame;
    }
    frame.streamID = streamID;
    const std::string text = std::visit(
        [](const auto& record) -> std::string {
            // std::visit needs the lambda to compile for each alternative, and MediaChunkPayload
            // has no to_json. This branch satisfies the compiler and is not reached at run time,
            // because chunks returned above.
            if constexpr (std::is_same_v<std::decay_t<decltype(record)>, MediaChunkPayload>) {
                return {};
            } else {
                json j;
                to_json(j, record);
                return dump(j);
            }
        },
        payload_);
    // Copies just the characters of the text; no terminator is added, so the payload size is the
    // JSON length.
    frame.payload.assign(text.begin(), text.end());
    return frame;
}

FennowMessage FennowMessage::decode(const FennowFrame& frame) {
    // There is no default label, so compilers that check switches over enums can warn when a new
    // MessageType is not handled here.
    switch (frame.messageType) {
        case MessageType::hello: return decodeRecord<HelloPayload>(frame);
        case MessageType::pairRequest: return decodeRecord<PairRequestPayload>(frame);
        case MessageType::pairAck: return decodeRecord<PairAckPayload>(frame);
        case MessageType::authChallenge: return decodeRecord<AuthChallengePayload>(frame);
        case MessageType::authOk: return decodeRecord<AuthOkPayload>(frame);
        case MessageType::heartbeat: return decodeRecord<HeartbeatPayload>(frame);
        case MessageType::hostContextUpdate: return decodeRecord<HostContextUpdatePayload>(frame);
        case MessageType::textPreeditUpdate: return decodeRecord<TextPreeditUpdatePayload>(frame);
        case MessageType::textCommit: return decodeRecord<TextCommitPayload>(frame);
        case MessageType::utteranceCommitted: return decodeRecord<UtteranceCommittedPayload>(frame);
        case MessageType::keyEvent: return decodeRecord<KeyEventPayload>(frame);
        case MessageType::mediaBegin: return decodeRecord<MediaBeginPayload>(frame);
        // The frame is const, so the bytes are copied. An empty payload is accepted and gives a
        // chunk with no data.
        case MessageType::mediaChunk: return FennowMessage(MediaChunkPayload{frame.streamID, frame.payload});
        case MessageType::mediaEnd: return decodeRecord<MediaEndPayload>(frame);
        case MessageType::mediaAck: return decodeRecord<MediaAckPayload>(frame);
        case MessageType::clipboardPush: return decodeRecord<ClipboardPushPayload>(frame);
        case MessageType::error: return decodeRecord<ErrorPayload>(frame);
    }
    // A MessageType value outside the listed cases can only come from a cast in the caller.
    throw JSONDecodingError("unknown message type");
}

FennowMessage FennowMessage::decode(FennowFrame&& frame) {
    if (frame.messageType == MessageType::mediaChunk) {
        return FennowMessage(MediaChunkPayload{frame.streamID, std::move(frame.payload)});
    }
    // The cast names the const overload explicitly, so this call cannot recurse. JSON cases only
    // read the payload, so taking it over would gain them nothing.
    return decode(static_cast<const FennowFrame&>(frame));
}

}  // namespace fennow
