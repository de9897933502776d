/*
 * Checks how keys become synthetic strokes or refusals, how the host snapshot follows the desktop,
 * and how desktop entries are parsed and looked up. The key and monitor tests work on in-memory
 * doubles held by shared_ptr: a test changes a field of a double, then posts a key or triggers a
 * poll and reads what came out. Snapshots caused by an event arrive through the Qt loop, so the
 * monitor tests run it until a condition holds before they read on. The desktop entry test needs
 * neither doubles nor loop.
 */
#include <QSysInfo>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <thread>

#include "Companion/Host/LinuxHostContextMonitor.h"
#include "Companion/Host/LinuxHostSystemState.h"
#include "Companion/Host/LinuxKeyEventPoster.h"
#include "FennowHost/DesktopEntryIndex.h"
#include "FennowHost/HostPlatformDoubles.h"
#include "FennowProtocol/FennowConstants.h"
#include "QtLoop.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;

TEST(KeyEventPosterTest, KeysMapToStrokesAndBlocksAreReported) {
    auto keyboard = std::make_shared<SyntheticKeyboardDouble>();
    auto lock = std::make_shared<SessionLockMonitorDouble>();
    auto system = std::make_shared<LinuxHostSystemState>(lock, keyboard);
    // Captured by reference, so each case switches the poster between terminal and other
    // applications without building a new one.
    bool terminal = false;
    LinuxKeyEventPoster poster(keyboard, system, [&] { return terminal; });

    struct Case {
        FennowKeyCode key;
        bool terminal;
        KeyPostResult result;
        // The last stroke the keyboard received; nullopt means that nothing may have been posted.
        std::optional<SyntheticKeyStroke> stroke;
    };
    const Case cases[] = {
        {FennowKeyCode::return_, false, KeyPostResult::posted, SyntheticKeyStroke{XK_Return}},
        {FennowKeyCode::backspace, false, KeyPostResult::posted, SyntheticKeyStroke{XK_BackSpace}},
        {FennowKeyCode::left, true, KeyPostResult::posted, SyntheticKeyStroke{XK_Left}},
        {FennowKeyCode::paste, false, KeyPostResult::posted, SyntheticKeyStroke{XK_v, true, false}},
        {FennowKeyCode::paste, true, KeyPostResult::posted, SyntheticKeyStroke{XK_v, true, true}},
        {FennowKeyCode::undo, false, KeyPostResult::posted, SyntheticKeyStroke{XK_z, true, false}},
        // Control-Z would suspend the terminal's program.
        {FennowKeyCode::undo, true, KeyPostResult::failed, std::nullopt},
    };
    for (const auto& c : cases) {
        // Without this, the refused undo in a terminal would find the Control-Z of the case before
        // it and fail.
        keyboard->posted.clear();
        terminal = c.terminal;
        EXPECT_EQ(poster.postKeyStroke(c.key), c.result);
        // back() on an empty vector is undefined, hence the test for empty first.
        EXPECT_EQ(keyboard->posted.empty() ? std::nullopt : std::optional(keyboard->posted.back()), c.stroke);
    }

    keyboard->posted.clear();
    // One obstacle at a time, each lifted before the next is set, so that every result has a
    // single cause. The list of strokes is not cleared in between: the check at the end covers all
    // three refusals.
    keyboard->grabbed = true;
    EXPECT_EQ(poster.postKeyStroke(FennowKeyCode::tab), KeyPostResult::blockedSecureInput);
    keyboard->grabbed = false;
    lock->locked = true;
    EXPECT_EQ(poster.postKeyStroke(FennowKeyCode::tab), KeyPostResult::blockedSecureInput);
    lock->locked = false;
    // The poster and the system state share this keyboard, so its loss shows in both the post
    // result and the trust query.
    keyboard->available = false;
    EXPECT_EQ(poster.postKeyStroke(FennowKeyCode::tab), KeyPostResult::notTrusted);
    EXPECT_FALSE(system->isAccessibilityTrusted());
    EXPECT_TRUE(keyboard->posted.empty());
}

TEST(HostContextMonitorTest, ReportsChangesOnceAndClassifiesTheFront) {
    testing::ensureQtApplication();
    auto frontmost = std::make_shared<FrontmostApplicationSourceDouble>();
    auto keyboard = std::make_shared<SyntheticKeyboardDouble>();
    auto lock = std::make_shared<SessionLockMonitorDouble>();
    auto sources = std::make_shared<InputSourceServiceDouble>();
    // The suffix shows that imeActive does not need the source to equal the bundle ID exactly.
    sources->current = std::string(FennowConstants::macIMBundleID) + ".anything";
    // With an interval of an hour the timer cannot fire during the test, so every report counted
    // below comes from start, an event or pollNow.
    LinuxHostContextMonitor monitor(frontmost, std::make_shared<LinuxHostSystemState>(lock, keyboard), sources,
                                    TargetAppClassifier({}, {}), 1h);
    std::vector<MacHostSnapshot> reported;
    std::vector<DisplayServerStatus> statuses;
    monitor.setChangeHandler([&](const MacHostSnapshot& s) { reported.push_back(s); });
    monitor.setDisplayStatusHandler([&](DisplayServerStatus s) { statuses.push_back(s); });
    monitor.start();
    // The first snapshot is reported inside start itself, before the loop has run.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].frontmostBundleID, "");
    // Nobody in front: the phone is shown this machine's name.
    const std::string machineName = QSysInfo::machineHostName().toStdString();
    EXPECT_EQ(reported[0].frontmostAppName, machineName);
    EXPECT_TRUE(reported[0].imeActive);
    // Nothing has changed since start, so this poll must not call the handler.
    monitor.pollNow();
    EXPECT_EQ(reported.size(), 1u);

    // An activation reaches the snapshot through the loop, without the timer.
    frontmost->activate(FrontmostApplication{"org.gnome.Terminal", "Terminal", 42, 7});
    EXPECT_TRUE(testing::runLoop(10s, [&] { return reported.size() == 2; }));
    EXPECT_TRUE(reported.back().isTerminal);
    EXPECT_EQ(reported.back().frontmostAppName, "Terminal");
    // An editor with a built-in terminal: no focus hints here, so it is no terminal.
    frontmost->activate(FrontmostApplication{"code", "", 43, 8});
    EXPECT_TRUE(testing::runLoop(10s, [&] { return reported.size() == 3; }));
    EXPECT_FALSE(reported.back().isTerminal);
    EXPECT_EQ(reported.back().frontmostAppName, machineName);  // an application without a name

    // The X server goes away: the loss is reported and the front becomes nobody.
    frontmost->displayStatus = DisplayServerStatus::lost;
    frontmost->activate(std::nullopt);
    EXPECT_TRUE(testing::runLoop(10s, [&] { return reported.size() == 4; }));
    EXPECT_EQ(statuses, std::vector<DisplayServerStatus>{DisplayServerStatus::lost});
    lock->locked = true;
    // pollNow returns the snapshot and also reports it when it changed, which makes this the fifth
    // report.
    EXPECT_TRUE(monitor.pollNow().secureInputEnabled);
    monitor.stop();
    frontmost->activate(FrontmostApplication{"x", "x", 1, 1});  // nobody listens after stop
    // Gives a stray event time to arrive. The count stays at five: start, terminal, editor, nobody
    // in front, lock.
    testing::runLoop(20ms);
    EXPECT_EQ(reported.size(), 5u);
}

// Events drive the snapshot; the timer only covers what gives none (no window manager) while a phone is
// connected, and the workers' own refreshes run only then.
TEST(HostContextMonitorTest, PollsOnATimerOnlyForAPhoneAndWhatGivesNoEvent) {
    testing::ensureQtApplication();
    auto frontmost = std::make_shared<FrontmostApplicationSourceDouble>();
    auto lock = std::make_shared<SessionLockMonitorDouble>();
    LinuxHostContextMonitor monitor(frontmost,
                                    std::make_shared<LinuxHostSystemState>(lock, std::make_shared<SyntheticKeyboardDouble>()),
                                    std::make_shared<InputSourceServiceDouble>(), TargetAppClassifier({}, {}), 10ms);
    std::vector<MacHostSnapshot> reported;
    monitor.setChangeHandler([&](const MacHostSnapshot& s) { reported.push_back(s); });
    // Starts empty, so the comparison with false below passes only if the handler was really
    // called.
    std::optional<bool> refreshing;
    monitor.setBackgroundRefresh([&](bool on) { refreshing = on; });
    monitor.start();
    EXPECT_FALSE(monitor.isPollingOnTimer());
    EXPECT_EQ(refreshing, false);

    // A worker learns of a lock: its request from another thread brings the snapshot.
    lock->locked = true;
    // The requester is fetched on this thread and called on the other. The timer is off here, so
    // only this request can bring the locked snapshot.
    std::thread([request = monitor.pollRequester()] { request(); }).join();
    EXPECT_TRUE(testing::runLoop(10s, [&] { return !reported.empty() && reported.back().secureInputEnabled; }));

    monitor.setPhoneConnected(true);
    EXPECT_EQ(refreshing, true);
    EXPECT_FALSE(monitor.isPollingOnTimer());  // the window manager announces the front
    // Must precede the activation: the poll caused by that last event is where the monitor finds
    // that it needs the timer.
    frontmost->announces = false;              // it goes away, with a last event
    frontmost->activate(std::nullopt);
    EXPECT_TRUE(testing::runLoop(10s, [&] { return monitor.isPollingOnTimer(); }));
    // Writes the field directly instead of calling activate, so only the 10ms timer can notice the
    // terminal.
    frontmost->current = FrontmostApplication{"org.gnome.Terminal", "Terminal", 42, 7};  // no event now
    EXPECT_TRUE(testing::runLoop(10s, [&] { return reported.back().frontmostBundleID == "org.gnome.Terminal"; }));
    monitor.setPhoneConnected(false);
    EXPECT_FALSE(monitor.isPollingOnTimer());
    EXPECT_EQ(refreshing, false);

    // Once stopped, a request polls nothing.
    monitor.stop();
    // A poll would now report an unlocked session, so the last report still saying locked proves
    // that none ran.
    lock->locked = false;
    monitor.pollRequester()();
    testing::runLoop(20ms);
    EXPECT_TRUE(reported.back().secureInputEnabled);
}

TEST(DesktopEntryIndexTest, ParsesWhatItCanAndMatchesWindowClasses) {
    struct Case {
        const char* text;
        std::optional<DesktopEntry> entry;
    };
    // Only the Name inside [Desktop Entry] counts: the second case skips "No" before it and
    // "Later" after it, and trims " Yes " to "Yes". Each byte that is not valid UTF-8 becomes one
    // replacement character, so two bad bytes give two.
    const Case cases[] = {
        {"[Desktop Entry]\nName=Editor\nStartupWMClass=Code\n", DesktopEntry{"id", "Editor", "Code"}},
        {"# c\n[Other]\nName=No\n[Desktop Entry]\n Name = Yes \n[Desktop Action x]\nName=Later\n",
         DesktopEntry{"id", "Yes", ""}},
        {"[Desktop Entry]\nName=\xff\xfe\n", DesktopEntry{"id", "\xef\xbf\xbd\xef\xbf\xbd", ""}},
        {"[Desktop Entry]\nExec=x\n", std::nullopt},  // no Name
        {"Name=x\n", std::nullopt},                     // no group
        {"", std::nullopt},
        {"\0\0\0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(DesktopEntryIndex::parse("id", c.text), c.entry) << c.text;

    DesktopEntryIndex index;
    index.add({"code", "Editor", "Code"});
    index.add({"org.gnome.Terminal", "Terminal", ""});
    index.add({"kitty", "kitty", ""});
    EXPECT_EQ(index.entryForWMClass("code", "Code")->id, "code");
    // An entry without a window class is found by its id, here through the first argument.
    EXPECT_EQ(index.entryForWMClass("org.gnome.Terminal", "")->id, "org.gnome.Terminal");
    // The second argument can match as well, and without regard to case: "Kitty" finds "kitty".
    EXPECT_EQ(index.entryForWMClass("x", "Kitty")->id, "kitty");
    EXPECT_EQ(index.entryForWMClass("x", "y"), nullptr);
}

}  // namespace
}  // namespace fennow
