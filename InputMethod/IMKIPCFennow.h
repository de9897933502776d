#pragma once

// The input method's side of the dictation link: what the companion asked to be marked (the
// phone state), applying the companion's messages to the active input controller, and the
// reports back (activation, Mac-side commits, physical keys, pong).
//
// The phone text has one owner: the controller whose field shows it. Phone text is shown only in
// the active field (never in a password or PIN field); when none can show it, it is pending: shown
// nowhere, it stays until the companion commits, replaces or clears it, and no key, reset or focus
// change puts it into a field. The owner hands it over only by committing it (a key, a reset, a
// focus-out whose client commits it, a path insertion) or by giving it up unshown (its field turns
// into a password field, or the next phone text goes to another field).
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

    // How phone text that is being flushed reaches the field: inserted by us, or already
    // committed by the client (it commits marked phone text itself on focus-out and reset).
    enum class FlushKind { insert, committedByClient };

    // Utterance ids flushed by the Mac side that are remembered, so late marked text or commits
    // for them are ignored. They belong to one phone session and to one connection to the
    // companion: a session boundary announced by the companion, or a new connection, forgets them.
    static constexpr std::size_t rememberedFlushedIDs = 16;

    explicit IMKIPCFennow(Sender sender);

    std::shared_ptr<TalvixFennowInputController> activeController() const { return activeController_.lock(); }
    void setActiveController(const std::shared_ptr<TalvixFennowInputController>& controller);

    // Applies one message from the companion.
    void handleIncomingIPC(const LocalIPCMessage& message);
    // A new connection to the companion: tells it about the active controller.
    void handleConnected();

    // Turns the phone text `controller`'s field shows into committed text and reports it as a
    // Mac-side commit. Phone text that field does not show is left as it is.
    void flushMarkedTextAsInterrupt(TalvixFennowInputController& controller, FlushKind kind);
    // `controller` lost focus or was disabled: flushes the phone text it shows (the client has
    // committed it) and, when it is the active controller, clears that and reports it.
    void unregisterController(TalvixFennowInputController& controller);
    // `controller`'s field now takes a password or PIN: the phone text it shows leaves the field
    // and is pending (nothing is committed or reported).
    void withdrawPhoneText(TalvixFennowInputController& controller);

    void sendAsync(const LocalIPCMessage& message);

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

    Sender sender_;
    std::weak_ptr<TalvixFennowInputController> activeController_;
    // The controller whose field shows the marked phone text (the phone text's owner).
    std::weak_ptr<TalvixFennowInputController> phoneController_;
    std::optional<std::uint64_t> activeUtteranceID_;
    std::string activeMarkedText_;
    std::int64_t activeCursorUTF16Offset_ = 0;
    std::deque<std::uint64_t> flushedIDs_;
};

}  // namespace fennow
