#pragma once
// The program's start: a widget application with the tray and windows when a display can be reached, a core
// GUI application on the offscreen platform, without windows, otherwise.

#include <memory>

#include <QCoreApplication>

namespace fennow {

class FennowUserInterface;
class MacFennowCoordinator;

/// A QApplication when isDisplayReachable(), else a QGuiApplication on the offscreen platform. Closing the last window does not quit.
/// Its fields use Qt's compose input context whatever QT_IM_MODULE says (no desktop input method is waited for at start).
std::unique_ptr<QCoreApplication> makeCompanionApplication(int& argc, char** argv);

/// The tray icon and windows for `coordinator` when the application has a display; null when headless.
std::unique_ptr<FennowUserInterface> makeUserInterfaceIfDisplayed(MacFennowCoordinator& coordinator);

}  // namespace fennow
