/*
 * Picks the tray symbol for a state and paints it into a square pixmap. The picture is built from
 * back to front: a full-size rounded shape in the ring colour, a smaller one in the badge colour
 * that leaves only the rim of the first visible, then the symbol in the middle. All measurements
 * derive from the requested size.
 */
#include "Views/MenuBarLabel.h"

#include <cmath>

#include <QPainter>

#include "Views/FennowStrings.h"
#include "Views/FennowWidgets.h"
#include "Views/MacFennowTheme.h"

namespace fennow {

QString menuBarIconName(const MenuBarLabelState& state) {
    if (state.isStreamingInput) {
        return QStringLiteral("waveform.badge.mic");
    }
    if (state.connected) {
        return QStringLiteral("iphone.and.arrow.forward");
    }
    return QStringLiteral("iphone.slash");
}

QString menuBarTitle() { return localized(QStringLiteral("Talvix Fennow")); }

QPixmap trayIconPixmap(const QString& symbol, int size, bool dimmed) {
    if (size <= 0) {
        return {};
    }
    // The same in every appearance: a dark ring shows on light panels, the orange badge on dark ones, and the
    // dark symbol on the orange badge everywhere.
    const QColor ring = MacFennowTheme::ink(Appearance::light);
    const QColor badge = MacFennowTheme::signalOrange(Appearance::light);
    QColor glyph = ring;
    if (dimmed) {
        // Fades only this copy of the colour; the ring keeps its full opacity.
        glyph.setAlphaF(0.4f);
    }
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A sixteenth of the size in whole pixels, but at least one: 22 gives 1 and 32 gives 2.
    const qreal ringWidth = std::max(1.0, std::round(size / 16.0));
    const QRectF outer(0, 0, size, size);
    const qreal radius = size * 0.24;
    painter.setPen(Qt::NoPen);
    painter.setBrush(ring);
    painter.drawPath(continuousRoundedRect(outer, radius));
    painter.setBrush(badge);
    painter.drawPath(continuousRoundedRect(outer.adjusted(ringWidth, ringWidth, -ringWidth, -ringWidth),
                                           std::max(0.0, radius - ringWidth)));
    const int glyphSize = static_cast<int>(std::lround(size * 0.68));
    // Integer division drops an odd pixel: at size 22 the symbol is 15 wide, with 3 pixels before
    // it and 4 after.
    const int offset = (size - glyphSize) / 2;
    painter.drawPixmap(offset, offset, symbolPixmap(symbol, glyph, glyphSize));
    return pixmap;
}

}  // namespace fennow
