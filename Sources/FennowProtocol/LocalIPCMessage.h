#pragma once
// Messages between the companion and its input method over the local Unix socket, and their
// framing: a 4-byte big-endian body length followed by one flat JSON object with a "kind" key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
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
#include "FennowProtocol/FennowMessage.h"
#include "FennowProtocol/JSONDecodingError.h"

namespace fennow {

/// The fields of each LocalIPCMessage case (also reachable as LocalIPCMessage::SetMarkedText, ...).
namespace ipc {

// companion -> input method
// "keys_as_typed" (on SetMarkedText and CommitText): our input source was selected for this text in place
// of the user's own; keys the user types in the field after it go to the application as typed (no
// composition) until our engine is switched away. Written only when true; missing reads as false.
struct SetMarkedText {
    std::uint64_t utteranceID = 0;       // "utterance_id"
    std::string text;                    // "text"
    std::int64_t cursorUTF16Offset = 0;  // "cursor_utf16_offset"
    bool keysAsTyped = false;            // "keys_as_typed"
    bool operator==(const SetMarkedText&) const = default;
};
struct CommitText {
    std::uint64_t utteranceID = 0;  // "utterance_id"
    std::string text;               // "text"
    bool appendNewline = false;     // "append_newline"
    bool keysAsTyped = false;       // "keys_as_typed"
    // "rest": what the phone added to an utterance the input method had already committed on its
    // side (sent before the phone heard so): typed although that utterance is done, and touching no
    // marked text. Written only when true.
    bool rest = false;
    bool operator==(const CommitText&) const = default;
};
struct InsertEscapedPath {
    std::string path;  // "path", already quoted for a shell
    bool operator==(const InsertEscapedPath&) const = default;
};
struct ClearMarkedText {
    // "phone_session": sent when a phone session starts or ends, naming it. Utterance ids belong to
    // one phone session (a phone numbers them from 1 on every connection), so a receiver forgets the
    // ids it knew. Written only when present; a reader that does not know the key ignores it.
    std::optional<std::uint64_t> phoneSession;
    bool operator==(const ClearMarkedText&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
// input method -> companion
struct ImActivated {
    std::optional<std::string> clientBundleID;  // "client_bundle_id"
    // "secure_input": the focused field takes a password or PIN. Written only when true; a
    // reader that does not know the key ignores it, a missing or null value reads as false.
    bool secureInput = false;
    bool operator==(const ImActivated&) const = default;
};
struct ImDeactivated {
    bool operator==(const ImDeactivated&) const = default;
};
struct MacInterruptCommitted {
    std::uint64_t utteranceID = 0;               // "utterance_id"
    std::string committedText;                   // "committed_text"
    CommitReason reason = CommitReason::timer;   // "reason"
    bool operator==(const MacInterruptCommitted&) const = default;
};
struct PhysicalKeyPressed {
    bool operator==(const PhysicalKeyPressed&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};
// The input method could not type the text of a commit: no field had focus, or the focus left every
// field before the desktop took the text. None of it is in a field.
// "partial": only this piece of a live utterance was not typed (words the input method typed as they
// settled, or words a later revision changed after they were typed); the utterance goes on. Written
// only when true; missing reads as false.
struct TextNotTyped {
    std::uint64_t utteranceID = 0;  // "utterance_id"
    std::string text;               // "text"
    bool partial = false;           // "partial"
    bool operator==(const TextNotTyped&) const = default;
};

}  // namespace ipc

class LocalIPCMessage {
public:
    /// The "kind" strings, in case order.
    enum class Kind {
        setMarkedText,
        commitText,
        insertEscapedPath,
        clearMarkedText,
        ping,
        imActivated,
        imDeactivated,
        macInterruptCommitted,
        physicalKeyPressed,
        pong,
        textNotTyped,
    };

    using SetMarkedText = ipc::SetMarkedText;
    using CommitText = ipc::CommitText;
    using InsertEscapedPath = ipc::InsertEscapedPath;
    using ClearMarkedText = ipc::ClearMarkedText;
    using Ping = ipc::Ping;
    using ImActivated = ipc::ImActivated;
    using ImDeactivated = ipc::ImDeactivated;
    using MacInterruptCommitted = ipc::MacInterruptCommitted;
    using PhysicalKeyPressed = ipc::PhysicalKeyPressed;
    using Pong = ipc::Pong;
    using TextNotTyped = ipc::TextNotTyped;

    /// Alternatives in Kind order.
    using Value = std::variant<SetMarkedText, CommitText, InsertEscapedPath, ClearMarkedText, Ping, ImActivated,
                               ImDeactivated, MacInterruptCommitted, PhysicalKeyPressed, Pong, TextNotTyped>;

    LocalIPCMessage() = default;
    template <class V>
        requires(!std::is_same_v<std::remove_cvref_t<V>, LocalIPCMessage> && std::is_constructible_v<Value, V &&>)
    LocalIPCMessage(V&& value) : value_(std::forward<V>(value)) {}

    static LocalIPCMessage setMarkedText(std::uint64_t utteranceID, std::string text, std::int64_t cursorUTF16Offset,
                                         bool keysAsTyped = false) {
        return SetMarkedText{utteranceID, std::move(text), cursorUTF16Offset, keysAsTyped};
    }
    static LocalIPCMessage commitText(std::uint64_t utteranceID, std::string text, bool appendNewline,
                                      bool keysAsTyped = false) {
        return CommitText{utteranceID, std::move(text), appendNewline, keysAsTyped, false};
    }
    static LocalIPCMessage commitRest(std::uint64_t utteranceID, std::string text, bool keysAsTyped = false) {
        return CommitText{utteranceID, std::move(text), false, keysAsTyped, true};
    }
    static LocalIPCMessage insertEscapedPath(std::string path) { return InsertEscapedPath{std::move(path)}; }
    static LocalIPCMessage clearMarkedText(std::optional<std::uint64_t> phoneSession = std::nullopt) {
        return ClearMarkedText{phoneSession};
    }
    static LocalIPCMessage ping() { return Ping{}; }
    static LocalIPCMessage imActivated(std::optional<std::string> clientBundleID, bool secureInput = false) {
        return ImActivated{std::move(clientBundleID), secureInput};
    }
    static LocalIPCMessage imDeactivated() { return ImDeactivated{}; }
    static LocalIPCMessage macInterruptCommitted(std::uint64_t utteranceID, std::string committedText,
                                                 CommitReason reason) {
        return MacInterruptCommitted{utteranceID, std::move(committedText), reason};
    }
    static LocalIPCMessage physicalKeyPressed() { return PhysicalKeyPressed{}; }
    static LocalIPCMessage pong() { return Pong{}; }
    static LocalIPCMessage textNotTyped(std::uint64_t utteranceID, std::string text, bool partial = false) {
        return TextNotTyped{utteranceID, std::move(text), partial};
    }

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    const Value& value() const noexcept { return value_; }

    template <class V>
    const V* getIf() const noexcept { return std::get_if<V>(&value_); }
    template <class V>
    bool is() const noexcept { return std::holds_alternative<V>(value_); }

    /// The flat JSON object ("kind" plus the fields of the kind; an absent bundle id is left out).
    nlohmann::json toJSON() const;
    /// Strict reader; throws JSONDecodingError. Keys the kind does not use are ignored.
    static LocalIPCMessage fromJSON(const nlohmann::json& object);

    bool operator==(const LocalIPCMessage&) const = default;

private:
    Value value_;
};

template <>
struct EnumStrings<LocalIPCMessage::Kind> {
    static constexpr std::array<std::pair<LocalIPCMessage::Kind, std::string_view>, 11> table{{
        {LocalIPCMessage::Kind::setMarkedText, "set_marked_text"},
        {LocalIPCMessage::Kind::commitText, "commit_text"},
        {LocalIPCMessage::Kind::insertEscapedPath, "insert_escaped_path"},
        {LocalIPCMessage::Kind::clearMarkedText, "clear_marked_text"},
        {LocalIPCMessage::Kind::ping, "ping"},
        {LocalIPCMessage::Kind::imActivated, "im_activated"},
        {LocalIPCMessage::Kind::imDeactivated, "im_deactivated"},
        {LocalIPCMessage::Kind::macInterruptCommitted, "mac_interrupt_committed"},
        {LocalIPCMessage::Kind::physicalKeyPressed, "physical_key_pressed"},
        {LocalIPCMessage::Kind::pong, "pong"},
        {LocalIPCMessage::Kind::textNotTyped, "text_not_typed"},
    }};
};

/// The local IPC framing error. Carries no user-facing text.
class LocalIPCFrameError : public std::exception {
public:
    enum class Kind { payloadTooLarge };

    static LocalIPCFrameError payloadTooLarge(std::uint64_t length) { return LocalIPCFrameError(length); }

    Kind kind() const noexcept { return Kind::payloadTooLarge; }
    /// The body length that was too large.
    std::uint64_t value() const noexcept { return length_; }
    const char* what() const noexcept override;

    bool operator==(const LocalIPCFrameError& other) const noexcept { return length_ == other.length_; }

private:
    explicit LocalIPCFrameError(std::uint64_t length) : length_(length) {}
    std::uint64_t length_;
};

/// Writer (static encode) and incremental reader of local IPC frames. Not thread-safe: one owner,
/// one serial read context.
///
/// A length over maxFrameBytes empties the buffer and throws LocalIPCFrameError (never allocated).
/// A body that does not decode is consumed first, then its JSONDecodingError is thrown; the bytes
/// behind it stay buffered for the next call. Messages cut earlier in a failing call are dropped.
class LocalIPCFrameDecoder {
public:
    static constexpr std::size_t maxFrameBytes = 262'144;

    LocalIPCFrameDecoder() = default;

    /// The 4-byte length followed by the JSON body. Throws LocalIPCFrameError for a body over
    /// maxFrameBytes, or the JSON writer's error for text that is not valid UTF-8.
    static Bytes encode(const LocalIPCMessage& message);

    /// Adds `data` and returns every message it completes, in stream order.
    std::vector<LocalIPCMessage> append(ByteView data);

    std::size_t bufferedByteCount() const noexcept { return buffer_.size(); }

private:
    Bytes buffer_;
};

}  // namespace fennow
