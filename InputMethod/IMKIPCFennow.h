#pragma once

// The input method's side of the dictation link: what the companion asked to be marked (the
// phone state), applying the companion's messages to the active input controller, and the
// reports back (activation, Mac-side commits, physical keys, pong).
//
// The phone text has one owner: the controller whose field shows it. Phone text is shown only in
// the active field (never in a password or PIN field), as preedit nothing but this program ever
// commits; when none can show it, it is pending: the next field that takes focus shows it, it stays
// until the companion commits, replaces or clears it, and no key, reset or focus change types it.
// The owner hands it over only by committing it itself (a key, a reset, a path insertion) or by
// giving it up uncommitted (its field loses focus or turns into a password field, or the next phone
// text goes to another field). A commit is reported to the companion only once the desktop is known
// to have taken it (InputClient::confirmInserted); otherwise the companion hears "not typed".
//
// A field whose program types its own copy of marked text (Qt's module, or a program not yet
// identified) never holds phone text: the client shows it beside the field, and the owner types its
// words as they settle (a word two revisions agree on, with a word after it), so the field fills while
// the user speaks; later a commit, key or path insertion types only the rest. A reset there types nothing.
//
// Main loop only. Messages go out through `Sender` (the IPC connection, which drops them while
// the companion is absent); incoming ones arrive through handleIncomingIPC().

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FennowProtocol/LocalIPCMessage.h"

namespace fennow {

class TalvixFennowInputController;

class IMKIPCFennow {
public:
    using Sender = std::function<void(const LocalIPCMessage&)>;

    // Utterance ids flushed by the Mac side that are remembered, so late marked text or commits
    // for them are ignored. They belong to one phone session and to one connection to the
    // companion: a session boundary announced by the companion, or a new connection, forgets them.
    static constexpr std::size_t rememberedFlushedIDs = 16;

    explicit IMKIPCFennow(Sender sender);

    std::shared_ptr<TalvixFennowInputController> activeController() const { return activeController_.lock(); }
    void setActiveController(const std::shared_ptr<TalvixFennowInputController>& controller);

    // Applies one message from the companion.
    void handleIncomingIPC(const LocalIPCMessage& message);
    // A new connection to the companion: tells it about the active controller, or that there is none.
    void handleConnected();
    // The companion went away: its phone text is dropped (no one is left to commit it).
    void handleDisconnected();

    // Why the phone text is flushed: a key or an insertion of ours, or a reset from the field's program
    // (which, in a program that commits its own copy, holds no phone text: it stays live).
    enum class FlushCause { insertion, clientReset };
    // Commits the phone text `controller`'s field shows and reports it as a Mac-side commit once
    // it is known to be typed. Phone text that field does not show is left as it is.
    void flushMarkedTextAsInterrupt(TalvixFennowInputController& controller, FlushCause cause);
    // `controller` lost focus or was disabled: the phone text it shows left the field with it
    // (uncommitted, pending, whatever the program) and, when it is the active controller, that is
    // cleared and reported.
    void unregisterController(TalvixFennowInputController& controller);
    // `controller` became the active one: it shows phone text that is pending.
    void showPendingPhoneText(TalvixFennowInputController& controller);
    // `controller`'s field now takes a password or PIN: the phone text it shows leaves the field
    // and is pending (nothing is committed or reported).
    void withdrawPhoneText(TalvixFennowInputController& controller);

    void sendAsync(const LocalIPCMessage& message);

    // The companion selected our engine for its text in place of the user's own source: keys the user
    // types go to the application as typed until the engine is switched away.
    bool keysAsTyped() const { return keysAsTyped_; }
    void engineSwitchedAway() { keysAsTyped_ = false; }

    // The length of the leading words of `current` that `previous` (the revision before it) has the same
    // way, with the white space after them; `current`'s last word is never among them.
    static std::size_t settledLength(const std::string& previous, const std::string& current);
    // Where the part of `text` not typed yet starts, `typed` being the words of its utterance typed as they
    // settled. When `text` rewords them, the field keeps them as typed: as many words of `text` are skipped,
    // and `changed` gets those of them that differ.
    static std::size_t untypedStart(const std::string& text, const std::string& typed, std::string* changed);

    const std::optional<std::uint64_t>& activeUtteranceID() const { return activeUtteranceID_; }
    const std::string& activeMarkedText() const { return activeMarkedText_; }
    // The controller whose field shows the phone text; null while it is pending or there is none.
    std::shared_ptr<TalvixFennowInputController> phoneController() const { return phoneController_.lock(); }

private:
    void clearPhoneState();
    bool wasFlushed(std::uint64_t utteranceID) const;
    void rememberFlushed(std::uint64_t utteranceID);
    // Removes the phone text from the field that shows it, if any; the phone state stays.
    void unshowPhoneText();
    // Inserts `text` into `controller`'s field; once the desktop took it, `typed` is sent, else the
    // companion is told it was not typed (`partial`: a piece of an utterance whose other words are typed,
    // and `typed` is sent after it).
    void insertConfirmed(TalvixFennowInputController& controller, std::uint64_t utteranceID,
                         const std::string& text, std::optional<LocalIPCMessage> typed, bool partial = false);
    // Shows the part of the phone text not typed yet in `controller`'s field.
    void showPhoneText(TalvixFennowInputController& controller);
    // In a field whose program types its own copy, types the words of the phone text that have settled.
    void typeSettledWords(TalvixFennowInputController& controller);

    Sender sender_;
    std::weak_ptr<TalvixFennowInputController> activeController_;
    // The controller whose field shows the marked phone text (the phone text's owner).
    std::weak_ptr<TalvixFennowInputController> phoneController_;
    std::optional<std::uint64_t> activeUtteranceID_;
    std::string activeMarkedText_;
    std::int64_t activeCursorUTF16Offset_ = 0;
    // The active utterance's words typed as they settled (with the white space after them), and the
    // revision before the last: a word both last revisions have, with a word after it, has settled.
    std::string typedPrefix_;
    std::string previousRevision_;
    std::deque<std::uint64_t> flushedIDs_;
    bool keysAsTyped_ = false;
};

}  // namespace fennow
