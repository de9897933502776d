#pragma once
// Key strokes through the XTEST extension, by keysym on the keyboard's current layout. A keysym the
// layout lacks is put on a spare keycode for the stroke and taken off again afterwards.

#include <chrono>
#include <memory>
#include <optional>

#include "FennowHost/SyntheticKeyboard.h"
#include "FennowHost/X11Connection.h"

namespace fennow {

class XTestSyntheticKeyboard final : public SyntheticKeyboard {
public:
    XTestSyntheticKeyboard();
    ~XTestSyntheticKeyboard() override;

    bool canPostKeys() override;
    bool isKeyboardGrabbedByAnotherClient() override;
    SyntheticKeyResult post(const SyntheticKeyStroke& stroke) override;

private:
    X11Connection* connection();
    std::unique_ptr<X11Connection> connection_;
    std::chrono::steady_clock::time_point lastAttempt_{};
    bool hasXTest_ = false;
    std::optional<unsigned char> borrowedKeycode_;  // the spare keycode last given a missing keysym
    unsigned long probeWindow_ = 0;  // the unmapped window of the keyboard-grab probe (an X Window id)
};

}  // namespace fennow
