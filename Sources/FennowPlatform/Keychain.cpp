/*
 * Hands each keychain diagnostic to one process-wide handler, guarded by a mutex, or writes it to
 * standard error when none is set.
 */
#include "FennowPlatform/Keychain.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace fennow {
namespace {
std::mutex& handlerMutex() {
    static std::mutex m;
    return m;
}
KeychainDiagnosticHandler& handlerSlot() {
    static KeychainDiagnosticHandler handler;
    return handler;
}
}  // namespace

void setKeychainDiagnosticHandler(KeychainDiagnosticHandler handler) {
    std::lock_guard lock(handlerMutex());
    handlerSlot() = std::move(handler);
}

void emitKeychainDiagnostic(std::string_view message) {
    // Copied under the lock but called after its release, so a handler may emit again or replace
    // itself without deadlock.
    KeychainDiagnosticHandler handler;
    {
        std::lock_guard lock(handlerMutex());
        handler = handlerSlot();
    }
    if (handler) {
        handler(message);
        return;
    }
    std::string line = "TalvixFennow keychain: ";
    line.append(message);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace fennow
