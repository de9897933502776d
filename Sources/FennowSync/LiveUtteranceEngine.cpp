/*
 * Tracks the one utterance being typed and turns text changes, timer ticks, control keys and
 * incoming messages into lists of effects. It sends nothing itself: the caller gets the effects in
 * order and supplies the time. state_ is either Idle or Composing, and Composing holds the
 * utterance's ID, revision, text and last edit time. Edits produce preedits with rising revisions
 * until a newline, the length cap, silence or a control key leads to commitUtterance, or
 * handleMacCommitted or clearComposing closes the utterance. While secureInputBlocked_ is set,
 * nothing typed is sent.
 */
#include "FennowSync/LiveUtteranceEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "FennowProtocol/FennowConstants.h"
#include "FennowProtocol/UnicodeText.h"

namespace fennow {
namespace {

constexpr std::int64_t kMinimumMarkedUTF16Length = 50;

double clampedSilenceInterval(double seconds) {
    // NaN must be caught first, because its comparisons are all false and std::clamp would return
    // it unchanged. Infinities need no such case and end at the nearer limit.
    if (std::isnan(seconds)) return FennowConstants::defaultSilenceCommitInterval;
    return std::clamp(seconds, FennowConstants::minSilenceCommitInterval, FennowConstants::maxSilenceCommitInterval);
}

std::uint64_t followingUtteranceID(std::uint64_t id) {
    // Wraps to 1, not 0. The constructor also replaces an initial 0 with 1, so 0 is never handed
    // out as an ID.
    return id == std::numeric_limits<std::uint64_t>::max() ? 1 : id + 1;
}

} // namespace

LiveUtteranceEngine::LiveUtteranceEngine(double silenceInterval, std::int64_t maxMarkedUTF16Length,
                                         std::uint64_t initialUtteranceID)
    : nextUtteranceID_(initialUtteranceID == 0 ? 1 : initialUtteranceID),
      silenceInterval_(clampedSilenceInterval(silenceInterval)),
      maxMarkedUTF16Length_(std::max(kMinimumMarkedUTF16Length, maxMarkedUTF16Length)) {}

std::uint64_t LiveUtteranceEngine::takeNextUtteranceID() {
    const std::uint64_t id = nextUtteranceID_;
    nextUtteranceID_ = followingUtteranceID(nextUtteranceID_);
    return id;
}

// Draws from the same counter as composed utterances, so the two kinds do not get the same ID
// short of a wrap-around.
std::uint64_t LiveUtteranceEngine::allocateStandaloneUtteranceID() { return takeNextUtteranceID(); }

std::vector<ClientSyncEffect> LiveUtteranceEngine::commitUtterance(std::uint64_t utteranceID, std::uint32_t revision,
                                                                   std::string text, bool appendNewline,
                                                                   CommitReason reason) {
    // Assigning Idle destroys the Composing value, so callers must not pass or keep references
    // into it. tick and handleControlKey move it into a local first.
    state_ = Idle{};
    std::vector<ClientSyncEffect> effects;
    // The commit takes a copy of the text because the history effect below moves it away. Swapping
    // the two lines would commit a moved-from string.
    effects.push_back(ClientSyncEffect::sendCommit(TextCommitPayload{utteranceID, revision, text, appendNewline}));
    effects.push_back(ClientSyncEffect::foldUtteranceToHistory(utteranceID, std::move(text), reason));
    effects.push_back(ClientSyncEffect::resetEditorPreservingSuffix(""));
    return effects;
}

std::vector<ClientSyncEffect> LiveUtteranceEngine::handleTextChanged(const std::string& text,
                                                                     std::int64_t cursorUTF16Offset,
                                                                     bool hasMarkedTextRange, TimePoint now) {
    // Recorded even when input is blocked, so that tick sees the current flag once the block is
    // lifted.
    hasMarkedTextRange_ = hasMarkedTextRange;
    if (secureInputBlocked_) return {};

    Composing* composing = std::get_if<Composing>(&state_);
    if (text.empty()) {
        if (composing == nullptr) return {};
        // The Mac's marked text is cleared; the utterance stays open.
        composing->revision += 1;
        composing->text.clear();
        composing->lastEditAt = now;
        return {ClientSyncEffect::sendPreedit({composing->utteranceID, composing->revision, "", 0})};
    }

    std::uint64_t utteranceID = 0;
    std::uint32_t revision = 0;
    if (composing != nullptr) {
        utteranceID = composing->utteranceID;
        // A commit made from this change carries the new revision too. After preedits 1 and 2, a
        // line feed commits with revision 3, while a later timer commit reuses revision 2.
        revision = composing->revision + 1;
    } else {
        utteranceID = takeNextUtteranceID();
        revision = 1;
    }

    // While a marked range exists, the text may still change under the input method, so neither a
    // line feed nor the cap closes the utterance. Longer text goes out as a preedit.
    if (!hasMarkedTextRange) {
        // A trailing line feed on its own (a CR LF pair is one character, not a line feed).
        const bool endsWithLineFeed = text.back() == '\n' && !(text.size() >= 2 && text[text.size() - 2] == '\r');
        if (endsWithLineFeed) {
            // The line feed travels as the appendNewline flag, not in the text: "hi\n" commits
            // "hi" with the flag set.
            return commitUtterance(utteranceID, revision, text.substr(0, text.size() - 1), true, CommitReason::newline);
        }
        const std::size_t length = unicode::utf16Length(text);
        // Reaching the limit is enough: with a limit of 50, 49 units stay a preedit and 50 commit.
        if (static_cast<std::uint64_t>(length) >= static_cast<std::uint64_t>(maxMarkedUTF16Length_)) {
            return commitUtterance(utteranceID, revision, text, false, CommitReason::cap);
        }
    }

    const auto length = static_cast<std::int64_t>(unicode::utf16Length(text));
    state_ = Composing{utteranceID, revision, text, now};
    // The cursor is kept inside the text, so for "hi" an offset of 5 becomes 2 and -1 becomes 0.
    return {ClientSyncEffect::sendPreedit({utteranceID, revision, text, std::clamp<std::int64_t>(cursorUTF16Offset, 0, length)})};
}

std::vector<ClientSyncEffect> LiveUtteranceEngine::tick(TimePoint now) {
    if (secureInputBlocked_ || hasMarkedTextRange_) return {};
    Composing* composing = std::get_if<Composing>(&state_);
    if (composing == nullptr) return {};
    // Empty text closes without a wait and without effects, since handleTextChanged sent the empty
    // preedit when the text was cleared. Typing before this tick continues the same utterance;
    // typing after it starts a new ID.
    if (composing->text.empty()) {
        state_ = Idle{};
        return {};
    }
    const double silentFor = std::chrono::duration<double>(now - composing->lastEditAt).count();
    if (silentFor < silenceInterval_) return {};
    Composing closed = std::move(*composing);
    return commitUtterance(closed.utteranceID, closed.revision, std::move(closed.text), false, CommitReason::timer);
}

std::vector<ClientSyncEffect> LiveUtteranceEngine::handleControlKey(FennowKeyCode key, bool isRepeat) {
    if (secureInputBlocked_) return {};
    std::vector<ClientSyncEffect> effects;
    if (Composing* composing = std::get_if<Composing>(&state_)) {
        Composing closed = std::move(*composing);
        // Needed for an utterance with empty text, which skips commitUtterance and would otherwise
        // stay open.
        state_ = Idle{};
        if (!closed.text.empty()) {
            effects = commitUtterance(closed.utteranceID, closed.revision, std::move(closed.text), false,
                                      CommitReason::controlKey);
        }
    }
    // The key event comes after the commit effects, so the pending text is dealt with before the
    // key acts. A repeat finds the state Idle and yields only the key event.
    effects.push_back(ClientSyncEffect::sendKeyEvent({key, isRepeat}));
    return effects;
}

std::vector<ClientSyncEffect> LiveUtteranceEngine::handleMacCommitted(const UtteranceCommittedPayload& payload,
                                                                      const std::string& currentEditorText) {
    const Composing* composing = std::get_if<Composing>(&state_);
    // Ignores a message about another utterance or one already closed here, so a duplicate does
    // not reset the editor again.
    if (composing == nullptr || composing->utteranceID != payload.utteranceID) return {};
    // Copied because composing points into state_, which the next line overwrites.
    const std::string composed = composing->text;
    state_ = Idle{};

    std::string suffix;
    if (!composed.empty()) {
        // Keeps what was typed beyond the composed text: with "hel" composed and "hello" in the
        // editor, "lo" stays. If the editor no longer starts with the composed text, the suffix is
        // empty.
        if (auto rest = unicode::remainderAfterCharacterPrefix(currentEditorText, composed)) suffix = std::move(*rest);
    }
    std::vector<ClientSyncEffect> effects;
    if (!composed.empty()) {
        effects.push_back(ClientSyncEffect::foldUtteranceToHistory(payload.utteranceID, composed, payload.reason));
    }
    effects.push_back(ClientSyncEffect::resetEditorPreservingSuffix(std::move(suffix)));
    return effects;
}

std::vector<ClientSyncEffect> LiveUtteranceEngine::handleHostContextUpdate(const HostContextUpdatePayload& payload) {
    hostContext_ = payload;
    // An utterance that is open when the block starts stays in state_, but edits, ticks and
    // control keys return no effects until a later update clears the flag.
    secureInputBlocked_ = payload.secureInputEnabled;
    return {ClientSyncEffect::hostContextUpdated(payload)};
}

std::vector<ClientSyncEffect> LiveUtteranceEngine::clearComposing() {
    hasMarkedTextRange_ = false;
    const Composing* composing = std::get_if<Composing>(&state_);
    if (composing == nullptr) return {ClientSyncEffect::resetEditorPreservingSuffix("")};
    const std::uint64_t utteranceID = composing->utteranceID;
    // The next revision marks the empty preedit as newer than the last one sent. The utterance is
    // dropped without a commit or a history entry.
    const std::uint32_t revision = composing->revision + 1;
    state_ = Idle{};
    if (secureInputBlocked_) return {ClientSyncEffect::resetEditorPreservingSuffix("")};
    return {ClientSyncEffect::sendPreedit({utteranceID, revision, "", 0}), ClientSyncEffect::resetEditorPreservingSuffix("")};
}

} // namespace fennow
