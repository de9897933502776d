#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "Companion/Host/IBusAutoTakeover.h"
#include "Companion/Host/IBusInputMethodSystem.h"
#include "Companion/Host/InputSourceRules.h"
#include "FennowHost/BackgroundInputSourceService.h"
#include "FennowHost/HostPlatformDoubles.h"
#include "FennowProtocol/FennowConstants.h"
#include "FennowProtocol/LocalFiles.h"
#include "QtLoop.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;
const std::string ours(FennowConstants::macIMBundleID);

class AutoTakeoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureQtApplication();
        sources->sources = {{"xkb:us::eng", "English", true, true, true},
                            {"xkb:fr::fra", "French", true, true, true},
                            {ours, "Fennow", false, true, true}};
        sources->current = "xkb:us::eng";
        takeover.setRestoreDelaySeconds(0.0);  // the minimum below
    }
    std::shared_ptr<InputSourceServiceDouble> sources = std::make_shared<InputSourceServiceDouble>();
    IBusAutoTakeover takeover{sources, {30ms, 5ms}};
};

TEST_F(AutoTakeoverTest, TakesOverAndRestoresAfterTheQuietPeriod) {
    takeover.ensureFennowInputSourceActiveIfEnabled();
    EXPECT_EQ(sources->current, ours);
    EXPECT_EQ(takeover.previousInputSourceID(), "xkb:us::eng");
    // More phone text while ours is current: nothing selected, the restore moves on.
    takeover.ensureFennowInputSourceActiveIfEnabled();
    EXPECT_EQ(sources->selections.size(), 1u);
    EXPECT_TRUE(testing::runLoop(10s, [&] { return sources->current == "xkb:us::eng"; }));
    EXPECT_FALSE(takeover.previousInputSourceID());
    EXPECT_FALSE(takeover.isRestorePending());
    // Given back until phone text asks for ours again.
    EXPECT_TRUE(takeover.hasGivenBack());
    takeover.ensureFennowInputSourceActiveIfEnabled();
    EXPECT_FALSE(takeover.hasGivenBack());
    EXPECT_EQ(sources->current, ours);
}

// The main loop reads a worker's picture, which may be behind the daemon: another client switched and its
// news are not in yet (the picture still says ours), or the daemon has not answered yet (the picture has no
// engine). Phone text still ends up with ours selected, and the user's source is the one restored afterwards.
TEST_F(AutoTakeoverTest, APictureBehindTheDaemonStillTakesOverAndRestoresTheUsersSource) {
    const std::optional<std::string> pictures[] = {ours, std::nullopt};
    for (const auto& picture : pictures) {
        SCOPED_TRACE(picture.value_or("no engine"));
        sources->current = picture;
        BackgroundInputSourceService::Timing noSafetyNet{1h, 1h};
        auto background =
            std::make_shared<BackgroundInputSourceService>([this](auto) { return sources; }, noSafetyNet);
        ASSERT_TRUE(background->waitUntilIdle(30s));
        ASSERT_EQ(background->currentInputSourceID(), picture);
        sources->current = "xkb:fr::fra";  // the user's source; the picture has not heard of it

        IBusAutoTakeover behind(background, {30ms, 5ms});
        behind.setRestoreDelaySeconds(0.0);
        behind.ensureFennowInputSourceActiveIfEnabled();
        ASSERT_TRUE(background->waitUntilIdle(30s));
        EXPECT_EQ(sources->current, ours);
        EXPECT_TRUE(testing::runLoop(10s, [&] {
            background->waitUntilIdle(30s);
            return sources->current == "xkb:fr::fra";
        }));
    }
}

// On a busy machine the daemon answered the current engine but not the listing of its engines in time:
// the picture has no engines. The first phone text still switches to ours, and a later listing that
// times out does not empty the picture again.
TEST_F(AutoTakeoverTest, APictureWithoutTheEnginesStillTakesOver) {
    sources->listingsToTimeOut = 2;  // the whole picture made at start: both lists
    BackgroundInputSourceService::Timing noSafetyNet{1h, 1h};
    auto background = std::make_shared<BackgroundInputSourceService>([this](auto) { return sources; }, noSafetyNet);
    ASSERT_TRUE(background->waitUntilIdle(30s));
    ASSERT_TRUE(background->listInputSources(true).empty());
    ASSERT_EQ(background->currentInputSourceID(), "xkb:us::eng");

    IBusAutoTakeover busy(background, {30ms, 5ms});
    busy.setRestoreDelaySeconds(0.0);
    busy.ensureFennowInputSourceActiveIfEnabled();
    ASSERT_TRUE(background->waitUntilIdle(30s));
    EXPECT_EQ(sources->current, ours);
    EXPECT_TRUE(testing::runLoop(10s, [&] {
        background->waitUntilIdle(30s);
        return sources->current == "xkb:us::eng";
    }));
}

// The daemon's work waits in a queue (a daemon that does not answer), run when the test says.
class QueuedSources final : public InputSourceService {
public:
    explicit QueuedSources(std::shared_ptr<InputSourceServiceDouble> real) : real_(std::move(real)) {}
    std::vector<InputSourceDescription> listInputSources(bool all) override { return real_->listInputSources(all); }
    std::optional<std::string> currentInputSourceID() override { return real_->currentInputSourceID(); }
    bool selectInputSource(const std::string& id) override { return real_->selectInputSource(id); }
    bool enableInputSource(const std::string& id) override { return real_->enableInputSource(id); }
    bool isReachable() override { return real_->isReachable(); }
    void performInBackground(std::function<void(InputSourceService&)> work) override { queued_.push_back(work); }
    void answer() {
        for (auto& work : std::exchange(queued_, {})) work(*real_);
    }

private:
    std::shared_ptr<InputSourceServiceDouble> real_;
    std::vector<std::function<void(InputSourceService&)>> queued_;
};

// On a busy machine the daemon did not name the current source in time, neither for the main loop's picture
// nor for the worker's switch, which the daemon made all the same: the user still gets a source of theirs
// back after the dictation (the first of their list), rather than keep ours. At the program's stop too, and
// after a companion that did not stop cleanly.
TEST_F(AutoTakeoverTest, ASwitchFromASourceTheDaemonDidNotNameStillGivesTheUsersSourceBack) {
    sources->sources = {{"xkb:fr::fra", "French", true, true, true},
                        {"xkb:us::eng", "English", false, true, true},
                        {ours, "Fennow", true, true, true}};
    sources->current = "xkb:fr::fra";
    sources->currentsToTimeOut = 3;  // the picture's question and the worker's two
    takeover.ensureFennowInputSourceActiveIfEnabled();
    ASSERT_EQ(sources->current, ours);
    EXPECT_TRUE(takeover.hasTakenOver());
    EXPECT_TRUE(testing::runLoop(10s, [&] { return sources->current == "xkb:fr::fra"; }))
        << "the user kept our engine after the dictation";

    sources->currentsToTimeOut = 3;
    takeover.ensureFennowInputSourceActiveIfEnabled();
    ASSERT_EQ(sources->current, ours);
    takeover.restoreBeforeStop();
    EXPECT_EQ(sources->current, "xkb:fr::fra") << "at the program's stop";

    char folderTemplate[] = "/tmp/fennow-takeover-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folderTemplate));
    const std::filesystem::path file = std::filesystem::path(folderTemplate) / "input-source-to-restore";
    {
        IBusAutoTakeover first(sources, {1h, 5ms});
        first.keepSourceToRestoreIn(file);
        sources->currentsToTimeOut = 3;
        first.ensureFennowInputSourceActiveIfEnabled();
        ASSERT_EQ(sources->current, ours);
        EXPECT_TRUE(first.hasTakenOver());
    }  // gone without its restore
    IBusAutoTakeover next(sources, {1h, 5ms});
    next.keepSourceToRestoreIn(file);
    EXPECT_EQ(sources->current, "xkb:fr::fra") << "at the next start";
    std::filesystem::remove_all(folderTemplate);
}

// Dictation ended while the switch it asked for still waited for the daemon, and the user then chose a
// source: the late switch must not take ours back over the user's choice.
TEST_F(AutoTakeoverTest, ASwitchAskedForBeforeTheRestoreSelectsNothingAfterIt) {
    sources->current = std::nullopt;  // no engine in front yet
    auto queued = std::make_shared<QueuedSources>(sources);
    IBusAutoTakeover late(queued, {30ms, 5ms});
    late.ensureFennowInputSourceActiveIfEnabled();
    late.restorePreviousInputSourceIfNeeded();
    sources->current = "xkb:fr::fra";  // the user's choice reaches the daemon first
    queued->answer();
    EXPECT_EQ(sources->current, "xkb:fr::fra");
    EXPECT_TRUE(sources->selections.empty());
}

// The main loop's picture of the daemon, still the one from before the switch to ours, while the daemon's own
// answers (on the worker) are current.
class PictureBehind final : public InputSourceService {
public:
    explicit PictureBehind(std::shared_ptr<InputSourceServiceDouble> real)
        : real_(std::move(real)), picture_(real_->current) {}
    std::vector<InputSourceDescription> listInputSources(bool all) override { return real_->listInputSources(all); }
    std::optional<std::string> currentInputSourceID() override { return picture_; }
    bool selectInputSource(const std::string& id) override { return real_->selectInputSource(id); }
    bool enableInputSource(const std::string& id) override { return real_->enableInputSource(id); }
    bool isReachable() override { return real_->isReachable(); }
    void performInBackground(std::function<void(InputSourceService&)> work) override { work(*real_); }

private:
    std::shared_ptr<InputSourceServiceDouble> real_;
    std::optional<std::string> picture_;
};

// The program stopped (or the restore came) right after the switch to ours, before the picture heard of it: the
// picture still shows the user's source, which is no choice of the user's. The user's source is given back.
TEST_F(AutoTakeoverTest, ARestoreRightAfterTheSwitchGivesTheSourceBackThoughThePictureIsBehind) {
    const bool atStop[] = {true, false};
    for (const bool stop : atStop) {
        SCOPED_TRACE(stop ? "at the program's stop" : "the restore after dictation");
        sources->current = "xkb:us::eng";
        IBusAutoTakeover behind(std::make_shared<PictureBehind>(sources), {30ms, 5ms});
        behind.ensureFennowInputSourceActiveIfEnabled();
        ASSERT_EQ(sources->current, ours);
        if (stop) {
            behind.restoreBeforeStop();
        } else {
            behind.restorePreviousInputSourceIfNeeded();
        }
        EXPECT_EQ(sources->current, "xkb:us::eng");
    }
}

TEST_F(AutoTakeoverTest, RetriesOnceWhenTheSwitchDidNotHold) {
    // The restore far away: on a slow machine it would otherwise come with the retry and select the layout.
    takeover.setRestoreDelaySeconds(3600.0);
    takeover.ensureFennowInputSourceActiveIfEnabled();
    sources->current = "xkb:us::eng";  // the daemon fell back
    EXPECT_TRUE(testing::runLoop(10s, [&] { return sources->current == ours; }));
    // Once it held, the later checks select nothing more.
    testing::runLoop(50ms);
    EXPECT_EQ(sources->current, ours);
    EXPECT_EQ(sources->selections.size(), 2u);
}

// Without an IBus daemon to reach (a machine without a display or IBus) no engine of ours can come up for the
// phone's text, so the coordinator need not wait for one; until a switch has asked, and once a daemon answers,
// one may.
TEST_F(AutoTakeoverTest, ASwitchThatReachesNoDaemonSaysNoEngineCanCome) {
    EXPECT_TRUE(takeover.canBringInputMethod());
    sources->reachable = false;
    takeover.ensureFennowInputSourceActiveIfEnabled();
    EXPECT_FALSE(takeover.canBringInputMethod());
    sources->reachable = true;  // the daemon came: the takeover's next try reaches it
    EXPECT_TRUE(testing::runLoop(10s, [&] { return takeover.canBringInputMethod(); }));
    EXPECT_TRUE(testing::runLoop(10s, [&] { return sources->current == ours; }));
}

// Phone text asked for our engine while it could not be selected: its program was starting again (not
// registered with the daemon yet), or the daemon did not answer. The switch happens once it can, without
// another message from the phone; the restore afterwards ends the tries.
TEST_F(AutoTakeoverTest, ASwitchThatCouldNotBeMadeYetIsMadeOnceItCan) {
    for (const bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "a daemon that does not answer" : "our engine not registered yet");
        sources->current = "xkb:us::eng";
        auto fennow = sources->sources.back();
        if (!registered) sources->sources.pop_back();
        sources->reachable = !registered;
        IBusAutoTakeover late(sources, {200ms, 5ms, 20ms, 5s});
        late.setRestoreDelaySeconds(0.0);
        late.ensureFennowInputSourceActiveIfEnabled();
        testing::runLoop(50ms);
        EXPECT_EQ(sources->current, "xkb:us::eng");
        if (!registered) sources->sources.push_back(fennow);
        sources->reachable = true;
        EXPECT_TRUE(testing::runLoop(10s, [&] { return sources->current == ours; }));
        late.restorePreviousInputSourceIfNeeded();
        const auto selections = sources->selections.size();
        testing::runLoop(100ms);
        EXPECT_EQ(sources->current, "xkb:us::eng");
        EXPECT_EQ(sources->selections.size(), selections);
    }
}

TEST_F(AutoTakeoverTest, UserChoicesWin) {
    // Off: nothing happens at all.
    takeover.setEnabled(false);
    takeover.ensureFennowInputSourceActiveIfEnabled();
    EXPECT_TRUE(sources->selections.empty());
    EXPECT_FALSE(takeover.isRestorePending());

    // The user picks a third source before the restore: it stays, and the old one is forgotten. (The re-check
    // of the switch is far away here: one that came after the choice would take it for a daemon that fell back.)
    takeover.setEnabled(true);
    IBusAutoTakeover settled(sources, {30ms, 1h});
    settled.setRestoreDelaySeconds(0.0);
    settled.ensureFennowInputSourceActiveIfEnabled();
    ASSERT_EQ(sources->current, ours);
    sources->current = "xkb:fr::fra";
    EXPECT_TRUE(testing::runLoop(10s, [&] { return !settled.isRestorePending(); }));
    EXPECT_EQ(sources->current, "xkb:fr::fra");
    EXPECT_FALSE(settled.previousInputSourceID());

    // A physical key without restore-on-key: ours stays, nothing is pending.
    takeover.ensureFennowInputSourceActiveIfEnabled();
    takeover.cancelPendingRestore();
    testing::runLoop(100ms);
    EXPECT_EQ(sources->current, ours);

    // With restore-on-key the coordinator restores at once.
    sources->current = "xkb:us::eng";
    takeover.ensureFennowInputSourceActiveIfEnabled();
    takeover.restorePreviousInputSourceIfNeeded();
    EXPECT_EQ(sources->current, "xkb:us::eng");
}

// While our source stands in for the user's, the user's is kept on disk: a companion that did not stop cleanly
// (killed, crashed) gives it back at its next start, unless something else may have been chosen since: the user
// chose another source, the daemon restarted, or the companion died before its takeover made ours current (ours
// in front then is the user's own choice).
TEST_F(AutoTakeoverTest, TheSourceToGiveBackOutlivesACompanionThatDidNotStop) {
    char folderTemplate[] = "/tmp/fennow-takeover-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folderTemplate));
    const std::filesystem::path file = std::filesystem::path(folderTemplate) / "state" / "input-source-to-restore";
    const auto fileText = [&] { return LocalFiles::readWholeFile(file).data; };
    struct Case {
        const char* name;
        bool takeoverMade;  // else the companion died before ours was selected
        std::optional<std::string> currentAtRestart;
        const char* daemonAtRestart;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"ours still in front", true, ours, "daemon-1", "xkb:us::eng"},
        {"the user chose another since", true, "xkb:fr::fra", "daemon-1", "xkb:fr::fra"},
        {"the daemon restarted since", true, ours, "daemon-2", ours},
        {"died before the takeover, ours chosen by hand", false, ours, "daemon-1", ours},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sources->current = "xkb:us::eng";
        sources->instance = "daemon-1";
        sources->sources[2].selectCapable = c.takeoverMade;
        {
            IBusAutoTakeover first(sources, {1h, 5ms});
            first.keepSourceToRestoreIn(file);
            EXPECT_FALSE(first.hasTakenOver());
            first.ensureFennowInputSourceActiveIfEnabled();
            EXPECT_TRUE(first.hasTakenOver());
            ASSERT_TRUE(fileText());
            EXPECT_TRUE(fileText()->starts_with("xkb:us::eng\n")) << *fileText();
            EXPECT_EQ(sources->current, c.takeoverMade ? std::optional<std::string>(ours) : "xkb:us::eng");
        }  // gone without its restore
        sources->sources[2].selectCapable = true;
        sources->current = c.currentAtRestart;
        sources->instance = c.daemonAtRestart;
        IBusAutoTakeover next(sources, {1h, 5ms});
        next.keepSourceToRestoreIn(file);
        EXPECT_EQ(sources->current, c.expected);
        EXPECT_FALSE(fileText());
    }

    // A file of the source alone, from an earlier version, is given back as before.
    ASSERT_EQ(LocalFiles::writeFileAtomically(file, "xkb:us::eng"), 0);
    sources->current = ours;
    {
        IBusAutoTakeover next(sources, {1h, 5ms});
        next.keepSourceToRestoreIn(file);
    }
    EXPECT_EQ(sources->current, "xkb:us::eng");

    // A restore, or the user's key cancelling it, leaves nothing on disk.
    sources->current = "xkb:us::eng";
    takeover.keepSourceToRestoreIn(file);
    takeover.ensureFennowInputSourceActiveIfEnabled();
    ASSERT_TRUE(fileText());
    takeover.restorePreviousInputSourceIfNeeded();
    EXPECT_FALSE(takeover.hasTakenOver());
    EXPECT_FALSE(fileText());
    std::filesystem::remove_all(folderTemplate);
}

TEST(InputSourceRulesTest, EnablesSourcesThatCannotBeSelectedFirst) {
    InputSourceServiceDouble sources;
    sources.sources = {{"xkb:us::eng", "English", true, true, true},
                       {ours, "Fennow", false, true, true},
                       {std::string(FennowConstants::macIMModeID), "Mode", false, false, true},
                       {ours + ".extra", "Extra", false, true, false}};
    EXPECT_FALSE(InputSourceRules::isFennowInputMethodEnabled(sources));
    EXPECT_TRUE(InputSourceRules::enableFennowInputSources(sources));
    EXPECT_EQ(sources.enables, (std::vector<std::string>{std::string(FennowConstants::macIMModeID), ours}));
    // Unreachable service: nothing found, nothing enabled.
    sources.reachable = false;
    EXPECT_FALSE(InputSourceRules::isFennowInputMethodEnabled(sources));
    EXPECT_FALSE(InputSourceRules::findSelectableFennowInputSource(sources));
}

// Enabling at start, before the worker's picture knows our engine, on a machine so busy that the daemon's
// first listings of its engines do not answer in time: the enabling is tried again until one does. A
// daemon that answers without our engine (it has not read our description yet) is not asked again.
TEST(InputMethodSystemTest, EnablingIsTriedAgainUntilTheDaemonsListAnswers) {
    testing::ensureQtApplication();
    auto sources = std::make_shared<InputSourceServiceDouble>();
    sources->sources = {{"xkb:us::eng", "English", true, true, true}, {ours, "Fennow", false, true, true}};
    sources->listingsToTimeOut = 5;  // the picture made at start (2) and the first tries with the daemon
    BackgroundInputSourceService::Timing noSafetyNet{1h, 1h};
    auto background = std::make_shared<BackgroundInputSourceService>([&](auto) { return sources; }, noSafetyNet);
    IBusInputMethodSystem system(background, IBusComponentInstaller("/nonexistent/talvixfennow.xml"), nullptr,
                                 {10ms, 10s});
    EXPECT_FALSE(system.registerAndEnableInputMethod());
    EXPECT_TRUE(testing::runLoop(5s, [&] {
        background->waitUntilIdle(30s);
        return sources->enables == std::vector<std::string>{ours};
    }));

    sources->sources.pop_back();  // a daemon that lists no engine of ours
    sources->enables.clear();
    IBusInputMethodSystem unregistered(background, IBusComponentInstaller("/nonexistent/talvixfennow.xml"), nullptr,
                                       {10ms, 10s});
    EXPECT_FALSE(unregistered.registerAndEnableInputMethod());
    ASSERT_TRUE(background->waitUntilIdle(30s));
    const int listings = sources->listings;
    testing::runLoop(200ms);  // twenty retry intervals
    ASSERT_TRUE(background->waitUntilIdle(30s));
    EXPECT_EQ(sources->listings, listings);
    EXPECT_TRUE(sources->enables.empty());
}

}  // namespace
}  // namespace fennow
