#include "Views/CompanionApplication.h"

#include <QApplication>
#include <QGuiApplication>

#include "Views/DisplayProbe.h"
#include "Views/FennowStrings.h"
#include "Views/FennowUserInterface.h"

namespace fennow {

std::unique_ptr<QCoreApplication> makeCompanionApplication(int& argc, char** argv) {
    if (!isDisplayReachable()) {
        // No windows then; the offscreen platform still gives the clipboard service its GUI application.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return std::make_unique<QGuiApplication>(argc, argv);
    }
    auto application = std::make_unique<QApplication>(argc, argv);
    QApplication::setApplicationDisplayName(localized(QStringLiteral("Talvix Fennow")));
    // The program lives in the tray: closing a window leaves it running.
    QApplication::setQuitOnLastWindowClosed(false);
    return application;
}

std::unique_ptr<FennowUserInterface> makeUserInterfaceIfDisplayed(MacFennowCoordinator& coordinator) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        return nullptr;
    }
    return std::make_unique<FennowUserInterface>(coordinator);
}

}  // namespace fennow
