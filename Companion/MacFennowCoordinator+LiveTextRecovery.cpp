#include "Companion/MacFennowCoordinator+Private.h"

#include <utility>

namespace fennow {

// MARK: - Live text an input method left behind
//
// ibus-daemon commits the preedit of an engine that goes away, so the phone's live text an input
// method showed is in its field once that input method is gone. This file keeps the whole of that
// recovery; its rules:
//  1. "Shown" (`InputMethodPeer::shown`): the last set_marked_text reached the peer while it reported
//     its context active, and no commit of that utterance, no commit without an id, no
//     clear_marked_text and no path insertion followed (`noteShownText`, for every broadcast).
//     Leaving the field (im_deactivated) or a Mac-side commit of that id ends it as well. "Reached"
//     means written to it: a broadcast whose write failed (the input method was dying) counts for
//     nothing (`InputMethodPeer::writtenShown`).
//  2. A peer that goes away while it showed text of the receiver's active utterance closes that
//     utterance as committed on the desktop (reason macInterrupt); the phone hears once
//     (`handleInputMethodGone`). A peer the coordinator closed itself, or the coordinator's own stop,
//     commits nothing.
//  3. A newer revision the companion had, or later gets, of that utterance is owed to the field for
//     what it adds after the committed text; a revision that changed the committed words adds nothing
//     (`takeLateTextOfLostMarkedText`, called for every phone preedit and commit outside Secure Input).
//  4. What is owed is typed once, under the utterance's id, when an input method reports itself in a
//     field, never into a Secure Input field; it belongs to the session and ends with it
//     (`deliverLostMarkedText`, also called at every im_activated). An input method that connects
//     while text is owed is made the input source again (the auto-takeover), so the text does not
//     wait for the phone's next message.
//  5. Text still owed `owedTextLimit` after it became owed is dropped and the phone hears an error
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
    auto alive = alive_;
    // ibus-daemon commits the preedit of an engine that goes away: the live text this input method
    // showed is in the field now, committed on the desktop's side as if the client had done it.
    // An input method that showed nothing (inactive, or its text already committed) leaves nothing.
    // What it showed is what the last write that got through gave it: a revision written after it
    // began to die never reached it, and what that revision adds is still owed (below).
    auto shown = peer->writtenShown();
    peer->forgetShown();
    if (!shown || receiver_.activeUtteranceID() != shown->utteranceID) co_return;
    const std::string latest = receiver_.activeText();
    auto session = activeSession_;
    if (session) session->lostMarkedText = Session::LostMarkedText{shown->utteranceID, shown->text, {}};
    co_await closeUtteranceCommittedOnDesktop(shown->utteranceID, CommitReason::macInterrupt);
    if (!*alive || !session || !isActive(session)) co_return;
    // A newer revision that reached the companion but never the field is owed to it.
    co_await takeLateTextOfLostMarkedText(session, shown->utteranceID, latest, false);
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
    auto commit = LocalIPCMessage::commitText(session->lostMarkedText->utteranceID, std::move(text), false);
    co_await broadcast(std::move(commit));
    if (!*alive) co_return;
    lastCommitBroadcastAt_ = std::chrono::steady_clock::now();
}

}  // namespace fennow
