// Our clipboard as other programs see it: a received file (programs that take files read its
// percent-encoded URI, text fields and terminals get its path), and content put back after a paste.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <filesystem>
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

std::optional<ClipboardContent> readAsAnotherClient() {
    // On a thread: this thread's loop serves the clipboard.
    auto reading = std::async(std::launch::async, [display = qgetenv("DISPLAY").toStdString()] {
        const auto now = std::chrono::steady_clock::now();
        return readClipboardSelection(display, {now + 20s, 20s, now + 60s});
    });
    if (!waitUntil([&] { return reading.wait_for(0s) == std::future_status::ready; }, 90s)) return std::nullopt;
    return reading.get();
}

TEST(FilePasteDesktop, TextFieldsGetThePathAndFileProgramsTheEncodedURI) {
    QTemporaryDir dir;
    // A blank, "#" and "%" would end or change an unencoded URI; "é" is two bytes to encode.
    const std::string path = dir.filePath(QStringLiteral("notes one #1 100% \u00e9.txt")).toStdString();
    std::ofstream(path) << "x";
    const std::string uri = "file://" + dir.path().toStdString() + "/notes%20one%20%231%20100%25%20%C3%A9.txt";

    QtHostClipboard clipboard;
    ASSERT_NE(clipboard.writePrepared(clipboard.prepareFile(path, false)()), 0u);

    // Read by another client, as a file manager's paste or a text field's would.
    auto content = readAsAnotherClient();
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
        bool saysReady;  // writes its (empty) text once it takes keys
    };
    QTemporaryDir outputs;
    const QString out = outputs.filePath(QStringLiteral("text"));
    std::vector<Target> targets = {
        {"GTK entry", QStringLiteral(FENNOW_GTK_FIELD), {out}, {XK_v, true}, false},
        {"Qt line edit", QStringLiteral(FENNOW_TEXT_RECORDER), {out, QStringLiteral("--line-edit")}, {XK_v, true}, true},
    };
    const QString xterm = QStandardPaths::findExecutable(QStringLiteral("xterm"));
    if (!xterm.isEmpty()) {
        // Shift-Insert pastes the clipboard once xterm is told to use it; the terminal, out of line mode
        // before `cat` makes the file, hands each byte to it as it comes.
        targets.push_back({"xterm", xterm,
                           {QStringLiteral("-xrm"), QStringLiteral("XTerm*selectToClipboard: true"), QStringLiteral("-e"),
                            QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                            QStringLiteral("stty -icanon -echo min 1 time 0 && exec cat >\"$1\""), QStringLiteral("sh"),
                            out},
                           {XK_Insert, false, true}, true});
    } else {
        std::cerr << "no xterm: the terminal's paste is not checked\n";
    }
    for (const auto& target : targets) {
        SCOPED_TRACE(target.name);
        QFile::remove(out);
        FieldProgram field(target.program, target.arguments, environment);
        ASSERT_TRUE(programInFront(source, field.pid()));
        if (target.saysReady) {
            ASSERT_TRUE(waitUntil([&] { return QFile::exists(out); }, 20s));
        }
        // In front, its field may take a moment more to take keys: a paste that brought nothing within
        // 10 s is made again (one that came that late and then twice shows as a doubled path).
        bool arrived = false;
        for (int attempt = 0; attempt < 6 && !arrived; ++attempt) {
            if (attempt > 0) std::cerr << target.name << ": nothing after 10 s, pasting again\n";
            ASSERT_EQ(keyboard.post(target.paste), SyntheticKeyResult::posted);
            arrived = waitUntil([&] { return !fileText(out).empty(); }, 10s);
        }
        ASSERT_TRUE(arrived) << "nothing was pasted";
        EXPECT_TRUE(waitUntil([&] { return fileText(out) == path; }, 5s)) << fileText(out);
    }
}

// Content put back after a paste stays ours until somebody copies: its large formats are served from an
// unnamed file, whole and in the owner's order, to other programs and to our own next snapshot; where no
// such file can be made they stay in memory.
TEST(ClipboardSpoolDesktop, PutBackContentIsServedWholeFromItsFileOrFromMemory) {
    QTemporaryDir dir;
    std::string picture(3 << 20, '\0');
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 7919) >> 3);
    const ClipboardContent content = {
        {"image/png", std::vector<std::uint8_t>(picture.begin(), picture.end())},
        {"text/plain", {'h', 'i'}},
        {"application/x-other", std::vector<std::uint8_t>(300 * 1024, 0x5a)},
    };
    std::ofstream(dir.filePath(QStringLiteral("in-the-way")).toStdString()) << "a file, not a folder";
    for (const char* folder : {"spool", "in-the-way"}) {
        SCOPED_TRACE(folder);
        const std::filesystem::path spool = dir.filePath(QString::fromLatin1(folder)).toStdString();
        QtHostClipboard clipboard(spool, 256 * 1024);
        const auto generation = clipboard.writeContent(content);
        ASSERT_NE(generation, 0u);
        auto theirs = readAsAnotherClient();
        ASSERT_TRUE(theirs.has_value());
        EXPECT_TRUE(*theirs == content) << "another program read " << theirs->size() << " formats";
        EXPECT_GT(clipboard.fetchCount(generation), 0u);
        auto ours = snapshotBlocking(clipboard, {});
        ASSERT_TRUE(ours.has_value());
        EXPECT_TRUE(*ours == content);
        if (std::string(folder) == "spool") {
            ASSERT_TRUE(std::filesystem::is_directory(spool)) << "the large formats were not put in a file";
            EXPECT_TRUE(std::filesystem::is_empty(spool)) << "the file has no name";
            EXPECT_EQ(std::filesystem::status(spool).permissions() & std::filesystem::perms::all,
                      std::filesystem::perms::owner_all);
        }
    }
}

}  // namespace
}  // namespace fennow
