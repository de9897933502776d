#pragma once
// The phone's control keys as XTest key strokes. Paste is Control-V, or Control-Shift-V when the
// frontmost window is a terminal; undo is Control-Z but never goes to a terminal (there it would
// suspend the running program), so it fails there.

#include <functional>
#include <memory>
#include <optional>

#include "Companion/HostServices.h"
#include "FennowHost/SyntheticKeyboard.h"

namespace fennow {

class LinuxKeyEventPoster final : public KeyEventPoster {
public:
    /// `targetIsTerminal` tells whether the frontmost window is a terminal (the host snapshot's flag).
    LinuxKeyEventPoster(std::shared_ptr<SyntheticKeyboard> keyboard, std::shared_ptr<HostSystemState> system,
                        std::function<bool()> targetIsTerminal);

    KeyPostResult postKeyStroke(FennowKeyCode key) override;

    /// The stroke for a key; none for a key that must not reach this kind of target.
    static std::optional<SyntheticKeyStroke> strokeFor(FennowKeyCode key, bool targetIsTerminal);

private:
    std::shared_ptr<SyntheticKeyboard> keyboard_;
    std::shared_ptr<HostSystemState> system_;
    std::function<bool()> targetIsTerminal_;
};

/// The outcome of a stroke in the coordinator's terms: a keyboard grab held elsewhere is Secure Input.
KeyPostResult keyPostResultOf(SyntheticKeyResult result);

}  // namespace fennow
