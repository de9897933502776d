/*
 * Turns an IBus keysym and modifier mask into the controller's key event. The flags are read from
 * the mask first, then the key is sorted in a fixed order: Shift or another modifier, shortcut,
 * named key, printable character. The first match decides the input, and a key that matches none
 * leaves it empty. The keycode is not known here, so processKeyEvent fills it in afterwards.
 */
#include "IBusKeyTranslation.h"

#include <ibus.h>

#include <string>

namespace fennow {

namespace {

bool isModifierKeyval(std::uint32_t keyval) {
    switch (keyval) {
        case IBUS_KEY_Control_L: case IBUS_KEY_Control_R:
        case IBUS_KEY_Alt_L: case IBUS_KEY_Alt_R:
        case IBUS_KEY_Meta_L: case IBUS_KEY_Meta_R:
        case IBUS_KEY_Super_L: case IBUS_KEY_Super_R:
        case IBUS_KEY_Hyper_L: case IBUS_KEY_Hyper_R:
        case IBUS_KEY_Caps_Lock: case IBUS_KEY_Shift_Lock: case IBUS_KEY_Num_Lock:
        case IBUS_KEY_ISO_Level3_Shift: case IBUS_KEY_ISO_Level5_Shift: case IBUS_KEY_Mode_switch:
        case IBUS_KEY_ISO_Level3_Latch: case IBUS_KEY_ISO_Level3_Lock:
            return true;
        default:
            return false;
    }
}

// Keypad variants map to the same kind as the main keys. With Num Lock on, the keypad sends digit
// keysyms instead, which are not listed and so become characters.
std::optional<IMEKeyInput::Kind> namedKey(std::uint32_t keyval) {
    using K = IMEKeyInput::Kind;
    switch (keyval) {
        case IBUS_KEY_Return: case IBUS_KEY_KP_Enter: case IBUS_KEY_ISO_Enter: return K::enter;
        case IBUS_KEY_Tab: case IBUS_KEY_KP_Tab: case IBUS_KEY_ISO_Left_Tab: return K::tab;
        case IBUS_KEY_space: case IBUS_KEY_KP_Space: return K::space;
        case IBUS_KEY_BackSpace: return K::backspace;
        case IBUS_KEY_Escape: return K::escape;
        case IBUS_KEY_Page_Up: case IBUS_KEY_KP_Page_Up: return K::pageUp;
        case IBUS_KEY_Page_Down: case IBUS_KEY_KP_Page_Down: return K::pageDown;
        case IBUS_KEY_Left: case IBUS_KEY_KP_Left: return K::arrowLeft;
        case IBUS_KEY_Right: case IBUS_KEY_KP_Right: return K::arrowRight;
        case IBUS_KEY_Down: case IBUS_KEY_KP_Down: return K::arrowDown;
        case IBUS_KEY_Up: case IBUS_KEY_KP_Up: return K::arrowUp;
        default: return std::nullopt;
    }
}

// g_unichar_to_utf8 writes at most 6 bytes and no terminator, so the returned length sets the
// string's size: U+4E2D gives 3 bytes.
std::string utf8(gunichar c) {
    char buffer[8] = {};
    const int n = g_unichar_to_utf8(c, buffer);
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

ControllerKeyEvent translateIBusKeyEvent(std::uint32_t keyval, std::uint32_t state) {
    ControllerKeyEvent event;
    event.keyval = keyval;
    event.state = state;
    event.isRelease = (state & IBUS_RELEASE_MASK) != 0;
    event.forwarded = (state & IBUS_FORWARD_MASK) != 0;
    event.capsLock = (state & IBUS_LOCK_MASK) != 0;
    // Alt (Mod1), Super (Mod4 and the virtual Super mask), Meta, Control; AltGr (Mod5) is not.
    constexpr std::uint32_t shortcutMask =
        IBUS_CONTROL_MASK | IBUS_MOD1_MASK | IBUS_MOD4_MASK | IBUS_SUPER_MASK | IBUS_META_MASK | IBUS_HYPER_MASK;
    event.shortcutModifierHeld = (state & shortcutMask) != 0;
    event.isShiftKey = keyval == IBUS_KEY_Shift_L || keyval == IBUS_KEY_Shift_R;
    event.isModifierKey = !event.isShiftKey && isModifierKeyval(keyval);
    // A modifier's own event carries no input. This return must precede the shortcut test, or
    // pressing Alt while Control is held would be reported as a shortcut.
    if (event.isShiftKey || event.isModifierKey) return event;

    // Tested before the key itself, so Control+Return is a modifierShortcut and not enter, and
    // Control+C does not become the character "c". Releases get an input too; isRelease tells them
    // apart.
    if (event.shortcutModifierHeld) {
        event.input = IMEKeyInput::key(IMEKeyInput::Kind::modifierShortcut);
    } else if (auto kind = namedKey(keyval)) {
        event.input = IMEKeyInput::key(*kind);
    } else if (const gunichar c = ibus_keyval_to_unicode(keyval); c != 0 && g_unichar_isprint(c)) {
        event.input = IMEKeyInput::makeCharacter(utf8(c), (state & IBUS_SHIFT_MASK) != 0);
    }
    return event;
}

}  // namespace fennow
