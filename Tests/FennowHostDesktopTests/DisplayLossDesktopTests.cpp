// An X server that goes away mid-session: nothing crashes, the loss is reported, no key is posted,
// and a server that comes back is used again.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <atomic>

#include "DesktopTestSupport.h"
#include "FennowHost/X11FrontmostApplicationSource.h"
#include "FennowHost/XTestSyntheticKeyboard.h"

#include <X11/keysym.h>

#include <unistd.h>

namespace fennow {
namespace {

using namespace std::chrono_literals;

class OwnXServer {
public:
    ~OwnXServer() { stop(); }
    /// Starts a server; the first time on a free display number, later on the same one. The number comes
    /// from a range far above the one other tests' servers take (-displayfd picks the lowest free
    /// number), so no other server takes it over while this one is down.
    bool start() {
        QStringList args{QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("640x480x24"),
                         QStringLiteral("-nolisten"), QStringLiteral("tcp")};
        if (!name_.isEmpty()) return launch(name_, args);
        const int first = 500 + static_cast<int>(::getpid() % 400);
        for (int n = first; n < first + 20; ++n) {
            const QString candidate = QStringLiteral(":") + QString::number(n);
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) continue;
            if (launch(candidate, args)) {
                name_ = candidate;
                return true;
            }
        }
        return false;
    }
    bool launch(const QString& name, QStringList args) {
        args.prepend(name);
        process_.start(QStringLiteral("Xvfb"), args);
        if (!process_.waitForStarted(5000)) return false;
        QString socket = QStringLiteral("/tmp/.X11-unix/X") + name.mid(1);
        if (testing::waitUntil([&] { return QFile::exists(socket) || process_.state() == QProcess::NotRunning; }, 10s) &&
            process_.state() != QProcess::NotRunning) {
            return true;
        }
        stop();
        return false;
    }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.kill();
        process_.waitForFinished(5000);
    }
    QByteArray name() const { return name_.toUtf8(); }

private:
    QString name_;
    QProcess process_;
};

TEST(DisplayLossDesktop, ALostServerIsReportedAndNothingIsPosted) {
    OwnXServer server;
    ASSERT_TRUE(server.start());
    QByteArray sessionDisplay = qgetenv("DISPLAY");
    qputenv("DISPLAY", server.name());
    X11FrontmostApplicationSource source(nullptr);
    XTestSyntheticKeyboard keyboard;
    std::atomic<int> activations{0};
    source.startWatching([&] { ++activations; });
    EXPECT_EQ(source.status(), DisplayServerStatus::available);
    EXPECT_TRUE(keyboard.canPostKeys());
    EXPECT_FALSE(source.frontmostApplication());  // no window manager, no focus window
    ASSERT_TRUE(testing::waitUntil([&] { return activations.load() >= 1; }));

    int before = activations.load();
    server.stop();
    EXPECT_FALSE(source.frontmostApplication());
    EXPECT_EQ(source.status(), DisplayServerStatus::lost);
    EXPECT_EQ(keyboard.post({XK_Return}), SyntheticKeyResult::notAvailable);
    EXPECT_FALSE(keyboard.canPostKeys());
    EXPECT_TRUE(testing::waitUntil([&] { return activations.load() > before; }));  // the watcher tells of it

    // The server comes back: used again after the reconnect interval.
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(testing::waitUntil([&] { return source.status() == DisplayServerStatus::available; }, 5s));
    EXPECT_TRUE(testing::waitUntil([&] { return keyboard.canPostKeys(); }, 5s));
    source.stopWatching();
    qputenv("DISPLAY", sessionDisplay);
}

}  // namespace
}  // namespace fennow
