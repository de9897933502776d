#pragma once
// The companion's user-facing texts by localization key (English).

#include <QString>

namespace fennow {

/// The text of `key`; the key itself when it has none.
QString localizedText(const char* key);

}  // namespace fennow
