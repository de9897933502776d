#include "Views/CompanionApplication.h"

#include <QApplication>
#include <QGuiApplication>

#include "Views/DisplayProbe.h"
#include "Views/FennowStrings.h"
#include "Views/FennowUserInterface.h"

namespace fennow {

namespace {

// The companion's own fields (terminal names, numbers) take text through Qt's compose input context,
// never through the desktop input method's plugin: Qt's IBus plugin connects to ibus-daemon while the
// application is built and waits for its answer, so a daemon that hangs (or is stopped) held the whole
// start for minutes. The variable is set only while the application is built: programs the companion
// starts get the user's own.
class ComposeInputContextWhileBuilding {
public:
    ComposeInputContextWhileBuilding() : wasSet_(qEnvironmentVariableIsSet(name)), value_(qgetenv(name)) {
        qputenv(name, "compose");
    }
    ~ComposeInputContextWhileBuilding() {
        if (wasSet_) {
            qputenv(name, value_);
        } else {
            qunsetenv(name);
        }
    }
    ComposeInputContextWhileBuilding(const ComposeInputContextWhileBuilding&) = delete;
    ComposeInputContextWhileBuilding& operator=(const ComposeInputContextWhileBuilding&) = delete;

private:
    static constexpr const char* name = "QT_IM_MODULE";
    bool wasSet_;
    QByteArray value_;
};

}  // namespace

std::unique_ptr<QCoreApplication> makeCompanionApplication(int& argc, char** argv) {
    ComposeInputContextWhileBuilding inputContext;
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
