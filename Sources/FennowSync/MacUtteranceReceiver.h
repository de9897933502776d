#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "FennowProtocol/FennowMessage.h"

namespace fennow {

// One step the companion carries out for the receiver, in the order returned.
struct MacReceiverEffect {
    // Show the text as marked text through the input method.
    struct UpdateMarkedText {
        std::string text;
        std::int64_t cursorUTF16Offset = 0;
        bool operator==(const UpdateMarkedText&) const = default;
    };
    // Commit the text through the input method.
    struct CommitText {
        std::string text;
        bool appendNewline = false;
        bool operator==(const CommitText&) const = default;
    };
    // Post the key.
    struct DispatchKeyEvent {
        KeyEventPayload keyEvent;
        bool operator==(const DispatchKeyEvent&) const = default;
    };
    // Send `utteranceCommitted` to the phone.
    struct NotifyClientCommitted {
        UtteranceCommittedPayload payload;
        bool operator==(const NotifyClientCommitted&) const = default;
    };
    // Tell the phone that Secure Input blocks the input.
    struct BlockedBySecureInput {
        bool operator==(const BlockedBySecureInput&) const = default;
    };

    using Value = std::variant<UpdateMarkedText, CommitText, DispatchKeyEvent, NotifyClientCommitted, BlockedBySecureInput>;
    Value value;

    static MacReceiverEffect updateMarkedText(std::string text, std::int64_t cursorUTF16Offset) {
        return {UpdateMarkedText{std::move(text), cursorUTF16Offset}};
    }
    static MacReceiverEffect commitText(std::string text, bool appendNewline) {
        return {CommitText{std::move(text), appendNewline}};
    }
    static MacReceiverEffect dispatchKeyEvent(KeyEventPayload keyEvent) { return {DispatchKeyEvent{keyEvent}}; }
    static MacReceiverEffect notifyClientCommitted(UtteranceCommittedPayload payload) {
        return {NotifyClientCommitted{payload}};
    }
    static MacReceiverEffect blockedBySecureInput() { return {BlockedBySecureInput{}}; }

    template <class T>
    const T* getIf() const noexcept { return std::get_if<T>(&value); }

    bool operator==(const MacReceiverEffect&) const = default;
};

// The companion's side of dictation: turns the phone's preedits, commits and keys into ordered
// effects. A revision never goes backwards, a committed utterance is never shown or committed twice,
// and text replaced by a newer utterance is committed rather than lost. A plain value without
// locks; its owner calls it from one thread, one input at a time.
class MacUtteranceReceiver {
public:
    // Remembers at least 8 committed ids: max(8, maxRememberedCommittedIDs).
    explicit MacUtteranceReceiver(std::size_t maxRememberedCommittedIDs);

    std::optional<std::uint64_t> activeUtteranceID() const { return activeUtteranceID_; }
    std::uint32_t activeRevision() const { return activeRevision_; }
    const std::string& activeText() const { return activeText_; }
    bool secureInputEnabled() const { return secureInputEnabled_; }
    std::size_t maxRememberedCommittedIDs() const { return maxRememberedCommittedIDs_; }
    // Remembered closed utterance ids, oldest first.
    const std::deque<std::uint64_t>& committedIDs() const { return committedIDs_; }
    bool isRememberedAsCommitted(std::uint64_t utteranceID) const { return committedIDSet_.contains(utteranceID); }

    void setSecureInputEnabled(bool enabled) { secureInputEnabled_ = enabled; }

    std::vector<MacReceiverEffect> receivePreedit(const TextPreeditUpdatePayload& preedit);
    std::vector<MacReceiverEffect> receiveCommit(const TextCommitPayload& commit);
    // Commits any marked phone text (telling the phone), then posts the key.
    std::vector<MacReceiverEffect> receiveKeyEvent(const KeyEventPayload& keyEvent);

    // The Mac side closed the active utterance, whichever it is (a phone key, the end of a session).
    std::vector<MacReceiverEffect> handleMacInterrupt(CommitReason reason);

    // The input method committed the marked text of `utteranceID` itself. Only that utterance is
    // closed: when it is the active one it is closed as above; otherwise the id is remembered as
    // committed, the active utterance stays marked, and the phone is told about that id alone.
    std::vector<MacReceiverEffect> handleMacInterrupt(CommitReason reason, std::uint64_t utteranceID);

    // Forgets the active utterance and every remembered id.
    void resetSession();

private:
    void rememberCommitted(std::uint64_t utteranceID);
    void clearActive();

    std::optional<std::uint64_t> activeUtteranceID_;
    std::uint32_t activeRevision_ = 0;
    std::string activeText_;
    bool secureInputEnabled_ = false;
    std::deque<std::uint64_t> committedIDs_;
    std::unordered_set<std::uint64_t> committedIDSet_;
    std::size_t maxRememberedCommittedIDs_;
};

} // namespace fennow
