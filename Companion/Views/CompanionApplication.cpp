#include "Views/CompanionApplication.h"

#include <QApplication>

#include "Views/DisplayProbe.h"
#include "Views/FennowStrings.h"
#include "Views/FennowUserInterface.h"

namespace fennow {

std::unique_ptr<QCoreApplication> makeCompanionApplication(int& argc, char** argv) {
    if (!isDisplayReachable()) {
        return std::make_unique<QCoreApplication>(argc, argv);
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
