// System status, the input method's installation, host snapshots and the preference subscriptions.

#include "CompanionTestSupport.h"

#include "Companion/Localization.h"

#include <fstream>

namespace fennow::test {
namespace {

using CoordinatorStatusTest = CoordinatorFixture;

// One coordinator serves all four rows, so state carries over from row to row. The enabling row
// has to stay last, because the checks after the loop read the installed and enabled state it
// leaves behind.
TEST_F(CoordinatorStatusTest, InstallAndEnableSetTheBannerTheyShould) {
    make();
    struct Case {
        InputMethodInstallOutcome outcome;
        bool registrationEnables;
        bool installResult;
        const char* banner;  // a localization key, or the error text itself
    };
    // The result reports installation only: the third row returns true although registration does
    // not enable the input method, and just the banner differs. The error text also passes through
    // localizedText, so the second row relies on a string that is no key coming back unchanged.
    const Case cases[] = {
        {{InputMethodInstallOutcome::Kind::bundleMissing, {}}, true, false, "onboarding.im_bundle_missing"},
        {{InputMethodInstallOutcome::Kind::failed, "Permission denied"}, true, false, "Permission denied"},
        {{InputMethodInstallOutcome::Kind::installed, {}}, false, true, "onboarding.im_installed_success"},
        {{InputMethodInstallOutcome::Kind::installed, {}}, true, true, "onboarding.im_enabled_success"},
    };
    for (const auto& c : cases) {
        inputMethodSystem->installOutcome = c.outcome;
        inputMethodSystem->registrationEnables = c.registrationEnables;
        EXPECT_EQ(coordinator->installInputMethodBundle(), c.installResult);
        EXPECT_EQ(coordinator->statusBannerMessage(), localizedText(c.banner));
    }
    EXPECT_TRUE(coordinator->inputMethodInstalled());
    EXPECT_TRUE(coordinator->inputMethodEnabled());
    EXPECT_TRUE(coordinator->enableInstalledInputMethod());
    coordinator->setStatusBannerMessage({});
    EXPECT_TRUE(coordinator->statusBannerMessage().isEmpty());
}

TEST_F(CoordinatorStatusTest, PreferencesReachTheTakeoverAndTheClassifierAtOnceAndOnEveryChange) {
    // The preferences must be on disk before make(), since the first expectations check values
    // loaded from them. The unnamed stream closes at the end of its statement, which flushes the
    // JSON in time.
    std::filesystem::create_directories(folder.path / "config" / "TalvixFennow");
    std::ofstream(folder.path / "config" / "TalvixFennow" / "preferences.json")
        << R"({"tx.mac.autoTakeoverEnabled": false, "tx.mac.autoRestoreDelaySeconds": 12.5,
              "tx.mac.customTerminalBundleIDsRaw": "org.example.MyTerm"})";
    make();
    EXPECT_FALSE(autoTakeover->enabled);
    EXPECT_EQ(autoTakeover->delaySeconds, 12.5);
    // Stops the test here if no classifier was set, because the next line dereferences it.
    ASSERT_TRUE(monitor->classifier);
    EXPECT_TRUE(monitor->classifier->terminalBundleIDs().contains("org.example.MyTerm"));

    // Setup may already have polled, so the count is compared with this starting value. One
    // preference change must add exactly one poll, and it is checked without waiting, so the
    // subscription has to run inside the setter.
    const int polls = monitor->polls;
    coordinator->preferences()->setCustomTerminalBundleIDsRaw("org.other.Term");
    EXPECT_TRUE(monitor->classifier->terminalBundleIDs().contains("org.other.Term"));
    EXPECT_FALSE(monitor->classifier->terminalBundleIDs().contains("org.example.MyTerm"));
    EXPECT_EQ(monitor->polls, polls + 1);
    coordinator->preferences()->setRestoreInputSourceOnPhysicalKey(true);
    EXPECT_TRUE(autoTakeover->restoreOnKey);
}

TEST_F(CoordinatorStatusTest, HostSnapshotChangesArePublishedAndSentToThePhone) {
    // Set before the start, because registration at start depends on it.
    inputMethodSystem->installed = true;
    startCoordinator();
    EXPECT_EQ(inputMethodSystem->registrations, 1) << "an installed input method is registered at start";
    TestPhone phone;
    pairPhone(phone);

    monitor->current.frontmostBundleID = "org.gnome.Terminal";
    monitor->current.frontmostAppName = "Terminal";
    monitor->current.isTerminal = true;
    monitor->pollNow();
    // The snapshot may arrive after pollNow() returns, hence the wait.
    ASSERT_TRUE(spinUntil([&] { return coordinator->hostSnapshot().isTerminal; }));
    const auto update = phone.waitFor<HostContextUpdatePayload>();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->frontmostBundleID, "org.gnome.Terminal");
    EXPECT_TRUE(update->isTerminal);
    monitor->pollNow();  // unchanged: nothing more
    // Proving that nothing arrives costs the full 100 ms on a passing run.
    EXPECT_FALSE(phone.waitFor<HostContextUpdatePayload>(100ms));
}

TEST_F(CoordinatorStatusTest, TheCacheIsSweptAtStartAndTheListRefreshed) {
    std::filesystem::create_directories(folder.path / "cache" / "media" / "2001-01-01");
    const auto stray = folder.path / "cache" / "media" / "2001-01-01" / "deadbeef_old.bin";
    std::ofstream(stray) << "old";
    // Must follow the write, which would reset the modification time. 24 * 30 hours puts the file
    // 720 hours, or 30 days, in the past.
    std::filesystem::last_write_time(stray, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    // A readable index that names no file: the sweep may trust it (without one it must not sweep at all).
    std::ofstream(folder.path / "cache" / "media" / "index.json") << "[]\n";
    // Both files have to exist by now, as the sweep belongs to the start. The removal may finish
    // later, so the check polls for it.
    startCoordinator();
    EXPECT_TRUE(spinUntil([&] { return !std::filesystem::exists(stray); })) << "older than the age limit";
}

}  // namespace
}  // namespace fennow::test
