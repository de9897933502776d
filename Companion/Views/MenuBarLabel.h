#pragma once
// The tray icon's symbol, title and picture.

#include <QPixmap>
#include <QString>

#include "Views/FennowViewState.h"

namespace fennow {

/// "waveform.badge.mic" while streaming, else "iphone.and.arrow.forward" when connected, else "iphone.slash".
QString menuBarIconName(const MenuBarLabelState& state);
/// The localized "Talvix Fennow".
QString menuBarTitle();

/// The tray icon at `size` pixels: the symbol in dark ink on a `signalOrange` badge ringed in dark ink, so it reads
/// on light and dark panels alike (the panel's colour is unknown to the program). `dimmed` fades the symbol, for the
/// pulse while the phone streams input.
QPixmap trayIconPixmap(const QString& symbol, int size, bool dimmed = false);

}  // namespace fennow
