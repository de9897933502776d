// What a user sees from start to dictation: the pairing window's QR code, read like a phone's camera reads it,
// pairs a phone; the popover then shows the phone and its transport, and the tray icon follows the dictation.
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>

#include "CompanionTestSupport.h"
#include "ViewTestSupport.h"
#include "Views/FennowStrings.h"
#include "Views/FennowUserInterface.h"
#include "Views/MenuBarPopoverView.h"

namespace fennow::test {
namespace {

class PairAndDictateTest : public CoordinatorFixture {};

TEST_F(PairAndDictateTest, APhoneScansTheCodeThenThePopoverAndIconFollowTheSession) {
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) {
        GTEST_SKIP() << "zbarimg is not installed";
    }
    startCoordinator();
    auto im = connectInputMethod();
    FennowUserInterfaceEnvironment environment;
    environment.useTray = false;
    FennowUserInterface ui(*coordinator, environment);
    MenuBarPopoverView& popover = *ui.popoverView();
    EXPECT_EQ(part<ElidedText>(popover, "statusTitle")->text(), localized(QStringLiteral("menubar.status_waiting")));

    part<QPushButton>(popover, "showQRButton")->click();
    QWidget* window = ui.window(QStringLiteral("pairing"));
    ASSERT_TRUE(spinUntil([&] {
        return coordinator->activePairing() && !coordinator->isPreparingPairing() &&
               part<QWidget>(*window, "lanLine")->isVisible();
    }));
    window->adjustSize();
    const std::string scanned = decodeQRCode(savePNG(*part<QWidget>(*window, "qrCode"), QStringLiteral("e2e-qr")));
    const PairingQRCodePayload payload = PairingQRCodePayload::parse(scanned);
    ASSERT_TRUE(payload.directPort.has_value());
    EXPECT_EQ(part<QLabel>(*window, "lanLine")->text(),
              QStringLiteral("LAN: 127.0.0.1:%1").arg(*payload.directPort));
    // Bluetooth is there, so the PIN is offered, and it is the one the coordinator accepts.
    EXPECT_TRUE(part<QLabel>(*window, "pin")->isVisible());
    EXPECT_EQ(part<QLabel>(*window, "pin")->text(), coordinator->pairingPIN());
    ui.popoverWindow()->hide();

    TestPhone phone("phone-e2e", "Ana's Phone");
    phone.pairLAN(payload, *payload.directPort);
    ASSERT_TRUE(spinUntil([&] { return coordinator->connectionStatus().isConnected(); }));
    EXPECT_EQ(part<ElidedText>(popover, "statusTitle")->text(), "Ana's Phone");
    EXPECT_EQ(part<QLabel>(popover, "transportBadge")->text(), "Wi-Fi");
    EXPECT_EQ(part<StatusDot>(popover, "statusDot")->color(), FennowAccent::green());
    EXPECT_EQ(ui.trayIconName(), "iphone.and.arrow.forward");
    // Paired: the pairing window closes (it never turns into "code expired") and the popover names the phone.
    EXPECT_TRUE(spinUntil([&] { return !window->isVisible(); }));
    EXPECT_FALSE(coordinator->activePairing().has_value());
    EXPECT_TRUE(ui.popoverWindow()->isVisible());

    phone.send(FennowMessage::textPreeditUpdate({7, 1, "hello", 5}));
    ASSERT_TRUE(spinUntil([&] { return coordinator->isStreamingInput(); }));
    EXPECT_EQ(ui.trayIconName(), "waveform.badge.mic");
    EXPECT_TRUE(ui.isPulsing());
    savePNG(*ui.popoverWindow(), QStringLiteral("e2e-popover-connected"));
    phone.send(FennowMessage::textCommit({7, 2, "hello", true}));
    ASSERT_TRUE(spinUntil([&] { return !coordinator->isStreamingInput(); }));
    EXPECT_EQ(ui.trayIconName(), "iphone.and.arrow.forward");
    EXPECT_FALSE(ui.isPulsing());
}

TEST_F(PairAndDictateTest, WithATrayThePairedPhoneIsNamedInANotificationWithoutMarkup) {
    startCoordinator();
    FennowUserInterfaceEnvironment environment;
    environment.useTray = true;
    std::vector<std::pair<QString, QString>> notes;
    environment.notify = [&](const QString& title, const QString& body) { notes.emplace_back(title, body); };
    FennowUserInterface ui(*coordinator, environment);
    ui.openWindow(QStringLiteral("pairing"));
    QWidget* window = ui.window(QStringLiteral("pairing"));
    ASSERT_TRUE(spinUntil([&] { return coordinator->activePairing() && !coordinator->isPreparingPairing(); }));
    const PairingQRCodePayload payload = *coordinator->activePairing();

    TestPhone phone("phone-note", "<b>Ana</b> & Co\nPhone");
    phone.pairLAN(payload, *payload.directPort);
    ASSERT_TRUE(spinUntil([&] { return coordinator->connectionStatus().isConnected(); }));
    EXPECT_TRUE(spinUntil([&] { return !window->isVisible(); }));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, localized(QStringLiteral("pairing.paired_title")));
    // Some notification servers read the body as markup: the name keeps its look but carries none.
    EXPECT_EQ(notes[0].second, localizedFormat(QStringLiteral("pairing.paired_fmt"),
                                               QString::fromUtf8("\u2039b\u203AAna\u2039/b\u203A \uFF06 Co Phone")));
    EXPECT_FALSE(ui.popoverWindow()->isVisible());
}

}  // namespace
}  // namespace fennow::test
