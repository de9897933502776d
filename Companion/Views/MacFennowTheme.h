#pragma once
// The companion's small palette: six colours with a light and a dark variant, the fixed accents the views use for
// states, the fonts of the text styles, and the "card" decoration (a rounded rectangle with continuous corners,
// filled and outlined on its inside).
//
// The variant follows the application palette's window colour: a dark window colour selects the dark variants.
// Every read is computed from the palette of the moment; views re-read the colours on a palette change.

#include <QColor>
#include <QFont>
#include <QPainterPath>
#include <QPalette>
#include <QRectF>

class QPainter;

namespace fennow {

enum class Appearance { light, dark };

/// Dark when the window colour's lightness is below the middle of the range.
Appearance appearanceFor(const QPalette& palette);
/// The appearance of the application palette.
Appearance currentAppearance();

namespace MacFennowTheme {
QColor canvas(Appearance appearance = currentAppearance());
QColor card(Appearance appearance = currentAppearance());
QColor ink(Appearance appearance = currentAppearance());
QColor mutedInk(Appearance appearance = currentAppearance());
QColor hairline(Appearance appearance = currentAppearance());
QColor signalOrange(Appearance appearance = currentAppearance());
}  // namespace MacFennowTheme

/// Fixed accents, the same in both appearances.
namespace FennowAccent {
QColor green();   // LAN connection, completed step, step counter at 3
QColor blue();    // peer-to-peer Wi-Fi connection
QColor purple();  // BLE connection
QColor red();     // alert, pairing window about to expire
QColor systemRed();
QColor systemOrange();
}  // namespace FennowAccent

/// Text styles, derived from the application font.
namespace FennowFont {
QFont title2();
QFont title3();
QFont headline();
QFont subheadline();
QFont caption();
QFont caption2();
QFont withWeight(QFont font, QFont::Weight weight);
QFont monospaced(QFont font);
}  // namespace FennowFont

/// A rounded rectangle with continuous (smoothly curving) corners.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);
/// The card decoration: `rect` filled with `fill`, then outlined on its inside with `stroke`, line width 1.
void paintCard(QPainter& painter, const QRectF& rect, qreal radius, const QColor& fill, const QColor& stroke);

}  // namespace fennow
