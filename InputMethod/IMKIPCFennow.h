#pragma once

// The input method's side of the dictation link: what the companion asked to be marked (the
// phone state), applying the companion's messages to the active input controller, and the
// reports back (activation, Mac-side commits, physical keys, pong).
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
    // for them are ignored.
    static constexpr std::size_t rememberedFlushedIDs = 16;

    explicit IMKIPCFennow(Sender sender);

    std::shared_ptr<TalvixFennowInputController> activeController() const { return activeController_.lock(); }
    void setActiveController(const std::shared_ptr<TalvixFennowInputController>& controller);

    // Applies one message from the companion.
    void handleIncomingIPC(const LocalIPCMessage& message);
    // A new connection to the companion: tells it about the active controller.
    void handleConnected();

    // Turns still-marked phone text into committed text in `controller`'s field and reports it
    // as a Mac-side commit; without marked phone text only clears the phone state.
    void flushMarkedTextAsInterrupt(TalvixFennowInputController& controller, FlushKind kind);
    // `controller` lost focus or was disabled: flushes the phone text it shows (the client has
    // committed it) and, when it is the active controller, clears that and reports it.
    void unregisterController(TalvixFennowInputController& controller);

    void sendAsync(const LocalIPCMessage& message);

    const std::optional<std::uint64_t>& activeUtteranceID() const { return activeUtteranceID_; }
    const std::string& activeMarkedText() const { return activeMarkedText_; }

private:
    void clearPhoneState();
    bool wasFlushed(std::uint64_t utteranceID) const;
    void rememberFlushed(std::uint64_t utteranceID);

    Sender sender_;
    std::weak_ptr<TalvixFennowInputController> activeController_;
    // The controller whose field shows the marked phone text.
    std::weak_ptr<TalvixFennowInputController> phoneController_;
    std::optional<std::uint64_t> activeUtteranceID_;
    std::string activeMarkedText_;
    std::deque<std::uint64_t> flushedIDs_;
};

}  // namespace fennow
