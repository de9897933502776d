// A password field in front is Secure Input whatever input source is in it: the accessibility bus
// tells the focused widget's role, against real GTK entries (GTK hands a password entry to no input
// method, so ours never learns of it).
#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "Companion/Host/LinuxHostContextMonitor.h"
#include "Companion/Host/LinuxHostServices.h"
#include "Companion/Host/LinuxHostSystemState.h"
#include "DesktopTestSupport.h"
#include "FennowHost/HostPlatformDoubles.h"
#include "FennowHost/IBusInputSourceService.h"
#include "FennowHost/PasswordFieldMonitor.h"
#include "FennowProtocol/FennowConstants.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

// The GTK test field as a child of the test, with or without --password.
class GtkField {
public:
    explicit GtkField(bool password) : title_(password ? "fennow-gtk-password-field" : "fennow-gtk-field") {
        QStringList arguments{dir_.filePath(QStringLiteral("text"))};
        if (password) arguments << QStringLiteral("--password");
        process_.start(QStringLiteral(FENNOW_GTK_FIELD), arguments);
        process_.waitForStarted(5000);
    }
    ~GtkField() { kill(); }
    /// Waits for its window and gives it the focus.
    bool activate() {
        return QProcess::execute(QStringLiteral("xdotool"),
                                 {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                                  QStringLiteral("--name"), QString::fromStdString("^" + title_ + "$"),
                                  QStringLiteral("windowactivate"), QStringLiteral("--sync")}) == 0;
    }
    void kill() {
        process_.kill();
        process_.waitForFinished(3000);
    }

private:
    std::string title_;
    QTemporaryDir dir_;
    QProcess process_;
};

bool haveAccessibilityBus() {
    return QFile::exists(QStringLiteral("/usr/share/dbus-1/services/org.a11y.Bus.service"));
}

TEST(PasswordFieldDesktop, AGtkPasswordEntryInFrontIsSecureInputUntilTheFocusLeavesIt) {
    if (!haveAccessibilityBus()) GTEST_SKIP() << "no accessibility bus on this machine (at-spi2-core)";
    auto monitor = std::make_shared<AccessibilityPasswordFieldMonitor>();
    ASSERT_TRUE(waitUntil([&] { return monitor->isListening(); }, 15s)) << "no accessibility bus came up";
    auto lock = std::make_shared<SessionLockMonitorDouble>();
    LinuxHostSystemState system(lock, std::make_shared<SyntheticKeyboardDouble>(), monitor);

    GtkField plain(false);
    GtkField password(true);
    ASSERT_TRUE(plain.activate());
    // A widget that has not said its role yet counts as a password field: on a busy machine the entry may
    // answer only at a later refresh.
    EXPECT_TRUE(waitUntil([&] { return !system.isSecureInputEnabled(); }, 15s)) << "a plain entry in front";

    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(password.activate());
        EXPECT_TRUE(waitUntil([&] { return system.isSecureInputEnabled(); }, 10s)) << "round " << round;
        ASSERT_TRUE(plain.activate());
        EXPECT_TRUE(waitUntil([&] { return !system.isSecureInputEnabled(); }, 10s)) << "round " << round;
    }

    // The program ends with its password entry in focus: no focus event comes, its leaving the bus counts.
    ASSERT_TRUE(password.activate());
    ASSERT_TRUE(waitUntil([&] { return monitor->isPasswordFieldFocused(); }, 10s));
    password.kill();
    EXPECT_TRUE(waitUntil([&] { return !monitor->isPasswordFieldFocused(); }, 10s));
}

// A password entry that has the focus before the monitor connects (a prompt up at log-in, a restart of the
// companion) sends no focus event: the monitor asks for the focused widget when it connects.
TEST(PasswordFieldDesktop, APasswordEntryFocusedBeforeTheMonitorConnectsIsSecureInput) {
    if (!haveAccessibilityBus()) GTEST_SKIP() << "no accessibility bus on this machine (at-spi2-core)";
    GtkField plain(false);
    GtkField password(true);
    ASSERT_TRUE(plain.activate());
    ASSERT_TRUE(password.activate());

    AccessibilityPasswordFieldMonitor monitor;
    ASSERT_TRUE(waitUntil([&] { return monitor.isListening(); }, 15s)) << "no accessibility bus came up";
    EXPECT_TRUE(waitUntil([&] { return monitor.isPasswordFieldFocused(); }, 10s));
    ASSERT_TRUE(plain.activate());
    EXPECT_TRUE(waitUntil([&] { return !monitor.isPasswordFieldFocused(); }, 10s));
}

// A widget whose program does not answer the role query in time is not taken for an ordinary field: it counts
// as a password field until it answers, and is asked again: soon, without waiting for the refreshes (they run
// only while a phone is connected, every few seconds), so an entry whose program was busy for a moment does
// not refuse the phone's text for long.
TEST(PasswordFieldDesktop, AFocusedWidgetThatDoesNotSayItsRoleCountsAsAPasswordFieldUntilItDoes) {
    if (!haveAccessibilityBus()) GTEST_SKIP() << "no accessibility bus on this machine (at-spi2-core)";
    struct Case {
        unsigned role;
        bool password;
        bool refreshing;
    };
    // AT-SPI roles: 40 password text, 79 entry.
    for (const Case& c : {Case{40, true, true}, Case{79, false, true}, Case{79, false, false}}) {
        SCOPED_TRACE(std::to_string(c.role) + (c.refreshing ? ", refreshing" : ", no refreshes"));
        AccessibilityPasswordFieldMonitor monitor(200ms, 3s, 300ms);
        ASSERT_TRUE(waitUntil([&] { return monitor.isListening(); }, 15s)) << "no accessibility bus came up";
        if (!c.refreshing) {
            monitor.setRefreshing(false);
            ASSERT_TRUE(monitor.waitUntilIdle(10s));
        }
        QProcess widget;
        widget.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(FENNOW_HELD_ACCESSIBLE), QString::number(c.role)});
        QByteArray said;
        ASSERT_TRUE(waitUntil([&] { return (said += widget.readAllStandardOutput()).contains("focused"); }, 15s))
            << widget.readAllStandardError().toStdString();
        EXPECT_TRUE(waitUntil([&] { return monitor.isPasswordFieldFocused(); }, 10s))
            << "a widget silent about its role was taken for an ordinary field";
        widget.write("answer\n");
        if (c.password) {
            // Several refreshes later it still counts.
            waitUntil([] { return false; }, 1500ms);
            EXPECT_TRUE(monitor.isPasswordFieldFocused());
        } else {
            EXPECT_TRUE(waitUntil([&] { return !monitor.isPasswordFieldFocused(); }, 10s))
                << "the role that came later was not asked for";
        }
        widget.closeWriteChannel();
        widget.waitForFinished(5000);
    }
}

// The companion's own wiring, no phone connected and a window manager up: nothing is sampled on a timer,
// yet the snapshot follows what the workers learn (a password field taking the focus, another client
// switching the input source) as soon as they learn it.
TEST(PasswordFieldDesktop, TheHostSnapshotFollowsTheWorkersWithoutATimer) {
    if (!haveAccessibilityBus()) GTEST_SKIP() << "no accessibility bus on this machine (at-spi2-core)";
    if (qgetenv("IBUS_ADDRESS").isEmpty()) GTEST_SKIP() << "no ibus-daemon";
    const std::string ours(FennowConstants::macIMBundleID);
    // Patient, and asking again: the daemon answers a switch once the engine's program runs, and it starts
    // the stand-in's (a Python program) on the first switch to it, which on a busy machine can take longer
    // than the daemon itself waits for it.
    IBusInputSourceService otherClient(30s, 10s, 10s);
    const auto select = [&](const std::string& id) {
        return waitUntil([&] { return otherClient.selectInputSource(id); }, 60s);
    };
    ASSERT_TRUE(select("xkb:us::eng"));
    GtkField plain(false);
    GtkField password(true);
    ASSERT_TRUE(plain.activate());

    auto host = makeLinuxHostServices(shippedInputMethodDescription());
    std::vector<MacHostSnapshot> reported;
    host.monitor->setChangeHandler([&](const MacHostSnapshot& s) { reported.push_back(s); });
    host.monitor->start();
    auto last = [&] { return reported.empty() ? MacHostSnapshot{} : reported.back(); };
    EXPECT_TRUE(waitUntil([&] { return last().frontmostBundleID == "Fennow-test-gtk-field"; }, 10s));
    EXPECT_FALSE(host.monitor->isPollingOnTimer());

    ASSERT_TRUE(password.activate());
    EXPECT_TRUE(waitUntil([&] { return last().secureInputEnabled; }, 15s)) << "the password field was not reported";
    ASSERT_TRUE(plain.activate());
    EXPECT_TRUE(waitUntil([&] { return !last().secureInputEnabled; }, 15s));

    ASSERT_TRUE(select(ours));
    EXPECT_TRUE(waitUntil([&] { return last().imeActive; }, 15s)) << "the switch to our engine was not reported";
    ASSERT_TRUE(select("xkb:us::eng"));
    EXPECT_TRUE(waitUntil([&] { return !last().imeActive; }, 15s));
    EXPECT_FALSE(host.monitor->isPollingOnTimer());

    // A phone connects: the window manager still announces the front, so still no timer.
    host.monitor->setPhoneConnected(true);
    EXPECT_FALSE(host.monitor->isPollingOnTimer());
    host.monitor->stop();
}

}  // namespace
}  // namespace fennow
