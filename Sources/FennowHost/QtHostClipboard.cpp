#include "FennowHost/QtHostClipboard.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QPointer>
#include <QUrl>
#include <atomic>

namespace fennow {
namespace {

// Our clipboard data: counts the reads other programs make (Qt reads it to answer each request).
class TrackedMimeData final : public QMimeData {
public:
    explicit TrackedMimeData(HostClipboard::Generation generation) : generation_(generation) {}
    HostClipboard::Generation generation() const { return generation_; }
    std::uint64_t fetches() const { return fetches_.load(); }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        fetches_.fetch_add(1);
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    HostClipboard::Generation generation_;
    mutable std::atomic<std::uint64_t> fetches_{0};
};

QClipboard* clipboard() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

const TrackedMimeData* ours() {
    QClipboard* board = clipboard();
    if (board == nullptr || !board->ownsClipboard()) return nullptr;
    return dynamic_cast<const TrackedMimeData*>(board->mimeData());
}

}  // namespace

QtHostClipboard::QtHostClipboard() = default;
QtHostClipboard::~QtHostClipboard() = default;

ClipboardContent QtHostClipboard::snapshot(std::chrono::milliseconds budget) {
    ClipboardContent content;
    QClipboard* board = clipboard();
    if (board == nullptr) return content;
    auto deadline = std::chrono::steady_clock::now() + budget;
    const QMimeData* data = board->mimeData();
    if (data == nullptr) return content;
    for (const QString& format : data->formats()) {
        // Real MIME types only: the X selection also lists TARGETS, UTF8_STRING, TIMESTAMP and the like.
        if (!format.contains(QLatin1Char('/')) || format.startsWith(QLatin1String("application/x-qt"))) continue;
        if (std::chrono::steady_clock::now() >= deadline) break;
        QByteArray bytes = data->data(format);
        if (bytes.isEmpty() && !data->hasFormat(format)) continue;
        content.emplace_back(format.toStdString(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    return content;
}

HostClipboard::Generation QtHostClipboard::install(QMimeData* data) {
    QClipboard* board = clipboard();
    if (board == nullptr) {
        delete data;
        return 0;
    }
    board->setMimeData(data);  // the clipboard takes ownership
    return ours() != nullptr && ours() == data ? static_cast<const TrackedMimeData*>(data)->generation() : 0;
}

HostClipboard::Generation QtHostClipboard::writeText(const std::string& text) {
    auto* data = new TrackedMimeData(++generation_);
    data->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    return install(data);
}

HostClipboard::Generation QtHostClipboard::writeFile(const std::string& path, bool asImage) {
    auto* data = new TrackedMimeData(++generation_);
    QString file = QString::fromStdString(path);
    if (asImage) {
        QImage image(file);
        if (!image.isNull()) data->setImageData(image);
    }
    QUrl url = QUrl::fromLocalFile(QFileInfo(file).absoluteFilePath());
    data->setUrls({url});
    data->setData(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + url.toEncoded());
    return install(data);
}

HostClipboard::Generation QtHostClipboard::writeContent(const ClipboardContent& content) {
    auto* data = new TrackedMimeData(++generation_);
    for (const auto& [format, bytes] : content) {
        data->setData(QString::fromStdString(format),
                      QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
    }
    return install(data);
}

bool QtHostClipboard::holds(Generation generation) {
    const TrackedMimeData* data = ours();
    return generation != 0 && data != nullptr && data->generation() == generation;
}

std::uint64_t QtHostClipboard::fetchCount(Generation generation) {
    const TrackedMimeData* data = ours();
    return data != nullptr && data->generation() == generation ? data->fetches() : 0;
}

}  // namespace fennow
