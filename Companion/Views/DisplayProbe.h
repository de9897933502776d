#pragma once
// Whether a graphical session can be reached, checked before any toolkit object exists, so the program can
// choose between its windows and a headless run.

namespace fennow {

/// True when QT_QPA_PLATFORM names a platform, when the X server of $DISPLAY accepts a connection, or when the
/// Wayland socket of $WAYLAND_DISPLAY accepts one.
bool isDisplayReachable();

}  // namespace fennow
