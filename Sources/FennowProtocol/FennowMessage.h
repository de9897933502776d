#pragma once
// Typed peer messages: one case per MessageType, each with its payload record, and their
// conversion to and from frames. Payloads travel as compact JSON with keys in ascending byte
// order; absent optionals are left out. Readers are strict (see StrictJSON.h).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FennowProtocol/Bytes.h"
#include "FennowProtocol/EnumStrings.h"
#include "FennowProtocol/FennowFrame.h"
#include "FennowProtocol/JSONDecodingError.h"

#ifdef linux
#undef linux
#endif

namespace fennow {

// MARK: - Enumerations (written as their string values)

enum class DevicePlatform { ios, macos, android, windows, linux };
enum class TransportMode { lan, awdl, ble };
enum class CommitReason { timer, newline, macInterrupt, cap, controlKey };
/// `return_` is the case "return" (a C++ keyword).
enum class FennowKeyCode { return_, backspace, tab, escape, up, down, left, right, paste, undo };
enum class MediaKind { image, file, audio };
/// `auto_` is the case "auto" (a C++ keyword).
enum class MediaInjectMode { auto_, path, clipboard };
enum class MediaAckStatus { received, injected, blockedSecureInput, failed };
enum class MediaInjectAction { clipboardPaste, terminalPath, none };
enum class ClipboardContentType { text, imageRef };
enum class FennowErrorCode { invalidFrame, unauthorized, secureInput, transferFailed, internalError };

template <>
struct EnumStrings<DevicePlatform> {
    static constexpr std::array<std::pair<DevicePlatform, std::string_view>, 5> table{{
        {DevicePlatform::ios, "ios"},
        {DevicePlatform::macos, "macos"},
        {DevicePlatform::android, "android"},
        {DevicePlatform::windows, "windows"},
        {DevicePlatform::linux, "linux"},
    }};
};
template <>
struct EnumStrings<TransportMode> {
    static constexpr std::array<std::pair<TransportMode, std::string_view>, 3> table{{
        {TransportMode::lan, "lan"},
        {TransportMode::awdl, "awdl"},
        {TransportMode::ble, "ble"},
    }};
};
template <>
struct EnumStrings<CommitReason> {
    static constexpr std::array<std::pair<CommitReason, std::string_view>, 5> table{{
        {CommitReason::timer, "timer"},
        {CommitReason::newline, "newline"},
        {CommitReason::macInterrupt, "mac_interrupt"},
        {CommitReason::cap, "cap"},
        {CommitReason::controlKey, "control_key"},
    }};
};
template <>
struct EnumStrings<FennowKeyCode> {
    static constexpr std::array<std::pair<FennowKeyCode, std::string_view>, 10> table{{
        {FennowKeyCode::return_, "return"},
        {FennowKeyCode::backspace, "backspace"},
        {FennowKeyCode::tab, "tab"},
        {FennowKeyCode::escape, "escape"},
        {FennowKeyCode::up, "up"},
        {FennowKeyCode::down, "down"},
        {FennowKeyCode::left, "left"},
        {FennowKeyCode::right, "right"},
        {FennowKeyCode::paste, "paste"},
        {FennowKeyCode::undo, "undo"},
    }};
};
template <>
struct EnumStrings<MediaKind> {
    static constexpr std::array<std::pair<MediaKind, std::string_view>, 3> table{{
        {MediaKind::image, "image"},
        {MediaKind::file, "file"},
        {MediaKind::audio, "audio"},
    }};
};
template <>
struct EnumStrings<MediaInjectMode> {
    static constexpr std::array<std::pair<MediaInjectMode, std::string_view>, 3> table{{
        {MediaInjectMode::auto_, "auto"},
        {MediaInjectMode::path, "path"},
        {MediaInjectMode::clipboard, "clipboard"},
    }};
};
template <>
struct EnumStrings<MediaAckStatus> {
    static constexpr std::array<std::pair<MediaAckStatus, std::string_view>, 4> table{{
        {MediaAckStatus::received, "received"},
        {MediaAckStatus::injected, "injected"},
        {MediaAckStatus::blockedSecureInput, "blocked_secure_input"},
        {MediaAckStatus::failed, "failed"},
    }};
};
template <>
struct EnumStrings<MediaInjectAction> {
    static constexpr std::array<std::pair<MediaInjectAction, std::string_view>, 3> table{{
        {MediaInjectAction::clipboardPaste, "clipboard_paste"},
        {MediaInjectAction::terminalPath, "terminal_path"},
        {MediaInjectAction::none, "none"},
    }};
};
template <>
struct EnumStrings<ClipboardContentType> {
    static constexpr std::array<std::pair<ClipboardContentType, std::string_view>, 2> table{{
        {ClipboardContentType::text, "text"},
        {ClipboardContentType::imageRef, "image_ref"},
    }};
};
template <>
struct EnumStrings<FennowErrorCode> {
    static constexpr std::array<std::pair<FennowErrorCode, std::string_view>, 5> table{{
        {FennowErrorCode::invalidFrame, "invalid_frame"},
        {FennowErrorCode::unauthorized, "unauthorized"},
        {FennowErrorCode::secureInput, "secure_input"},
        {FennowErrorCode::transferFailed, "transfer_failed"},
        {FennowErrorCode::internalError, "internal"},
    }};
};

/// Every key code, in case order.
inline constexpr std::array<FennowKeyCode, 10> allFennowKeyCodes = allCases<FennowKeyCode>();

// MARK: - Payload records (fields in wire-table order; JSON key in the comment)

struct HelloPayload {
    std::int64_t protocolVersion = FennowConstants::protocolVersion;  // "protocol_version"
    std::string deviceID;                                              // "device_id"
    std::string deviceName;                                            // "device_name"
    DevicePlatform platform = DevicePlatform::macos;                   // "platform"
    std::vector<std::string> capabilities;                             // "capabilities"
    bool operator==(const HelloPayload&) const = default;
};

struct PairRequestPayload {
    std::string pairingNonce;               // "pairing_nonce"
    std::string clientDeviceID;             // "client_device_id"
    std::string clientPublicKeyB64;         // "client_public_key_b64"
    std::optional<std::string> pinCode;     // "pin_code"
    std::string deviceName;                 // "device_name"
    bool operator==(const PairRequestPayload&) const = default;
};

struct PairAckPayload {
    bool accepted = false;                  // "accepted"
    std::string macDeviceID;                // "mac_device_id"
    std::string macPublicKeyB64;            // "mac_public_key_b64"
    std::optional<std::string> reason;      // "reason"
    bool operator==(const PairAckPayload&) const = default;
};

struct AuthChallengePayload {
    std::string deviceID;                   // "device_id"
    std::string nonceB64;                   // "nonce_b64"
    std::string ephemeralPublicKeyB64;      // "ephemeral_public_key_b64"
    std::string signatureB64;               // "signature_b64"
    bool operator==(const AuthChallengePayload&) const = default;
};

struct AuthOkPayload {
    std::string deviceID;                   // "device_id"
    bool accepted = false;                  // "accepted"
    std::string transcriptSignatureB64;     // "transcript_signature_b64"
    std::optional<std::string> reason;      // "reason"
    bool operator==(const AuthOkPayload&) const = default;
};

struct HeartbeatPayload {
    std::int64_t timestampMs = 0;                     // "timestamp_ms"
    TransportMode transportMode = TransportMode::lan;  // "transport_mode"
    bool operator==(const HeartbeatPayload&) const = default;
};

struct HostContextUpdatePayload {
    std::string frontmostBundleID;          // "frontmost_bundle_id"
    std::string frontmostAppName;           // "frontmost_app_name"
    bool isTerminal = false;                // "is_terminal"
    bool secureInputEnabled = false;        // "secure_input_enabled"
    bool imeActive = false;                 // "ime_active"
    bool operator==(const HostContextUpdatePayload&) const = default;
};

struct TextPreeditUpdatePayload {
    std::uint64_t utteranceID = 0;          // "utterance_id"
    std::uint32_t revision = 0;             // "revision"
    std::string text;                       // "text"
    std::int64_t cursorUTF16Offset = 0;     // "cursor_utf16_offset"
    bool operator==(const TextPreeditUpdatePayload&) const = default;
};

struct TextCommitPayload {
    std::uint64_t utteranceID = 0;          // "utterance_id"
    std::uint32_t revision = 0;             // "revision"
    std::string text;                       // "text"
    bool appendNewline = false;             // "append_newline"
    bool operator==(const TextCommitPayload&) const = default;
};

struct UtteranceCommittedPayload {
    std::uint64_t utteranceID = 0;                 // "utterance_id"
    CommitReason reason = CommitReason::timer;     // "reason"
    bool operator==(const UtteranceCommittedPayload&) const = default;
};

struct KeyEventPayload {
    FennowKeyCode key = FennowKeyCode::return_;    // "key"
    bool repeat = false;                           // "repeat"
    bool operator==(const KeyEventPayload&) const = default;
};

struct MediaBeginPayload {
    std::uint32_t transferID = 0;                          // "transfer_id"
    MediaKind kind = MediaKind::file;                      // "kind"
    std::string filename;                                  // "filename"
    std::string mimeType;                                  // "mime_type"
    std::uint64_t totalBytes = 0;                          // "total_bytes"
    std::string sha256;                                    // "sha256"
    MediaInjectMode injectMode = MediaInjectMode::auto_;   // "inject_mode"
    bool operator==(const MediaBeginPayload&) const = default;
};

/// The `mediaChunk` case: raw bytes carried as the frame payload, the transfer id as stream id.
struct MediaChunkPayload {
    std::uint32_t transferID = 0;
    Bytes data;
    bool operator==(const MediaChunkPayload&) const = default;
};

struct MediaEndPayload {
    std::uint32_t transferID = 0;           // "transfer_id"
    std::uint32_t totalChunks = 0;          // "total_chunks"
    std::string sha256;                     // "sha256"
    bool operator==(const MediaEndPayload&) const = default;
};

struct MediaAckPayload {
    std::uint32_t transferID = 0;                                 // "transfer_id"
    MediaAckStatus status = MediaAckStatus::received;             // "status"
    std::optional<std::string> savedPath;                         // "saved_path"
    MediaInjectAction injectAction = MediaInjectAction::none;     // "inject_action"
    bool operator==(const MediaAckPayload&) const = default;
};

struct ClipboardPushPayload {
    ClipboardContentType contentType = ClipboardContentType::text;  // "content_type"
    std::optional<std::string> text;                                // "text"
    bool operator==(const ClipboardPushPayload&) const = default;
};

struct ErrorPayload {
    FennowErrorCode code = FennowErrorCode::internalError;  // "code"
    std::string message;                                   // "message"
    bool recoverable = false;                              // "recoverable"
    bool operator==(const ErrorPayload&) const = default;
};

// JSON coding of each record (nlohmann ADL hooks). Readers are strict and throw JSONDecodingError.
void to_json(nlohmann::json& j, const HelloPayload& p);
void from_json(const nlohmann::json& j, HelloPayload& p);
void to_json(nlohmann::json& j, const PairRequestPayload& p);
void from_json(const nlohmann::json& j, PairRequestPayload& p);
void to_json(nlohmann::json& j, const PairAckPayload& p);
void from_json(const nlohmann::json& j, PairAckPayload& p);
void to_json(nlohmann::json& j, const AuthChallengePayload& p);
void from_json(const nlohmann::json& j, AuthChallengePayload& p);
void to_json(nlohmann::json& j, const AuthOkPayload& p);
void from_json(const nlohmann::json& j, AuthOkPayload& p);
void to_json(nlohmann::json& j, const HeartbeatPayload& p);
void from_json(const nlohmann::json& j, HeartbeatPayload& p);
void to_json(nlohmann::json& j, const HostContextUpdatePayload& p);
void from_json(const nlohmann::json& j, HostContextUpdatePayload& p);
void to_json(nlohmann::json& j, const TextPreeditUpdatePayload& p);
void from_json(const nlohmann::json& j, TextPreeditUpdatePayload& p);
void to_json(nlohmann::json& j, const TextCommitPayload& p);
void from_json(const nlohmann::json& j, TextCommitPayload& p);
void to_json(nlohmann::json& j, const UtteranceCommittedPayload& p);
void from_json(const nlohmann::json& j, UtteranceCommittedPayload& p);
void to_json(nlohmann::json& j, const KeyEventPayload& p);
void from_json(const nlohmann::json& j, KeyEventPayload& p);
void to_json(nlohmann::json& j, const MediaBeginPayload& p);
void from_json(const nlohmann::json& j, MediaBeginPayload& p);
void to_json(nlohmann::json& j, const MediaEndPayload& p);
void from_json(const nlohmann::json& j, MediaEndPayload& p);
void to_json(nlohmann::json& j, const MediaAckPayload& p);
void from_json(const nlohmann::json& j, MediaAckPayload& p);
void to_json(nlohmann::json& j, const ClipboardPushPayload& p);
void from_json(const nlohmann::json& j, ClipboardPushPayload& p);
void to_json(nlohmann::json& j, const ErrorPayload& p);
void from_json(const nlohmann::json& j, ErrorPayload& p);

// MARK: - FennowMessage

/// A peer message. The alternative held is the case; alternatives are in MessageType order.
class FennowMessage {
public:
    using Payload = std::variant<HelloPayload, PairRequestPayload, PairAckPayload, AuthChallengePayload,
                                 AuthOkPayload, HeartbeatPayload, HostContextUpdatePayload,
                                 TextPreeditUpdatePayload, TextCommitPayload, UtteranceCommittedPayload,
                                 KeyEventPayload, MediaBeginPayload, MediaChunkPayload, MediaEndPayload,
                                 MediaAckPayload, ClipboardPushPayload, ErrorPayload>;

    FennowMessage() = default;
    /// Wraps a payload record in its case.
    template <class P>
        requires(!std::is_same_v<std::remove_cvref_t<P>, FennowMessage> && std::is_constructible_v<Payload, P &&>)
    FennowMessage(P&& payload) : payload_(std::forward<P>(payload)) {}

    static FennowMessage hello(HelloPayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage pairRequest(PairRequestPayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage pairAck(PairAckPayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage authChallenge(AuthChallengePayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage authOk(AuthOkPayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage heartbeat(HeartbeatPayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage hostContextUpdate(HostContextUpdatePayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage textPreeditUpdate(TextPreeditUpdatePayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage textCommit(TextCommitPayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage utteranceCommitted(UtteranceCommittedPayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage keyEvent(KeyEventPayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage mediaBegin(MediaBeginPayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage mediaChunk(std::uint32_t transferID, Bytes data) {
        return FennowMessage(MediaChunkPayload{transferID, std::move(data)});
    }
    static FennowMessage mediaEnd(MediaEndPayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage mediaAck(MediaAckPayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage clipboardPush(ClipboardPushPayload p) { return FennowMessage(std::move(p)); }
    static FennowMessage error(ErrorPayload p) { return FennowMessage(std::move(p)); }

    /// The MessageType of this case.
    MessageType messageType() const noexcept { return allMessageTypes[payload_.index()]; }

    const Payload& payload() const noexcept { return payload_; }
    Payload& payload() noexcept { return payload_; }

    /// The payload record when this message holds that case, else nullptr.
    template <class P>
    const P* getIf() const noexcept { return std::get_if<P>(&payload_); }
    template <class P>
    bool is() const noexcept { return std::holds_alternative<P>(payload_); }

    /// The frame of this message: version 1, `flags`, its type and `streamID` (for mediaChunk the
    /// transfer id instead), the payload JSON (for mediaChunk the raw data). No length check here;
    /// FrameCodec::encode refuses an oversized payload. Throws the JSON writer's error
    /// (nlohmann::json::type_error) for text that is not valid UTF-8.
    FennowFrame encodeFrame(std::uint32_t streamID = 0, FrameFlags flags = {}) const;

    /// The message of a frame, chosen by its message type; version and flags are not looked at.
    /// Throws JSONDecodingError.
    static FennowMessage decode(const FennowFrame& frame);
    /// As above; a mediaChunk takes over the frame's payload instead of copying it.
    static FennowMessage decode(FennowFrame&& frame);

    bool operator==(const FennowMessage&) const = default;

private:
    Payload payload_;
};

static_assert(std::variant_size_v<FennowMessage::Payload> == allMessageTypes.size());

// A message stream has no bound; what a message costs against a read-ahead (AsyncStream.h) is the
// bytes it carries: a media chunk's data, the text of dictation and clipboard pushes.
template <>
struct AsyncStreamDefaultBound<FennowMessage> {
    static constexpr AsyncStreamBound bound{};
    static std::size_t cost(const FennowMessage& message) {
        if (const auto* chunk = message.getIf<MediaChunkPayload>()) return chunk->data.size();
        if (const auto* preedit = message.getIf<TextPreeditUpdatePayload>()) return preedit->text.size();
        if (const auto* commit = message.getIf<TextCommitPayload>()) return commit->text.size();
        if (const auto* push = message.getIf<ClipboardPushPayload>()) return push->text ? push->text->size() : 0;
        return 0;
    }
};

}  // namespace fennow
