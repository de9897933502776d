#include "Companion/Host/LinuxHostSystemState.h"

namespace fennow {

LinuxHostSystemState::LinuxHostSystemState(std::shared_ptr<SessionLockMonitor> lock,
                                           std::shared_ptr<SyntheticKeyboard> keyboard)
    : lock_(std::move(lock)), keyboard_(std::move(keyboard)) {}

bool LinuxHostSystemState::isSecureInputEnabled() { return focusedFieldIsSecure_ || lock_->isSessionLocked(); }

bool LinuxHostSystemState::isAccessibilityTrusted() { return keyboard_->canPostKeys(); }

}  // namespace fennow
