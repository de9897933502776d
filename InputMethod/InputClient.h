#pragma once

// The text field an input controller serves, as the controller sees it. The IBus engine
// implements it for the input context it is attached to; tests record the calls.

#include <functional>
#include <string>

#include "ControllerKeyEvent.h"
#include "FennowIME/LocalInputSession.h"

namespace fennow {

class InputClient {
public:
    // Whose text is marked: the phone's, or the local Pinyin composition.
    enum class MarkedTextOwner { phone, localComposition };

    virtual ~InputClient() = default;

    // Removes any marked text, then inserts `text` at the cursor.
    virtual void insertText(const std::string& text) = 0;
    // Replaces the marked text ("" removes it); `cursorUTF16Offset` is already clamped to it. Marked
    // text is dropped when the engine leaves the field (focus-out, reset, a switch to another input
    // source): nothing but this program ever commits it.
    virtual void setMarkedText(const std::string& text, int cursorUTF16Offset, MarkedTextOwner owner) = 0;
    // Shows the candidate list of `state` (page, highlight, page label), or hides it when the
    // state has no candidates.
    virtual void updateCandidates(const IMEPreeditState& state) = 0;
    virtual void hideCandidates() = 0;
    // Shows the mode badge ("中" or "En") for a moment.
    virtual void showModeToast(InputMode mode) = 0;
    // The input menu: the mode item and the punctuation item.
    virtual void updateMenu(InputMode mode, bool chinesePunctuationEnabled) = 0;
    // Hands a key the controller held back on to the application, as it was typed.
    virtual void passKey(const ControllerKeyEvent& event) = 0;
    // The field's program types its own copy of marked text whenever it likes (Qt's IBus module does,
    // whatever the preedit's mode, at a click, a reset or a focus change) and never says which revision
    // it held; a program not yet identified counts as one. Phone text is never marked in such a field:
    // setMarkedText shows it beside the field (where the program cannot type it), and the engine types
    // its words itself as they settle.
    virtual bool commitsItsOwnCopy() const { return false; }
    // Inserts `text` at the cursor and leaves the phone text shown beside the field as it is (only
    // called for a program that commits its own copy, whose marked text holds no phone text).
    virtual void insertBesideLiveText(const std::string& text) { insertText(text); }
    // Called just before inserting text whose arrival is then asked with confirmInserted.
    virtual void willInsertConfirmed() {}
    // Calls `done` later on the main loop with whether the text inserted last is known to be in a
    // field: false when the focus may have left every field before the desktop took it.
    virtual void confirmInserted(std::function<void(bool typed)> done) = 0;
};

}  // namespace fennow
