/*
 * Turns a phone key into one synthetic stroke and sends it, after checking that the desktop
 * accepts keys now. The stroke table and the result mapping keep no state, and the media injector
 * uses both for its pastes.
 */
#include "Companion/Host/LinuxKeyEventPoster.h"

#include <X11/keysym.h>

namespace fennow {

LinuxKeyEventPoster::LinuxKeyEventPoster(std::shared_ptr<SyntheticKeyboard> keyboard,
                                         std::shared_ptr<HostSystemState> system,
                                         std::function<bool()> targetIsTerminal)
    : keyboard_(std::move(keyboard)), system_(std::move(system)), targetIsTerminal_(std::move(targetIsTerminal)) {}

std::optional<SyntheticKeyStroke> LinuxKeyEventPoster::strokeFor(FennowKeyCode key, bool targetIsTerminal) {
    switch (key) {
        case FennowKeyCode::return_: return SyntheticKeyStroke{XK_Return};
        case FennowKeyCode::backspace: return SyntheticKeyStroke{XK_BackSpace};
        case FennowKeyCode::tab: return SyntheticKeyStroke{XK_Tab};
        case FennowKeyCode::escape: return SyntheticKeyStroke{XK_Escape};
        case FennowKeyCode::up: return SyntheticKeyStroke{XK_Up};
        case FennowKeyCode::down: return SyntheticKeyStroke{XK_Down};
        case FennowKeyCode::left: return SyntheticKeyStroke{XK_Left};
        case FennowKeyCode::right: return SyntheticKeyStroke{XK_Right};
        // The two flags are Control and Shift: false for the last gives Control-V, true gives
        // Control-Shift-V.
        case FennowKeyCode::paste: return SyntheticKeyStroke{XK_v, true, targetIsTerminal};
        case FennowKeyCode::undo:
            if (targetIsTerminal) return std::nullopt;
            return SyntheticKeyStroke{XK_z, true, false};
    }
    // Reached only by a value outside the listed keys, which then posts nothing.
    return std::nullopt;
}

KeyPostResult keyPostResultOf(SyntheticKeyResult result) {
    switch (result) {
        case SyntheticKeyResult::posted: return KeyPostResult::posted;
        case SyntheticKeyResult::keyboardGrabbed: return KeyPostResult::blockedSecureInput;
        case SyntheticKeyResult::notAvailable: return KeyPostResult::notTrusted;
        case SyntheticKeyResult::failed: return KeyPostResult::failed;
    }
    return KeyPostResult::failed;
}

KeyPostResult LinuxKeyEventPoster::postKeyStroke(FennowKeyCode key) {
    // Secure Input is tested first, so a locked session reports blockedSecureInput even when keys
    // could not be posted anyway.
    if (system_->isSecureInputEnabled()) return KeyPostResult::blockedSecureInput;
    if (!keyboard_->canPostKeys()) return KeyPostResult::notTrusted;
    // With no callback set, the target counts as an ordinary application.
    auto stroke = strokeFor(key, targetIsTerminal_ && targetIsTerminal_());
    if (!stroke) return KeyPostResult::failed;
    // A keyboard grab shows up only now, in the result of the post itself.
    return keyPostResultOf(keyboard_->post(*stroke));
}

}  // namespace fennow
