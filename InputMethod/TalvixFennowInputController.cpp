#include "TalvixFennowInputController.h"

#include <algorithm>
#include <utility>

#include "IMKIPCFennow.h"
#include "SharedIMEEngine.h"

namespace fennow {

namespace {

// Bytes of the UTF-8 sequence starting with `lead` (1 for a stray byte).
std::size_t sequenceLength(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2) return 2;
    return 1;
}

}  // namespace

std::int64_t utf16Length(const std::string& text) {
    std::int64_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        units += n == 4 ? 2 : 1;
        i += n;
    }
    return units;
}

int utf16OffsetToCharacterOffset(const std::string& text, std::int64_t utf16Offset) {
    std::int64_t units = 0;
    int characters = 0;
    for (std::size_t i = 0; i < text.size() && units < utf16Offset;) {
        const std::size_t n = std::min(sequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
        const int width = n == 4 ? 2 : 1;
        if (units + width > utf16Offset) break;  // inside a surrogate pair
        units += width;
        ++characters;
        i += n;
    }
    return characters;
}

TalvixFennowInputController::TalvixFennowInputController(InputClient& client, IMKIPCFennow& ipc,
                                                         SharedIMEEngine& shared,
                                                         std::chrono::milliseconds keyHoldLimit)
    : client_(client), ipc_(ipc), shared_(shared), keyHoldLimit_(keyHoldLimit) {}

LocalInputSession* TalvixFennowInputController::ensureLocalSession() {
    if (!localSession_) {
        auto engine = shared_.engine();
        if (!engine) return nullptr;
        localSession_.emplace(std::move(engine), shared_.mode(), shared_.chinesePunctuationEnabled(), pageSize);
    }
    return &*localSession_;
}

void TalvixFennowInputController::sendActivated() {
    ipc_.sendAsync(LocalIPCMessage::imActivated(clientBundleID_, secureInput_));
}

void TalvixFennowInputController::activate(std::optional<std::string> clientBundleID) {
    clientBundleID_ = std::move(clientBundleID);
    if (auto* session = ensureLocalSession()) {
        session->setMode(shared_.mode());
        session->setChinesePunctuationEnabled(shared_.chinesePunctuationEnabled());
    }
    client_.updateMenu(shared_.mode(), shared_.chinesePunctuationEnabled());
    ipc_.setActiveController(shared_from_this());
    sendActivated();
    ipc_.showPendingPhoneText(*this);
}

void TalvixFennowInputController::deactivate() {
    shiftTapCandidate_ = false;
    // Keys held for this field are dropped: whatever is handed on now may reach the field that
    // takes the focus.
    heldKeys_.clear();
    ++holdGeneration_;
    passingLetters_ = false;
    dropLocalComposition();
    ipc_.unregisterController(*this);
}

void TalvixFennowInputController::dropLocalComposition() {
    hideCandidates();
    if (localSession_) localSession_->cancelAndReset();
    // The client drops the marked text with the focus, or commits it when it is kept; nothing is
    // sent for it.
    if (markedOwner_ == InputClient::MarkedTextOwner::localComposition) markedOwner_.reset();
}

void TalvixFennowInputController::commitComposition() {
    commitLocalCompositionForPhoneFennow();
    // The phone text is ours to commit: no one else commits it on a reset (but a program that
    // commits its own copy).
    ipc_.flushMarkedTextAsInterrupt(*this, IMKIPCFennow::FlushCause::clientReset);
}

void TalvixFennowInputController::setSecureInput(bool secure) {
    if (secure == secureInput_) return;
    secureInput_ = secure;
    if (secure) {
        commitLocalCompositionForPhoneFennow();
        ipc_.withdrawPhoneText(*this);
    }
    if (ipc_.activeController().get() == this) sendActivated();
}

void TalvixFennowInputController::hideCandidates() {
    if (shownState_) {
        shownState_.reset();
        client_.hideCandidates();
    }
}

namespace {

bool isLetter(const ControllerKeyEvent& event) {
    if (!event.input || event.input->kind != IMEKeyInput::Kind::character || event.input->character.size() != 1) {
        return false;
    }
    const char c = event.input->character[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool TalvixFennowInputController::handleKeyEvent(const ControllerKeyEvent& event) {
    if (event.forwarded) return false;
    if (!heldKeys_.empty() || shouldHold(event)) {
        heldKeys_.push_back(event);
        if (heldKeys_.size() == 1) {
            std::weak_ptr<TalvixFennowInputController> weak = weak_from_this();
            const unsigned generation = ++holdGeneration_;
            shared_.whenReady(
                [weak, generation] {
                    if (auto self = weak.lock(); self && self->holdGeneration_ == generation) self->releaseHeldKeys();
                },
                keyHoldLimit_);
        }
        return true;
    }
    if (passingLetters_) {
        // The word begun while the keys passed on is finished as typed.
        if (!isLetter(event) && !event.isRelease && !event.isShiftKey && !event.isModifierKey) passingLetters_ = false;
        if (passingLetters_ || !shared_.engine()) return processKeyEvent(event, false);
    }
    return processKeyEvent(event, true);
}

bool TalvixFennowInputController::shouldHold(const ControllerKeyEvent& event) const {
    return !secureInput_ && !shared_.engine() && !passingLetters_ && !event.isRelease && !event.isShiftKey &&
           !event.isModifierKey;
}

void TalvixFennowInputController::releaseHeldKeys() {
    if (heldKeys_.empty()) return;
    ++holdGeneration_;
    // Without the engine the limit has passed (or other text comes): the held keys go on as typed.
    if (!shared_.engine()) passingLetters_ = true;
    auto keys = std::exchange(heldKeys_, {});
    for (const auto& event : keys) {
        if (passingLetters_ && !isLetter(event) && !event.isRelease && !event.isShiftKey && !event.isModifierKey &&
            shared_.engine()) {
            passingLetters_ = false;
        }
        if (!processKeyEvent(event, !passingLetters_)) client_.passKey(event);
    }
}

bool TalvixFennowInputController::processKeyEvent(const ControllerKeyEvent& event, bool compose) {
    if (event.isShiftKey) {
        if (!event.isRelease) {
            shiftTapCandidate_ = !event.shortcutModifierHeld;
        } else if (std::exchange(shiftTapCandidate_, false)) {
            toggleChineseEnglishMode();
        }
        return false;
    }
    if (event.isRelease || event.isModifierKey) {
        shiftTapCandidate_ = false;
        return false;
    }

    // A physical key press. In a password or PIN field it goes to the field untouched (no phone
    // text is ever shown there, so there is none to commit).
    shiftTapCandidate_ = false;
    const unsigned insertedBefore = insertedCount_;
    if (!secureInput_) ipc_.flushMarkedTextAsInterrupt(*this, IMKIPCFennow::FlushCause::insertion);
    ipc_.sendAsync(LocalIPCMessage::physicalKeyPressed());
    if (processKeyPress(event, compose)) return true;
    // Text this key committed (the phone's, or the composition it ended) goes to the program as a
    // signal, while a key the engine does not take goes back with the reply to the key, which some
    // programs act on first (xterm through XIM: "77" after live "apple" gave "7apple7"). The key
    // follows the text through the engine instead, in the order the program receives both.
    if (insertedCount_ != insertedBefore) {
        client_.passKey(event);
        return true;
    }
    return false;
}

bool TalvixFennowInputController::processKeyPress(const ControllerKeyEvent& event, bool compose) {
    // After the companion put our engine in place of the user's own source, keys go to the field as
    // typed, with the user's layout: nothing is composed that a switch back could cut or change.
    if (secureInput_ || !compose || ipc_.keysAsTyped()) return false;
    auto* session = ensureLocalSession();
    if (!session) return false;  // the lexicon is still loading: the key goes to the field
    if (auto text = session->setMode(shared_.mode()); text && !text->empty()) insertText(*text);
    session->setChinesePunctuationEnabled(shared_.chinesePunctuationEnabled());

    if (event.input) return applySessionAction(session->handleKey(*event.input, event.capsLock));
    if (auto text = session->commitBestAndReset()) {
        hideCandidates();
        insertText(*text);
    }
    return false;
}

bool TalvixFennowInputController::applySessionAction(const IMESessionAction& action) {
    switch (action.kind) {
        case IMESessionAction::Kind::updatePreedit:
            applyMarkedText(action.state.preeditText, utf16Length(action.state.preeditText),
                            InputClient::MarkedTextOwner::localComposition);
            if (action.state.candidates.empty()) {
                hideCandidates();
            } else {
                shownState_ = action.state;
                client_.updateCandidates(action.state);
            }
            return true;
        case IMESessionAction::Kind::commit:
            hideCandidates();
            insertText(action.text);
            return true;
        case IMESessionAction::Kind::commitAndPassthrough:
            hideCandidates();
            if (!action.text.empty()) insertText(action.text);
            return false;
        case IMESessionAction::Kind::clearPreedit:
            hideCandidates();
            applyMarkedText("", 0, InputClient::MarkedTextOwner::localComposition);
            return true;
        case IMESessionAction::Kind::notHandled:
            return false;
    }
    return false;
}

void TalvixFennowInputController::applyMarkedText(const std::string& text, std::int64_t cursorUTF16Offset,
                                                  InputClient::MarkedTextOwner owner) {
    if (text.empty()) {
        if (markedOwner_ != owner) return;
        markedOwner_.reset();
        client_.setMarkedText(text, 0, owner);
        return;
    }
    markedOwner_ = owner;
    const auto clamped = std::clamp<std::int64_t>(cursorUTF16Offset, 0, utf16Length(text));
    client_.setMarkedText(text, static_cast<int>(clamped), owner);
}

void TalvixFennowInputController::insertText(const std::string& text) {
    markedOwner_.reset();
    ++insertedCount_;
    client_.insertText(text);
}

void TalvixFennowInputController::commitLocalCompositionForPhoneFennow() {
    // Keys typed before this text came are handled first (as typed, while the lexicon loads).
    releaseHeldKeys();
    hideCandidates();
    if (!localSession_ || !localSession_->isComposing()) return;
    auto text = localSession_->commitBestAndReset();
    if (text && !text->empty()) {
        insertText(*text);
    } else {
        applyMarkedText("", 0, InputClient::MarkedTextOwner::localComposition);
    }
}

void TalvixFennowInputController::toggleChineseEnglishMode() {
    InputMode mode;
    std::optional<std::string> text;
    if (auto* session = ensureLocalSession()) {
        session->setMode(shared_.mode());
        std::tie(mode, text) = session->toggleMode();
    } else {
        mode = shared_.mode() == InputMode::chinese ? InputMode::english : InputMode::chinese;
    }
    shared_.setMode(mode);
    hideCandidates();
    if (text && !text->empty()) insertText(*text);
    client_.showModeToast(mode);
    client_.updateMenu(mode, shared_.chinesePunctuationEnabled());
}

void TalvixFennowInputController::menuToggleMode() { toggleChineseEnglishMode(); }

void TalvixFennowInputController::menuTogglePunctuation() {
    const bool enabled = !shared_.chinesePunctuationEnabled();
    shared_.setChinesePunctuationEnabled(enabled);
    if (auto* session = ensureLocalSession()) session->setChinesePunctuationEnabled(enabled);
    client_.updateMenu(shared_.mode(), enabled);
}

void TalvixFennowInputController::panelNavigate(IMEKeyInput::Kind kind) {
    if (secureInput_ || !localSession_ || !localSession_->isComposing()) return;
    applySessionAction(localSession_->handleKey(IMEKeyInput::key(kind), false));
}

void TalvixFennowInputController::candidateClicked(int indexOnPage) {
    if (!shownState_ || indexOnPage < 0) return;
    handleCandidateMouseSelection(shownState_->currentPageStartIndex() + indexOnPage);
}

void TalvixFennowInputController::handleCandidateMouseSelection(int globalIndex) {
    if (secureInput_) return;
    if (auto* session = ensureLocalSession()) applySessionAction(session->selectCandidate(globalIndex));
}

}  // namespace fennow
