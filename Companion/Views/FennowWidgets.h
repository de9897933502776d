#pragma once
// Small widgets the companion's views are built from: plain text that is elided instead of growing, symbols
// drawn from the bundled icons in a tint, the card background, the status dot and the capsule bars.

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QToolButton>
#include <QProxyStyle>
#include <QWidget>

namespace fennow {

/// The bundled icon `name` (a symbol name such as "qrcode"), drawn in `tint` at `size` logical pixels.
/// An unknown name gives an empty pixmap.
QPixmap symbolPixmap(const QString& name, const QColor& tint, int size, qreal devicePixelRatio = 1.0);
QIcon symbolIcon(const QString& name, const QColor& tint, int size = 16);

/// Sets the colour a label or button draws its text with.
void setTextColor(QWidget* widget, const QColor& color);

/// A label that always shows its text as plain characters (never as markup), with an object name for tests
/// and, when given, a font.
QLabel* plainLabel(QWidget* parent, const QString& name);
QLabel* plainLabel(QWidget* parent, const QString& name, const QFont& font);

/// Takes every item out of `layout` and deletes the widgets they held (a list about to be built again).
void clearLayout(QLayout* layout);

/// Text that is always drawn as plain characters (never as markup), on at most `maxLines` lines, the last one
/// elided; very long texts are cut before layout so they cannot stall the loop.
class ElidedText : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString text READ text)
    Q_PROPERTY(QColor color READ color)
public:
    explicit ElidedText(QWidget* parent = nullptr, int maxLines = 1);

    void setText(const QString& text);
    QString text() const { return text_; }
    void setColor(const QColor& color);
    QColor color() const { return color_; }
    int maxLines() const { return maxLines_; }
    void setAlignment(Qt::Alignment alignment);
    /// Where a single line that does not fit is cut (default: at its end); a path keeps both ends in the middle.
    void setElideMode(Qt::TextElideMode mode);
    /// The lines as drawn at the current width (the last one elided when the text does not fit).
    QStringList displayedLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return maxLines_ > 1; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QStringList linesForWidth(int width) const;
    QString text_;
    QColor color_;
    int maxLines_;
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
    Qt::TextElideMode elideMode_ = Qt::ElideRight;
};

/// The symbol a widget shows, at a fixed size: its name and tint, drawn again only when either changes.
class SymbolChoice {
public:
    QString symbolName() const { return name_; }
    QColor tint() const { return tint_; }

protected:
    explicit SymbolChoice(int size) : size_(size) {}
    /// Remembers the choice; false when it is the one already shown.
    bool choose(const QString& name, const QColor& tint);

    int size_;

private:
    QString name_;
    QColor tint_;
};

/// A symbol in a tint, as an image.
class SymbolView : public QLabel, public SymbolChoice {
    Q_OBJECT
    Q_PROPERTY(QString symbolName READ symbolName)
    Q_PROPERTY(QColor tint READ tint)
public:
    explicit SymbolView(int size, QWidget* parent = nullptr);
    void setSymbol(const QString& name, const QColor& tint);
};

/// A flat button showing a symbol in a tint.
class SymbolButton : public QToolButton, public SymbolChoice {
    Q_OBJECT
    Q_PROPERTY(QString symbolName READ symbolName)
    Q_PROPERTY(QColor tint READ tint)
public:
    explicit SymbolButton(int size, QWidget* parent = nullptr);
    void setSymbol(const QString& name, const QColor& tint);
};

/// A container drawn as a card: a rounded rectangle filled and outlined on its inside.
class CardFrame : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor fill READ fill)
    Q_PROPERTY(QColor stroke READ stroke)
public:
    explicit CardFrame(qreal radius, QWidget* parent = nullptr);
    void setColors(const QColor& fill, const QColor& stroke);
    QColor fill() const { return fill_; }
    QColor stroke() const { return stroke_; }
    qreal radius() const { return radius_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal radius_;
    QColor fill_;
    QColor stroke_;
};

/// A filled shape behind its content: a rounded rectangle (or a capsule when the radius is negative) in a
/// colour or a vertical gradient.
class FilledBackground : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor fill READ fill)
public:
    explicit FilledBackground(qreal radius, QWidget* parent = nullptr);
    void setFill(const QColor& fill, bool gradient = false);
    QColor fill() const { return fill_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal radius_;
    QColor fill_;
    bool gradient_ = false;
};

/// A filled circle.
class StatusDot : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor color READ color)
public:
    explicit StatusDot(int diameter, QWidget* parent = nullptr);
    void setColor(const QColor& color);
    QColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

/// A capsule track with a capsule fill from the leading edge: fill width = max(width × fraction, minimumFill),
/// never wider than the track.
class CapsuleBar : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double fraction READ fraction)
    Q_PROPERTY(QColor fillColor READ fillColor)
public:
    CapsuleBar(int height, qreal minimumFill, QWidget* parent = nullptr);
    void setFraction(double fraction);
    double fraction() const { return fraction_; }
    void setColors(const QColor& track, const QColor& fill);
    QColor trackColor() const { return track_; }
    QColor fillColor() const { return fill_; }
    /// The width of the filled part at the current width.
    qreal fillWidth() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal minimumFill_;
    double fraction_ = 0;
    QColor track_;
    QColor fill_;
};

/// An on/off switch: a capsule track in the tint when on, with a round knob.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(QColor tint READ tint)
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    void setColors(const QColor& tint, const QColor& track);
    QColor tint() const { return tint_; }
    QSize sizeHint() const override { return {38, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor tint_;
    QColor track_;
};

/// A one-point line across the width in a colour.
/// The application's style, except that a check box's square is outlined in a colour of our choice (1 point), so
/// an unchecked box shows on the window's background in both appearances.
class CheckBoxOutlineStyle : public QProxyStyle {
    Q_OBJECT
public:
    CheckBoxOutlineStyle();
    void setOutline(const QColor& color) { outline_ = color; }
    QColor outline() const { return outline_; }
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;

private:
    QColor outline_;
};

class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(QWidget* parent = nullptr);
    void setColor(const QColor& color);
    QColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

}  // namespace fennow
