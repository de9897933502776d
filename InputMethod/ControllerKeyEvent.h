#pragma once

// One key event as the input controller sees it, already translated from the framework's key
// codes (see IBusKeyTranslation.h).

#include <cstdint>
#include <optional>

#include "FennowIME/LocalInputSession.h"

namespace fennow {

struct ControllerKeyEvent {
    bool isRelease = false;
    // Left or right Shift itself.
    bool isShiftKey = false;
    // Any other modifier or lock key itself (Control, Alt, Super, Meta, Caps Lock, AltGr, ...):
    // changes flags only, never counts as a key press.
    bool isModifierKey = false;
    // Control, Alt, Super or Meta held with the key.
    bool shortcutModifierHeld = false;
    bool capsLock = false;
    // A key the phone asked for that came back through the engine: not the user's key.
    bool forwarded = false;
    // What the local session gets for a key press; none for keys it has no use for.
    std::optional<IMEKeyInput> input;
    // The key as the framework delivered it, handed back unchanged when a held key goes on to the
    // application later.
    std::uint32_t keyval = 0;
    std::uint32_t keycode = 0;
    std::uint32_t state = 0;

    bool operator==(const ControllerKeyEvent&) const = default;
};

}  // namespace fennow
