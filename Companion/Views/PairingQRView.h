#pragma once
// The pairing window's content: the QR code of the open pairing payload, the backup PIN, the LAN address, the
// listener's error, the countdown, and a button that makes a new payload. While the listener is being prepared it
// shows a progress card, and once the payload has expired an empty state.

#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "Views/FennowViewState.h"
#include "Views/FennowWidgets.h"
#include "Views/ThemedView.h"

namespace fennow {

/// Draws a QR code with whole-pixel modules: each module is the same whole number of device pixels wide, so the
/// code (quiet zone included) is at least `minimumSide` points at any device pixel ratio; the widget grows to fit.
class QRCodeView : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumSide = 210;

    explicit QRCodeView(QWidget* parent = nullptr);
    /// `modules`: one pixel per module, quiet zone included (renderQRCode with scale 1).
    void setImage(const QImage& modules);
    QImage image() const { return image_; }
    /// The side in points the code takes at `devicePixelRatio`.
    static qreal drawnSide(int modulesAcross, qreal devicePixelRatio);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

class PairingQRView : public ThemedView {
    Q_OBJECT
public:
    explicit PairingQRView(PairingActions actions, QWidget* parent = nullptr);

    void render(const PairingState& state);

    /// The lifetime the countdown bar is measured against, in seconds.
    static constexpr double pairingLifetimeSeconds = 120;
    /// At or below this many seconds the countdown turns red.
    static constexpr std::int64_t urgentSeconds = 20;

protected:
    void applyTheme() override;
    void showEvent(QShowEvent* event) override;

private:
    PairingActions actions_;
    PairingState state_;
    std::string renderedURI_;

    QLabel* title_;
    QLabel* subtitle_;
    CardFrame* preparingCard_;
    QProgressBar* preparingSpinner_;
    QLabel* preparingText_;
    QWidget* expiredView_;
    SymbolView* expiredSymbol_;
    QLabel* expiredTitle_;
    QLabel* expiredDescription_;
    CardFrame* qrCard_;
    QRCodeView* qrCode_;
    QWidget* pinBox_;
    QLabel* pinCaption_;
    QLabel* pin_;
    QLabel* lanLine_;
    QLabel* errorLine_;
    QWidget* countdown_;
    CapsuleBar* countdownBar_;
    QLabel* countdownText_;
    QPushButton* regenerate_;
};

}  // namespace fennow
