/*
 * Finds a text by scanning a small constant table from the top, so the first entry with an equal
 * key wins.
 */
#include "Companion/Localization.h"

#include <cstring>

namespace fennow {

QString localizedText(const char* key) {
    struct Entry {
        const char* key;
        const char* text;
    };
    static constexpr Entry entries[] = {
        {"banner.accessibility_needed",
         "Talvix Fennow cannot post keyboard events on this desktop, so phone keys and pastes cannot be typed."},
        {"onboarding.im_bundle_missing", "The Talvix Fennow input method is missing from this installation."},
        {"onboarding.im_enabled_success", "The Talvix Fennow input method is installed and enabled."},
        {"onboarding.im_installed_success",
         "The Talvix Fennow input method is installed, but IBus has not loaded it yet. IBus reads new input methods "
         "only when it starts: run \"ibus restart\" or log out and back in, then choose Enable here."},
        {"window.pairing.title", "Pair a Phone"},
        {"window.onboarding.title", "Set Up Talvix Fennow"},
        {"window.preferences.title", "Preferences"},
    };
    for (const auto& entry : entries) {
        // Compares characters, not pointers, because equal literals may have different addresses;
        // `key` must therefore be non-null and zero-terminated.
        if (std::strcmp(entry.key, key) == 0) return QString::fromUtf8(entry.text);
    }
    // A mistyped or missing key thus shows up on screen instead of leaving a blank.
    return QString::fromUtf8(key);
}

}  // namespace fennow
