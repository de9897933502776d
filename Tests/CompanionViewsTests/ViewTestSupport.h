#pragma once
// Helpers of the view tests: render a view offscreen, save it as PNG, find its parts by object name, and build
// the records the views show.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QtMath>

#include <QApplication>
#include <QDir>
#include <QPalette>
#include <QProcess>
#include <QWidget>

#include "EventLoopWait.h"
#include "FennowCrypto/PairingQRCodePayload.h"
#include "FennowSync/MediaCacheManager.h"

namespace fennow::test {

/// Lays the widget out at its size hint, shows it and lets pending events run.
inline void settle(QWidget& widget) {
    widget.adjustSize();
    widget.show();
    QApplication::processEvents();
    widget.adjustSize();
    QApplication::processEvents();
}

/// The text of the QR code in a PNG, read by zbarimg.
inline std::string decodeQRCode(const QString& png) {
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), png});
    zbar.waitForFinished(20000);
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed().toStdString();
}

/// Renders the widget to "<build>/view-renders/<name>.png" and returns the path.
inline QString savePNG(QWidget& widget, const QString& name) {
    const QString folder = QDir::current().absoluteFilePath(QStringLiteral("view-renders"));
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    EXPECT_TRUE(widget.grab().save(path)) << path.toStdString();
    return path;
}

/// Renders the widget at `ratio` device pixels per point (1 for an ordinary screen, 2 for a high-density one), on
/// white.
inline QImage renderAtRatio(QWidget& widget, qreal ratio) {
    QImage image(QSize(qCeil(widget.width() * ratio), qCeil(widget.height() * ratio)), QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    widget.render(&image);
    return image;
}

/// Saves an image under "<build>/view-renders/<name>.png" and returns the path.
inline QString saveImage(QImage image, const QString& name) {
    const QString folder = QDir::current().absoluteFilePath(QStringLiteral("view-renders"));
    QDir().mkpath(folder);
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    image.setDevicePixelRatio(1);
    EXPECT_TRUE(image.save(path)) << path.toStdString();
    return path;
}

/// WCAG relative luminance and contrast ratio.
inline double relativeLuminance(const QColor& color) {
    const auto channel = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) + 0.0722 * channel(color.blueF());
}
inline double contrastRatio(const QColor& a, const QColor& b) {
    const double la = relativeLuminance(a), lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

template <typename T>
T* part(QWidget& root, const char* name) {
    T* found = root.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << "no " << name;
    return found;
}

/// A palette whose window colour is dark (or light), applied to the whole application for one scope.
class ScopedAppearance {
public:
    explicit ScopedAppearance(bool dark) : saved_(QApplication::palette()) {
        QPalette palette = saved_;
        palette.setColor(QPalette::Window, dark ? QColor(35, 35, 35) : QColor(239, 239, 239));
        palette.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
        QApplication::setPalette(palette);
        QApplication::processEvents();
    }
    ~ScopedAppearance() {
        QApplication::setPalette(saved_);
        QApplication::processEvents();
    }

private:
    QPalette saved_;
};

inline PairingQRCodePayload samplePayload(std::vector<std::string> hosts = {}, std::optional<std::uint16_t> port = {}) {
    Bytes secret(32), nonce(16);
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(200 - i);
    return PairingQRCodePayload(1, "A1B2C3D4-0000-4000-8000-00000000ABCD", "Desk", std::string(64, 'a'), secret,
                                nonce, "8A5C0F10-2B7E-4E6F-9C3D-1A2B3C4D5E6F", 1.8e9, 1.8e9 + 120, std::move(hosts),
                                port);
}

inline CachedMediaRecord mediaRecord(std::string id, std::string name, MediaKind kind, std::uint64_t size,
                                     bool pinned = false) {
    CachedMediaRecord record;
    record.id = std::move(id);
    record.path = "/tmp/cache/" + record.id + "_" + name;
    record.filename = std::move(name);
    record.kind = kind;
    record.byteSize = size;
    record.isPinned = pinned;
    return record;
}

}  // namespace fennow::test
