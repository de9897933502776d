// A window with one Qt line edit that appends every change of its text to a file, one line each:
// "<microseconds since the epoch> text <text>", and "<microseconds> return" when Return is pressed in it.
// Tabs, line feeds and backslashes in the text are written as \t, \n and \\, so a line is one change.
// A pasted file list arrives as "<file:PATH>" per file.
//
//   fennow-e2e-recorder OUTPUT_FILE [--class INSTANCE CLASS] [--clear-on-return]
//
// --class sets the window's WM_CLASS (e.g. "xterm" "XTerm", so the window counts as a terminal).
// --clear-on-return empties the field after each Return (a line edit takes at most 32,767 characters,
// which a long dictation run would reach).
#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

#include <chrono>

namespace {

qint64 nowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

QByteArray escaped(const QString& text) {
    QByteArray out;
    for (char c : text.toUtf8()) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out;
}

class RecordingLineEdit : public QLineEdit {
private:
    void insertFileList(const QMimeData* source) {
        QString text;
        for (const QUrl& url : source->urls()) text += QStringLiteral("<file:%1>").arg(url.toLocalFile());
        insert(text);
    }
    void keyPressEvent(QKeyEvent* event) override {
        // QLineEdit has no insertFromMimeData: a paste of a file list is turned into its paths here.
        if (event->matches(QKeySequence::Paste)) {
            const QMimeData* data = QApplication::clipboard()->mimeData();
            if (data && data->hasUrls()) {
                insertFileList(data);
                return;
            }
        }
        QLineEdit::keyPressEvent(event);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The instance name of WM_CLASS comes from RESOURCE_NAME, its class from the application name.
    for (int i = 2; i + 2 < argc; ++i) {
        if (QByteArray(argv[i]) == "--class") qputenv("RESOURCE_NAME", argv[i + 1]);
    }
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) return 2;
    for (int i = 2; i + 2 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--class")) QApplication::setApplicationName(args.at(i + 2));
    }
    QFile file(args.at(1));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) return 3;
    auto record = [&file](const QByteArray& what) {
        file.write(QByteArray::number(nowMicroseconds()) + ' ' + what + '\n');
    };
    RecordingLineEdit edit;
    QObject::connect(&edit, &QLineEdit::textChanged, [&](const QString& text) { record("text " + escaped(text)); });
    const bool clearOnReturn = args.contains(QStringLiteral("--clear-on-return"));
    QObject::connect(&edit, &QLineEdit::returnPressed, [&] {
        record("return");
        if (clearOnReturn) edit.clear();
    });
    edit.setWindowTitle(QStringLiteral("recorder ") + QApplication::applicationName());
    edit.resize(600, 40);
    edit.show();
    edit.activateWindow();
    record("ready");
    return app.exec();
}
