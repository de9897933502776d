// A locked session blocks keys, pastes and (through the snapshot's Secure Input flag) dictation.
// Runs with logind mocked on a private system bus (mocked-services-test.sh).
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>

#include "Companion/Host/LinuxHostContextMonitor.h"
#include "Companion/Host/LinuxHostSystemState.h"
#include "Companion/Host/LinuxKeyEventPoster.h"
#include "Companion/Host/LinuxSmartMediaInjector.h"
#include "DesktopTestSupport.h"
#include "FennowHost/IBusInputSourceService.h"
#include "FennowHost/QtHostClipboard.h"
#include "FennowHost/SessionLockMonitor.h"
#include "FennowHost/X11FrontmostApplicationSource.h"
#include "FennowHost/XTestSyntheticKeyboard.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;

// Sets the session's lock hint through logind and waits for the answer. An error reply or a
// missing service gives false. True says that logind took the value, not that the lock monitor has
// learnt it, so callers wait for that separately.
bool setLocked(bool locked) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/c1"),
        QStringLiteral("org.freedesktop.login1.Session"), QStringLiteral("SetLockedHint"));
    call << locked;
    return QDBusConnection::systemBus().call(call).type() == QDBusMessage::ReplyMessage;
}

TEST(SessionLockDesktop, ALockedSessionBlocksKeysPastesAndDictation) {
    if (qgetenv("FENNOW_MOCK_LOGIND").isEmpty()) GTEST_SKIP() << "needs the logind mock (mocked-services-test.sh)";
    auto frontmost = std::make_shared<X11FrontmostApplicationSource>(nullptr);
    auto keyboard = std::make_shared<XTestSyntheticKeyboard>();
    auto lock = std::make_shared<DBusSessionLockMonitor>(200ms, 1h);
    // The context monitor, the key poster and the injector share this one state, so a single lock
    // change has to show in all three.
    auto system = std::make_shared<LinuxHostSystemState>(lock, keyboard);
    LinuxHostContextMonitor monitor(frontmost, system, std::make_shared<IBusInputSourceService>(),
                                    TargetAppClassifier({}, {}), 1h);
    LinuxKeyEventPoster poster(keyboard, system, [] { return false; });
    auto clipboard = std::make_shared<QtHostClipboard>();
    LinuxSmartMediaInjector injector(clipboard, keyboard, system, [] { return MacHostSnapshot{}; });

    testing::TextRecorder recorder;
    ASSERT_TRUE(testing::recorderInFront(*frontmost, recorder));
    ASSERT_TRUE(setLocked(false));
    EXPECT_FALSE(system->isSecureInputEnabled());
    // A first Tab that does arrive proves that the recorder has the focus and keys get through.
    // The later refusal is then due to the lock.
    EXPECT_EQ(poster.postKeyStroke(FennowKeyCode::tab), KeyPostResult::posted);
    EXPECT_TRUE(testing::waitUntil([&] { return recorder.text() == "\t"; }));

    ASSERT_TRUE(setLocked(true));
    // Learnt on the monitor's worker, from logind's signal (or its next look).
    EXPECT_TRUE(testing::waitUntil([&] { return system->isSecureInputEnabled(); }));
    EXPECT_TRUE(monitor.pollNow().secureInputEnabled);  // the coordinator blocks dictation on this
    EXPECT_EQ(poster.postKeyStroke(FennowKeyCode::tab), KeyPostResult::blockedSecureInput);
    // Written straight to the clipboard, past the injector, as a mark: if the blocked push wrote
    // anything, this number would no longer be held.
    auto before = clipboard->writeText("before");
    EXPECT_EQ(QCoro::waitFor(injector.injectClipboardPush({ClipboardContentType::text, "phone"}, false)),
              SmartInjectionResult::blockedSecureInput());
    EXPECT_TRUE(clipboard->holds(before));  // not even written

    ASSERT_TRUE(setLocked(false));
    EXPECT_TRUE(testing::waitUntil([&] { return !system->isSecureInputEnabled(); }));
    // A fixed pause, as the condition is never true. A Tab or paste that was put off until the
    // unlock, not dropped, would arrive now, and the text would be more than the one Tab from the
    // start.
    testing::waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(recorder.text(), "\t");
}

}  // namespace
}  // namespace fennow
