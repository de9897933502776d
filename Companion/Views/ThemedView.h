#pragma once
// The base of every window's content: draws the canvas colour behind it and re-colours its children when the
// application palette switches between light and dark.

#include <QPushButton>
#include <QWidget>

#include "Views/MacFennowTheme.h"

namespace fennow {

class ThemedView : public QWidget {
    Q_OBJECT
public:
    explicit ThemedView(QWidget* parent = nullptr);
    /// The appearance the colours were last chosen for.
    Appearance appliedAppearance() const { return applied_; }

protected:
    /// Sets every colour from the current appearance (and refreshes the content).
    virtual void applyTheme() = 0;
    /// Records the appearance; views call it at the start of applyTheme().
    Appearance beginTheme();
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Appearance applied_ = Appearance::light;
    bool themed_ = false;
};

/// A filled button in `tint` with white text (the prominent style); the tint is kept as the property "tint".
void styleProminentButton(QPushButton* button, const QColor& tint);
/// An outlined button (the bordered style) in the theme's colours.
void styleBorderedButton(QPushButton* button, Appearance appearance);
/// A text-only button (the plain style) in `color`.
void stylePlainButton(QPushButton* button, const QColor& color);

}  // namespace fennow
