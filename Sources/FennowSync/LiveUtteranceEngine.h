#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FennowProtocol/FennowMessage.h"

namespace fennow {

// One step the phone application carries out for the engine, in the order returned.
struct ClientSyncEffect {
    // Send `textPreeditUpdate` to the Mac.
    struct SendPreedit {
        TextPreeditUpdatePayload payload;
        bool operator==(const SendPreedit&) const = default;
    };
    // Send `textCommit` to the Mac.
    struct SendCommit {
        TextCommitPayload payload;
        bool operator==(const SendCommit&) const = default;
    };
    // Send `keyEvent` to the Mac.
    struct SendKeyEvent {
        KeyEventPayload payload;
        bool operator==(const SendKeyEvent&) const = default;
    };
    // Move the committed text out of the live editor into the history.
    struct FoldUtteranceToHistory {
        std::uint64_t utteranceID = 0;
        std::string committedText;
        CommitReason reason = CommitReason::timer;
        bool operator==(const FoldUtteranceToHistory&) const = default;
    };
    // Replace the editor's content with this text.
    struct ResetEditorPreservingSuffix {
        std::string text;
        bool operator==(const ResetEditorPreservingSuffix&) const = default;
    };
    // The host context changed.
    struct HostContextUpdated {
        HostContextUpdatePayload payload;
        bool operator==(const HostContextUpdated&) const = default;
    };

    using Value = std::variant<SendPreedit, SendCommit, SendKeyEvent, FoldUtteranceToHistory,
                               ResetEditorPreservingSuffix, HostContextUpdated>;
    Value value;

    static ClientSyncEffect sendPreedit(TextPreeditUpdatePayload payload) { return {SendPreedit{std::move(payload)}}; }
    static ClientSyncEffect sendCommit(TextCommitPayload payload) { return {SendCommit{std::move(payload)}}; }
    static ClientSyncEffect sendKeyEvent(KeyEventPayload payload) { return {SendKeyEvent{payload}}; }
    static ClientSyncEffect foldUtteranceToHistory(std::uint64_t utteranceID, std::string committedText,
                                                   CommitReason reason) {
        return {FoldUtteranceToHistory{utteranceID, std::move(committedText), reason}};
    }
    static ClientSyncEffect resetEditorPreservingSuffix(std::string text) {
        return {ResetEditorPreservingSuffix{std::move(text)}};
    }
    static ClientSyncEffect hostContextUpdated(HostContextUpdatePayload payload) {
        return {HostContextUpdated{std::move(payload)}};
    }

    template <class T>
    const T* getIf() const noexcept { return std::get_if<T>(&value); }

    bool operator==(const ClientSyncEffect&) const = default;
};

// The phone's side of dictation: watches the editor into which dictated text arrives and decides
// when the text is sent as a preedit and when it is committed (trailing newline, length cap,
// silence, a control key). Time enters as an argument. A plain value without locks, owned and
// called by one thread.
class LiveUtteranceEngine {
public:
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;

    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Composing {
        std::uint64_t utteranceID = 0;
        std::uint32_t revision = 0;
        std::string text;
        TimePoint lastEditAt;
        bool operator==(const Composing&) const = default;
    };
    using State = std::variant<Composing, Idle>;

    // `silenceInterval` (seconds) is clamped to 0.8...3.0 (a value that is not a number gives the
    // default 1.2); `maxMarkedUTF16Length` is at least 50; an initial id of 0 gives 1.
    LiveUtteranceEngine(double silenceInterval, std::int64_t maxMarkedUTF16Length, std::uint64_t initialUtteranceID);

    const State& state() const { return state_; }
    std::uint64_t nextUtteranceID() const { return nextUtteranceID_; }
    bool hasMarkedTextRange() const { return hasMarkedTextRange_; }
    bool secureInputBlocked() const { return secureInputBlocked_; }
    const std::optional<HostContextUpdatePayload>& hostContext() const { return hostContext_; }
    double silenceInterval() const { return silenceInterval_; }
    std::int64_t maxMarkedUTF16Length() const { return maxMarkedUTF16Length_; }

    // The editor's whole text, its cursor in UTF-16 code units and whether it shows its own
    // marked range.
    std::vector<ClientSyncEffect> handleTextChanged(const std::string& text, std::int64_t cursorUTF16Offset,
                                                    bool hasMarkedTextRange, TimePoint now);
    // Called periodically; commits after `silenceInterval` without an edit.
    std::vector<ClientSyncEffect> tick(TimePoint now);
    std::vector<ClientSyncEffect> handleControlKey(FennowKeyCode key, bool isRepeat);
    // The Mac closed the utterance; `currentEditorText` is the editor's whole text.
    std::vector<ClientSyncEffect> handleMacCommitted(const UtteranceCommittedPayload& payload,
                                                     const std::string& currentEditorText);
    std::vector<ClientSyncEffect> handleHostContextUpdate(const HostContextUpdatePayload& payload);
    // The user cleared the editor or left dictation.
    std::vector<ClientSyncEffect> clearComposing();
    // An id handed out outside the composing flow. Ids wrap from the largest value to 1; 0 is never used.
    std::uint64_t allocateStandaloneUtteranceID();

    bool operator==(const LiveUtteranceEngine&) const = default;

private:
    std::uint64_t takeNextUtteranceID();
    std::vector<ClientSyncEffect> commitUtterance(std::uint64_t utteranceID, std::uint32_t revision, std::string text,
                                                  bool appendNewline, CommitReason reason);

    State state_ = Idle{};
    std::uint64_t nextUtteranceID_;
    bool hasMarkedTextRange_ = false;
    bool secureInputBlocked_ = false;
    std::optional<HostContextUpdatePayload> hostContext_;
    double silenceInterval_;
    std::int64_t maxMarkedUTF16Length_;
};

} // namespace fennow
