#pragma once
// The tray icon's symbol and title.

#include <QString>

#include "Views/FennowViewState.h"

namespace fennow {

/// "waveform.badge.mic" while streaming, else "iphone.and.arrow.forward" when connected, else "iphone.slash".
QString menuBarIconName(const MenuBarLabelState& state);
/// The localized "Talvix Fennow".
QString menuBarTitle();

}  // namespace fennow
