#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "Companion/Host/LinuxHostSystemState.h"
#include "Companion/Host/LinuxSmartMediaInjector.h"
#include "Companion/LoopAsync.h"
#include "FennowHost/HostPlatformDoubles.h"
#include "QtLoop.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;

class MediaInjectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::ensureQtApplication();
        LoopDispatcher::install();
        clipboard->userCopies("mine");
    }
    SmartInjectionResult pushText(const std::string& text, bool restore = true) {
        return QCoro::waitFor(injector.injectClipboardPush({ClipboardContentType::text, text}, restore));
    }
    std::shared_ptr<HostClipboardDouble> clipboard = std::make_shared<HostClipboardDouble>();
    std::shared_ptr<SyntheticKeyboardDouble> keyboard = std::make_shared<SyntheticKeyboardDouble>();
    std::shared_ptr<SessionLockMonitorDouble> lock = std::make_shared<SessionLockMonitorDouble>();
    std::shared_ptr<LinuxHostSystemState> system = std::make_shared<LinuxHostSystemState>(lock, keyboard);
    MacHostSnapshot front;
    // The fetch limit well above the restore delay: a busy machine may run the loop late by a good part of a second.
    LinuxSmartMediaInjector injector{clipboard, keyboard, system, [this] { return front; }, {20ms, 2s, 5ms, {50ms}}};
    TargetAppClassifier classifier{{}, {}};
};

TEST_F(MediaInjectorTest, RefusalsLeaveTheClipboardAlone) {
    lock->locked = true;
    EXPECT_EQ(pushText("x"), SmartInjectionResult::blockedSecureInput());
    EXPECT_EQ(QCoro::waitFor(injector.injectMedia("/tmp/a.png", MediaKind::image, MediaInjectMode::auto_, front, classifier, true)),
              SmartInjectionResult::blockedSecureInput());
    lock->locked = false;
    system->setFocusedFieldIsSecure(true);  // a password field
    EXPECT_EQ(pushText("x"), SmartInjectionResult::blockedSecureInput());
    system->setFocusedFieldIsSecure(false);
    EXPECT_EQ(QCoro::waitFor(injector.injectClipboardPush({ClipboardContentType::imageRef, std::nullopt}, true)),
              SmartInjectionResult::failed());
    EXPECT_EQ(QCoro::waitFor(injector.injectClipboardPush({ClipboardContentType::text, std::nullopt}, true)),
              SmartInjectionResult::failed());

    // The user's clipboard cannot be read in full for putting it back: it stays, nothing is pasted.
    clipboard->snapshotUnreadable = true;
    EXPECT_EQ(pushText("x"), SmartInjectionResult::clipboardNotSaved());
    EXPECT_EQ(QCoro::waitFor(injector.injectMedia("/tmp/a.png", MediaKind::image, MediaInjectMode::auto_, front, classifier, true)),
              SmartInjectionResult::clipboardNotSaved());
    clipboard->snapshotUnreadable = false;

    // A terminal gets the quoted path; a path with a control character is never typed.
    front.frontmostBundleID = "org.gnome.Terminal";
    EXPECT_EQ(QCoro::waitFor(injector.injectMedia("/tmp/a b.png", MediaKind::image, MediaInjectMode::auto_, front, classifier, true)),
              SmartInjectionResult::escaped("'/tmp/a b.png'"));
    EXPECT_EQ(QCoro::waitFor(injector.injectMedia("/tmp/a\nb", MediaKind::file, MediaInjectMode::auto_, front, classifier, true)),
              SmartInjectionResult::failed());
    EXPECT_EQ(clipboard->text(), "mine");
    EXPECT_TRUE(keyboard->posted.empty());

    // A keyboard grab held elsewhere: the text is on the clipboard, no key went out.
    front = {};
    keyboard->grabbed = true;
    EXPECT_EQ(pushText("x"), SmartInjectionResult::blockedSecureInput());
    keyboard->grabbed = false;
    keyboard->available = false;
    EXPECT_EQ(pushText("y"), SmartInjectionResult::needsAccessibility());
    EXPECT_EQ(clipboard->text(), "y");
    EXPECT_TRUE(keyboard->posted.empty());
    EXPECT_FALSE(injector.isRestorePending());
}

TEST_F(MediaInjectorTest, PasteKeyFollowsTheTarget) {
    EXPECT_EQ(pushText("x", false), SmartInjectionResult::pasted());
    front.isTerminal = true;
    EXPECT_EQ(pushText("y", false), SmartInjectionResult::pasted());
    // The phone asked for the clipboard even though a terminal is in front.
    EXPECT_EQ(QCoro::waitFor(injector.injectMedia("/tmp/f", MediaKind::file, MediaInjectMode::clipboard, front, classifier, false)),
              SmartInjectionResult::pasted());
    EXPECT_EQ(keyboard->posted, (std::vector<SyntheticKeyStroke>{{XK_v, true, false}, {XK_v, true, true},
                                                                  {XK_v, true, true}}));
}

TEST_F(MediaInjectorTest, ThePasteAwaitsItsFetchWhileWeOwnTheClipboardWithinALimit) {
    EXPECT_FALSE(injector.isPasteAwaitingFetch());
    EXPECT_EQ(pushText("phone"), SmartInjectionResult::pasted());
    EXPECT_TRUE(injector.isPasteAwaitingFetch());
    clipboard->targetFetches();
    EXPECT_FALSE(injector.isPasteAwaitingFetch());

    EXPECT_EQ(pushText("again"), SmartInjectionResult::pasted());
    clipboard->userCopies("theirs");  // nothing of ours left to read
    EXPECT_FALSE(injector.isPasteAwaitingFetch());

    // A target that never reads holds the next write back only so long.
    LinuxSmartMediaInjector quick{clipboard, keyboard, system, [this] { return front; }, {20ms, 200ms, 5ms, {50ms}, 30ms}};
    EXPECT_EQ(QCoro::waitFor(quick.injectClipboardPush({ClipboardContentType::text, std::string("x")}, false)),
              SmartInjectionResult::pasted());
    EXPECT_TRUE(quick.isPasteAwaitingFetch());
    EXPECT_TRUE(testing::runLoop(10s, [&] { return !quick.isPasteAwaitingFetch(); }));
}

TEST_F(MediaInjectorTest, RestoresOnlyAfterTheTargetFetchedAndOnlyWhileWeOwnIt) {
    // Not fetched yet: the phone's text stays past the restore delay.
    EXPECT_EQ(pushText("phone"), SmartInjectionResult::pasted());
    testing::runLoop(60ms);
    EXPECT_EQ(clipboard->text(), "phone");
    clipboard->targetFetches();
    EXPECT_TRUE(testing::runLoop(10s, [&] { return clipboard->text() == "mine"; }));

    // The user copies during the delay: theirs stays.
    EXPECT_EQ(pushText("phone"), SmartInjectionResult::pasted());
    clipboard->targetFetches();
    clipboard->userCopies("new copy");
    EXPECT_TRUE(testing::runLoop(10s, [&] { return !injector.isRestorePending(); }));
    EXPECT_EQ(clipboard->text(), "new copy");

    // A second paste while a restore is pending keeps the first snapshot.
    EXPECT_EQ(pushText("one"), SmartInjectionResult::pasted());
    EXPECT_EQ(pushText("two"), SmartInjectionResult::pasted());
    clipboard->targetFetches();
    EXPECT_TRUE(testing::runLoop(10s, [&] { return clipboard->text() == "new copy"; }));

    // A target that never fetches: restored after the longer limit.
    EXPECT_EQ(pushText("lost"), SmartInjectionResult::pasted());
    EXPECT_TRUE(testing::runLoop(10s, [&] { return clipboard->text() == "new copy"; }));
}

TEST_F(MediaInjectorTest, ARestoreWaitsForAPasteStillPreparingItsFile) {
    EXPECT_EQ(pushText("phone"), SmartInjectionResult::pasted());
    clipboard->targetFetches();
    // The file is prepared on a worker for longer than the restore delay; this paste found the restore
    // pending and took no snapshot: the user's content comes back after it, not under it.
    clipboard->prepareTime = 100ms;
    EXPECT_EQ(QCoro::waitFor(injector.injectMedia("/tmp/f", MediaKind::file, MediaInjectMode::clipboard, front,
                                                  classifier, true)),
              SmartInjectionResult::pasted());
    EXPECT_EQ(clipboard->content.front().first, "text/uri-list");
    clipboard->targetFetches();
    EXPECT_TRUE(testing::runLoop(10s, [&] { return clipboard->text() == "mine"; }));
}

}  // namespace
}  // namespace fennow
