#pragma once
// Synthetic key strokes into the focused window.

#include <cstdint>

namespace fennow {

/// One key with the modifiers held around it. `keysym` is an X keysym (XK_Return, XK_v, ...).
struct SyntheticKeyStroke {
    std::uint32_t keysym = 0;
    bool control = false;
    bool shift = false;
    bool operator==(const SyntheticKeyStroke&) const = default;
};

enum class SyntheticKeyResult {
    posted,           // key-down and key-up (and the modifiers around them) went out
    keyboardGrabbed,  // another client holds the keyboard grab: nothing was posted
    notAvailable,     // no X server with XTEST for the target: nothing was posted
    failed,           // the key could not be mapped or the server went away: nothing (more) was posted
};

class SyntheticKeyboard {
public:
    virtual ~SyntheticKeyboard() = default;
    /// True when key strokes can be posted: an X11 session with XTEST (not a Wayland session whose
    /// focused window is no X client).
    virtual bool canPostKeys() = 0;
    /// True when another client holds the keyboard grab (a screen locker, a password prompt, a menu).
    virtual bool isKeyboardGrabbedByAnotherClient() = 0;
    /// Checks the grab, then posts the stroke: modifiers down, key down, key up, modifiers up.
    virtual SyntheticKeyResult post(const SyntheticKeyStroke& stroke) = 0;
};

}  // namespace fennow
