// The pairing window: the QR code decodes back to the payload's URI, the PIN is the derived one, and each state
// (preparing, open with countdown, expired, listener error) shows what it should.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScreen>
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

/// The dark modules' bounding box and whether every dark and light run inside it, across and down, is a whole
/// number of `module` pixels.
struct ModuleCheck {
    QRect box;
    bool wholeModules = true;
};
ModuleCheck checkModules(const QImage& image, int modulesAcross) {
    ModuleCheck check;
    const auto dark = [&](int x, int y) { return qGray(image.pixel(x, y)) < 128; };
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (dark(x, y)) check.box |= QRect(x, y, 1, 1);
        }
    }
    if (check.box.isEmpty() || check.box.width() % modulesAcross != 0) {
        check.wholeModules = false;
        return check;
    }
    const int module = check.box.width() / modulesAcross;
    const auto runsAreWhole = [&](int length, auto at) {
        int run = 1;
        for (int i = 1; i <= length; ++i) {
            if (i < length && at(i) == at(i - 1)) {
                ++run;
                continue;
            }
            if (run % module != 0) return false;
            run = 1;
        }
        return true;
    };
    for (int y = check.box.top(); y <= check.box.bottom() && check.wholeModules; ++y) {
        check.wholeModules = runsAreWhole(check.box.width(), [&](int i) { return dark(check.box.left() + i, y); });
    }
    for (int x = check.box.left(); x <= check.box.right() && check.wholeModules; ++x) {
        check.wholeModules = runsAreWhole(check.box.height(), [&](int i) { return dark(x, check.box.top() + i); });
    }
    return check;
}

/// Every module the same whole number of pixels; the code with its quiet zone at least 210 points; the quiet zone
/// all inside the drawing. `across`: modules, quiet zone included.
void expectWholeModulesWithQuietZone(const QImage& image, int across, qreal ratio) {
    const int codeModules = across - 2 * qrQuietZoneModules;
    const ModuleCheck check = checkModules(image, codeModules);
    ASSERT_FALSE(check.box.isEmpty());
    EXPECT_TRUE(check.wholeModules) << "box " << check.box.width() << " px for " << codeModules << " modules";
    const int module = check.box.width() / codeModules;
    EXPECT_GE(across * module, 210 * ratio);
    EXPECT_GE(check.box.left(), qrQuietZoneModules * module);
    EXPECT_GE(check.box.top(), qrQuietZoneModules * module);
    EXPECT_GE(image.width() - 1 - check.box.right(), qrQuietZoneModules * module);
    EXPECT_GE(image.height() - 1 - check.box.bottom(), qrQuietZoneModules * module);
}

TEST(PairingQRView, EveryModuleIsWholePixelsWithTheQuietZoneOnOrdinaryAndHighDensityScreens) {
    const bool haveZbar = !QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty();
    // A short payload and a long one (three hosts and a port) need different module counts.
    const PairingQRCodePayload payloads[] = {
        test::samplePayload(),
        test::samplePayload({"192.168.100.200", "10.200.100.250", "172.16.254.254"}, 65535)};
    for (const PairingQRCodePayload& payload : payloads) {
        PairingQRView view(PairingActions{});
        PairingState state;
        state.activePairing = payload;
        state.pairingSecondsRemaining = 90;
        view.render(state);
        test::settle(view);
        auto* qr = part<QRCodeView>(view, "qrCode");
        const int across = qr->image().width();  // modules, quiet zone included
        const int codeModules = across - 2 * qrQuietZoneModules;
        for (const qreal ratio : {1.0, 2.0}) {
            const QString name = QStringLiteral("pairing-qr-%1-modules-%2x").arg(codeModules).arg(ratio);
            SCOPED_TRACE(name.toStdString());
            const QImage image = test::renderAtRatio(*qr, ratio);
            expectWholeModulesWithQuietZone(image, across, ratio);
            if (haveZbar) {
                EXPECT_EQ(test::decodeQRCode(test::saveImage(image, name)), payload.toURI());
                // The whole window too, as a phone's camera sees it.
                EXPECT_EQ(test::decodeQRCode(test::saveImage(test::renderAtRatio(view, ratio), name + "-window")),
                          payload.toURI());
            }
        }
        // The window still fits the code's card.
        EXPECT_LE(part<QWidget>(view, "qrCard")->width(), view.width() - 48);
        // As painted on the screen (the window's backing store), not only when rendered on request.
        QApplication::processEvents();
        const QImage onScreen = view.screen()->grabWindow(view.winId()).toImage();
        const QPoint at = qr->mapTo(&view, QPoint(0, 0));
        const QImage code = onScreen.copy(QRect(at, qr->size()));
        {
            SCOPED_TRACE("on screen");
            expectWholeModulesWithQuietZone(code, across, 1.0);
        }
        if (haveZbar) {
            EXPECT_EQ(test::decodeQRCode(test::saveImage(code, QStringLiteral("pairing-qr-%1-on-screen").arg(codeModules))),
                      payload.toURI());
        }
    }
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

TEST(PairingQRView, ThePINShowsOnlyWhileATransportThatUsesItIsAvailable) {
    // The LAN key comes from the code's secret: a phone holding only the PIN can pair over Bluetooth alone.
    PairingQRView view(PairingActions{});
    PairingState state;
    state.activePairing = test::samplePayload();
    state.pairingSecondsRemaining = 90;
    for (const bool bluetooth : {true, false}) {
        state.pinPairingAvailable = bluetooth;
        view.render(state);
        test::settle(view);
        EXPECT_EQ(part<QLabel>(view, "pin")->isVisible(), bluetooth);
        EXPECT_EQ(part<QLabel>(view, "pinCaption")->isVisible(), bluetooth);
        EXPECT_TRUE(part<QWidget>(view, "qrCard")->isVisible());
    }
    test::savePNG(view, QStringLiteral("pairing-open-without-bluetooth"));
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
    {
        // "Preparing…" sits on the white card in both appearances: at least 4.5:1 there, dark included.
        const test::ScopedAppearance dark(true);
        view.render(state);
        const QImage image = view.grab().toImage();
        auto* text = part<QLabel>(view, "preparingText");
        const QRect area(text->mapTo(&view, QPoint(0, 0)), text->size());
        QColor darkest = Qt::white;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (test::relativeLuminance(pixel) < test::relativeLuminance(darkest)) darkest = pixel;
            }
        }
        EXPECT_GE(test::contrastRatio(darkest, Qt::white), 4.5) << darkest.name().toStdString();
        EXPECT_GE(test::contrastRatio(text->palette().color(QPalette::WindowText), Qt::white), 4.5);
        test::savePNG(view, QStringLiteral("pairing-preparing-dark"));
    }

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
