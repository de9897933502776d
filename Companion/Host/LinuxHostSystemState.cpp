/*
 * Answers the two questions asked before keys are posted, combining the session lock, the focused
 * field and the keyboard's own check.
 */
#include "Companion/Host/LinuxHostSystemState.h"

namespace fennow {

LinuxHostSystemState::LinuxHostSystemState(std::shared_ptr<SessionLockMonitor> lock,
                                           std::shared_ptr<SyntheticKeyboard> keyboard,
                                           std::shared_ptr<PasswordFieldMonitor> passwordField)
    : lock_(std::move(lock)), keyboard_(std::move(keyboard)), passwordField_(std::move(passwordField)) {}

bool LinuxHostSystemState::isSecureInputEnabled() {
    // Any one source is enough. Only the password monitor may be null; the lock monitor is called
    // unchecked.
    return focusedFieldIsSecure_ || (passwordField_ && passwordField_->isPasswordFieldFocused()) ||
           lock_->isSessionLocked();
}

bool LinuxHostSystemState::isAccessibilityTrusted() { return keyboard_->canPostKeys(); }

}  // namespace fennow
