// A received file on our clipboard, as other programs see it: programs that take files read its
// percent-encoded URI, text fields and terminals get its path.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fstream>
#include <future>
#include <iostream>
#include <map>

#include "DesktopTestSupport.h"
#include "FennowHost/QtHostClipboard.h"
#include "FennowHost/X11FrontmostApplicationSource.h"
#include "FennowHost/X11SelectionReader.h"
#include "FennowHost/XTestSyntheticKeyboard.h"

#include <X11/keysym.h>

namespace fennow {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// Another program with one text field that writes the field's text to `output`; a child of the test.
class FieldProgram {
public:
    FieldProgram(const QString& program, const QStringList& arguments, QProcessEnvironment environment) {
        process_.setProcessEnvironment(environment);
        process_.start(program, arguments);
        process_.waitForStarted(5000);
    }
    ~FieldProgram() {
        process_.kill();
        process_.waitForFinished(3000);
    }
    qint64 pid() const { return process_.processId(); }

private:
    QProcess process_;
};

std::string fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string{};
}

bool programInFront(FrontmostApplicationSource& source, qint64 pid) {
    return waitUntil([&] {
        auto app = source.frontmostApplication();
        return app && app->processID == pid;
    }, 20s);
}

TEST(FilePasteDesktop, TextFieldsGetThePathAndFileProgramsTheEncodedURI) {
    QTemporaryDir dir;
    // A blank, "#" and "%" would end or change an unencoded URI; "é" is two bytes to encode.
    const std::string path = dir.filePath(QStringLiteral("notes one #1 100% \u00e9.txt")).toStdString();
    std::ofstream(path) << "x";
    const std::string uri = "file://" + dir.path().toStdString() + "/notes%20one%20%231%20100%25%20%C3%A9.txt";

    QtHostClipboard clipboard;
    ASSERT_NE(clipboard.writePrepared(clipboard.prepareFile(path, false)()), 0u);

    // Read by another client, as a file manager's paste or a text field's would (on a thread: this
    // thread's loop serves the clipboard).
    auto reading = std::async(std::launch::async, [display = qgetenv("DISPLAY").toStdString()] {
        const auto now = std::chrono::steady_clock::now();
        return readClipboardSelection(display, {now + 20s, 20s, now + 60s});
    });
    ASSERT_TRUE(waitUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }, 90s));
    auto content = reading.get();
    ASSERT_TRUE(content.has_value());
    std::map<std::string, std::string> formats;
    for (const auto& [format, bytes] : *content) formats[format] = std::string(bytes.begin(), bytes.end());
    EXPECT_EQ(formats["text/uri-list"], uri + "\r\n");
    EXPECT_EQ(formats["x-special/gnome-copied-files"], "copy\n" + uri);
    EXPECT_EQ(formats["text/plain"], path) << "UTF8_STRING";
    EXPECT_EQ(formats["text/plain;charset=utf-8"], path);

    // Pasted into a GTK entry, a stock Qt line edit and a terminal: the path, as typed.
    X11FrontmostApplicationSource source(nullptr);
    XTestSyntheticKeyboard keyboard;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    struct Target {
        const char* name;
        QString program;
        QStringList arguments;
        SyntheticKeyStroke paste;
    };
    QTemporaryDir outputs;
    const QString out = outputs.filePath(QStringLiteral("text"));
    std::vector<Target> targets = {
        {"GTK entry", QStringLiteral(FENNOW_GTK_FIELD), {out}, {XK_v, true}},
        {"Qt line edit", QStringLiteral(FENNOW_TEXT_RECORDER), {out, QStringLiteral("--line-edit")}, {XK_v, true}},
    };
    const QString xterm = QStandardPaths::findExecutable(QStringLiteral("xterm"));
    if (!xterm.isEmpty()) {
        // Shift-Insert pastes the clipboard once xterm is told to use it; the terminal, not in line mode,
        // hands each byte to `cat` as it comes.
        targets.push_back({"xterm", xterm,
                           {QStringLiteral("-xrm"), QStringLiteral("XTerm*selectToClipboard: true"), QStringLiteral("-e"),
                            QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                            QStringLiteral("stty -icanon -echo min 1 time 0 && exec cat >\"$1\""), QStringLiteral("sh"),
                            out},
                           {XK_Insert, false, true}});
    } else {
        std::cerr << "no xterm: the terminal's paste is not checked\n";
    }
    for (const auto& target : targets) {
        SCOPED_TRACE(target.name);
        QFile::remove(out);
        FieldProgram field(target.program, target.arguments, environment);
        ASSERT_TRUE(programInFront(source, field.pid()));
        // In front, its field may take a moment more to take keys: a paste that brought nothing within
        // 10 s is made again (one that came that late and then twice shows as a doubled path).
        bool arrived = false;
        for (int attempt = 0; attempt < 6 && !arrived; ++attempt) {
            ASSERT_EQ(keyboard.post(target.paste), SyntheticKeyResult::posted);
            arrived = waitUntil([&] { return !fileText(out).empty(); }, 10s);
        }
        ASSERT_TRUE(arrived) << "nothing was pasted";
        EXPECT_TRUE(waitUntil([&] { return fileText(out) == path; }, 5s)) << fileText(out);
    }
}

}  // namespace
}  // namespace fennow
