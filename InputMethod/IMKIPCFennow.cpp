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
    if (auto controller = activeController()) {
        sendAsync(LocalIPCMessage::imActivated(std::nullopt, controller->isSecureInput()));
    }
}

void IMKIPCFennow::handleIncomingIPC(const LocalIPCMessage& message) {
    auto controller = activeController();
    // A password or PIN field never gets the phone's text.
    const bool secure = controller && controller->isSecureInput();
    switch (message.kind()) {
        case LocalIPCMessage::Kind::setMarkedText: {
            const auto& m = *message.getIf<LocalIPCMessage::SetMarkedText>();
            if (secure || wasFlushed(m.utteranceID)) return;
            if (controller) controller->commitLocalCompositionForPhoneFennow();
            // The text is shown in the active field only; a field that is no longer active gives up
            // what it showed (it has not committed it).
            if (phoneController() != controller) unshowPhoneText();
            activeUtteranceID_ = m.utteranceID;
            activeMarkedText_ = m.text;
            activeCursorUTF16Offset_ = m.cursorUTF16Offset;
            if (controller) {
                phoneController_ = controller;
                if (!m.text.empty()) controller->notePhoneText();
                controller->applyMarkedText(m.text, m.cursorUTF16Offset, InputClient::MarkedTextOwner::phone);
            }
            return;
        }
        case LocalIPCMessage::Kind::commitText: {
            const auto& m = *message.getIf<LocalIPCMessage::CommitText>();
            if (secure || wasFlushed(m.utteranceID)) return;
            if (controller) controller->commitLocalCompositionForPhoneFennow();
            if (m.utteranceID == 0 || !activeUtteranceID_ || m.utteranceID == *activeUtteranceID_) {
                if (phoneController() != controller) unshowPhoneText();
                clearPhoneState();
            }
            std::string text = m.text;
            if (m.appendNewline) text += "\n";
            if (!controller) return;
            controller->insertText(text);
            controller->notePhoneText();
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
            flushMarkedTextAsInterrupt(*controller, FlushKind::insert);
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

void IMKIPCFennow::flushMarkedTextAsInterrupt(TalvixFennowInputController& controller, FlushKind kind) {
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
    if (kind == FlushKind::insert) {
        controller.insertText(text);
    } else {
        // The client has committed the marked text itself; only forget it on our side.
        controller.applyMarkedText("", 0, InputClient::MarkedTextOwner::phone);
    }
    sendAsync(LocalIPCMessage::macInterruptCommitted(id, text, CommitReason::macInterrupt));
}

void IMKIPCFennow::unregisterController(TalvixFennowInputController& controller) {
    const bool isActive = activeController().get() == &controller;
    flushMarkedTextAsInterrupt(controller, FlushKind::committedByClient);
    if (isActive) {
        activeController_.reset();
        sendAsync(LocalIPCMessage::imDeactivated());
    }
}

void IMKIPCFennow::withdrawPhoneText(TalvixFennowInputController& controller) {
    if (phoneController().get() == &controller) unshowPhoneText();
}

}  // namespace fennow
