#include "Companion/MacFennowCoordinator+Private.h"

#include <utility>

namespace fennow {

// MARK: - Live text an input method took with it, and text owed to the field
//
// The input method shows the phone's live text as preedit that nothing but the input method itself
// commits (`docs/architecture/input-method.md`): an input method that goes away takes that text from
// its field, uncommitted, and the utterance is still the phone's to finish. This file keeps the whole
// of that recovery, and the text owed after the input method committed an utterance itself; its rules:
//  1. "Shown" (`InputMethodPeer::shown`): the last set_marked_text reached the peer while it reported
//     its context active, and no commit of that utterance, no commit without an id, no
//     clear_marked_text and no path insertion followed (`noteShownText`, for every broadcast).
//     Leaving the field (im_deactivated) or a Mac-side commit of that id ends it as well. "Reached"
//     means written to it: a broadcast whose write failed (the input method was dying) counts for
//     nothing (`InputMethodPeer::writtenShown`).
//  2. A peer that goes away while it showed text of the receiver's active utterance leaves that
//     utterance open: nothing of it was typed, and the phone is told nothing (`handleInputMethodGone`).
//     A peer the coordinator closed itself, or the coordinator's own stop, changes nothing either.
//  3. The next input method that reports itself in a field, never a Secure Input one, is given the
//     utterance's latest text as live text again, once (`showLiveTextAgain`, called at every
//     im_activated); the phone's next revision or commit goes on from there. The text belongs to the
//     session and ends with it, or with the utterance. An input method that connects meanwhile is made
//     the input source again (the auto-takeover), so the text does not wait for the phone's next message.
//  4. Text owed to the field (`Session::lostMarkedText`): what a newer revision the companion had, or
//     later gets, of an utterance the input method committed on its side adds after the committed
//     text; a revision that changed the committed words adds nothing (`takeLateTextOfLostMarkedText`,
//     called for every phone preedit and commit outside Secure Input). The committed text is noted
//     when the utterance closes, before anything waits, so no revision slips in between unaccounted.
//  5. What is owed is typed once, as a `rest` commit under the utterance's id (the input method types it
//     although the utterance is done there), when an input method reports itself in a field, never into
//     a Secure Input field; it belongs to the session and ends with it
//     (`deliverLostMarkedText`, also called at every im_activated). An input method that connects
//     while text is owed is made the input source again, as in 3.
//  6. Text still owed `owedTextLimit` after it became owed is dropped and the phone hears an error
//     naming it: it is never reported as typed when no field got it (`giveUpOwedTextAfterLimit`).

void MacFennowCoordinator::noteShownText(const LocalIPCMessage& message) {
    changeShownText(message);
    // Numbered per input method, with what it is to show after it (see InputMethodPeer::shownAfter).
    for (const auto& peer : inputMethodPeers_) {
        peer->shownAfter.emplace_back(++peer->queued, peer->shown);
        const std::uint64_t done = peer->written->load();
        while (peer->shownAfter.size() > 1 && peer->shownAfter[1].first <= done) peer->shownAfter.pop_front();
    }
}

void MacFennowCoordinator::changeShownText(const LocalIPCMessage& message) {
    using Focus = InputMethodPeer::Focus;
    if (const auto* marked = message.getIf<LocalIPCMessage::SetMarkedText>()) {
        // Only an active input method puts the text into a field. A closed one never gets this text:
        // what it showed before stays what it left behind.
        for (auto& peer : inputMethodPeers_) {
            if (peer->connection->isClosed()) continue;
            if (peer->focus == Focus::active && !marked->text.empty()) {
                peer->shown = InputMethodPeer::Shown{marked->utteranceID, marked->text};
            } else {
                peer->shown.reset();
            }
        }
    } else if (const auto* commit = message.getIf<LocalIPCMessage::CommitText>()) {
        // A commit without an id ends whatever phone text the input method holds.
        for (auto& peer : inputMethodPeers_) {
            if (peer->shown && (commit->utteranceID == 0 || peer->shown->utteranceID == commit->utteranceID)) {
                peer->shown.reset();
            }
        }
    } else if (message.is<LocalIPCMessage::ClearMarkedText>() || message.is<LocalIPCMessage::InsertEscapedPath>()) {
        for (auto& peer : inputMethodPeers_) peer->shown.reset();
    }
}

QCoro::Task<void> MacFennowCoordinator::handleInputMethodGone(std::shared_ptr<InputMethodPeer> peer) {
    // What it showed is what the last write that got through gave it; it left the field with it.
    auto shown = peer->writtenShown();
    peer->forgetShown();
    if (!shown || receiver_.activeUtteranceID() != shown->utteranceID) co_return;
    if (auto session = activeSession_) {
        session->liveTextToShowAgain = shown->utteranceID;
        co_await showLiveTextAgain(session);
    }
}

QCoro::Task<void> MacFennowCoordinator::showLiveTextAgain(std::shared_ptr<Session> session) {
    if (!isActive(session) || !session->liveTextToShowAgain) co_return;
    const auto id = *session->liveTextToShowAgain;
    if (receiver_.activeUtteranceID() != id || receiver_.activeText().empty()) {
        session->liveTextToShowAgain.reset();  // committed, replaced or ended meanwhile
        co_return;
    }
    // Shown only in a field an input method has taken up, and never in a password field.
    if (!inputMethodInField() || isSecureInputOn()) co_return;
    session->liveTextToShowAgain.reset();
    const std::string& text = receiver_.activeText();
    std::int64_t cursor = 0;  // at the end, in UTF-16 units
    for (const unsigned char c : text) {
        if ((c & 0xC0) != 0x80) cursor += c >= 0xF0 ? 2 : 1;
    }
    co_await broadcast(LocalIPCMessage::setMarkedText(id, text, cursor, host_.autoTakeover->hasTakenOver()));
}

QCoro::Task<void> MacFennowCoordinator::takeLateTextOfLostMarkedText(std::shared_ptr<Session> session,
                                                                      std::uint64_t utteranceID, std::string text,
                                                                      bool appendNewline) {
    auto& lost = session->lostMarkedText;
    if (!lost || lost->utteranceID != utteranceID) co_return;
    // The phone folds the text it had when it heard of the commit; a later revision sent before
    // that is what it folded. Only what such text adds after the committed text can be typed.
    const std::string& done = lost->committedText;
    if (text.size() < done.size() || text.compare(0, done.size(), done) != 0) co_return;
    lost->owedText += text.substr(done.size());
    lost->committedText = std::move(text);
    if (appendNewline) lost->owedText += "\n";
    if (!lost->owedText.empty() && !std::exchange(lost->deadlineArmed, true)) {
        giveUpOwedTextAfterLimit(session, utteranceID);
    }
    co_await deliverLostMarkedText(session);
}

QCoro::Task<void> MacFennowCoordinator::giveUpOwedTextAfterLimit(std::shared_ptr<Session> session,
                                                                  std::uint64_t utteranceID) {
    auto alive = alive_;
    co_await sleepers_->sleep(timings_.owedTextLimit);
    if (!*alive || !isActive(session)) co_return;
    auto& lost = session->lostMarkedText;
    if (!lost || lost->utteranceID != utteranceID) co_return;
    lost->deadlineArmed = false;
    if (lost->owedText.empty()) co_return;
    const std::string dropped = std::exchange(lost->owedText, std::string());
    const ErrorPayload payload{FennowErrorCode::internalError,
                               "Dictated text was not typed (no input method took it up): " + dropped, true};
    auto error = FennowMessage::error(payload);
    co_await sendToPhone(session, std::move(error));
}

QCoro::Task<void> MacFennowCoordinator::deliverLostMarkedText(std::shared_ptr<Session> session) {
    auto alive = alive_;
    if (!isActive(session) || !session->lostMarkedText || session->lostMarkedText->owedText.empty()) co_return;
    // Typed only into a field an input method has taken up, and never into a password field.
    if (!inputMethodInField() || isSecureInputOn()) co_return;
    auto text = std::exchange(session->lostMarkedText->owedText, std::string());
    auto commit = LocalIPCMessage::commitRest(session->lostMarkedText->utteranceID, std::move(text),
                                              host_.autoTakeover->hasTakenOver());
    co_await broadcast(std::move(commit));
    if (!*alive) co_return;
    lastCommitBroadcastAt_ = std::chrono::steady_clock::now();
}

}  // namespace fennow
