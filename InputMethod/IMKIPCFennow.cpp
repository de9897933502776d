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
    phoneController_.reset();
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
            activeUtteranceID_ = m.utteranceID;
            activeMarkedText_ = m.text;
            if (controller) {
                phoneController_ = controller;
                controller->applyMarkedText(m.text, m.cursorUTF16Offset);
            }
            return;
        }
        case LocalIPCMessage::Kind::commitText: {
            const auto& m = *message.getIf<LocalIPCMessage::CommitText>();
            if (secure || wasFlushed(m.utteranceID)) return;
            if (controller) controller->commitLocalCompositionForPhoneFennow();
            if (m.utteranceID == 0 || !activeUtteranceID_ || m.utteranceID == *activeUtteranceID_) clearPhoneState();
            std::string text = m.text;
            if (m.appendNewline) text += "\n";
            if (controller) controller->client().insertText(text);
            return;
        }
        case LocalIPCMessage::Kind::insertEscapedPath: {
            const auto& m = *message.getIf<LocalIPCMessage::InsertEscapedPath>();
            if (!controller || secure) return;
            controller->commitLocalCompositionForPhoneFennow();
            flushMarkedTextAsInterrupt(*controller, FlushKind::insert);
            controller->client().insertText(m.path);
            return;
        }
        case LocalIPCMessage::Kind::clearMarkedText: {
            auto shown = phoneController_.lock();
            clearPhoneState();
            if (auto target = shown ? shown : controller) target->applyMarkedText("", 0);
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
    if (!activeUtteranceID_ || activeMarkedText_.empty()) {
        clearPhoneState();
        return;
    }
    const std::uint64_t id = *activeUtteranceID_;
    const std::string text = activeMarkedText_;
    auto shown = phoneController_.lock();
    clearPhoneState();
    rememberFlushed(id);
    if (kind == FlushKind::insert) {
        controller.client().insertText(text);
    } else {
        // The client has committed the marked text itself; only forget it on our side.
        (shown ? *shown : controller).applyMarkedText("", 0);
    }
    sendAsync(LocalIPCMessage::macInterruptCommitted(id, text, CommitReason::macInterrupt));
}

void IMKIPCFennow::unregisterController(TalvixFennowInputController& controller) {
    const bool showsPhoneText = phoneController_.lock().get() == &controller;
    const bool isActive = activeController().get() == &controller;
    // Phone text that no field shows stays pending: its commit goes to the next active field.
    if (showsPhoneText) flushMarkedTextAsInterrupt(controller, FlushKind::committedByClient);
    if (isActive) {
        activeController_.reset();
        sendAsync(LocalIPCMessage::imDeactivated());
    }
}

}  // namespace fennow
