/*
 * Shows one of three faces of a pairing attempt: progress, an empty state, or the open code with
 * its details. The constructor builds the widgets once and render() switches between them by
 * visibility, then calls applyTheme(), which reads the stored state for the countdown's colour.
 * QRCodeView sizes itself when it gets an image and scales the image to exact pixels when it
 * paints. Payloads are not made here: the button and the opening of the window call a callback,
 * and the result comes back through render().
 */
#include "Views/PairingQRView.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Views/FennowStrings.h"
#include "Views/QRCodeRenderer.h"

namespace fennow {

namespace {
constexpr int qrSide = QRCodeView::minimumSide;
constexpr int qrPadding = 14;

QLabel* makeLabel(QWidget* parent, const char* name, Qt::Alignment alignment = Qt::AlignHCenter) {
    QLabel* label = plainLabel(parent, QString::fromLatin1(name));
    label->setAlignment(alignment);
    return label;
}

/// A white card around content of at least 210 points; the code's card grows with the code.
CardFrame* makeQRCard(QWidget* parent, const char* name, bool fitContent) {
    auto* card = new CardFrame(12, parent);
    card->setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(qrPadding, qrPadding, qrPadding, qrPadding);
    // SetFixedSize ties the card to its layout's size hint, so the card grows when
    // QRCodeView::setImage() enlarges the code. The other kind of card has no code to follow and
    // stays at 210 + 2 × 14 = 238 points a side.
    if (fitContent) {
        layout->setSizeConstraint(QLayout::SetFixedSize);
    } else {
        card->setFixedSize(qrSide + 2 * qrPadding, qrSide + 2 * qrPadding);
    }
    return card;
}
}  // namespace

QRCodeView::QRCodeView(QWidget* parent) : QWidget(parent) { setFixedSize(minimumSide, minimumSide); }

// A module is a whole number of device pixels wide, so the side in points is the product divided
// by the ratio: 41 modules of 11 device pixels at a ratio of 2 take 451 / 2 = 225.5 points. A
// ratio of 0 or less counts as 1, which avoids a division by zero.
qreal QRCodeView::drawnSide(int modulesAcross, qreal devicePixelRatio) {
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    return modulesAcross * qrModulePixels(modulesAcross, minimumSide, ratio) / ratio;
}

void QRCodeView::setImage(const QImage& modules) {
    image_ = modules;
    // Big enough at this screen's pixel ratio and at 1x (whose side is never smaller for a whole ratio).
    const int across = image_.isNull() ? 0 : image_.width();
    // Without an image, across is 0 and both drawn sides are 0, so the widget goes back to 210
    // points.
    const qreal side = std::max({qreal(minimumSide), drawnSide(across, 1.0), drawnSide(across, devicePixelRatioF())});
    // A widget's size is in whole points, so 225.5 becomes 226. The small subtraction keeps a
    // rounding error just above a whole number, such as 246.0000000000001, from adding a point.
    const int fixed = static_cast<int>(std::ceil(side - 1e-9));
    setFixedSize(fixed, fixed);
    update();
}

void QRCodeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Painted before the null test, so a view without an image is a white square.
    painter.fillRect(rect(), Qt::white);
    if (image_.isNull()) {
        return;
    }
    // Work in device pixels: the module width is a whole number of them, and the code starts on a pixel edge.
    const QTransform toDevice = painter.deviceTransform();
    const qreal ratio = std::max<qreal>(toDevice.m11(), 0.01);
    const int across = image_.width();
    const int module = qrModulePixels(across, minimumSide, ratio);
    const int devicePixels = across * module;
    // A widget may be painted at an offset within its window, so its corner is mapped to device
    // coordinates and not assumed to be 0, 0.
    const QPointF deviceOrigin = toDevice.map(QPointF(0, 0));
    const QSizeF deviceSize = QSizeF(size()) * ratio;
    // Half of the spare pixels go on each side, and rounding puts the corner on a pixel edge. A
    // 226-point widget at a ratio of 2 has 452 pixels; a code of 451 leaves one spare, and with
    // the origin at 0 the half pixel rounds to 1. A code larger than the widget starts at the
    // widget's corner, not outside it.
    const QPointF topLeft(std::round(deviceOrigin.x() + std::max<qreal>(0, (deviceSize.width() - devicePixels) / 2)),
                          std::round(deviceOrigin.y() + std::max<qreal>(0, (deviceSize.height() - devicePixels) / 2)));
    painter.save();
    painter.setWorldTransform(QTransform());
    painter.setViewTransformEnabled(false);
    // The device transform may still hold the ratio (a high-density paint device); undo it exactly.
    const QTransform remaining = painter.deviceTransform();
    // With the leftover transform cancelled, one painter unit is one device pixel, and topLeft,
    // already in device coordinates, is not scaled a second time.
    painter.setWorldTransform(remaining.inverted());
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    // The target is an exact multiple of the module count, so scaling without smoothing repeats
    // each source pixel the same number of times in both directions, and the draw that follows is
    // one to one. Smoothing would blur the edges between modules.
    const QImage scaled = image_.scaled(devicePixels, devicePixels, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    painter.drawImage(QRectF(topLeft, QSizeF(devicePixels, devicePixels)), scaled);
    painter.restore();
}

PairingQRView::PairingQRView(PairingActions actions, QWidget* parent)
    : ThemedView(parent), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("pairingView"));
    setFixedWidth(340);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(16);
    root->setAlignment(Qt::AlignHCenter);

    title_ = makeLabel(this, "pairingTitle");
    title_->setText(localized(QStringLiteral("pairing.title")));
    title_->setFont(FennowFont::withWeight(FennowFont::title3(), QFont::DemiBold));
    subtitle_ = makeLabel(this, "pairingSubtitle");
    subtitle_->setText(localized(QStringLiteral("pairing.subtitle")));
    subtitle_->setFont(FennowFont::caption());
    subtitle_->setWordWrap(true);
    root->addWidget(title_);
    root->addWidget(subtitle_);

    preparingCard_ = makeQRCard(this, "preparingCard", false);
    {
        auto* layout = static_cast<QVBoxLayout*>(preparingCard_->layout());
        layout->setSpacing(10);
        layout->addStretch();
        preparingSpinner_ = new QProgressBar(preparingCard_);
        preparingSpinner_->setObjectName(QStringLiteral("preparingSpinner"));
        preparingSpinner_->setRange(0, 0);
        preparingSpinner_->setTextVisible(false);
        preparingSpinner_->setFixedWidth(120);
        preparingText_ = makeLabel(preparingCard_, "preparingText");
        preparingText_->setText(localized(QStringLiteral("pairing.preparing")));
        preparingText_->setFont(FennowFont::caption());
        layout->addWidget(preparingSpinner_, 0, Qt::AlignHCenter);
        layout->addWidget(preparingText_, 0, Qt::AlignHCenter);
        layout->addStretch();
    }
    root->addWidget(preparingCard_, 0, Qt::AlignHCenter);

    expiredView_ = new QWidget(this);
    expiredView_->setObjectName(QStringLiteral("expiredView"));
    expiredView_->setFixedHeight(220);
    {
        auto* layout = new QVBoxLayout(expiredView_);
        layout->setSpacing(8);
        layout->addStretch();
        expiredSymbol_ = new SymbolView(44, expiredView_);
        expiredTitle_ = makeLabel(expiredView_, "expiredTitle");
        expiredTitle_->setText(localized(QStringLiteral("pairing.expired_title")));
        expiredTitle_->setFont(FennowFont::withWeight(FennowFont::title3(), QFont::DemiBold));
        expiredDescription_ = makeLabel(expiredView_, "expiredDescription");
        expiredDescription_->setText(localized(QStringLiteral("pairing.expired_desc")));
        expiredDescription_->setFont(FennowFont::caption());
        expiredDescription_->setWordWrap(true);
        layout->addWidget(expiredSymbol_, 0, Qt::AlignHCenter);
        layout->addWidget(expiredTitle_);
        layout->addWidget(expiredDescription_);
        layout->addStretch();
    }
    root->addWidget(expiredView_);

    qrCard_ = makeQRCard(this, "qrCard", true);
    qrCode_ = new QRCodeView(qrCard_);
    qrCode_->setObjectName(QStringLiteral("qrCode"));
    qrCard_->layout()->addWidget(qrCode_);
    root->addWidget(qrCard_, 0, Qt::AlignHCenter);

    pinBox_ = new QWidget(this);
    {
        auto* layout = new QVBoxLayout(pinBox_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        pinCaption_ = makeLabel(pinBox_, "pinCaption");
        pinCaption_->setText(localized(QStringLiteral("pairing.backup_pin")));
        pinCaption_->setFont(FennowFont::caption());
        pin_ = makeLabel(pinBox_, "pin");
        QFont pinFont = FennowFont::monospaced(FennowFont::withWeight(FennowFont::title2(), QFont::Bold));
        pinFont.setLetterSpacing(QFont::AbsoluteSpacing, 4);
        pin_->setFont(pinFont);
        pin_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(pinCaption_);
        layout->addWidget(pin_);
    }
    root->addWidget(pinBox_);

    lanLine_ = makeLabel(this, "lanLine");
    lanLine_->setFont(FennowFont::monospaced(FennowFont::caption2()));
    lanLine_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    root->addWidget(lanLine_);

    errorLine_ = makeLabel(this, "errorLine");
    errorLine_->setFont(FennowFont::caption2());
    errorLine_->setWordWrap(true);
    root->addWidget(errorLine_);

    countdown_ = new QWidget(this);
    {
        auto* layout = new QVBoxLayout(countdown_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        countdownBar_ = new CapsuleBar(4, 0, countdown_);
        countdownBar_->setObjectName(QStringLiteral("countdownBar"));
        countdownText_ = makeLabel(countdown_, "countdownText");
        countdownText_->setFont(FennowFont::monospaced(FennowFont::caption()));
        layout->addWidget(countdownBar_);
        layout->addWidget(countdownText_);
    }
    root->addWidget(countdown_);

    regenerate_ = new QPushButton(withoutMnemonics(localized(QStringLiteral("pairing.regenerate"))), this);
    regenerate_->setObjectName(QStringLiteral("regenerateButton"));
    connect(regenerate_, &QPushButton::clicked, this, [this] { invokeIfSet(actions_.generatePairingPayload); });
    root->addWidget(regenerate_, 0, Qt::AlignHCenter);

    // Last, because render() and applyTheme() go through the widget pointers set above.
    render(PairingState{});
}

void PairingQRView::render(const PairingState& state) {
    state_ = state;
    // Preparing takes precedence over a payload: if both are present, the progress card is shown
    // and the payload waits. Since open excludes preparing and the empty state needs neither,
    // exactly one of the three faces applies.
    const bool preparing = state.isPreparingPairing;
    const bool open = !preparing && state.activePairing.has_value();
    preparingCard_->setVisible(preparing);
    expiredView_->setVisible(!preparing && !open);

    QImage qr;
    if (open) {
        const std::string uri = state.activePairing->toURI();
        // render() may run again for the same payload, for instance as the countdown moves, so the
        // code is encoded again only when the URI differs. A null image counts as not encoded yet,
        // so a failed attempt is repeated at the next render.
        if (uri != renderedURI_ || qrCode_->image().isNull()) {
            renderedURI_ = uri;
            qrCode_->setImage(renderQRCode(uri, 1));
        }
        qr = qrCode_->image();
        pin_->setText(QString::fromStdString(state.activePairing->deriveSixDigitPIN()));
    }
    // A code that cannot be rendered leaves only the code out: the PIN still pairs.
    qrCard_->setVisible(open && !qr.isNull());
    // A phone that holds only the PIN can pair over Bluetooth only: the LAN key comes from the code's secret.
    pinBox_->setVisible(open && state.pinPairingAvailable);

    // Without a port or a host there is no address to show. The test also guards the reads below:
    // front() needs a non-empty list and the port a set value. Of several hosts, the first is
    // shown.
    const bool showLAN = open && state.listeningPort.has_value() && !state.advertisedLANHosts.empty();
    lanLine_->setVisible(showLAN);
    if (showLAN) {
        lanLine_->setText(QStringLiteral("LAN: ") + QString::fromStdString(state.advertisedLANHosts.front()) +
                          QStringLiteral(":") + QString::number(*state.listeningPort));
    }
    // The message is tied to an open payload, so an error during preparation or after expiry stays
    // hidden even though its text is set below.
    errorLine_->setVisible(open && state.pairingErrorMessage.has_value());
    if (state.pairingErrorMessage) {
        errorLine_->setText(localizedFormat(QStringLiteral("pairing.lan_warning_fmt"),
                                            QString::fromStdString(*state.pairingErrorMessage)));
    }

    countdown_->setVisible(open);
    // 60 seconds left give 60 / 120 = 0.5. The clamp keeps the bar full for a value above 120 and
    // empty for a negative one.
    const double fraction =
        std::clamp(static_cast<double>(state.pairingSecondsRemaining) / pairingLifetimeSeconds, 0.0, 1.0);
    countdownBar_->setFraction(fraction);
    countdownText_->setText(localizedFormat(QStringLiteral("pairing.expires_in"), state.pairingSecondsRemaining));
    applyTheme();
}

void PairingQRView::applyTheme() {
    const Appearance appearance = beginTheme();
    const QColor ink = MacFennowTheme::ink(appearance);
    const QColor muted = MacFennowTheme::mutedInk(appearance);
    const QColor hairline = MacFennowTheme::hairline(appearance);
    const QColor orange = MacFennowTheme::signalOrange(appearance);
    setTextColor(title_, ink);
    setTextColor(subtitle_, muted);
    // On the white card the light variant reads in both appearances.
    setTextColor(preparingText_, MacFennowTheme::mutedInk(Appearance::light));
    setTextColor(expiredTitle_, ink);
    setTextColor(expiredDescription_, muted);
    expiredSymbol_->setSymbol(QStringLiteral("qrcode"), muted);
    setTextColor(pinCaption_, muted);
    setTextColor(pin_, ink);
    setTextColor(lanLine_, muted);
    setTextColor(errorLine_, FennowAccent::red());
    preparingCard_->setColors(Qt::white, hairline);
    QPalette spinner = preparingSpinner_->palette();
    spinner.setColor(QPalette::Highlight, orange);
    preparingSpinner_->setPalette(spinner);
    // White in both appearances, like the fill in QRCodeView::paintEvent(), so card and code form
    // one light area around the modules.
    qrCard_->setColors(Qt::white, hairline);
    // 20 seconds left already count as urgent and 21 do not; the bar and the text change together.
    const bool urgent = state_.pairingSecondsRemaining <= urgentSeconds;
    countdownBar_->setColors(hairline, urgent ? FennowAccent::red() : orange);
    setTextColor(countdownText_, urgent ? FennowAccent::red() : muted);
    styleProminentButton(regenerate_, orange);
}

// Spontaneous events, such as a minimised window being restored, start nothing. The test uses the
// last rendered state, so an already open payload is noticed only if render() was called with it
// before the window is shown.
void PairingQRView::showEvent(QShowEvent* event) {
    ThemedView::showEvent(event);
    // Opening the window with no open payload starts one; an open one is kept.
    if (!event->spontaneous() && !state_.activePairing) {
        invokeIfSet(actions_.generatePairingPayload);
    }
}

}  // namespace fennow
