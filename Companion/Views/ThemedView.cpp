/*
 * Keeps a view's colours in step with light and dark, and styles its buttons through style sheets.
 * A subclass's applyTheme() calls beginTheme(), which records the appearance that painting and
 * later palette changes are checked against. The base constructor cannot colour anything, as
 * applyTheme() is pure virtual there, so the subclass starts the first round.
 */
#include "Views/ThemedView.h"

#include <QEvent>
#include <QPainter>

namespace fennow {

ThemedView::ThemedView(QWidget* parent) : QWidget(parent) {}

Appearance ThemedView::beginTheme() {
    applied_ = currentAppearance();
    themed_ = true;
    update();
    return applied_;
}

void ThemedView::changeEvent(QEvent* event) {
    // Nothing happens before the first beginTheme(). Comparing appearances also ends repeats:
    // beginTheme() records the new one first, so palette events raised while recolouring find no
    // difference.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange) && themed_ &&
        currentAppearance() != applied_) {
        applyTheme();
    }
    QWidget::changeEvent(event);
}

void ThemedView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), MacFennowTheme::canvas(applied_));
}

void styleProminentButton(QPushButton* button, const QColor& tint) {
    button->setProperty("tint", tint);
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white; border: none;"
                                         " border-radius: 6px; padding: 5px 12px; font-weight: 600; }"
                                         "QPushButton:pressed { background-color: %2; }"
                                         "QPushButton:disabled { background-color: %3; }")
                              .arg(tint.name(), tint.darker(120).name(), tint.lighter(150).name()));
}

void styleBorderedButton(QPushButton* button, Appearance appearance) {
    const QColor ink = MacFennowTheme::ink(appearance);
    const QColor card = MacFennowTheme::card(appearance);
    const QColor hairline = MacFennowTheme::hairline(appearance);
    // An invalid QVariant removes the property, so a button restyled from prominent or plain keeps
    // no old tint.
    button->setProperty("tint", QVariant());
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: %2; border: 1px solid %3;"
                                         " border-radius: 6px; padding: 4px 12px; }"
                                         "QPushButton:pressed { background-color: %3; }")
                              .arg(card.name(), ink.name(), hairline.name()));
}

void stylePlainButton(QPushButton* button, const QColor& color) {
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("tint", color);
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent;"
                                         " padding: 2px; text-align: left; }")
                              .arg(color.name()));
}

}  // namespace fennow
