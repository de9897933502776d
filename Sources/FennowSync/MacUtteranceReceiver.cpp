/*
 * Turns each incoming preedit, commit, key or interrupt into a list of effects that the caller
 * carries out in order. The state is one active utterance (id, revision, text) and a bounded
 * memory of closed ids. A preedit opens or refreshes the active utterance; closing an utterance
 * stores its id, so later preedits and commits for it are dropped for as long as the id is
 * remembered. While secure input is on, preedits, commits and keys from the phone change no state
 * and yield only the blocked effect, but interrupts still close utterances.
 */
#include "FennowSync/MacUtteranceReceiver.h"

#include <algorithm>

namespace fennow {

MacUtteranceReceiver::MacUtteranceReceiver(std::size_t maxRememberedCommittedIDs)
    : maxRememberedCommittedIDs_(std::max<std::size_t>(8, maxRememberedCommittedIDs)) {}

std::vector<MacReceiverEffect> MacUtteranceReceiver::receivePreedit(const TextPreeditUpdatePayload& preedit) {
    if (secureInputEnabled_) return {MacReceiverEffect::blockedBySecureInput()};
    if (isRememberedAsCommitted(preedit.utteranceID)) return {};  // a late update of a closed utterance

    std::vector<MacReceiverEffect> effects;
    if (activeUtteranceID_) {
        const std::uint64_t activeID = *activeUtteranceID_;
        // With utterance 7 active at revision 3, 7/3 and 6/9 are dropped, 7/4 replaces the text,
        // and 8/1 closes 7 and takes its place.
        if (preedit.utteranceID < activeID ||
            (preedit.utteranceID == activeID && preedit.revision <= activeRevision_)) {
            return {};  // stale: only a strictly newer revision of the same utterance is taken
        }
        if (preedit.utteranceID > activeID) {
            // A newer utterance supersedes the active one: its text is committed, not lost.
            if (!activeText_.empty()) effects.push_back(MacReceiverEffect::commitText(activeText_, false));
            rememberCommitted(activeID);
        }
    }
    activeUtteranceID_ = preedit.utteranceID;
    activeRevision_ = preedit.revision;
    activeText_ = preedit.text;
    effects.push_back(MacReceiverEffect::updateMarkedText(preedit.text, preedit.cursorUTF16Offset));
    return effects;
}

std::vector<MacReceiverEffect> MacUtteranceReceiver::receiveCommit(const TextCommitPayload& commit) {
    if (secureInputEnabled_) return {MacReceiverEffect::blockedBySecureInput()};
    if (isRememberedAsCommitted(commit.utteranceID)) return {};  // a repeated commit
    // The id is stored even if no preedit ever made it active, so a preedit that arrives after its
    // commit is dropped.
    rememberCommitted(commit.utteranceID);
    if (activeUtteranceID_ == commit.utteranceID) clearActive();
    return {MacReceiverEffect::commitText(commit.text, commit.appendNewline)};
}

std::vector<MacReceiverEffect> MacUtteranceReceiver::receiveKeyEvent(const KeyEventPayload& keyEvent) {
    if (secureInputEnabled_) return {MacReceiverEffect::blockedBySecureInput()};
    // The marked text is committed first, so the key acts after it.
    std::vector<MacReceiverEffect> effects = handleMacInterrupt(CommitReason::controlKey);
    effects.push_back(MacReceiverEffect::dispatchKeyEvent(keyEvent));
    return effects;
}

std::vector<MacReceiverEffect> MacUtteranceReceiver::handleMacInterrupt(CommitReason reason) {
    if (!activeUtteranceID_) return {};
    const std::uint64_t formerID = *activeUtteranceID_;
    // Taken out before clearActive empties the field.
    std::string formerText = std::move(activeText_);
    rememberCommitted(formerID);
    clearActive();

    std::vector<MacReceiverEffect> effects;
    // Empty text needs no commit, but the phone is still told that the utterance closed.
    if (!formerText.empty()) effects.push_back(MacReceiverEffect::commitText(std::move(formerText), false));
    effects.push_back(MacReceiverEffect::notifyClientCommitted(UtteranceCommittedPayload{formerID, reason}));
    return effects;
}

std::vector<MacReceiverEffect> MacUtteranceReceiver::handleMacInterrupt(CommitReason reason, std::uint64_t utteranceID) {
    if (activeUtteranceID_ == utteranceID) return handleMacInterrupt(reason);
    rememberCommitted(utteranceID);
    return {MacReceiverEffect::notifyClientCommitted(UtteranceCommittedPayload{utteranceID, reason})};
}

void MacUtteranceReceiver::resetSession() {
    clearActive();
    committedIDs_.clear();
    committedIDSet_.clear();
}

void MacUtteranceReceiver::rememberCommitted(std::uint64_t utteranceID) {
    if (!committedIDSet_.insert(utteranceID).second) return;
    committedIDs_.push_back(utteranceID);
    // The deque holds the age order and the set answers lookups, so both change together. With a
    // limit of 8, the ninth id pushes out the oldest.
    while (committedIDs_.size() > maxRememberedCommittedIDs_) {
        committedIDSet_.erase(committedIDs_.front());
        committedIDs_.pop_front();
    }
}

void MacUtteranceReceiver::clearActive() {
    activeUtteranceID_.reset();
    activeRevision_ = 0;
    activeText_.clear();
}

} // namespace fennow
