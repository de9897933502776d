// A window with one Qt text field that writes its text to a file after every change, for tests that
// type or paste into a real Qt client. A pasted file list arrives as "<file:PATH>" per file.
//
//   fennow-text-recorder OUTPUT_FILE [--fetch-delay-ms N] [--copy-on-f5 TEXT]
//   fennow-text-recorder OUTPUT_FILE --line-edit
//
// --fetch-delay-ms: the first paste is handled only after N ms (a target that fetches late).
// --copy-on-f5: F5 copies TEXT to the clipboard (the user copying something).
// --line-edit: a stock QLineEdit instead, which pastes whatever text the clipboard gives (no file list).
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QThread>
#include <QTimer>
#include <QUrl>

namespace {

class RecordingEdit : public QPlainTextEdit {
public:
    QString copyText;
    int fetchDelayMs = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_F5 && !copyText.isEmpty()) {
            QApplication::clipboard()->setText(copyText);
            return;
        }
        if (event->matches(QKeySequence::Paste) && fetchDelayMs > 0) {
            QThread::msleep(static_cast<unsigned long>(fetchDelayMs));
            fetchDelayMs = 0;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
    void insertFromMimeData(const QMimeData* source) override {
        if (source->hasUrls()) {
            for (const QUrl& url : source->urls()) insertPlainText(QStringLiteral("<file:%1>").arg(url.toLocalFile()));
            return;
        }
        QPlainTextEdit::insertFromMimeData(source);
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QStringList args = app.arguments();
    if (args.size() < 2) return 2;
    QString output = args.at(1);
    auto writeFile = [output](const QString& text) {
        QFile file(output + QStringLiteral(".tmp"));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
        file.write(text.toUtf8());
        file.close();
        QFile::remove(output);
        file.rename(output);
    };
    if (args.size() > 2 && args.at(2) == QLatin1String("--line-edit")) {
        QLineEdit line;
        QObject::connect(&line, &QLineEdit::textChanged, writeFile);
        line.setWindowTitle(QStringLiteral("recorder"));
        line.resize(400, 40);
        line.show();
        line.activateWindow();
        QTimer::singleShot(0, [&] { writeFile(line.text()); });
        return app.exec();
    }
    RecordingEdit edit;
    edit.setTabChangesFocus(false);
    for (int i = 2; i + 1 < args.size(); i += 2) {
        if (args.at(i) == QLatin1String("--fetch-delay-ms")) edit.fetchDelayMs = args.at(i + 1).toInt();
        if (args.at(i) == QLatin1String("--copy-on-f5")) edit.copyText = args.at(i + 1);
    }
    auto record = [&edit, writeFile] { writeFile(edit.toPlainText()); };
    QObject::connect(&edit, &QPlainTextEdit::textChanged, record);
    edit.setWindowTitle(QStringLiteral("recorder"));
    edit.resize(400, 200);
    edit.show();
    edit.activateWindow();
    QTimer::singleShot(0, record);  // an empty file says the window is up
    return app.exec();
}
