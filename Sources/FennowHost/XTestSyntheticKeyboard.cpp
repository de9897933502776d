#include "FennowHost/XTestSyntheticKeyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <vector>

namespace fennow {
namespace {

constexpr auto reconnectInterval = std::chrono::seconds(2);

struct KeyPlace {
    KeyCode keycode = 0;
    bool needsShift = false;
};

// Finds the keysym on the current group of the layout, at level 1 or 2 (Shift).
std::optional<KeyPlace> findKey(Display* dpy, KeySym keysym) {
    XkbStateRec state{};
    unsigned int group = 0;
    if (XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) group = state.group;
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
    for (int level = 0; level < 2; ++level) {
        for (int code = minKeycode; code <= maxKeycode; ++code) {
            if (XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(code), group, level) == keysym) {
                return KeyPlace{static_cast<KeyCode>(code), level == 1};
            }
        }
    }
    return std::nullopt;
}

// A keycode without any keysym, to borrow for a keysym the layout lacks.
std::optional<KeyCode> spareKeycode(Display* dpy) {
    int minKeycode = 0, maxKeycode = 0;
    XDisplayKeycodes(dpy, &minKeycode, &maxKeycode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &perCode);
    if (map == nullptr) return std::nullopt;
    std::optional<KeyCode> found;
    for (int code = maxKeycode; code >= minKeycode && !found; --code) {
        bool empty = true;
        for (int i = 0; i < perCode; ++i) empty = empty && map[(code - minKeycode) * perCode + i] == NoSymbol;
        if (empty) found = static_cast<KeyCode>(code);
    }
    XFree(map);
    return found;
}

}  // namespace

XTestSyntheticKeyboard::XTestSyntheticKeyboard() = default;
XTestSyntheticKeyboard::~XTestSyntheticKeyboard() = default;

X11Connection* XTestSyntheticKeyboard::connection() {
    if (connection_ && !connection_->isLost()) return connection_.get();
    auto now = std::chrono::steady_clock::now();
    if (lastAttempt_ != std::chrono::steady_clock::time_point{} && now - lastAttempt_ < reconnectInterval) return nullptr;
    lastAttempt_ = now;
    connection_ = X11Connection::open();
    hasXTest_ = false;
    probeWindow_ = 0;  // it went with the old connection
    if (connection_) {
        int event = 0, error = 0, major = 0, minor = 0;
        hasXTest_ = XTestQueryExtension(connection_->display(), &event, &error, &major, &minor) == True;
    }
    return connection_.get();
}

bool XTestSyntheticKeyboard::canPostKeys() {
    X11Connection* x = connection();
    if (x == nullptr || !hasXTest_) return false;
    if (!isWaylandSession()) return true;
    // Under Wayland, XTEST reaches X clients only: the target must be the active X window.
    auto active = x->cardinalProperty(x->rootWindow(), x->atom("_NET_ACTIVE_WINDOW"), 1);
    return active && !active->empty() && (*active)[0] != None;
}

// A grab is asked for on a window of ours that is never mapped. The server answers AlreadyGrabbed when
// another client holds the keyboard (a core or an XInput 2 grab) before it looks at the window, and
// GrabNotViewable otherwise, so no grab ever becomes active. An active grab, even one released at once,
// would send the focused window focus-out/focus-in (mode NotifyGrab/NotifyUngrab): GTK 3 takes that for a
// real loss of focus and its input context commits the preedit and deactivates the engine twice over.
bool XTestSyntheticKeyboard::isKeyboardGrabbedByAnotherClient() {
    X11Connection* x = connection();
    if (x == nullptr) return false;
    Display* dpy = x->display();
    if (probeWindow_ == 0) {
        XSetWindowAttributes attributes{};
        probeWindow_ = XCreateWindow(dpy, x->rootWindow(), -1, -1, 1, 1, 0, CopyFromParent, InputOnly,
                                     CopyFromParent, 0, &attributes);
    }
    x->beginErrorTrap();
    int result = XGrabKeyboard(dpy, probeWindow_, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (x->endErrorTrapAfterReply()) {
        probeWindow_ = 0;  // the window could not be made: made again at the next stroke
        return false;
    }
    if (result == GrabSuccess) {
        // Only if the window were ever viewable; the grab is given back at once.
        XUngrabKeyboard(dpy, CurrentTime);
        XSync(dpy, False);
        return false;
    }
    return result == AlreadyGrabbed || result == GrabFrozen;
}

SyntheticKeyResult XTestSyntheticKeyboard::post(const SyntheticKeyStroke& stroke) {
    if (!canPostKeys()) return SyntheticKeyResult::notAvailable;
    X11Connection* x = connection();
    if (x == nullptr) return SyntheticKeyResult::notAvailable;
    if (isKeyboardGrabbedByAnotherClient()) return SyntheticKeyResult::keyboardGrabbed;
    if (x->isLost()) return SyntheticKeyResult::notAvailable;  // the server went away during the check
    Display* dpy = x->display();
    // The layout may have changed since the last stroke (an input source switch does that): reading the
    // pending notifications lets Xlib refresh its copy of the keymap.
    while (XPending(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }

    std::optional<KeyPlace> place = findKey(dpy, stroke.keysym);
    std::optional<KeyCode> borrowed;
    if (!place) {
        borrowed = borrowedKeycode_ ? std::optional<KeyCode>(*borrowedKeycode_) : spareKeycode(dpy);
        if (!borrowed) return SyntheticKeyResult::failed;
        borrowedKeycode_ = *borrowed;
        KeySym symbols[2] = {stroke.keysym, stroke.keysym};
        XChangeKeyboardMapping(dpy, *borrowed, 2, symbols, 1);
        XSync(dpy, False);
        place = KeyPlace{*borrowed, false};
    }
    std::vector<KeyCode> modifiers;
    bool missingModifier = false;
    auto modifier = [&](KeySym sym) {
        if (auto key = findKey(dpy, sym)) {
            modifiers.push_back(key->keycode);
        } else {
            missingModifier = true;
        }
    };
    if (stroke.control) modifier(XK_Control_L);
    if (stroke.shift || place->needsShift) modifier(XK_Shift_L);
    if (missingModifier) return SyntheticKeyResult::failed;

    x->beginErrorTrap();
    for (KeyCode code : modifiers) XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, place->keycode, True, CurrentTime);
    XTestFakeKeyEvent(dpy, place->keycode, False, CurrentTime);
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
    bool failed = x->endErrorTrap();
    // A borrowed keycode keeps its keysym: the target looks the key up when it reads the event, which
    // may be after this returns. The next borrowed keysym takes the same spare keycode.
    return failed ? SyntheticKeyResult::failed : SyntheticKeyResult::posted;
}

}  // namespace fennow
