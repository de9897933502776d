#include "IMKIPCFennow.h"

#include <algorithm>
#include <utility>

#include "TalvixFennowInputController.h"

namespace fennow {

IMKIPCFennow::IMKIPCFennow(Sender sender) : sender_(std::move(sender)) {}

void IMKIPCFennow::setActiveController(const std::shared_ptr<TalvixFennowInputController>& controller) {
    activeController_ = controller;
}

void IMKIPCFennow::sendAsync(const LocalIPCMessage& message) {
    if (sender_) sender_(message);
}

void IMKIPCFennow::clearPhoneState() {
    activeUtteranceID_.reset();
    activeMarkedText_.clear();
    activeCursorUTF16Offset_ = 0;
    phoneController_.reset();
}

void IMKIPCFennow::unshowPhoneText() {
    if (auto shown = std::exchange(phoneController_, {}).lock()) {
        shown->applyMarkedText("", 0, InputClient::MarkedTextOwner::phone);
    }
}

bool IMKIPCFennow::wasFlushed(std::uint64_t utteranceID) const {
    return utteranceID != 0 && std::find(flushedIDs_.begin(), flushedIDs_.end(), utteranceID) != flushedIDs_.end();
}

void IMKIPCFennow::rememberFlushed(std::uint64_t utteranceID) {
    if (utteranceID == 0 || wasFlushed(utteranceID)) return;
    flushedIDs_.push_back(utteranceID);
    while (flushedIDs_.size() > rememberedFlushedIDs) flushedIDs_.pop_front();
}

void IMKIPCFennow::handleConnected() {
    // A new connection may be a new companion, whose phones number their utterances afresh; what
    // was in flight on the old connection is gone with it.
    flushedIDs_.clear();
    // Either way the companion learns whether a field can take text now: a companion started while
    // the user's own input source is in front must not count on this one.
    if (auto controller = activeController()) {
        sendAsync(LocalIPCMessage::imActivated(std::nullopt, controller->isSecureInput()));
    } else {
        sendAsync(LocalIPCMessage::imDeactivated());
    }
}

void IMKIPCFennow::handleDisconnected() {
    unshowPhoneText();
    clearPhoneState();
}

void IMKIPCFennow::insertConfirmed(TalvixFennowInputController& controller, std::uint64_t utteranceID,
                                   const std::string& text, std::optional<LocalIPCMessage> typed) {
    controller.client().willInsertConfirmed();
    controller.insertText(text);
    controller.client().confirmInserted([this, utteranceID, text, typed = std::move(typed)](bool wasTyped) {
        if (!wasTyped) {
            sendAsync(LocalIPCMessage::textNotTyped(utteranceID, text));
        } else if (typed) {
            sendAsync(*typed);
        }
    });
}

void IMKIPCFennow::handleIncomingIPC(const LocalIPCMessage& message) {
    auto controller = activeController();
    // A password or PIN field never gets the phone's text.
    const bool secure = controller && controller->isSecureInput();
    switch (message.kind()) {
        case LocalIPCMessage::Kind::setMarkedText: {
            const auto& m = *message.getIf<LocalIPCMessage::SetMarkedText>();
            keysAsTyped_ = m.keysAsTyped;
            if (secure || wasFlushed(m.utteranceID)) return;
            if (controller) controller->commitLocalCompositionForPhoneFennow();
            // Keys held until now may have committed this utterance's text just above.
            if (wasFlushed(m.utteranceID)) return;
            // The text is shown in the active field only; a field that is no longer active gives up
            // what it showed (it has not committed it).
            if (phoneController() != controller) unshowPhoneText();
            activeUtteranceID_ = m.utteranceID;
            activeMarkedText_ = m.text;
            activeCursorUTF16Offset_ = m.cursorUTF16Offset;
            if (controller) {
                phoneController_ = controller;
                controller->applyMarkedText(m.text, m.cursorUTF16Offset, InputClient::MarkedTextOwner::phone);
            }
            return;
        }
        case LocalIPCMessage::Kind::commitText: {
            const auto& m = *message.getIf<LocalIPCMessage::CommitText>();
            if (m.rest) {
                // What the phone added to an utterance committed here before it heard so: typed at the
                // cursor, once (the companion sends each rest once); marked text stays as it is.
                if (!controller || secure) {
                    sendAsync(LocalIPCMessage::textNotTyped(m.utteranceID, m.text));
                    return;
                }
                controller->commitLocalCompositionForPhoneFennow();
                insertConfirmed(*controller, m.utteranceID, m.text, std::nullopt);
                if (phoneController() == controller && !activeMarkedText_.empty()) {
                    controller->applyMarkedText(activeMarkedText_, activeCursorUTF16Offset_,
                                                InputClient::MarkedTextOwner::phone);
                }
                return;
            }
            if (m.utteranceID != 0) keysAsTyped_ = m.keysAsTyped;
            if (wasFlushed(m.utteranceID)) return;
            const bool fieldTakesIt = controller && !secure;
            if (fieldTakesIt) {
                controller->commitLocalCompositionForPhoneFennow();
                // Keys held until now may have committed this utterance's text just above.
                if (wasFlushed(m.utteranceID)) return;
            }
            if (m.utteranceID == 0 || !activeUtteranceID_ || m.utteranceID == *activeUtteranceID_) {
                if (phoneController() != controller) unshowPhoneText();
                clearPhoneState();
            }
            std::string text = m.text;
            if (m.appendNewline) text += "\n";
            if (!fieldTakesIt) {
                // No field can take it: the phone hears that it was not typed.
                sendAsync(LocalIPCMessage::textNotTyped(m.utteranceID, text));
                return;
            }
            insertConfirmed(*controller, m.utteranceID, text, std::nullopt);
            // A commit of another utterance leaves the active one's text marked where it was.
            if (phoneController() == controller && !activeMarkedText_.empty()) {
                controller->applyMarkedText(activeMarkedText_, activeCursorUTF16Offset_,
                                            InputClient::MarkedTextOwner::phone);
            }
            return;
        }
        case LocalIPCMessage::Kind::insertEscapedPath: {
            const auto& m = *message.getIf<LocalIPCMessage::InsertEscapedPath>();
            if (!controller || secure) return;
            controller->commitLocalCompositionForPhoneFennow();
            flushMarkedTextAsInterrupt(*controller, FlushCause::insertion);
            controller->insertText(m.path);
            return;
        }
        case LocalIPCMessage::Kind::clearMarkedText: {
            // Only the phone's text is touched: a local composition stays as it is.
            unshowPhoneText();
            clearPhoneState();
            if (message.getIf<LocalIPCMessage::ClearMarkedText>()->phoneSession) flushedIDs_.clear();
            return;
        }
        case LocalIPCMessage::Kind::ping:
            sendAsync(LocalIPCMessage::pong());
            return;
        default:
            return;
    }
}

void IMKIPCFennow::flushMarkedTextAsInterrupt(TalvixFennowInputController& controller, FlushCause cause) {
    // Only the field that shows the phone text commits it; pending text is typed nowhere.
    if (phoneController().get() != &controller) return;
    if (!activeUtteranceID_ || activeMarkedText_.empty()) {
        unshowPhoneText();
        clearPhoneState();
        return;
    }
    const std::uint64_t id = *activeUtteranceID_;
    const std::string text = activeMarkedText_;
    clearPhoneState();
    rememberFlushed(id);
    auto report = LocalIPCMessage::macInterruptCommitted(id, text, CommitReason::macInterrupt);
    if (cause == FlushCause::clientReset && controller.client().commitsItsOwnCopy()) {
        // The program has typed its own copy already (the last revision it got, which is the last
        // sent unless one was in flight): only our side forgets it.
        controller.forgetMarkedText();
        sendAsync(report);
        return;
    }
    insertConfirmed(controller, id, text, std::move(report));
}

void IMKIPCFennow::unregisterController(TalvixFennowInputController& controller) {
    const bool isActive = activeController().get() == &controller;
    // The field's preedit went with its focus, uncommitted (nothing but this program commits phone text);
    // what is sent now may reach the next field, so only our side forgets it. A program that types its own
    // copy at a focus change (Qt's module) resets its context right after typing it, before its focus-out,
    // and the reset ended the text there; a focus-out without that reset typed nothing: the engine was
    // switched away (the daemon clears the preedit, the program never hears of a focus change), or the
    // program had no focus object left to type into.
    if (phoneController().get() == &controller) {
        phoneController_.reset();
        controller.forgetMarkedText();
    }
    if (isActive) {
        activeController_.reset();
        sendAsync(LocalIPCMessage::imDeactivated());
    }
}

void IMKIPCFennow::showPendingPhoneText(TalvixFennowInputController& controller) {
    if (phoneController() || controller.isSecureInput() || !activeUtteranceID_ || activeMarkedText_.empty()) return;
    if (activeController().get() != &controller) return;
    phoneController_ = controller.shared_from_this();
    controller.applyMarkedText(activeMarkedText_, activeCursorUTF16Offset_, InputClient::MarkedTextOwner::phone);
}

void IMKIPCFennow::withdrawPhoneText(TalvixFennowInputController& controller) {
    if (phoneController().get() == &controller) unshowPhoneText();
}

}  // namespace fennow
