/*
 * Turns the application's palette and font into the colours, fonts and card shape the views paint
 * with. A palette is first reduced to an Appearance, which then picks the light or dark value in
 * each theme function. The text styles scale the application font by a factor, and paintCard draws
 * a path from continuousRoundedRect twice, first filled and then outlined. Nothing is cached here,
 * so a caller that keeps a result has to ask again after a change.
 */
#include "Views/MacFennowTheme.h"

#include <algorithm>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>

namespace fennow {

// QColor::lightness runs from 0 to 255, so a window colour at 127 counts as dark and one at 128 as
// light.
Appearance appearanceFor(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128 ? Appearance::dark : Appearance::light;
}

Appearance currentAppearance() { return appearanceFor(QGuiApplication::palette()); }

namespace {
QColor adaptive(Appearance appearance, QColor light, QColor dark) {
    return appearance == Appearance::dark ? dark : light;
}
}  // namespace

namespace MacFennowTheme {
QColor canvas(Appearance a) { return adaptive(a, QColor(246, 243, 236), QColor(20, 19, 17)); }
QColor card(Appearance a) { return adaptive(a, QColor(250, 248, 243), QColor(29, 27, 24)); }
QColor ink(Appearance a) { return adaptive(a, QColor(23, 21, 19), QColor(242, 236, 225)); }
QColor mutedInk(Appearance a) { return adaptive(a, QColor(87, 83, 78), QColor(168, 159, 145)); }
QColor hairline(Appearance a) { return adaptive(a, QColor(214, 207, 192), QColor(54, 49, 43)); }
QColor signalOrange(Appearance a) { return adaptive(a, QColor(255, 77, 0), QColor(255, 90, 31)); }
}  // namespace MacFennowTheme

namespace FennowAccent {
QColor green() { return QColor::fromRgbF(0.13f, 0.72f, 0.36f); }
QColor blue() { return QColor::fromRgbF(0.16f, 0.50f, 0.94f); }
QColor purple() { return QColor::fromRgbF(0.55f, 0.36f, 0.92f); }
QColor red() { return QColor::fromRgbF(0.86f, 0.15f, 0.15f); }
QColor systemRed() { return QColor(255, 59, 48); }
QColor systemOrange() { return QColor(255, 149, 0); }
}  // namespace FennowAccent

namespace FennowFont {
namespace {
QFont sized(qreal factor) {
    QFont font = QGuiApplication::font();
    // pointSizeF is -1 for a font whose size was set in pixels; 10 points then serve as the base.
    const qreal base = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    // The floor matters for small application fonts: at 7 points, caption2 would come to 5.74 and
    // is raised to 6.
    font.setPointSizeF(std::max(6.0, base * factor));
    return font;
}
}  // namespace
QFont title2() { return sized(1.6); }
QFont title3() { return sized(1.4); }
QFont headline() { return withWeight(sized(1.1), QFont::DemiBold); }
QFont subheadline() { return sized(1.0); }
QFont caption() { return sized(0.9); }
QFont caption2() { return sized(0.82); }
QFont withWeight(QFont font, QFont::Weight weight) {
    font.setWeight(weight);
    return font;
}
// Keeps the argument's size, weight and letter spacing but takes the rest from the system's fixed
// font, so italics are dropped. The argument needs a size in points, as sized provides.
QFont monospaced(QFont font) {
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(font.pointSizeF());
    fixed.setWeight(font.weight());
    fixed.setLetterSpacing(font.letterSpacingType(), font.letterSpacing());
    return fixed;
}
}  // namespace FennowFont

QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
    if (rect.isEmpty()) {
        return path;
    }
    // A continuous corner starts further from the corner than a circular arc of the same radius and bends
    // gradually; a cubic whose control points sit near the corner gives that shape.
    const qreal reach = std::min({radius * 1.28, rect.width() / 2, rect.height() / 2});
    // Radius 8 on a 100 by 40 rectangle gives a reach of 10.24 and a pull of about 1.84. Radius 20
    // on 40 by 40 is held at a reach of 20, which leaves no straight edges.
    const qreal pull = reach * 0.18;
    const qreal l = rect.left(), t = rect.top(), r = rect.right(), b = rect.bottom();
    path.moveTo(l + reach, t);
    path.lineTo(r - reach, t);
    path.cubicTo(r - pull, t, r, t + pull, r, t + reach);
    path.lineTo(r, b - reach);
    path.cubicTo(r, b - pull, r - pull, b, r - reach, b);
    path.lineTo(l + reach, b);
    path.cubicTo(l + pull, b, l, b - pull, l, b - reach);
    path.lineTo(l, t + reach);
    path.cubicTo(l, t + pull, l + pull, t, l + reach, t);
    path.closeSubpath();
    return path;
}

void paintCard(QPainter& painter, const QRectF& rect, qreal radius, const QColor& fill, const QColor& stroke) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(continuousRoundedRect(rect, radius));
    // Stroked on the inside: the line's centre runs half a line width within the shape.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(stroke, 1.0));
    // The radius shrinks with the shape, so the outline stays parallel to the edge of the fill
    // around the corners.
    painter.drawPath(continuousRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), std::max(0.0, radius - 0.5)));
    painter.restore();
}

}  // namespace fennow
