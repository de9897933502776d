#include "FennowHost/QtHostClipboard.h"

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QMimeData>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <filesystem>

#include "FennowHost/HostText.h"
#include "FennowProtocol/LocalFiles.h"
#include "FennowHost/X11SelectionReader.h"

namespace fennow {
namespace {

// Large formats of content we put back on the clipboard (the user's picture after a paste): kept in a
// file that has no name (O_TMPFILE, mode 0600, in a private folder) and read back for each request, so
// the program does not hold the picture in its memory for as long as the clipboard keeps it.
class SpoolFile {
public:
    /// An unnamed file in `folder`, or none (no folder given, a file system without O_TMPFILE).
    static std::shared_ptr<SpoolFile> create(const std::filesystem::path& folder) {
        if (folder.empty() || LocalFiles::makePrivateFolders(folder) != 0) return nullptr;
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        return fd < 0 ? nullptr : std::shared_ptr<SpoolFile>(new SpoolFile(fd));
    }
    ~SpoolFile() { ::close(fd_); }
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    /// Appends the bytes; their place in the file, or none when the write failed.
    std::optional<std::pair<off_t, std::size_t>> append(const std::vector<std::uint8_t>& bytes) {
        const off_t start = end_;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, start + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            done += static_cast<std::size_t>(n);
        }
        end_ += static_cast<off_t>(done);
        return std::make_pair(start, done);
    }
    /// The bytes at that place (empty when the file could not be read).
    QByteArray read(off_t offset, std::size_t size) const {
        QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd_, bytes.data() + done, size - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {};
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    explicit SpoolFile(int fd) : fd_(fd) {}
    int fd_;
    off_t end_ = 0;
};

// Our clipboard data: counts the reads other programs make (Qt reads it to answer each request). A
// format may live in a spool file instead of memory.
class TrackedMimeData final : public QMimeData {
public:
    explicit TrackedMimeData(HostClipboard::Generation generation) : generation_(generation) {}
    HostClipboard::Generation generation() const { return generation_; }
    std::uint64_t fetches() const { return fetches_.load(); }
    /// Our own read (a snapshot): not a fetch.
    QByteArray peek(const QString& format) const {
        peeking_ = true;
        QByteArray bytes = data(format);
        peeking_ = false;
        return bytes;
    }
    void add(const QString& format, const QByteArray& bytes) {
        setData(format, bytes);
        order_.push_back(format);
    }
    void addSpooled(const QString& format, std::shared_ptr<SpoolFile> file, off_t offset, std::size_t size) {
        spooled_[format] = Spooled{std::move(file), offset, size};
        order_.push_back(format);
    }
    QStringList formats() const override { return order_; }
    bool hasFormat(const QString& format) const override { return order_.contains(format); }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        if (!peeking_) fetches_.fetch_add(1);
        if (auto found = spooled_.find(mimeType); found != spooled_.end()) {
            return found->second.file->read(found->second.offset, found->second.size);
        }
        return QMimeData::retrieveData(mimeType, type);
    }

private:
    struct Spooled {
        std::shared_ptr<SpoolFile> file;
        off_t offset = 0;
        std::size_t size = 0;
    };
    HostClipboard::Generation generation_;
    QStringList order_;
    std::map<QString, Spooled> spooled_;
    mutable std::atomic<std::uint64_t> fetches_{0};
    mutable bool peeking_ = false;
};

QClipboard* clipboard() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

const TrackedMimeData* ours() {
    QClipboard* board = clipboard();
    if (board == nullptr || !board->ownsClipboard()) return nullptr;
    return dynamic_cast<const TrackedMimeData*>(board->mimeData());
}

std::vector<std::uint8_t> bytesOf(const QByteArray& bytes) { return {bytes.begin(), bytes.end()}; }

// Data held in this process (ours, or the offscreen platform's): read at once.
ClipboardContent contentOf(const QMimeData* data) {
    ClipboardContent content;
    if (data == nullptr) return content;
    const auto* tracked = dynamic_cast<const TrackedMimeData*>(data);
    for (const QString& format : data->formats()) {
        // Real MIME types only (Qt's own internal formats left out).
        if (!format.contains(QLatin1Char('/')) || format.startsWith(QLatin1String("application/x-qt"))) continue;
        QByteArray bytes = tracked != nullptr ? tracked->peek(format) : data->data(format);
        content.emplace_back(format.toStdString(), bytesOf(bytes));
    }
    return content;
}

// The file's image as PNG bytes: the file itself when it is a PNG, else the decoded image encoded.
std::optional<QByteArray> pngOf(const QString& file) {
    QImageReader reader(file);
    const QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    if (reader.format() == "png") {
        QFile source(file);
        if (source.open(QIODevice::ReadOnly)) return source.readAll();
    }
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return std::nullopt;
    return png;
}

}  // namespace

QtHostClipboard::QtHostClipboard() = default;
QtHostClipboard::QtHostClipboard(std::filesystem::path spoolFolder, std::size_t spoolThreshold)
    : spoolFolder_(std::move(spoolFolder)), spoolThreshold_(spoolThreshold) {}
QtHostClipboard::~QtHostClipboard() = default;

HostClipboard::SnapshotStart QtHostClipboard::beginSnapshot(const SnapshotLimits& limits) {
    const auto now = std::chrono::steady_clock::now();
    const SelectionReadLimits read{now + limits.firstAnswer, limits.stall, now + limits.total};
    QClipboard* board = clipboard();
    if (board == nullptr) return {ClipboardContent{}, {}};
    // Qt asks the server who owns the clipboard (its own flag lags until it handled the other program's
    // SelectionClear) and hands back our data, or an object that would read another program's on
    // this loop, which is never asked here. No other program can own an offscreen (or minimal)
    // platform's clipboard.
    const QMimeData* data = board->mimeData();
    const QString platform = QGuiApplication::platformName();
    if (dynamic_cast<const TrackedMimeData*>(data) != nullptr || platform == QLatin1String("offscreen") ||
        platform == QLatin1String("minimal")) {
        return {contentOf(data), {}};
    }
    // Another program's, nobody's, or other data of this program (served by this loop, which the
    // worker does not hold up): read over X, also under Wayland through XWayland, which mirrors the
    // clipboard. Without an X server nothing is pasted either.
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty()) return {ClipboardContent{}, {}};
    return {std::nullopt, [name = display.toStdString(), read] { return readClipboardSelection(name, read); }};
}

namespace {

// Made on a worker: Qt's byte arrays are shared with the data object on the loop, never copied there.
class QtPreparedContent final : public HostClipboard::PreparedContent {
public:
    std::vector<std::pair<QString, QByteArray>> formats;
};

}  // namespace

HostClipboard::PrepareJob QtHostClipboard::prepareFile(const std::string& path, bool asImage) {
    return [path, asImage]() -> std::shared_ptr<PreparedContent> {
        auto prepared = std::make_shared<QtPreparedContent>();
        const QString file = QString::fromStdString(path);
        if (asImage) {
            if (auto png = pngOf(file)) prepared->formats.emplace_back(QStringLiteral("image/png"), std::move(*png));
        }
        // Programs that take files read the URI list (one percent-encoded URI per CRLF-terminated line)
        // or GNOME's copied-files list; a text field asks for text and gets the file's path, as a file
        // manager's copy gives it. Left to Qt, the text would be the URI with its escapes decoded.
        const std::string absolute = std::filesystem::absolute(path).lexically_normal().string();
        const QByteArray uri = QByteArray::fromStdString(fileURI(absolute));
        const QByteArray text = QByteArray::fromStdString(repairedUTF8(absolute, absolute.size()));
        prepared->formats.emplace_back(QStringLiteral("text/uri-list"), uri + "\r\n");
        prepared->formats.emplace_back(QStringLiteral("x-special/gnome-copied-files"), "copy\n" + uri);
        // Qt also offers "text/plain" as UTF8_STRING, STRING (Latin-1) and TEXT.
        prepared->formats.emplace_back(QStringLiteral("text/plain;charset=utf-8"), text);
        prepared->formats.emplace_back(QStringLiteral("text/plain"), text);
        return prepared;
    };
}

HostClipboard::Generation QtHostClipboard::writePrepared(const std::shared_ptr<PreparedContent>& prepared) {
    const auto* formats = dynamic_cast<const QtPreparedContent*>(prepared.get());
    if (formats == nullptr) return 0;
    auto* data = new TrackedMimeData(++generation_);
    for (const auto& [format, bytes] : formats->formats) data->add(format, bytes);
    return install(data);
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
    data->add(QStringLiteral("text/plain"), QByteArray::fromStdString(text));
    return install(data);
}

HostClipboard::Generation QtHostClipboard::writeContent(const ClipboardContent& content) {
    auto* data = new TrackedMimeData(++generation_);
    std::shared_ptr<SpoolFile> spool;
    bool spoolFailed = false;
    for (const auto& [format, bytes] : content) {
        const QString name = QString::fromStdString(format);
        if (bytes.size() >= spoolThreshold_ && !spoolFailed) {
            if (!spool) spool = SpoolFile::create(spoolFolder_);
            auto place = spool ? spool->append(bytes) : std::nullopt;
            if (place) {
                data->addSpooled(name, spool, place->first, place->second);
                continue;
            }
            spoolFailed = true;  // kept in memory, as without a folder
        }
        data->add(name, QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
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
