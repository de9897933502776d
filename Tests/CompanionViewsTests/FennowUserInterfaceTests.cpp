// The user interface bound to a coordinator, without a tray: the popover is an ordinary window, it follows the
// coordinator's published state, its buttons reach the coordinator and open the windows, each window exists once.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <QFileInfo>
#include <QMessageBox>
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
    // Closing the window hides it and the program goes on; the window said how to get it back; a second start
    // brings it forward.
    EXPECT_TRUE(part<QLabel>(popover, "windowHint")->isVisible());
    EXPECT_TRUE(part<QLabel>(popover, "windowHint")->text().contains("start TalvixFennow again"));
    int closed = 0;
    QObject::connect(&ui, &FennowUserInterface::windowClosed, [&] { ++closed; });
    ui.popoverWindow()->close();
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(ui.popoverWindow()->isVisible());
    ui.bringForward(false);
    EXPECT_TRUE(ui.popoverWindow()->isVisible());
    ui.window(QStringLiteral("pairing"))->hide();
    ui.bringForward(true);
    EXPECT_TRUE(ui.window(QStringLiteral("pairing"))->isVisible());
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
    // This coordinator has no Bluetooth: a PIN alone could not pair, so none is offered.
    EXPECT_FALSE(coordinator.isBluetoothAvailable());
    EXPECT_FALSE(part<QLabel>(*window, "pin")->isVisible());
    EXPECT_EQ(part<QLabel>(*window, "countdownText")->text(),
              localizedFormat(QStringLiteral("pairing.expires_in"), coordinator.pairingSecondsRemaining()));
    const QString png = test::savePNG(*part<QWidget>(*window, "qrCode"), QStringLiteral("pairing-from-coordinator"));
    if (!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) {
        EXPECT_EQ(test::decodeQRCode(png), coordinator.pairingURI().toStdString());
    }
    coordinator.stop();
}

TEST(FennowUserInterface, WhenTheTrayGoesAwayThePopoverBecomesAWindowAndComesBackToTheIcon) {
    test::UICoordinatorFixture fixture;
    MacFennowCoordinator coordinator(fixture.environment());
    int quits = 0;
    FennowUserInterfaceEnvironment environment;
    environment.useTray = true;
    environment.quit = [&] { ++quits; };
    FennowUserInterface ui(coordinator, environment);
    QApplication::processEvents();
    QWidget* popover = ui.popoverWindow();
    EXPECT_TRUE(ui.isUsingTray());
    EXPECT_FALSE(popover->isVisible());
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::Popup));

    // The tray host ends: the popover is the program's window now, as at a start without a tray.
    ui.setTrayPresent(false);
    QApplication::processEvents();
    EXPECT_FALSE(ui.isUsingTray());
    EXPECT_TRUE(popover->isVisible());
    EXPECT_FALSE(popover->windowFlags().testFlag(Qt::Popup));
    EXPECT_TRUE(part<QLabel>(*ui.popoverView(), "windowHint")->isVisible());
    // It stays while it opens another window: it is the only way back in.
    part<QPushButton>(*ui.popoverView(), "preferencesButton")->click();
    EXPECT_TRUE(ui.window(QStringLiteral("preferences"))->isVisible());
    EXPECT_TRUE(popover->isVisible());
    ui.togglePopover();
    EXPECT_TRUE(popover->isVisible());
    popover->close();
    EXPECT_EQ(quits, 0);
    ui.setTrayPresent(false);  // no change, nothing happens
    EXPECT_FALSE(popover->isVisible());

    // A tray host returns: back to the icon, and the window goes.
    ui.setTrayPresent(false);
    ui.setTrayPresent(true);
    QApplication::processEvents();
    EXPECT_TRUE(ui.isUsingTray());
    EXPECT_FALSE(popover->isVisible());
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::Popup));
    EXPECT_FALSE(part<QLabel>(*ui.popoverView(), "windowHint")->isVisible());
    ui.showPopover();
    popover->close();
    EXPECT_EQ(quits, 0);
    // Every click on the icon opens the popover, the right one (the desktop's way to an icon's menu) too.
    for (const auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context}) {
        emit ui.trayIcon()->activated(reason);
        EXPECT_TRUE(popover->isVisible()) << reason;
        popover->hide();
    }
}

TEST(FennowUserInterface, RevealFallsBackToTheFolderAndElseSaysSo) {
    test::UICoordinatorFixture fixture;
    fixture.addCachedFile("photo.png");
    MacFennowCoordinator coordinator(fixture.environment());
    coordinator.start();
    bool fileManagerShows = false, folderOpens = true;
    std::vector<std::string> asked;
    std::vector<QUrl> folders;
    FennowUserInterfaceEnvironment environment;
    environment.useTray = false;
    environment.showInFileManager = [&](const std::string& path, std::function<void(bool)> done) {
        asked.push_back(path);
        done(fileManagerShows);
    };
    environment.openFolder = [&](const QUrl& folder) {
        folders.push_back(folder);
        return folderOpens;
    };
    FennowUserInterface ui(coordinator, environment);
    ASSERT_TRUE(test::waitUntil([&] { return coordinator.recentMedia().size() == 1; }));
    const std::string path = coordinator.recentMedia().front().path;
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(QString::fromStdString(path)).absolutePath());
    const auto reveal = [&] {
        auto* button = ui.popoverView()->findChild<SymbolButton*>(QStringLiteral("revealButton"));
        ASSERT_NE(button, nullptr);
        button->click();
    };

    fileManagerShows = true;  // a file manager answers: nothing else happens
    reveal();
    EXPECT_EQ(asked, std::vector<std::string>{path});
    EXPECT_TRUE(folders.empty());
    fileManagerShows = false;  // none: the folder opens with the desktop's default handler
    reveal();
    EXPECT_EQ(folders, std::vector<QUrl>{folder});
    EXPECT_TRUE(coordinator.statusBannerMessage().isEmpty());
    folderOpens = false;  // nothing can open it either: the banner says so, with the folder on a line of its own
    reveal();
    EXPECT_EQ(coordinator.statusBannerMessage(), localized(QStringLiteral("banner.reveal_unavailable")));
    auto* bannerPath = part<ElidedText>(*ui.popoverView(), "bannerPath");
    EXPECT_TRUE(bannerPath->isVisible());
    EXPECT_EQ(bannerPath->text(), folder.toLocalFile());
    EXPECT_EQ(bannerPath->toolTip(), folder.toLocalFile());
    // Another banner names no folder.
    coordinator.setStatusBannerMessage(QStringLiteral("Installed."));
    EXPECT_FALSE(bannerPath->isVisible());
    coordinator.stop();
}

TEST(FennowUserInterface, SetupOffersOnlyWhatWorksHere) {
    test::UICoordinatorFixture fixture;
    MacFennowCoordinator coordinator(fixture.environment());
    for (const bool settingsProgram : {true, false}) {
        SCOPED_TRACE(settingsProgram);
        FennowUserInterfaceEnvironment environment;
        environment.useTray = false;
        environment.inputMethodSettingsAvailable = [&] { return settingsProgram; };
        FennowUserInterface ui(coordinator, environment);
        ui.openWindow(QStringLiteral("onboarding"));
        QWidget& window = *ui.window(QStringLiteral("onboarding"));
        QApplication::processEvents();
        // No permission page exists for key events on this desktop.
        EXPECT_EQ(window.findChild<QPushButton*>(QStringLiteral("privacyButton")), nullptr);
        EXPECT_EQ(part<QPushButton>(window, "keyboardSettingsButton")->isVisible(), settingsProgram);
        EXPECT_EQ(part<QLabel>(window, "keyboardSettingsMissing")->isVisible(), !settingsProgram);
        if (!settingsProgram) test::savePNG(window, QStringLiteral("onboarding-without-ibus-setup"));
    }
}

TEST(FennowUserInterface, WindowTitlesNameTheProgramOnce) {
    // The desktop shows a title followed by " — " and the program's display name, unless it already ends with it.
    const QString program = localized(QStringLiteral("Talvix Fennow"));
    test::UICoordinatorFixture fixture;
    MacFennowCoordinator coordinator(fixture.environment());
    FennowUserInterfaceEnvironment environment;
    environment.useTray = false;
    FennowUserInterface ui(coordinator, environment);
    for (const char* identifier : {"pairing", "onboarding", "preferences"}) {
        const QString title = ui.window(QString::fromLatin1(identifier))->windowTitle();
        const QString shown = title.endsWith(program) ? title : title + QStringLiteral(" — ") + program;
        EXPECT_EQ(shown.count(program), 1) << shown.toStdString();
    }
    EXPECT_EQ(ui.window(QStringLiteral("preferences"))->windowTitle(), "Preferences");
}

TEST(FennowUserInterface, ClearingUnpinnedFilesAndForgettingAPhoneAskFirst) {
    test::UICoordinatorFixture fixture;
    for (const char* name : {"a.bin", "b.bin", "kept.bin"}) fixture.addCachedFile(name);
    fixture.addPairedDevice("phone-1", "Ana's Phone");
    MacFennowCoordinator coordinator(fixture.environment());
    coordinator.start();
    FennowUserInterfaceEnvironment environment;
    environment.useTray = false;
    FennowUserInterface ui(coordinator, environment);
    ASSERT_TRUE(test::waitUntil([&] { return coordinator.recentMedia().size() == 3; }));
    ASSERT_TRUE(test::waitUntil([&] { return coordinator.pairedDevices().size() == 1; }));
    const auto media = coordinator.recentMedia();
    const auto kept = std::find_if(media.begin(), media.end(),
                                   [](const CachedMediaRecord& r) { return r.filename == "kept.bin"; });
    ASSERT_NE(kept, media.end());
    coordinator.togglePin(QString::fromStdString(kept->id));
    ASSERT_TRUE(test::waitUntil([&] {
        const auto media = coordinator.recentMedia();
        return std::any_of(media.begin(), media.end(), [](const CachedMediaRecord& r) { return r.isPinned; });
    }));

    // question(): the open question once it shows; answer(button): clicks one of its buttons.
    const auto question = [&]() -> QMessageBox* {
        test::waitUntil([&] { return ui.confirmation() != nullptr && ui.confirmation()->isVisible(); });
        return qobject_cast<QMessageBox*>(ui.confirmation());
    };
    const auto answer = [&](QMessageBox* box, const char* button) {
        box->findChild<QPushButton*>(QString::fromLatin1(button))->click();
        QApplication::processEvents();
    };
    const auto clear = [&] { part<QPushButton>(*ui.popoverView(), "clearUnpinnedButton")->click(); };

    // "Clear unpinned" says how many files go and their size; Return (the default) and Cancel keep them.
    clear();
    QMessageBox* box = question();
    ASSERT_NE(box, nullptr) << "the files were deleted without a question";
    EXPECT_TRUE(box->text().contains(QStringLiteral("2 received files"))) << box->text().toStdString();
    EXPECT_TRUE(box->text().contains(formatByteCount(10))) << box->text().toStdString();
    EXPECT_EQ(box->defaultButton()->objectName(), "cancelButton");
    EXPECT_EQ(box->escapeButton()->objectName(), "cancelButton");
    test::savePNG(*box, QStringLiteral("confirm-clear-unpinned"));
    answer(box, "cancelButton");
    // Only the question's answer deletes: nothing can be waited for here, so the loop runs for a while.
    test::waitUntil([] { return false; }, 300);
    EXPECT_EQ(coordinator.recentMedia().size(), 3);
    // A file pinned while the question is open changes what would go: the question comes again, with the new
    // count, and only its answer deletes.
    clear();
    box = question();
    ASSERT_NE(box, nullptr);
    const auto b = std::find_if(media.begin(), media.end(), [](const CachedMediaRecord& r) { return r.filename == "b.bin"; });
    coordinator.togglePin(QString::fromStdString(b->id));
    ASSERT_TRUE(test::waitUntil([&] {
        const auto now = coordinator.recentMedia();
        return std::count_if(now.begin(), now.end(), [](const CachedMediaRecord& r) { return r.isPinned; }) == 2;
    }));
    answer(box, "confirmButton");
    box = question();
    ASSERT_NE(box, nullptr) << "the files were deleted although the question named other ones";
    EXPECT_TRUE(box->text().contains(QStringLiteral("1 received file that"))) << box->text().toStdString();
    EXPECT_EQ(coordinator.recentMedia().size(), 3);
    answer(box, "confirmButton");
    ASSERT_TRUE(test::waitUntil([&] { return coordinator.recentMedia().size() == 2; }));
    for (const auto& record : coordinator.recentMedia()) EXPECT_TRUE(record.isPinned) << record.filename;

    // "Forget" names the phone; only its own button forgets it.
    ui.openWindow(QStringLiteral("preferences"));
    QWidget* preferences = ui.window(QStringLiteral("preferences"));
    const auto forget = [&] { preferences->findChild<QPushButton*>(QStringLiteral("forgetButton"))->click(); };
    forget();
    box = question();
    ASSERT_NE(box, nullptr) << "the phone was forgotten without a question";
    EXPECT_TRUE(box->text().contains(QStringLiteral("“Ana's Phone”"))) << box->text().toStdString();
    EXPECT_EQ(box->defaultButton()->objectName(), "cancelButton");
    test::savePNG(*box, QStringLiteral("confirm-forget"));
    answer(box, "cancelButton");
    test::waitUntil([] { return false; }, 300);
    EXPECT_EQ(coordinator.pairedDevices().size(), 1);
    forget();
    box = question();
    ASSERT_NE(box, nullptr);
    answer(box, "confirmButton");
    ASSERT_TRUE(test::waitUntil([&] { return coordinator.pairedDevices().isEmpty(); }));
    coordinator.stop();
}

TEST(FennowUserInterface, AnUnreadableSettingsFileIsExplainedInThePreferencesWindow) {
    test::UICoordinatorFixture fixture;
    const std::string file = fixture.folder.path().toStdString() + "/preferences.json";
    std::ofstream(file) << "{ not json";
    MacFennowCoordinator coordinator(fixture.environment());
    FennowUserInterfaceEnvironment environment;
    environment.useTray = false;
    FennowUserInterface ui(coordinator, environment);
    ui.openWindow(QStringLiteral("preferences"));
    QWidget& window = *ui.window(QStringLiteral("preferences"));
    QApplication::processEvents();
    EXPECT_TRUE(part<QWidget>(window, "resetNotice")->isVisible());
    EXPECT_TRUE(part<QLabel>(window, "resetNoticeText")->text().contains(QString::fromStdString(file)));
    // A change of setting keeps the old file aside; the window says where.
    coordinator.preferences()->setRestoreClipboardAfterPaste(true);
    QApplication::processEvents();
    EXPECT_TRUE(part<QLabel>(window, "resetNoticeText")->text().contains(QString::fromStdString(file + ".unreadable")));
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
    EXPECT_FALSE(onboardingState(coordinator).phonePaired);

    // The setup's last step is done once a phone is paired.
    test::UICoordinatorFixture withPhone;
    withPhone.addPairedDevice("phone-1", "Ana's Phone");
    MacFennowCoordinator paired(withPhone.environment());
    paired.start();
    ASSERT_TRUE(test::waitUntil([&] { return !paired.pairedDevices().isEmpty(); }));
    EXPECT_TRUE(onboardingState(paired).phonePaired);
    paired.stop();
}

}  // namespace
}  // namespace fennow
