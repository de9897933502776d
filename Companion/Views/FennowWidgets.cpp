/*
 * Turns bundled SVG icons into tinted pixmaps and paints the small custom widgets of the
 * companion. Setters store a value and ask for a repaint; the paint handlers then derive the
 * geometry from the current size, so no cached shapes need refreshing after a resize. Symbol
 * widgets instead render a new pixmap or icon when their name or tint changes. Elided text sends
 * measuring and painting through one line breaker, which keeps the reserved height and the drawn
 * lines in agreement at a given width.
 */
#include "Views/FennowWidgets.h"

#include <QApplication>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextLayout>

#include "Views/MacFennowTheme.h"

namespace fennow {

// MARK: - Symbols

QPixmap symbolPixmap(const QString& name, const QColor& tint, int size, qreal devicePixelRatio) {
    QSvgRenderer renderer(QStringLiteral(":/symbols/%1.svg").arg(name));
    // A size of zero or less is refused here, before an image without pixels is created and
    // painted on.
    if (!renderer.isValid() || size <= 0) {
        return {};
    }
    // Rounds up to whole device pixels so a fractional scale cuts nothing off: size 15 at ratio
    // 1.5 gives 22.5, hence 23.
    const int side = static_cast<int>(std::ceil(size * devicePixelRatio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The block ends the painter before the loop below reads the image's scan lines.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, side, side));
    }
    // The icons are drawn in black with white details; black becomes the tint, white becomes transparent.
    QImage tinted(side, side, QImage::Format_ARGB32);
    // Carries only red, green and blue; the tint's own alpha enters through the coverage below.
    const QRgb tintRgb = tint.rgb();
    for (int y = 0; y < side; ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        auto* out = reinterpret_cast<QRgb*>(tinted.scanLine(y));
        for (int x = 0; x < side; ++x) {
            // Undoing the premultiplication gives the real colour. Half-transparent white is
            // stored as about 128 in each channel and would otherwise count as half dark instead
            // of white.
            const QRgb pixel = qUnpremultiply(in[x]);
            const int alpha = qAlpha(pixel);
            const int darkness = 255 - qGray(pixel);
            // Darkness scales the icon's alpha, then the tint's alpha scales the result. Opaque
            // black under a tint of alpha 128 gives 255 * 255 / 255 * 128 / 255 = 128; white gives
            // 0, so its details become holes.
            const int coverage = alpha * darkness / 255 * tint.alpha() / 255;
            out[x] = qRgba(qRed(tintRgb), qGreen(tintRgb), qBlue(tintRgb), coverage);
        }
    }
    QPixmap pixmap = QPixmap::fromImage(tinted);
    // Makes the pixmap count in logical pixels: 32 device pixels at ratio 2 take up 16 in a
    // layout.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

// Holds a rendering for ratio 1 and one for ratio 2, so Qt can pick the sharper match for the
// screen. An unknown name adds two null pixmaps, which QIcon ignores, and the icon stays null.
QIcon symbolIcon(const QString& name, const QColor& tint, int size) {
    QIcon icon;
    icon.addPixmap(symbolPixmap(name, tint, size, 1.0));
    icon.addPixmap(symbolPixmap(name, tint, size, 2.0));
    return icon;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    QColor disabled = color;
    disabled.setAlphaF(0.4f);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Active, role, color);
        palette.setColor(QPalette::Inactive, role, color);
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    widget->setPalette(palette);
}

QLabel* plainLabel(QWidget* parent, const QString& name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* plainLabel(QWidget* parent, const QString& name, const QFont& font) {
    QLabel* label = plainLabel(parent, name);
    label->setFont(font);
    return label;
}

// Widgets are deleted at once, not through deleteLater, so do not call this from a signal or event
// handler of a widget in the layout. Spacers have no widget, and deleting null does nothing.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

// MARK: - Elided text

namespace {
// Far more than two lines of the widest window can show; cutting before layout keeps very long names cheap.
constexpr qsizetype maxLaidOutChars = 2048;

QString prepared(const QString& text, bool singleLine) {
    QString cut = text;
    if (cut.size() > maxLaidOutChars) {
        qsizetype end = maxLaidOutChars;
        // A cut between the two halves of a surrogate pair would leave a broken character. If
        // index 2047 holds the first half, the cut moves to 2047 and drops the pair whole.
        if (cut.at(end - 1).isHighSurrogate()) {
            --end;
        }
        cut.truncate(end);
        cut.append(QChar(0x2026));
    }
    if (singleLine) {
        // Replaces each break with one space, so the length stays the same and "\r\n" becomes two
        // spaces.
        for (QChar& c : cut) {
            if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
                c = u' ';
            }
        }
    }
    return cut;
}
}  // namespace

ElidedText::ElidedText(QWidget* parent, int maxLines) : QWidget(parent), maxLines_(std::max(1, maxLines)) {
    // Ignored lets a layout make the widget narrower than its text; the elision then absorbs the
    // difference.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    if (maxLines_ > 1) {
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
}

// Equal text returns early, so repeated updates with the same value cost no layout pass. New text
// changes the size hint, hence updateGeometry as well as a repaint.
void ElidedText::setText(const QString& text) {
    if (text == text_) {
        return;
    }
    text_ = text;
    updateGeometry();
    update();
}

void ElidedText::setColor(const QColor& color) {
    color_ = color;
    update();
}

void ElidedText::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

// Affects single-line text only; with several lines the last one is cut at its right end whatever
// the mode.
void ElidedText::setElideMode(Qt::TextElideMode mode) {
    elideMode_ = mode;
    update();
}

// Shared by painting and heightForWidth. The result has at least one entry, even for empty text,
// and at most maxLines_.
QStringList ElidedText::linesForWidth(int width) const {
    const QFontMetricsF metrics(font());
    // A widget not yet laid out may have width 0; one pixel is the least the layout is given.
    const qreal available = std::max(1, width);
    if (maxLines_ == 1) {
        return {metrics.elidedText(prepared(text_, true), elideMode_, available)};
    }
    const QString source = prepared(text_, false);
    QTextLayout layout(source, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    while (lines.size() < maxLines_) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        // The width must be set before the line's start and length are read, since this call
        // decides how much text fits.
        line.setLineWidth(available);
        const QString piece = source.mid(line.textStart(), line.textLength());
        // On the last permitted line with text left over, everything from the line's start is
        // elided, not just the piece that fitted, because a fitting piece would get no ellipsis.
        // With two lines and 100 characters, a second line covering 40 to 79 ends at 80 < 100, so
        // characters 40 to 99 are passed on.
        if (lines.size() == maxLines_ - 1 && line.textStart() + line.textLength() < source.size()) {
            QString rest = source.mid(line.textStart());
            for (QChar& c : rest) {
                if (c == u'\n' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
                    c = u' ';
                }
            }
            lines << metrics.elidedText(rest, Qt::ElideRight, available);
        } else {
            // The space at which a line wraps belongs to that line; trimming keeps it from
            // shifting centred or right-aligned text.
            lines << piece.trimmed();
        }
    }
    layout.endLayout();
    if (lines.isEmpty()) {
        lines << QString();
    }
    return lines;
}

QStringList ElidedText::displayedLines() const { return linesForWidth(width()); }

// Measures at most 200 characters and caps the width at 320, so long text cannot widen a window:
// 100 pixels of text suggest 102, 500 suggest 320. Multi-line text takes its height from wrapping
// at that suggested width.
QSize ElidedText::sizeHint() const {
    const QFontMetrics metrics(font());
    const int width = std::min(metrics.horizontalAdvance(prepared(text_.left(200), true)) + 2, 320);
    return {width, hasHeightForWidth() ? heightForWidth(width) : metrics.height()};
}

// Zero width permits shrinking to nothing sideways, while one line of height stays reserved.
QSize ElidedText::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

int ElidedText::heightForWidth(int width) const {
    const int lines = static_cast<int>(linesForWidth(width).size());
    return QFontMetrics(font()).lineSpacing() * std::max(1, lines);
}

void ElidedText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(color_.isValid() ? color_ : palette().color(QPalette::WindowText));
    const QFontMetrics metrics(font());
    const QStringList lines = displayedLines();
    const int total = metrics.lineSpacing() * static_cast<int>(lines.size());
    // Centres the block of lines unless top alignment is set. Two lines of 15 in a height of 40
    // start at 5; a block taller than the widget starts at 0, so its first line stays visible.
    int y = (alignment_ & Qt::AlignTop) ? 0 : std::max(0, (height() - total) / 2);
    for (const QString& line : lines) {
        // drawText with a QString draws characters only: no markup, no mnemonics.
        painter.drawText(QRect(0, y, width(), metrics.lineSpacing()),
                         static_cast<int>((alignment_ & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter), line);
        y += metrics.lineSpacing();
    }
}

void ElidedText::changeEvent(QEvent* event) {
    // A new font changes the metrics behind the size hint and line breaks, so the layout must ask
    // again.
    if (event->type() == QEvent::FontChange) {
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

// MARK: - Symbol widgets

bool SymbolChoice::choose(const QString& name, const QColor& tint) {
    if (name == name_ && tint == tint_) {
        return false;
    }
    name_ = name;
    tint_ = tint;
    return true;
}

SymbolView::SymbolView(int size, QWidget* parent) : QLabel(parent), SymbolChoice(size) {
    setFixedSize(size, size);
    setAlignment(Qt::AlignCenter);
    setTextFormat(Qt::PlainText);
}

void SymbolView::setSymbol(const QString& name, const QColor& tint) {
    if (choose(name, tint)) {
        // Rendered at the widget's own pixel ratio, unlike the button's icon, which carries two
        // fixed ratios.
        setPixmap(symbolPixmap(name, tint, size_, devicePixelRatioF()));
    }
}

SymbolButton::SymbolButton(int size, QWidget* parent) : QToolButton(parent), SymbolChoice(size) {
    setAutoRaise(true);
    setIconSize(QSize(size, size));
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 1px; background: transparent; }"));
}

void SymbolButton::setSymbol(const QString& name, const QColor& tint) {
    if (choose(name, tint)) {
        setIcon(symbolIcon(name, tint, size_));
    }
}

// MARK: - Backgrounds and shapes

CardFrame::CardFrame(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void CardFrame::setColors(const QColor& fill, const QColor& stroke) {
    fill_ = fill;
    stroke_ = stroke;
    update();
}

void CardFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintCard(painter, QRectF(rect()), radius_, fill_, stroke_);
}

FilledBackground::FilledBackground(qreal radius, QWidget* parent) : QWidget(parent), radius_(radius) {}

void FilledBackground::setFill(const QColor& fill, bool gradient) {
    fill_ = fill;
    gradient_ = gradient;
    update();
}

void FilledBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    if (gradient_) {
        // Spans the current height, running from a 15 percent brighter shade at the top to the
        // plain fill at the bottom.
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, fill_.lighter(115));
        gradient.setColorAt(1, fill_);
        painter.setBrush(gradient);
    } else {
        painter.setBrush(fill_);
    }
    // A negative radius means half the current height, so the capsule ends stay round after a
    // resize: height 24 gives 12.
    const qreal radius = radius_ < 0 ? height() / 2.0 : radius_;
    painter.drawPath(continuousRoundedRect(QRectF(rect()), radius));
}

StatusDot::StatusDot(int diameter, QWidget* parent) : QWidget(parent) { setFixedSize(diameter, diameter); }

void StatusDot::setColor(const QColor& color) {
    color_ = color;
    update();
}

void StatusDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_);
    painter.drawEllipse(QRectF(rect()));
}

CapsuleBar::CapsuleBar(int height, qreal minimumFill, QWidget* parent) : QWidget(parent), minimumFill_(minimumFill) {
    setFixedHeight(height);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CapsuleBar::setFraction(double fraction) {
    // Not a number counts as empty; the rest is limited to the track.
    fraction_ = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    update();
}

void CapsuleBar::setColors(const QColor& track, const QColor& fill) {
    track_ = track;
    fill_ = fill;
    update();
}

// With width 100 and a minimum of 6, fraction 0.02 gives 6 rather than 2, and fraction 0 also
// gives 6. The track limit is applied last, so a track 4 wide gives 4.
qreal CapsuleBar::fillWidth() const {
    const qreal full = width();
    return std::min(full, std::max(full * fraction_, minimumFill_));
}

void CapsuleBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const qreal h = height();
    painter.setBrush(track_);
    painter.drawRoundedRect(QRectF(rect()), h / 2, h / 2);
    const qreal w = fillWidth();
    if (w > 0) {
        painter.setBrush(fill_);
        // The radius follows the smaller side: a fill 4 wide in a bar 10 high gets 2, not 5.
        painter.drawRoundedRect(QRectF(0, 0, w, h), std::min(h, w) / 2, std::min(h, w) / 2);
    }
}

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(sizeHint());
}

void ToggleSwitch::setColors(const QColor& tint, const QColor& track) {
    tint_ = tint;
    track_ = track;
    update();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QColor fill = isChecked() ? tint_ : track_;
    if (!isEnabled()) {
        fill.setAlphaF(0.45f);
    }
    painter.setBrush(fill);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = track.height() - 4;
    // At the fixed 38 by 22 the track is 36 by 20 starting at 1, and the knob is 16. It sits at x
    // = 3 when off and 37 - 2 - 16 = 19 when on, 2 from either end.
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::setColor(const QColor& color) {
    color_ = color;
    update();
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), color_);
}

// Passing the style's name makes the proxy create its own base instance. Passing the application's
// style object would hand its ownership to this proxy.
CheckBoxOutlineStyle::CheckBoxOutlineStyle() : QProxyStyle(QApplication::style()->name()) {}

void CheckBoxOutlineStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                         const QWidget* widget) const {
    // The base style draws first so the outline lies on top. Other elements, and check boxes while
    // no valid outline colour is set, keep the base look.
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    if (element != PE_IndicatorCheckBox || !outline_.isValid()) {
        return;
    }
    // The painter belongs to the caller, so its pen, brush and hints must be put back afterwards.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    QColor color = outline_;
    if (!(option->state & State_Enabled)) {
        color.setAlphaF(0.5f);
    }
    painter->setPen(QPen(color, 1));
    painter->setBrush(Qt::NoBrush);
    // A one-pixel pen draws its right and bottom edges one pixel beyond the rectangle's size;
    // shrinking by 1 keeps the outline inside the indicator.
    painter->drawRect(QRect(option->rect).adjusted(0, 0, -1, -1));
    painter->restore();
}

}  // namespace fennow
