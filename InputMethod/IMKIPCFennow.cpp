#include "IMKIPCFennow.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "TalvixFennowInputController.h"

namespace fennow {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One word of a text: where it starts, where it ends, and where the word after it starts.
struct WordSpan {
    std::size_t start;
    std::size_t end;
    std::size_t next;
};

std::vector<WordSpan> wordsOf(const std::string& text) {
    std::vector<WordSpan> words;
    std::size_t i = 0;
    while (i < text.size() && isSpace(text[i])) ++i;
    while (i < text.size()) {
        WordSpan word{i, i, i};
        while (word.end < text.size() && !isSpace(text[word.end])) ++word.end;
        word.next = word.end;
        while (word.next < text.size() && isSpace(text[word.next])) ++word.next;
        words.push_back(word);
        i = word.next;
    }
    return words;
}

}  // namespace

std::size_t IMKIPCFennow::settledLength(const std::string& previous, const std::string& current) {
    const auto words = wordsOf(current);
    std::size_t settled = 0;
    // The last word of `current` is still being said.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const std::size_t end = words[i].end;
        if (previous.size() < end || previous.compare(0, end, current, 0, end) != 0) break;
        if (previous.size() > end && !isSpace(previous[end])) break;  // the word grew since
        settled = words[i].next;
    }
    return settled;
}

std::size_t IMKIPCFennow::untypedStart(const std::string& text, const std::string& typed, std::string* changed) {
    if (text.compare(0, typed.size(), typed) == 0) return typed.size();
    // A later revision reworded typed words: the field keeps them as typed, and the words of `text` in their
    // place, word for word, are skipped; those that differ are named.
    const auto words = wordsOf(text);
    const auto typedWords = wordsOf(typed);
    const std::size_t skipped = std::min(words.size(), typedWords.size());
    const std::size_t start = skipped == 0 ? 0 : words[skipped - 1].next;
    std::size_t same = 0;
    while (same < skipped && text.compare(words[same].start, words[same].end - words[same].start, typed,
                                          typedWords[same].start, typedWords[same].end - typedWords[same].start) == 0) {
        ++same;
    }
    if (changed && same < skipped) {
        *changed = text.substr(words[same].start, words[skipped - 1].end - words[same].start);
    }
    return start;
}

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
    typedPrefix_.clear();
    previousRevision_.clear();
    phoneController_.reset();
}

void IMKIPCFennow::showPhoneText(TalvixFennowInputController& controller) {
    const std::size_t start = untypedStart(activeMarkedText_, typedPrefix_, nullptr);
    const auto cursor = activeCursorUTF16Offset_ - utf16Length(activeMarkedText_.substr(0, start));
    controller.applyMarkedText(activeMarkedText_.substr(start), std::max<std::int64_t>(cursor, 0),
                               InputClient::MarkedTextOwner::phone);
}

void IMKIPCFennow::typeSettledWords(TalvixFennowInputController& controller) {
    if (!controller.client().commitsItsOwnCopy() || !activeUtteranceID_) return;
    // Once a revision reworded typed words, the rest waits for the commit.
    if (activeMarkedText_.compare(0, typedPrefix_.size(), typedPrefix_) != 0) return;
    const std::size_t settled = settledLength(previousRevision_, activeMarkedText_);
    if (settled <= typedPrefix_.size()) return;
    const std::uint64_t id = *activeUtteranceID_;
    std::string words = activeMarkedText_.substr(typedPrefix_.size(), settled - typedPrefix_.size());
    typedPrefix_ = activeMarkedText_.substr(0, settled);
    controller.client().willInsertConfirmed();
    controller.client().insertBesideLiveText(words);
    controller.client().confirmInserted([this, id, words = std::move(words)](bool typed) {
        if (!typed) sendAsync(LocalIPCMessage::textNotTyped(id, words, true));
    });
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
                                   const std::string& text, std::optional<LocalIPCMessage> typed, bool partial) {
    controller.client().willInsertConfirmed();
    controller.insertText(text);
    controller.client().confirmInserted(
        [this, utteranceID, text, typed = std::move(typed), partial](bool wasTyped) {
            if (!wasTyped) sendAsync(LocalIPCMessage::textNotTyped(utteranceID, text, partial));
            // A part of the utterance is in the field: the report goes too, after the piece that is not.
            if (typed && (wasTyped || partial)) sendAsync(*typed);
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
            if (activeUtteranceID_ != m.utteranceID) {
                typedPrefix_.clear();
                previousRevision_.clear();
            } else if (m.text != activeMarkedText_) {
                // The same text sent again (shown again after a focus change) is no new revision.
                previousRevision_ = activeMarkedText_;
            }
            activeUtteranceID_ = m.utteranceID;
            activeMarkedText_ = m.text;
            activeCursorUTF16Offset_ = m.cursorUTF16Offset;
            if (controller) {
                phoneController_ = controller;
                typeSettledWords(*controller);
                showPhoneText(*controller);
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
                if (phoneController() == controller && !activeMarkedText_.empty()) showPhoneText(*controller);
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
            std::string text = m.text;
            bool allTyped = false;  // every word of it was typed as it settled
            if (activeUtteranceID_ && m.utteranceID == *activeUtteranceID_ && !typedPrefix_.empty()) {
                // Its settled words are typed already: the rest is typed, and words the phone reworded
                // after they were typed are named to it.
                std::string changed;
                text = text.substr(untypedStart(text, typedPrefix_, &changed));
                if (!changed.empty()) sendAsync(LocalIPCMessage::textNotTyped(m.utteranceID, changed, true));
                allTyped = text.empty() && !m.appendNewline;
            }
            if (m.utteranceID == 0 || !activeUtteranceID_ || m.utteranceID == *activeUtteranceID_) {
                if (phoneController() != controller) unshowPhoneText();
                clearPhoneState();
            }
            if (m.appendNewline) text += "\n";
            if (!fieldTakesIt) {
                // No field can take it: the phone hears that it was not typed.
                if (!allTyped) sendAsync(LocalIPCMessage::textNotTyped(m.utteranceID, text));
                return;
            }
            if (allTyped) {
                controller->applyMarkedText("", 0, InputClient::MarkedTextOwner::phone);
            } else {
                insertConfirmed(*controller, m.utteranceID, text, std::nullopt);
            }
            // A commit of another utterance leaves the active one's text marked where it was.
            if (phoneController() == controller && !activeMarkedText_.empty()) showPhoneText(*controller);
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
    // A program that types its own copy never holds the phone text (it is shown beside the field): its
    // reset typed none of it, and the text stays live.
    if (cause == FlushCause::clientReset && controller.client().commitsItsOwnCopy()) return;
    const std::uint64_t id = *activeUtteranceID_;
    const std::string text = activeMarkedText_;
    std::string changed;
    const bool partlyTyped = !typedPrefix_.empty();
    const std::string untyped = text.substr(untypedStart(text, typedPrefix_, &changed));
    clearPhoneState();
    rememberFlushed(id);
    if (!changed.empty()) sendAsync(LocalIPCMessage::textNotTyped(id, changed, true));
    // The report names the whole text: the companion types what the phone adds after it.
    auto report = LocalIPCMessage::macInterruptCommitted(id, text, CommitReason::macInterrupt);
    if (untyped.empty()) {
        controller.applyMarkedText("", 0, InputClient::MarkedTextOwner::phone);
        sendAsync(report);
        return;
    }
    insertConfirmed(controller, id, untyped, std::move(report), partlyTyped);
}

void IMKIPCFennow::unregisterController(TalvixFennowInputController& controller) {
    const bool isActive = activeController().get() == &controller;
    // The field's preedit went with its focus, uncommitted (nothing but this program commits phone text,
    // and a program that types its own copy never holds it); what is sent now may reach the next field, so
    // only our side forgets it. Words typed as they settled stay typed; the rest is pending.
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
    showPhoneText(controller);
}

void IMKIPCFennow::withdrawPhoneText(TalvixFennowInputController& controller) {
    if (phoneController().get() == &controller) unshowPhoneText();
}

}  // namespace fennow
