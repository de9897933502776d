#pragma once
// Secure Input and the permission to post keys on a Linux desktop. Secure Input is on while the
// session is locked or the focused field is a password or PIN field (our input method reports its
// purpose, the accessibility bus its role, whichever input source is in front); a keyboard grab held
// by another client is checked just before each synthetic key, by the key poster and the media
// injector. It is never simply "off".

#include <memory>

#include "Companion/HostServices.h"
#include "FennowHost/PasswordFieldMonitor.h"
#include "FennowHost/SessionLockMonitor.h"
#include "FennowHost/SyntheticKeyboard.h"

namespace fennow {

class LinuxHostSystemState final : public HostSystemState {
public:
    /// `passwordField` may be null (no source of the focused widget's role).
    LinuxHostSystemState(std::shared_ptr<SessionLockMonitor> lock, std::shared_ptr<SyntheticKeyboard> keyboard,
                         std::shared_ptr<PasswordFieldMonitor> passwordField = nullptr);

    bool isSecureInputEnabled() override;
    /// An X11 session with XTEST (not a Wayland session whose focused window is no X client).
    bool isAccessibilityTrusted() override;

    /// What our input method reports about the focused field: true for a password or PIN field.
    void setFocusedFieldIsSecure(bool secure) override { focusedFieldIsSecure_ = secure; }
    bool focusedFieldIsSecure() const { return focusedFieldIsSecure_; }

private:
    std::shared_ptr<SessionLockMonitor> lock_;
    std::shared_ptr<SyntheticKeyboard> keyboard_;
    std::shared_ptr<PasswordFieldMonitor> passwordField_;
    bool focusedFieldIsSecure_ = false;
};

}  // namespace fennow
