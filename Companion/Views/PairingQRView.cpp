#include "Views/PairingQRView.h"

#include <algorithm>

#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Views/FennowStrings.h"
#include "Views/QRCodeRenderer.h"

namespace fennow {

namespace {
constexpr int qrSide = 210;
constexpr int qrPadding = 14;

QLabel* makeLabel(QWidget* parent, const char* name, Qt::Alignment alignment = Qt::AlignHCenter) {
    QLabel* label = plainLabel(parent, QString::fromLatin1(name));
    label->setAlignment(alignment);
    return label;
}

CardFrame* makeQRCard(QWidget* parent, const char* name) {
    auto* card = new CardFrame(12, parent);
    card->setObjectName(QString::fromLatin1(name));
    card->setFixedSize(qrSide + 2 * qrPadding, qrSide + 2 * qrPadding);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(qrPadding, qrPadding, qrPadding, qrPadding);
    return card;
}
}  // namespace

QRCodeView::QRCodeView(QWidget* parent) : QWidget(parent) { setFixedSize(qrSide, qrSide); }

void QRCodeView::setImage(const QImage& image) {
    image_ = image;
    update();
}

void QRCodeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    if (image_.isNull()) {
        return;
    }
    // Scaled to fit with nearest-neighbour sampling, so every module stays a sharp square of solid colour.
    const qreal side = std::min(width(), height());
    const QRectF target((width() - side) / 2, (height() - side) / 2, side, side);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(target, image_);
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

    preparingCard_ = makeQRCard(this, "preparingCard");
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

    qrCard_ = makeQRCard(this, "qrCard");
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

    render(PairingState{});
}

void PairingQRView::render(const PairingState& state) {
    state_ = state;
    const bool preparing = state.isPreparingPairing;
    const bool open = !preparing && state.activePairing.has_value();
    preparingCard_->setVisible(preparing);
    expiredView_->setVisible(!preparing && !open);

    QImage qr;
    if (open) {
        const std::string uri = state.activePairing->toURI();
        if (uri != renderedURI_ || qrCode_->image().isNull()) {
            renderedURI_ = uri;
            qrCode_->setImage(renderQRCode(uri, 1));
        }
        qr = qrCode_->image();
        pin_->setText(QString::fromStdString(state.activePairing->deriveSixDigitPIN()));
    }
    // A code that cannot be rendered leaves only the code out: the PIN still pairs.
    qrCard_->setVisible(open && !qr.isNull());
    pinBox_->setVisible(open);

    const bool showLAN = open && state.listeningPort.has_value() && !state.advertisedLANHosts.empty();
    lanLine_->setVisible(showLAN);
    if (showLAN) {
        lanLine_->setText(QStringLiteral("LAN: ") + QString::fromStdString(state.advertisedLANHosts.front()) +
                          QStringLiteral(":") + QString::number(*state.listeningPort));
    }
    errorLine_->setVisible(open && state.pairingErrorMessage.has_value());
    if (state.pairingErrorMessage) {
        errorLine_->setText(localizedFormat(QStringLiteral("pairing.lan_warning_fmt"),
                                            QString::fromStdString(*state.pairingErrorMessage)));
    }

    countdown_->setVisible(open);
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
    setTextColor(preparingText_, muted);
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
    qrCard_->setColors(Qt::white, hairline);
    const bool urgent = state_.pairingSecondsRemaining <= urgentSeconds;
    countdownBar_->setColors(hairline, urgent ? FennowAccent::red() : orange);
    setTextColor(countdownText_, urgent ? FennowAccent::red() : muted);
    styleProminentButton(regenerate_, orange);
}

void PairingQRView::showEvent(QShowEvent* event) {
    ThemedView::showEvent(event);
    // Opening the window with no open payload starts one; an open one is kept.
    if (!event->spontaneous() && !state_.activePairing) {
        invokeIfSet(actions_.generatePairingPayload);
    }
}

}  // namespace fennow
