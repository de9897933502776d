#pragma once

// One input controller per text field (IBus input context). It shows and commits the phone's
// text for IMKIPCFennow, and is a complete local Pinyin input method: key events become
// IMEKeyInput values for its LocalInputSession, whose actions it carries out on its InputClient.
//
// Framework events map as follows: activate = focus in while enabled; deactivate = focus out or
// disable; commitComposition = reset. Main loop only.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "ControllerKeyEvent.h"
#include "FennowIME/LocalInputSession.h"
#include "InputClient.h"

namespace fennow {

class IMKIPCFennow;
class SharedIMEEngine;

class TalvixFennowInputController : public std::enable_shared_from_this<TalvixFennowInputController> {
public:
    static constexpr int pageSize = 9;
    // Keys typed while the lexicon loads are held, in order, and handled once it is there; held
    // this long, they go on to the application as typed, and so do the letters after them up to
    // the end of the word, so no word is half converted.
    static constexpr std::chrono::milliseconds defaultKeyHoldLimit{2000};

    TalvixFennowInputController(InputClient& client, IMKIPCFennow& ipc, SharedIMEEngine& shared,
                                std::chrono::milliseconds keyHoldLimit = defaultKeyHoldLimit);
    TalvixFennowInputController(const TalvixFennowInputController&) = delete;
    TalvixFennowInputController& operator=(const TalvixFennowInputController&) = delete;

    InputClient& client() { return client_; }

    // The field took focus while the engine is enabled. `clientBundleID` names the application
    // when known.
    void activate(std::optional<std::string> clientBundleID = std::nullopt);
    // The field lost focus, or the engine was disabled or switched away. A local composition
    // ends without text: by now the daemon may deliver text to the field that takes focus.
    void deactivate();
    // The client asks for the composition to end (reset).
    void commitComposition();

    // Returns true when the key was consumed (or held, to be handled or passed on later).
    bool handleKeyEvent(const ControllerKeyEvent& event);

    // The candidate list's own page and highlight buttons (not the user's keys).
    void panelNavigate(IMEKeyInput::Kind kind);
    // A click on the candidate at `indexOnPage` of the page shown.
    void candidateClicked(int indexOnPage);
    void handleCandidateMouseSelection(int globalIndex);

    void menuToggleMode();
    void menuTogglePunctuation();

    // The field takes a password or PIN: no phone text is accepted, no Pinyin composed or
    // learned (keys pass through). Reported to the companion when this controller is active.
    void setSecureInput(bool secure);
    bool isSecureInput() const { return secureInput_; }

    // Marks text of `owner` (the phone's text is marked by IMKIPCFennow). "" with cursor 0
    // removes it, but only when the marked text is that owner's: each owner changes only its own.
    void applyMarkedText(const std::string& text, std::int64_t cursorUTF16Offset,
                         InputClient::MarkedTextOwner owner = InputClient::MarkedTextOwner::phone);
    // Removes any marked text and inserts `text` at the cursor.
    void insertText(const std::string& text);
    // The field dropped its marked text by itself (it lost focus): only our record of it goes.
    void forgetMarkedText() { markedOwner_.reset(); }
    // Ends the local composition (committing its best candidate) before phone text is applied.
    void commitLocalCompositionForPhoneFennow();

    // The session, or null before the engine has been built.
    LocalInputSession* localSession() { return localSession_ ? &*localSession_ : nullptr; }

private:
    LocalInputSession* ensureLocalSession();
    bool applySessionAction(const IMESessionAction& action);
    void toggleChineseEnglishMode();
    void hideCandidates();
    void sendActivated();
    bool processKeyEvent(const ControllerKeyEvent& event, bool compose);
    // A key press after the phone text it ends was committed: the session's part.
    bool processKeyPress(const ControllerKeyEvent& event, bool compose);
    bool shouldHold(const ControllerKeyEvent& event) const;
    void releaseHeldKeys();
    // Ends the local composition without text (the field is losing focus: whatever is sent now
    // may reach the field that takes it).
    void dropLocalComposition();

    InputClient& client_;
    IMKIPCFennow& ipc_;
    SharedIMEEngine& shared_;
    std::optional<LocalInputSession> localSession_;
    std::optional<IMEPreeditState> shownState_;  // the candidate list on screen
    std::optional<std::string> clientBundleID_;
    std::optional<InputClient::MarkedTextOwner> markedOwner_;  // whose text is marked in the field
    bool shiftTapCandidate_ = false;
    bool secureInput_ = false;
    const std::chrono::milliseconds keyHoldLimit_;
    std::deque<ControllerKeyEvent> heldKeys_;
    unsigned holdGeneration_ = 0;
    bool passingLetters_ = false;  // held past the limit: letters go on as typed to the word's end
    unsigned insertedCount_ = 0;   // texts inserted so far (a key that committed text is passed on after it)
};

// Converts a cursor in UTF-16 code units into a character (code point) offset into `text`,
// clamped to 0...length; an offset inside a surrogate pair moves before that character.
int utf16OffsetToCharacterOffset(const std::string& text, std::int64_t utf16Offset);
// Length of `text` in UTF-16 code units.
std::int64_t utf16Length(const std::string& text);

}  // namespace fennow
