#include <QCoreApplication>

#include "Companion/MacFennowCoordinator.h"
#include "Views/CompanionApplication.h"
#include "Views/FennowUserInterface.h"

int main(int argc, char** argv) {
    // With a reachable display: the widget application, the tray icon and the windows; without: no windows.
    const auto app = fennow::makeCompanionApplication(argc, argv);
    fennow::MacFennowCoordinator coordinator;
    if (const auto ui = fennow::makeUserInterfaceIfDisplayed(coordinator)) {
        coordinator.start();
        const int status = QCoreApplication::exec();
        coordinator.stop();
        return status;
    }
    return 0;
}
