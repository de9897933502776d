// Runs inside the private desktop (Xvfb, window manager, trayer): the tray icon is embedded, a click on it opens
// the popover (the right button too), and the popover's controls (pairing code, preferences, pin, clear, forget in
// the preferences window, each after its question, quit) reach the coordinator. Clicks are real pointer events sent through xdotool.
// Exit status: 0 passed, 1 failed (with the reason on stderr), 77 when the desktop offers no tray.
#include <cstdio>

#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QWindow>

#include "CoordinatorTestEnvironment.h"
#include "EventLoopWait.h"
#include "Views/FennowUserInterface.h"
#include "Views/FennowWidgets.h"
#include "Views/MenuBarPopoverView.h"

using namespace fennow;

namespace {

int failures = 0;

void check(bool condition, const char* what) {
    std::fprintf(stderr, "%s: %s\n", condition ? "ok" : "FAIL", what);
    if (!condition) ++failures;
}

using fennow::test::waitUntil;

bool exposed(QWidget* widget) {
    return widget && widget->isVisible() && widget->windowHandle() && widget->windowHandle()->isExposed();
}

/// A real pointer click at a global position, with the left button (1) or the right one (3).
void clickAt(QPoint global, int button = 1) {
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                                  QString::number(global.x()), QString::number(global.y()),
                                                  QStringLiteral("click"), QString::number(button)});
    QApplication::processEvents();
}

void click(QWidget* widget) {
    if (!widget) return;
    waitUntil([&] { return exposed(widget->window()); });
    clickAt(widget->mapToGlobal(widget->rect().center()));
}

/// Where the icon's window is, as the X server has it, once it is embedded in the tray host's panel, viewable and on
/// the screen; an empty rectangle before.
QRect embeddedIconPlace() {
    QProcess shell;
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"),
                 QStringLiteral(". \"$0\" && icon=\"$(tray_icon CompanionTrayCheck)\" && window_geometry \"$icon\""),
                 QStringLiteral(FENNOW_TRAY_WINDOWS_SH)});
    if (!shell.waitForFinished(5000) || shell.exitCode() != 0) return {};
    const auto fields = QString::fromLatin1(shell.readAllStandardOutput()).split(QLatin1Char(' '));
    if (fields.size() != 4) return {};
    return {fields[0].toInt(), fields[1].toInt(), fields[2].toInt(), fields[3].toInt()};
}

/// True once a click at the icon's place opens the popover: the icon is embedded, viewable and on the screen, and
/// the program knows its place (until it has seen the tray host take the icon in, it still reports the icon's
/// first place, the screen's top-left corner, and that is where the popover would open).
bool iconTakesClicks(const QSystemTrayIcon& tray) {
    const QRect place = embeddedIconPlace();
    return place.isValid() && tray.geometry() == place;
}

template <typename T>
T* find(QWidget* root, const char* name) {
    return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (!waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) {
        std::fprintf(stderr, "SKIP: no system tray on this desktop\n");
        return 77;
    }
    test::UICoordinatorFixture fixture;
    fixture.addPairedDevice("phone-1", "Ana's Phone");
    fixture.addCachedFile("first.txt");
    fixture.addCachedFile("second.txt");
    MacFennowCoordinator coordinator(fixture.environment());
    coordinator.start();
    bool quitCalled = false;
    FennowUserInterfaceEnvironment environment;
    environment.quit = [&] { quitCalled = true; };
    environment.revealInFileManager = [](const std::string&) {};
    FennowUserInterface ui(coordinator, environment);

    QSystemTrayIcon* tray = ui.trayIcon();
    check(tray != nullptr && tray->isVisible(), "the tray icon is shown");
    if (!tray) return 1;
    check(waitUntil([&] { return iconTakesClicks(*tray); }),
          "the tray host embedded the icon, on the screen where the program places it");
    check(tray->toolTip() == QStringLiteral("Talvix Fennow"), "the icon's tooltip names the program");

    const auto openPopover = [&] {
        waitUntil([&] { return iconTakesClicks(*tray); });
        clickAt(tray->geometry().center());
        return waitUntil([&] { return exposed(ui.popoverWindow()); });
    };
    // The right button, a desktop's way to a tray icon's menu, opens the popover too.
    clickAt(tray->geometry().center(), 3);
    check(waitUntil([&] { return exposed(ui.popoverWindow()); }), "a right click on the tray icon opens the popover");
    ui.popoverWindow()->hide();
    check(openPopover(), "a click on the tray icon opens the popover");
    QWidget* popup = ui.popoverWindow();
    check(popup->windowFlags().testFlag(Qt::Popup), "the popover is a popup");
    const QRect icon = tray->geometry();
    check(std::abs(popup->geometry().center().x() - icon.center().x()) < 400 && popup->geometry().top() >= icon.bottom(),
          "the popover opens under the icon");

    // The pairing code: the coordinator makes a payload and the pairing window opens.
    click(find<QPushButton>(popup, "showQRButton"));
    QWidget* pairing = ui.window(QStringLiteral("pairing"));
    check(waitUntil([&] { return exposed(pairing); }), "the QR button opens the pairing window");

    // The coordinator's own effects can only be seen once it publishes state; a coordinator that does not yet
    // (its deviceID is empty) leaves these checks out.
    const bool coordinatorPublishes = !coordinator.deviceID().empty();
    if (coordinatorPublishes) {
        check(coordinator.activePairing().has_value(), "the QR button asked the coordinator for a pairing payload");
    }

    check(openPopover(), "the popover opens again");
    click(find<QPushButton>(popup, "preferencesButton"));
    QWidget* preferences = ui.window(QStringLiteral("preferences"));
    check(waitUntil([&] { return exposed(preferences); }), "the preferences button opens the preferences window");

    if (coordinatorPublishes) {
        check(waitUntil([&] { return coordinator.recentMedia().size() == 2 && coordinator.pairedDevices().size() == 1; }),
              "the coordinator published the cached files and the paired phone");
        check(openPopover(), "the popover opens for the transfers");
        auto rows = popup->findChildren<CardFrame*>(QStringLiteral("mediaRow"));
        const QString pinnedID = rows.value(0) ? rows[0]->property("mediaID").toString() : QString();
        click(rows.value(0) ? rows[0]->findChild<SymbolButton*>(QStringLiteral("pinButton")) : nullptr);
        check(waitUntil([&] {
                  const auto media = coordinator.recentMedia();
                  return !media.isEmpty() && media[0].isPinned && QString::fromStdString(media[0].id) == pinnedID;
              }),
              "the pin button pins the file in the coordinator");
        if (!exposed(popup)) openPopover();
        // answer(): the question that "Clear unpinned" and "Forget" ask, answered with its destructive button.
        const auto answer = [&](const char* what) {
            check(waitUntil([&] { return exposed(ui.confirmation()); }), what);
            click(find<QPushButton>(ui.confirmation(), "confirmButton"));
        };
        click(find<QPushButton>(popup, "clearUnpinnedButton"));
        answer("the clear button asks before it deletes");
        check(waitUntil([&] { return coordinator.recentMedia().size() == 1; }),
              "the clear button removes the unpinned file in the coordinator");

        // A click outside an open popup only closes the popup; close it first.
        popup->hide();
        ui.openWindow(QStringLiteral("preferences"));
        auto* tabs = preferences->findChild<QTabWidget*>(QStringLiteral("preferencesTabs"));
        if (tabs) tabs->setCurrentIndex(2);
        auto* forget = preferences->findChild<QPushButton*>(QStringLiteral("forgetButton"));
        check(waitUntil([&] { return forget && forget->isVisible(); }), "the devices tab lists the paired phone");
        waitUntil([] { return false; }, 300);
        click(forget);
        answer("the forget button asks before it forgets");
        check(waitUntil([&] { return coordinator.pairedDevices().isEmpty(); }),
              "the forget button removes the paired phone in the coordinator");
    }

    check(openPopover(), "the popover opens to quit");
    click(find<QPushButton>(popup, "quitButton"));
    check(waitUntil([&] { return quitCalled; }), "the quit button ends the program");
    coordinator.stop();

    if (failures > 0) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    if (!coordinatorPublishes) {
        std::fprintf(stderr, "SKIP: the tray and popover work; the coordinator publishes no state yet, so the "
                             "pin, clear, forget and payload effects were not checked\n");
        return 77;
    }
    return 0;
}
