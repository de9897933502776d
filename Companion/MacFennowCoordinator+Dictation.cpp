#include "Companion/MacFennowCoordinator+Private.h"

#include <algorithm>
#include <utility>

#include "Companion/Localization.h"

namespace fennow {

using coordinator_detail::notPerformedError;
using coordinator_detail::secureInputError;

namespace {
constexpr const char* noInputMethodMessage = "No input method is active on the desktop";
constexpr const char* textTooLongMessage = "The text is too long for the input method";

// Whether a message with `text` fits one frame to the input method (256 KiB of JSON). Text of up to
// a sixth of that always does (JSON escapes a byte into at most six), so only longer text is encoded
// to find out.
bool fitsInputMethodFrame(const std::string& text, const LocalIPCMessage& message) {
    if (text.size() < LocalIPCFrameDecoder::maxFrameBytes / 6 - 1024) return true;
    try {
        LocalIPCFrameDecoder::encode(message);
    } catch (const LocalIPCFrameError&) {
        return false;
    } catch (...) {
    }
    return true;
}
constexpr const char* textNotTypedMessage = "Not typed, no text field had the focus";
constexpr const char* pieceNotTypedMessage = "Not typed";

std::int64_t utf8Length(const std::string& text) { return static_cast<std::int64_t>(text.size()); }
}  // namespace

// MARK: - Phone messages

QCoro::Task<void> MacFennowCoordinator::handleClientMessage(FennowMessage message, std::shared_ptr<Session> session) {
    auto alive = alive_;
    if (!isActive(session)) co_return;
    secureInputNow();

    if (message.is<HeartbeatPayload>()) {
        co_await sendToPhone(session, message);
    } else if (const auto* p = message.getIf<TextPreeditUpdatePayload>()) {
        const TextPreeditUpdatePayload preedit = *p;
        ensureOurInputSourceForText();
        if (!receiver_.secureInputEnabled()) {
            co_await takeLateTextOfLostMarkedText(session, preedit.utteranceID, preedit.text, false);
            if (!*alive || !isActive(session)) co_return;
        }
        const auto prior = receiver_.activeUtteranceID();
        auto effects = receiver_.receivePreedit(preedit);
        co_await applyReceiverEffects(std::move(effects), session, prior);
        if (!*alive) co_return;
        record(DiagnosticCategory::sync, MessageType::textPreeditUpdate, utf8Length(preedit.text), session->transport);
    } else if (const auto* c = message.getIf<TextCommitPayload>()) {
        const TextCommitPayload commit = *c;
        ensureOurInputSourceForText();
        if (!receiver_.secureInputEnabled()) {
            co_await takeLateTextOfLostMarkedText(session, commit.utteranceID, commit.text, commit.appendNewline);
            if (!*alive || !isActive(session)) co_return;
        }
        auto effects = receiver_.receiveCommit(commit);
        co_await applyReceiverEffects(std::move(effects), session, commit.utteranceID);
        if (!*alive || !isActive(session)) co_return;
        setIsStreamingInput(false);
        if (host_.autoTakeover->isEnabled()) host_.autoTakeover->scheduleAutoRestore();
        record(DiagnosticCategory::sync, MessageType::textCommit, utf8Length(commit.text), session->transport);
    } else if (const auto* k = message.getIf<KeyEventPayload>()) {
        // A key mid-utterance commits that utterance's text first: under its id, as every commit.
        const auto prior = receiver_.activeUtteranceID();
        auto effects = receiver_.receiveKeyEvent(*k);
        co_await applyReceiverEffects(std::move(effects), session, prior);
        if (!*alive || !isActive(session)) co_return;
        if (host_.autoTakeover->isEnabled()) host_.autoTakeover->scheduleAutoRestore();
    } else if (const auto* b = message.getIf<MediaBeginPayload>()) {
        co_await handleMediaBegin(*b, session);
    } else if (auto* chunk = std::get_if<MediaChunkPayload>(&message.payload())) {
        auto data = std::move(chunk->data);
        co_await handleMediaChunk(chunk->transferID, std::move(data), session);
    } else if (const auto* e = message.getIf<MediaEndPayload>()) {
        co_await handleMediaEnd(*e, session);
    } else if (const auto* push = message.getIf<ClipboardPushPayload>()) {
        co_await handleClipboardPush(*push, session);
    }
    // Everything else (handshake messages, host context, commit notices, acks, errors) is ignored.
}

QCoro::Task<void> MacFennowCoordinator::applyReceiverEffects(std::vector<MacReceiverEffect> effects,
                                                             std::shared_ptr<Session> session,
                                                             std::optional<std::uint64_t> commitUtteranceID) {
    auto alive = alive_;
    bool toldSecureInput = false;
    for (auto& effect : effects) {
        if (!*alive || !isActive(session)) co_return;
        if (const auto* marked = effect.getIf<MacReceiverEffect::UpdateMarkedText>()) {
            // The first text after the takeover switched to our input source comes before its engine
            // reports itself active: it waits for it (bounded) as committed text does, once per utterance.
            // An input method that is connected without a field (the user clicked elsewhere, or its engine
            // is still coming up) holds the text until a field takes focus and shows it there: only text
            // that finds no input method at all is reported, once per utterance.
            if (inputMethodStillComing() &&
                session->noInputMethodReportedFor != receiver_.activeUtteranceID().value_or(0) &&
                session->waitedForFieldFor != receiver_.activeUtteranceID().value_or(0)) {
                session->waitedForFieldFor = receiver_.activeUtteranceID().value_or(0);
                const auto waited = co_await waitForInputMethodForText(session, toldSecureInput);
                if (waited == TextAfterWait::gone) co_return;
                if (waited == TextAfterWait::refused) continue;
            }
            co_await waitForPostedKey();
            if (!*alive || !isActive(session)) co_return;
            const auto id = receiver_.activeUtteranceID().value_or(0);
            if (!inputMethodConnected()) {
                setIsStreamingInput(false);
                co_await reportNoInputMethod(session, id);
                continue;
            }
            auto update = LocalIPCMessage::setMarkedText(id, marked->text, marked->cursorUTF16Offset,
                                                         host_.autoTakeover->hasTakenOver());
            if (!fitsInputMethodFrame(marked->text, update)) {
                setIsStreamingInput(false);
                co_await reportTextTooLong(session, id);
                continue;
            }
            setIsStreamingInput(!marked->text.empty());
            co_await broadcast(std::move(update));
        } else if (const auto* commit = effect.getIf<MacReceiverEffect::CommitText>()) {
            setIsStreamingInput(false);
            const auto id = commitUtteranceID ? *commitUtteranceID : receiver_.activeUtteranceID().value_or(0);
            // Right after the takeover switched to our input source, its engine reports itself active
            // a moment later: committed text waits for it (bounded) rather than being dropped.
            if (inputMethodStillComing()) {
                const auto waited = co_await waitForInputMethodForText(session, toldSecureInput);
                if (waited == TextAfterWait::gone) co_return;
                if (waited == TextAfterWait::refused) continue;
            }
            // An input method without a field types it into the field that has focus when it gets it, or
            // tells which text was not typed (text_not_typed).
            if (!inputMethodConnected()) {
                co_await reportNoInputMethod(session, id);
                continue;
            }
            co_await waitForPostedKey();
            if (!*alive || !isActive(session)) co_return;
            auto text = LocalIPCMessage::commitText(id, commit->text, commit->appendNewline,
                                                    host_.autoTakeover->hasTakenOver());
            if (!fitsInputMethodFrame(commit->text, text)) {
                co_await reportTextTooLong(session, id);
                continue;
            }
            session->lastSentCommit = Session::SentCommit{id, commit->text, commit->appendNewline};
            co_await broadcast(std::move(text));
            if (!*alive) co_return;
            lastCommitBroadcastAt_ = std::chrono::steady_clock::now();
        } else if (const auto* key = effect.getIf<MacReceiverEffect::DispatchKeyEvent>()) {
            co_await postKey(key->keyEvent.key, session);
        } else if (const auto* notify = effect.getIf<MacReceiverEffect::NotifyClientCommitted>()) {
            auto notice = FennowMessage::utteranceCommitted(notify->payload);
            co_await sendToPhone(session, std::move(notice));
        } else if (effect.getIf<MacReceiverEffect::BlockedBySecureInput>()) {
            setIsStreamingInput(false);
            auto error = FennowMessage::error(secureInputError());
            co_await sendToPhone(session, std::move(error));
        }
    }
}

void MacFennowCoordinator::ensureOurInputSourceForText() {
    // While our engine reports itself in the focused field, ours is the input source: asking IBus again
    // on every update of a dictation only costs time. Only the restore is pushed back then; unless the
    // restore has just given the user's source back (the engine has not left the field yet): the text
    // takes ours back.
    if (!inputMethodInField() || host_.autoTakeover->hasGivenBack()) {
        host_.autoTakeover->ensureFennowInputSourceActiveIfEnabled();
    } else if (host_.autoTakeover->isEnabled()) {
        host_.autoTakeover->scheduleAutoRestore();
    }
}

QCoro::Task<bool> MacFennowCoordinator::waitWhile(std::function<bool()> busy, std::chrono::milliseconds limit,
                                                  std::chrono::milliseconds poll) {
    auto alive = alive_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (busy() && std::chrono::steady_clock::now() < deadline) {
        co_await sleepers_->sleep(poll);
        if (!*alive) co_return false;
    }
    co_return true;
}

QCoro::Task<MacFennowCoordinator::TextAfterWait> MacFennowCoordinator::waitForInputMethodForText(
    std::shared_ptr<Session> session, bool& toldSecureInput) {
    if (!co_await waitForInputMethodAfterTakeover() || !isActive(session)) co_return TextAfterWait::gone;
    // The field our engine came up in may take a password: the text is refused like any text under
    // Secure Input.
    if (!secureInputNow()) co_return TextAfterWait::deliver;
    setIsStreamingInput(false);
    if (!std::exchange(toldSecureInput, true)) {
        auto error = FennowMessage::error(secureInputError());
        co_await sendToPhone(session, std::move(error));
    }
    co_return TextAfterWait::refused;
}

QCoro::Task<bool> MacFennowCoordinator::waitForInputMethodAfterTakeover() {
    const std::function<bool()> switching = [this] {
        return inputMethodStillComing() && host_.autoTakeover->isEnabled();
    };
    co_return co_await waitWhile(switching, timings_.inputMethodAfterTakeoverWait, std::chrono::milliseconds(25));
}

QCoro::Task<void> MacFennowCoordinator::waitForPostedKey() {
    if (!postedKeyInFlight_) co_return;
    co_await waitWhile([this] { return postedKeyInFlight_; }, timings_.textAfterKeyWait, std::chrono::milliseconds(2));
    postedKeyInFlight_ = false;
}

QCoro::Task<void> MacFennowCoordinator::reportNoInputMethod(std::shared_ptr<Session> session, std::uint64_t utteranceID) {
    co_await reportOncePerUtterance(std::move(session), &Session::noInputMethodReportedFor, utteranceID,
                                    noInputMethodMessage);
}

QCoro::Task<void> MacFennowCoordinator::reportTextTooLong(std::shared_ptr<Session> session, std::uint64_t utteranceID) {
    // Nothing of it is typed: the phone hears so, once per utterance (each longer revision would
    // say it again).
    co_await reportOncePerUtterance(std::move(session), &Session::textTooLongReportedFor, utteranceID,
                                    textTooLongMessage);
}

QCoro::Task<void> MacFennowCoordinator::reportOncePerUtterance(std::shared_ptr<Session> session,
                                                               std::optional<std::uint64_t> Session::*reportedFor,
                                                               std::uint64_t utteranceID, const char* message) {
    if ((*session).*reportedFor == utteranceID) co_return;
    (*session).*reportedFor = utteranceID;
    const ErrorPayload payload{FennowErrorCode::internalError, message, true};
    auto error = FennowMessage::error(payload);
    co_await sendToPhone(session, std::move(error));
}

QCoro::Task<void> MacFennowCoordinator::postKey(FennowKeyCode key, std::shared_ptr<Session> session) {
    auto alive = alive_;
    if (lastCommitBroadcastAt_ &&
        std::chrono::steady_clock::now() - *lastCommitBroadcastAt_ < timings_.keyAfterCommitWindow) {
        co_await sleepers_->sleep(timings_.keyAfterCommitDelay);
        if (!*alive || !isActive(session)) co_return;
    }
    bool secure = isSecureInputOn();
    bool trusted = host_.system->isAccessibilityTrusted();
    if (!secure && trusted) {
        switch (host_.keyPoster->postKeyStroke(key)) {
        case KeyPostResult::posted:
            lastSyntheticKeyAt_ = std::chrono::steady_clock::now();
            // The key goes through the field's program and IBus, a longer way than text: text that
            // follows waits for our input method to see the key go by.
            postedKeyInFlight_ = inputMethodInField();
            co_return;
        case KeyPostResult::blockedSecureInput:
            secure = true;
            break;
        case KeyPostResult::notTrusted:
            trusted = false;
            break;
        case KeyPostResult::failed:
            break;
        }
    }
    if (secure) {
        // Refused as Secure Input (a password field, a locked session, or another program holding the
        // keyboard): nothing is typed, not even through the input method, and the phone is told.
        auto error = FennowMessage::error(secureInputError());
        co_await sendToPhone(session, std::move(error));
    } else if (key == FennowKeyCode::return_ && inputMethodAvailable()) {
        // Refused for want of trust (or the events could not be made): the input method types the line break.
        auto lineFeed = LocalIPCMessage::commitText(0, "\n", false);
        co_await broadcast(std::move(lineFeed));
    } else {
        // Nothing can type it (no X display, no way to post keys, no input method for a Return): the key is
        // dropped, and the phone is told.
        if (!trusted) setStatusBannerMessage(localizedText("banner.accessibility_needed"));
        record(DiagnosticCategory::sync, MessageType::keyEvent, std::nullopt, session->transport,
               std::string("key_not_posted"));
        auto error = FennowMessage::error(notPerformedError("The desktop could not type the key"));
        co_await sendToPhone(session, std::move(error));
    }
}

// MARK: - Input method messages

QCoro::Task<void> MacFennowCoordinator::handleInputMethodMessage(LocalIPCMessage message,
                                                                 std::shared_ptr<InputMethodPeer> peer) {
    auto alive = alive_;
    if (const auto* activated = message.getIf<LocalIPCMessage::ImActivated>()) {
        peer->focus = InputMethodPeer::Focus::active;
        // A password or PIN field in focus turns Secure Input on until that input method leaves it;
        // each connection reports its own field.
        peer->secureField = activated->secureInput;
        refreshFieldSecurity();  // polls the host too
        if (auto session = activeSession_) {
            co_await showLiveTextAgain(session);
            co_await deliverLostMarkedText(session);
        }
    } else if (message.is<LocalIPCMessage::ImDeactivated>()) {
        peer->focus = InputMethodPeer::Focus::inactive;
        peer->forgetShown();  // leaving the field hands its phone text over (reported just before)
        peer->secureField = false;
        refreshFieldSecurity();  // polls the host too
    } else if (const auto* interrupt = message.getIf<LocalIPCMessage::MacInterruptCommitted>()) {
        if (peer->shown && peer->shown->utteranceID == interrupt->utteranceID) peer->forgetShown();
        // A revision the companion has that the input method had not shown yet adds to what it typed, and so
        // does one that arrives while the phone is being told: what was committed is noted before that wait,
        // as the receiver closes the utterance, so no revision in between goes by unaccounted.
        // The phone's own commit of it, sent before the report came, is ignored by the input method (it had
        // committed the utterance itself): what that commit adds is owed as well.
        const auto id = interrupt->utteranceID;
        auto session = activeSession_;
        std::optional<std::string> latest;
        bool newline = false;
        if (receiver_.activeUtteranceID() == id) {
            latest = receiver_.activeText();
        } else if (session && session->lastSentCommit && session->lastSentCommit->utteranceID == id) {
            latest = session->lastSentCommit->text;
            newline = session->lastSentCommit->appendNewline;
        }
        if (session && latest) session->lostMarkedText = Session::LostMarkedText{id, interrupt->committedText, {}};
        co_await closeUtteranceCommittedOnDesktop(id, interrupt->reason);
        if (!*alive) co_return;
        if (session && latest && !receiver_.secureInputEnabled()) {
            co_await takeLateTextOfLostMarkedText(session, id, *latest, newline);
        }
    } else if (const auto* notTyped = message.getIf<LocalIPCMessage::TextNotTyped>();
               notTyped && notTyped->partial) {
        // A piece of a live utterance that did not reach the field (or that the field holds in an earlier
        // wording): the phone hears which words; the utterance goes on.
        if (auto session = activeSession_) {
            const ErrorPayload payload{FennowErrorCode::internalError,
                                       std::string(pieceNotTypedMessage) + ": " + notTyped->text, true};
            co_await sendToPhone(session, FennowMessage::error(payload));
        }
    } else if (const auto* notTyped = message.getIf<LocalIPCMessage::TextNotTyped>()) {
        if (peer->shown && peer->shown->utteranceID == notTyped->utteranceID) peer->forgetShown();
        co_await reportTextNotTyped(notTyped->utteranceID, notTyped->text);
    } else if (message.is<LocalIPCMessage::PhysicalKeyPressed>()) {
        // Our own keys and pastes come back as "physical" key presses: ignore them for a moment.
        if (lastSyntheticKeyAt_ &&
            std::chrono::steady_clock::now() - *lastSyntheticKeyAt_ < timings_.syntheticKeyEchoWindow) {
            postedKeyInFlight_ = false;  // it reached the field: text after it may go
            co_return;
        }
        // The user's source comes back either way: at once, or the delay after the last key typed
        // (the engine passes the keys on as typed meanwhile).
        if (host_.autoTakeover->restoreOnPhysicalKey()) {
            host_.autoTakeover->restorePreviousInputSourceIfNeeded();
        } else if (host_.autoTakeover->hasTakenOver()) {
            host_.autoTakeover->scheduleAutoRestore();
        }
    }
}

QCoro::Task<void> MacFennowCoordinator::reportTextNotTyped(std::uint64_t utteranceID, std::string text) {
    // The input method took the text for a field but none took it (the focus left every field): the
    // utterance ends there, never counted as committed, and the phone hears what was not typed. One the
    // input method ended on its side (a key, a reset) is still going on at the phone, which hears no
    // commit: what its later revisions add after that text is owed to the field, as after a commit there.
    auto alive = alive_;
    auto session = activeSession_;
    std::optional<std::string> latest;
    if (receiver_.activeUtteranceID() == utteranceID) {
        latest = receiver_.activeText();
        receiver_.handleMacInterrupt(CommitReason::macInterrupt, utteranceID);
        setIsStreamingInput(false);
        if (session) session->lostMarkedText = Session::LostMarkedText{utteranceID, text, {}};
    }
    if (!session) co_return;
    const ErrorPayload payload{FennowErrorCode::internalError, std::string(textNotTypedMessage) + ": " + text, true};
    auto error = FennowMessage::error(payload);
    co_await sendToPhone(session, std::move(error));
    if (!*alive || !latest || receiver_.secureInputEnabled()) co_return;
    co_await takeLateTextOfLostMarkedText(session, utteranceID, *latest, false);
}

QCoro::Task<void> MacFennowCoordinator::closeUtteranceCommittedOnDesktop(std::uint64_t id, CommitReason reason) {
    auto alive = alive_;
    // The phone hears about an utterance closed on the desktop once; an id that is already closed
    // changes nothing.
    if (receiver_.isRememberedAsCommitted(id) && receiver_.activeUtteranceID() != id) co_return;
    auto effects = receiver_.handleMacInterrupt(reason, id);
    if (!receiver_.activeUtteranceID()) setIsStreamingInput(false);
    auto session = activeSession_;
    if (!session) co_return;
    if (effects.empty()) {
        const UtteranceCommittedPayload payload{id, reason};
        auto notice = FennowMessage::utteranceCommitted(payload);
        co_await sendToPhone(session, std::move(notice));
        co_return;
    }
    // The text itself is in the field already; only the phone is told.
    for (const auto& effect : effects) {
        if (const auto* notify = effect.getIf<MacReceiverEffect::NotifyClientCommitted>()) {
            auto notice = FennowMessage::utteranceCommitted(notify->payload);
            co_await sendToPhone(session, std::move(notice));
            if (!*alive || !isActive(session)) co_return;
        }
    }
}

}  // namespace fennow
