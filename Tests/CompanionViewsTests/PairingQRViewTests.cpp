// The pairing window: the QR code decodes back to the payload's URI, the PIN is the derived one, and each state
// (preparing, open with countdown, expired, listener error) shows what it should.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>

#include "ViewTestSupport.h"
#include "Views/FennowStrings.h"
#include "Views/MacFennowTheme.h"
#include "Views/PairingQRView.h"
#include "Views/QRCodeRenderer.h"

namespace fennow {
namespace {

using test::part;

TEST(PairingQRView, QRCodeDecodesToTheURIAndThePINIsTheDerivedOne) {
    if (QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty()) {
        GTEST_SKIP() << "zbarimg is not installed";
    }
    int generateCalls = 0;
    PairingQRView view(PairingActions{[&] { ++generateCalls; }});
    PairingState state;
    state.activePairing = test::samplePayload({"192.168.1.5", "10.0.0.2"}, 52000);
    state.advertisedLANHosts = {"192.168.1.5", "10.0.0.2"};
    state.listeningPort = 52000;
    state.pairingSecondsRemaining = 95;
    view.render(state);
    test::settle(view);
    const QString png = test::savePNG(view, QStringLiteral("pairing-open"));

    auto* qr = part<QRCodeView>(view, "qrCode");
    ASSERT_TRUE(qr->isVisible());
    const QString qrPNG = test::savePNG(*qr, QStringLiteral("pairing-qr"));
    EXPECT_EQ(test::decodeQRCode(qrPNG), state.activePairing->toURI());
    EXPECT_EQ(test::decodeQRCode(png), state.activePairing->toURI());

    auto* pin = part<QLabel>(view, "pin");
    EXPECT_EQ(pin->text().toStdString(), state.activePairing->deriveSixDigitPIN());
    EXPECT_EQ(pin->text().size(), 6);
    EXPECT_EQ(part<QLabel>(view, "lanLine")->text(), QStringLiteral("LAN: 192.168.1.5:52000"));
    EXPECT_FALSE(part<QLabel>(view, "errorLine")->isVisible());
    // An open payload is kept when the window is shown.
    EXPECT_EQ(generateCalls, 0);
    part<QPushButton>(view, "regenerateButton")->click();
    EXPECT_EQ(generateCalls, 1);

    // Dark: the texts and the track follow, the code stays black on its white card.
    const test::ScopedAppearance dark(true);
    EXPECT_EQ(part<QLabel>(view, "pairingTitle")->palette().color(QPalette::WindowText),
              MacFennowTheme::ink(Appearance::dark));
    EXPECT_EQ(part<CardFrame>(view, "qrCard")->fill(), QColor(Qt::white));
    EXPECT_EQ(part<CapsuleBar>(view, "countdownBar")->trackColor(), MacFennowTheme::hairline(Appearance::dark));
    test::savePNG(view, QStringLiteral("pairing-open-dark"));
    EXPECT_EQ(test::decodeQRCode(test::savePNG(*qr, QStringLiteral("pairing-qr-dark"))), state.activePairing->toURI());
}

TEST(PairingQRView, RendersCodesOfEveryPayloadSizeAsSquareModules) {
    for (const std::size_t length : {1u, 300u, 1200u}) {
        const QImage image = renderQRCode(std::string(length, 'x'), 3);
        ASSERT_FALSE(image.isNull()) << length;
        EXPECT_EQ(image.width(), image.height());
        EXPECT_EQ(image.width() % 3, 0);
    }
    EXPECT_TRUE(renderQRCode("", 8).isNull());
    EXPECT_TRUE(renderQRCode(std::string(5000, 'x'), 8).isNull());  // beyond the largest version at level M
}

TEST(PairingQRView, CountdownFillsAndTurnsRedAtTwentySeconds) {
    PairingQRView view(PairingActions{});
    PairingState state;
    state.activePairing = test::samplePayload();
    test::settle(view);
    const QColor muted = MacFennowTheme::mutedInk();
    struct Case {
        std::int64_t seconds;
        double fraction;
        bool red;
    };
    for (const Case c : {Case{120, 1.0, false}, Case{60, 0.5, false}, Case{21, 21.0 / 120, false},
                         Case{20, 20.0 / 120, true}, Case{0, 0, true}, Case{500, 1.0, false}, Case{-5, 0, true}}) {
        state.pairingSecondsRemaining = c.seconds;
        view.render(state);
        QApplication::processEvents();
        auto* bar = part<CapsuleBar>(view, "countdownBar");
        auto* text = part<QLabel>(view, "countdownText");
        EXPECT_DOUBLE_EQ(bar->fraction(), c.fraction) << c.seconds;
        EXPECT_LE(bar->fillWidth(), bar->width());
        EXPECT_EQ(bar->fillColor(), c.red ? FennowAccent::red() : MacFennowTheme::signalOrange()) << c.seconds;
        EXPECT_EQ(text->palette().color(QPalette::WindowText), c.red ? FennowAccent::red() : muted) << c.seconds;
        EXPECT_EQ(text->text(), localizedFormat(QStringLiteral("pairing.expires_in"), c.seconds));
    }
    state.pairingSecondsRemaining = 12;
    view.render(state);
    test::savePNG(view, QStringLiteral("pairing-countdown-urgent"));
}

TEST(PairingQRView, PreparingExpiredAndListenerErrorStates) {
    int generateCalls = 0;
    PairingQRView view(PairingActions{[&] { ++generateCalls; }});
    // Shown with no payload: asks for one at once and shows the expired state until it comes.
    test::settle(view);
    EXPECT_EQ(generateCalls, 1);
    EXPECT_TRUE(part<QWidget>(view, "expiredView")->isVisible());
    EXPECT_FALSE(part<QWidget>(view, "qrCard")->isVisible());
    test::savePNG(view, QStringLiteral("pairing-expired"));

    PairingState state;
    state.isPreparingPairing = true;
    state.activePairing = test::samplePayload();
    state.pairingSecondsRemaining = 120;
    view.render(state);
    test::settle(view);
    EXPECT_TRUE(part<QWidget>(view, "preparingCard")->isVisible());
    EXPECT_FALSE(part<QWidget>(view, "qrCard")->isVisible());
    EXPECT_FALSE(part<QWidget>(view, "expiredView")->isVisible());
    test::savePNG(view, QStringLiteral("pairing-preparing"));

    // The listener failed: no port, so no LAN line; the error in red; the code and PIN still show.
    state.isPreparingPairing = false;
    state.advertisedLANHosts = {"192.168.1.5"};
    state.pairingErrorMessage = "Address already in use";
    view.render(state);
    test::settle(view);
    EXPECT_TRUE(part<QWidget>(view, "qrCard")->isVisible());
    EXPECT_FALSE(part<QLabel>(view, "lanLine")->isVisible());
    auto* error = part<QLabel>(view, "errorLine");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text(), localizedFormat(QStringLiteral("pairing.lan_warning_fmt"),
                                             QStringLiteral("Address already in use")));
    EXPECT_EQ(error->palette().color(QPalette::WindowText), FennowAccent::red());
    test::savePNG(view, QStringLiteral("pairing-listener-error"));

    // A port but no hosts: no LAN line either.
    state.pairingErrorMessage.reset();
    state.advertisedLANHosts.clear();
    state.listeningPort = 52000;
    view.render(state);
    EXPECT_FALSE(part<QLabel>(view, "lanLine")->isVisible());
    EXPECT_EQ(generateCalls, 1);
}

}  // namespace
}  // namespace fennow
