// The user interface bound to a coordinator, without a tray: the popover is an ordinary window, it follows the
// coordinator's published state, its buttons reach the coordinator and open the windows, each window exists once.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>

#include "CoordinatorTestEnvironment.h"
#include "ViewTestSupport.h"
#include "Views/FennowUserInterface.h"
#include "Views/MenuBarPopoverView.h"
#include "Views/FennowStrings.h"
#include "Views/PairingQRView.h"

namespace fennow {
namespace {

using test::part;

TEST(FennowUserInterface, WithoutATrayThePopoverIsAWindowBoundToTheCoordinator) {
    test::UICoordinatorFixture fixture;
    MacFennowCoordinator coordinator(fixture.environment());
    int quits = 0;
    std::vector<std::string> revealed, copied;
    FennowUserInterfaceEnvironment environment;
    environment.useTray = false;
    environment.quit = [&] { ++quits; };
    environment.revealInFileManager = [&](const std::string& path) { revealed.push_back(path); };
    environment.copyText = [&](const std::string& text) { copied.push_back(text); };
    FennowUserInterface ui(coordinator, environment);
    QApplication::processEvents();

    EXPECT_EQ(ui.trayIcon(), nullptr);
    ASSERT_NE(ui.popoverWindow(), nullptr);
    EXPECT_TRUE(ui.popoverWindow()->isVisible());
    EXPECT_FALSE(ui.popoverWindow()->windowFlags().testFlag(Qt::Popup));
    EXPECT_EQ(ui.trayIconName(), "iphone.slash");

    // Published state reaches the popover; its dismiss button clears it in the coordinator.
    coordinator.setStatusBannerMessage(QStringLiteral("Installed."));
    auto& popover = *ui.popoverView();
    EXPECT_TRUE(part<QWidget>(popover, "banner")->isVisible());
    EXPECT_EQ(part<ElidedText>(popover, "bannerText")->text(), "Installed.");
    part<SymbolButton>(popover, "bannerDismissButton")->click();
    EXPECT_TRUE(coordinator.statusBannerMessage().isEmpty());
    EXPECT_FALSE(part<QWidget>(popover, "banner")->isVisible());

    // Windows are created once by identifier and opened by the popover's buttons.
    part<QPushButton>(popover, "showQRButton")->click();
    QWidget* pairing = ui.window(QStringLiteral("pairing"));
    ASSERT_NE(pairing, nullptr);
    EXPECT_TRUE(pairing->isVisible());
    EXPECT_EQ(pairing->windowTitle(), "Pair a Phone");
    EXPECT_EQ(ui.window(QStringLiteral("pairing")), pairing);
    part<QPushButton>(popover, "preferencesButton")->click();
    EXPECT_TRUE(ui.window(QStringLiteral("preferences"))->isVisible());
    part<QPushButton>(popover, "setupWizardButton")->click();
    EXPECT_TRUE(ui.window(QStringLiteral("onboarding"))->isVisible());
    EXPECT_EQ(ui.window(QStringLiteral("nothing")), nullptr);
    part<QPushButton>(popover, "quitButton")->click();
    EXPECT_EQ(quits, 1);
    // Without a tray nothing could reopen the popover: closing its window ends the program too.
    ui.popoverWindow()->close();
    EXPECT_EQ(quits, 2);
}

TEST(FennowUserInterface, PairingFromThePopoverShowsTheCoordinatorsCodeAndPIN) {
    test::UICoordinatorFixture fixture;
    MacFennowCoordinator coordinator(fixture.environment());
    FennowUserInterfaceEnvironment environment;
    environment.useTray = false;
    FennowUserInterface ui(coordinator, environment);
    coordinator.start();
    part<QPushButton>(*ui.popoverView(), "showQRButton")->click();
    QWidget* window = ui.window(QStringLiteral("pairing"));
    ASSERT_TRUE(test::waitUntil([&] {
        return coordinator.activePairing().has_value() && !coordinator.isPreparingPairing() &&
               part<QWidget>(*window, "qrCard")->isVisible();
    }));
    window->adjustSize();
    EXPECT_EQ(part<QLabel>(*window, "pin")->text(), coordinator.pairingPIN());
    EXPECT_EQ(part<QLabel>(*window, "countdownText")->text(),
              localizedFormat(QStringLiteral("pairing.expires_in"), coordinator.pairingSecondsRemaining()));
    const QString png = test::savePNG(*part<QWidget>(*window, "qrCode"), QStringLiteral("pairing-from-coordinator"));
    if (!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) {
        EXPECT_EQ(test::decodeQRCode(png), coordinator.pairingURI().toStdString());
    }
    coordinator.stop();
}

TEST(FennowUserInterface, StateReadFromTheCoordinator) {
    test::UICoordinatorFixture fixture;
    MacFennowCoordinator coordinator(fixture.environment());
    const PopoverState popover = popoverState(coordinator);
    EXPECT_FALSE(popover.connection.has_value());
    EXPECT_FALSE(popover.statusBannerMessage.has_value());  // an empty banner text is no banner
    const PairingState pairing = pairingState(coordinator);
    EXPECT_FALSE(pairing.pairingErrorMessage.has_value());
    EXPECT_EQ(menuBarLabelState(coordinator), (MenuBarLabelState{false, false}));
}

}  // namespace
}  // namespace fennow
