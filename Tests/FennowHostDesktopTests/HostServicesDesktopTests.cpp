// The coordinator's host services on the real desktop: the monitor, the auto-takeover, the key poster
// and the media injector against X11, XTest, IBus and the Qt clipboard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <fstream>

#include "Companion/Host/IBusAutoTakeover.h"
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
#include "FennowProtocol/FennowConstants.h"

#include <X11/keysym.h>

namespace fennow {
namespace {

using namespace std::chrono_literals;
using testing::TestWindow;
using testing::TextRecorder;
using testing::waitUntil;
using testing::LoopWatch;

struct Desktop {
    std::shared_ptr<X11FrontmostApplicationSource> frontmost =
        std::make_shared<X11FrontmostApplicationSource>([] {
            auto index = std::make_shared<DesktopEntryIndex>();
            index->add({"code", "Visual Editor", "Code"});
            return index;
        }());
    std::shared_ptr<XTestSyntheticKeyboard> keyboard = std::make_shared<XTestSyntheticKeyboard>();
    std::shared_ptr<DBusSessionLockMonitor> lock = std::make_shared<DBusSessionLockMonitor>();
    std::shared_ptr<LinuxHostSystemState> system = std::make_shared<LinuxHostSystemState>(lock, keyboard);
    std::shared_ptr<IBusInputSourceService> ibus = std::make_shared<IBusInputSourceService>();

    bool recorderInFront(const TextRecorder& recorder) { return testing::recorderInFront(*frontmost, recorder); }
};

TEST(HostMonitorDesktop, TerminalAndEditorWindowsBecomeTheSnapshotOnTheirEvent) {
    Desktop desktop;
    // The timer is far away: only the window manager's event can bring a new snapshot.
    LinuxHostContextMonitor monitor(desktop.frontmost, desktop.system, desktop.ibus, TargetAppClassifier({}, {}), 1h);
    std::vector<MacHostSnapshot> reported;
    monitor.setChangeHandler([&](const MacHostSnapshot& s) { reported.push_back(s); });
    monitor.start();

    TestWindow terminal;
    terminal.setWMClass("gnome-terminal-server", "Gnome-terminal");
    terminal.setBytes("_GTK_APPLICATION_ID", "org.gnome.Terminal");
    terminal.map();
    terminal.activate();
    ASSERT_TRUE(waitUntil([&] { return !reported.empty() && reported.back().frontmostBundleID == "org.gnome.Terminal"; }));
    EXPECT_TRUE(reported.back().isTerminal);
    EXPECT_EQ(reported.back().frontmostAppName, "Gnome-terminal");

    TestWindow editor;
    editor.setWMClass("code", "Code");
    editor.map();
    editor.activate();
    ASSERT_TRUE(waitUntil([&] { return reported.back().frontmostBundleID == "code"; }));
    EXPECT_FALSE(reported.back().isTerminal);
    EXPECT_EQ(reported.back().frontmostAppName, "Visual Editor");

    terminal.activate();
    ASSERT_TRUE(waitUntil([&] { return reported.back().frontmostBundleID == "org.gnome.Terminal"; }));
    monitor.stop();
}

TEST(AutoTakeoverDesktop, SwitchesToOurEngineAndBack) {
    if (qgetenv("IBUS_ADDRESS").isEmpty()) GTEST_SKIP() << "no ibus-daemon";
    const std::string ours(FennowConstants::macIMBundleID);
    // The stand-in engine's component description is in the daemon's component folder.
    Desktop desktop;
    ASSERT_TRUE(waitUntil([&] {
        auto all = desktop.ibus->listInputSources(true);
        return std::any_of(all.begin(), all.end(), [&](const auto& s) { return s.identifier == ours; });
    }));
    // The layout's engine is a program the daemon may have to start: asked until it is current.
    ASSERT_TRUE(waitUntil([&] { return desktop.ibus->selectInputSource("xkb:us::eng"); }));

    // A short quiet period; the restore waits until ours was seen: the first switch starts the stand-in's
    // program, which on a busy machine takes longer than any quiet period.
    IBusAutoTakeover takeover(desktop.ibus, {1500ms, 25ms});
    takeover.setRestoreDelaySeconds(3600.0);
    takeover.ensureFennowInputSourceActiveIfEnabled();  // phone text arrives
    // The first switch may start the engine's program: the re-check finishes it.
    EXPECT_TRUE(waitUntil([&] { return desktop.ibus->currentInputSourceID() == ours; }));
    takeover.setRestoreDelaySeconds(0.0);
    takeover.scheduleAutoRestore();  // the quiet period after the last phone text
    EXPECT_TRUE(waitUntil([&] { return desktop.ibus->currentInputSourceID() == "xkb:us::eng"; }));

    // A physical key with restore-on-key: back at once (as soon as the daemon has made the switch).
    takeover.setRestoreDelaySeconds(3600.0);
    takeover.ensureFennowInputSourceActiveIfEnabled();
    EXPECT_TRUE(waitUntil([&] { return desktop.ibus->currentInputSourceID() == ours; }));
    takeover.restorePreviousInputSourceIfNeeded();
    EXPECT_TRUE(waitUntil([&] { return desktop.ibus->currentInputSourceID() == "xkb:us::eng"; }));
}

TEST(KeyPosterDesktop, KeysArriveAndAGrabBlocksThem) {
    Desktop desktop;
    TextRecorder recorder;
    ASSERT_TRUE(desktop.recorderInFront(recorder));
    LinuxKeyEventPoster poster(desktop.keyboard, desktop.system, [] { return false; });
    for (FennowKeyCode key : {FennowKeyCode::return_, FennowKeyCode::tab, FennowKeyCode::return_,
                              FennowKeyCode::backspace, FennowKeyCode::up}) {
        ASSERT_EQ(poster.postKeyStroke(key), KeyPostResult::posted);
    }
    EXPECT_TRUE(waitUntil([&] { return recorder.text() == "\n\t"; })) << recorder.text();

    TestWindow grabber;
    grabber.map();
    ASSERT_TRUE(grabber.grabKeyboard());
    EXPECT_EQ(poster.postKeyStroke(FennowKeyCode::tab), KeyPostResult::blockedSecureInput);
    grabber.ungrabKeyboard();
    waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(recorder.text(), "\n\t");
}

class InjectorDesktop : public ::testing::Test {
protected:
    Desktop desktop;
    std::shared_ptr<QtHostClipboard> clipboard = std::make_shared<QtHostClipboard>();
    MacHostSnapshot front;
    TargetAppClassifier classifier{{}, {}};
    LinuxSmartMediaInjector injector{clipboard, desktop.keyboard, desktop.system, [this] { return front; },
                                     {100ms, 5s, 20ms, {250ms}}};

    std::string clipboardText() {
        for (const auto& [format, bytes] : snapshotBlocking(*clipboard, {5s, 5s, 30s}).value_or(ClipboardContent{})) {
            if (format == "text/plain") return std::string(bytes.begin(), bytes.end());
        }
        return {};
    }
};

TEST_F(InjectorDesktop, TextAndFilesArriveAndTheClipboardComesBack) {
    TextRecorder recorder({QStringLiteral("--fetch-delay-ms"), QStringLiteral("600")});
    ASSERT_TRUE(desktop.recorderInFront(recorder));
    clipboard->writeText("users own");

    // The target fetches only after the restore delay: it still gets the phone's text.
    EXPECT_EQ(QCoro::waitFor(injector.injectClipboardPush({ClipboardContentType::text, "from phone"}, true)),
              SmartInjectionResult::pasted());
    EXPECT_TRUE(waitUntil([&] { return recorder.text() == "from phone"; })) << recorder.text();
    EXPECT_TRUE(waitUntil([&] { return !injector.isRestorePending(); }));
    EXPECT_EQ(clipboardText(), "users own");

    QTemporaryDir dir;
    std::string path = dir.filePath(QStringLiteral("photo 1.png")).toStdString();
    std::ofstream(path) << "not really a png";
    EXPECT_EQ(QCoro::waitFor(injector.injectMedia(path, MediaKind::image, MediaInjectMode::auto_, front, classifier, true)),
              SmartInjectionResult::pasted());
    EXPECT_TRUE(waitUntil([&] { return recorder.text() == "from phone<file:" + path + ">"; })) << recorder.text();
    EXPECT_TRUE(waitUntil([&] { return !injector.isRestorePending(); }));
    EXPECT_EQ(clipboardText(), "users own");

    // A terminal in front: the quoted path comes back and the clipboard is not touched.
    front.frontmostBundleID = "org.gnome.Terminal";
    front.isTerminal = true;
    EXPECT_EQ(QCoro::waitFor(injector.injectMedia(path, MediaKind::image, MediaInjectMode::auto_, front, classifier, true)),
              SmartInjectionResult::escaped("'" + path + "'"));
    EXPECT_EQ(clipboardText(), "users own");
}

TEST_F(InjectorDesktop, TheUsersCopyDuringTheDelayIsKept) {
    TextRecorder recorder({QStringLiteral("--copy-on-f5"), QStringLiteral("copied meanwhile")});
    ASSERT_TRUE(desktop.recorderInFront(recorder));
    clipboard->writeText("users own");
    EXPECT_EQ(QCoro::waitFor(injector.injectClipboardPush({ClipboardContentType::text, "from phone"}, true)),
              SmartInjectionResult::pasted());
    EXPECT_TRUE(waitUntil([&] { return recorder.text() == "from phone"; }));
    ASSERT_EQ(desktop.keyboard->post({XK_F5}), SyntheticKeyResult::posted);  // the user copies in the target
    EXPECT_TRUE(waitUntil([&] { return !injector.isRestorePending(); }));
    EXPECT_TRUE(waitUntil([&] { return clipboardText() == "copied meanwhile"; }));
}

// Another program owns the clipboard on a connection it never reads: it answers no request.
class SilentClipboardOwner {
public:
    SilentClipboardOwner() {
        XSetSelectionOwner(window_.display(), XInternAtom(window_.display(), "CLIPBOARD", False), window_.id(),
                           CurrentTime);
        XSync(window_.display(), False);
    }

private:
    TestWindow window_;
};

TEST_F(InjectorDesktop, AnOwnerThatNeverAnswersHoldsUpNeitherTheLoopNorThePaste) {
    TextRecorder recorder;
    ASSERT_TRUE(desktop.recorderInFront(recorder));
    SilentClipboardOwner owner;
    // A budget for the owner's first answer that a loop held up by the wait could not hide in a busy
    // machine's pauses.
    LinuxSmartMediaInjector patient{clipboard, desktop.keyboard, desktop.system, [this] { return front; },
                                    {100ms, 5s, 20ms, {2s}}};
    LoopWatch watch;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(QCoro::waitFor(patient.injectClipboardPush({ClipboardContentType::text, "from phone"}, true)),
              SmartInjectionResult::pasted());
    const auto took = std::chrono::steady_clock::now() - started;
    // The snapshot gave up on the owner soon after its budget (a generous margin for a loaded machine).
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(waitUntil([&] { return recorder.text() == "from phone"; })) << recorder.text();
    EXPECT_LT(watch.longestGap(), LoopWatch::allowedGap(took));
    // Nothing was read, so nothing is put back: the phone's text stays.
    EXPECT_TRUE(waitUntil([&] { return !patient.isRestorePending(); }));
    EXPECT_EQ(clipboardText(), "from phone");
}

TEST_F(InjectorDesktop, ALargeOrBrokenPictureIsDecodedOffTheLoop) {
    TextRecorder recorder;
    ASSERT_TRUE(desktop.recorderInFront(recorder));
    QTemporaryDir dir;
    // Noise does not compress: a picture that takes long to decode. The broken one is its first half.
    const QString large = dir.filePath(QStringLiteral("large.png"));
    const QString broken = dir.filePath(QStringLiteral("broken.png"));
    {
        QImage noise(6000, 4000, QImage::Format_RGB32);
        auto* pixels = reinterpret_cast<quint32*>(noise.bits());
        QRandomGenerator(7).fillRange(pixels, noise.sizeInBytes() / 4);
        ASSERT_TRUE(noise.save(large, "PNG"));
        QFile whole(large);
        ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
        QFile half(broken);
        ASSERT_TRUE(half.open(QIODevice::WriteOnly));
        half.write(whole.readAll().left(whole.size() / 2));
    }
    std::string pasted;
    for (const auto& [file, isPicture] : {std::pair{large, true}, std::pair{broken, false}}) {
        SCOPED_TRACE(file.toStdString());
        LoopWatch watch;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(QCoro::waitFor(injector.injectMedia(file.toStdString(), MediaKind::image, MediaInjectMode::auto_,
                                                      front, classifier, false)),
                  SmartInjectionResult::pasted());
        EXPECT_LT(watch.longestGap(), LoopWatch::allowedGap(std::chrono::steady_clock::now() - started));
        pasted += "<file:" + file.toStdString() + ">";
        EXPECT_TRUE(waitUntil([&] { return recorder.text() == pasted; })) << recorder.text();
        // The picture goes first, as PNG; a file that does not decode goes as a file only.
        auto content = snapshotBlocking(*clipboard, {5s, 5s, 30s}).value_or(ClipboardContent{});
        ASSERT_FALSE(content.empty());
        EXPECT_EQ(content.front().first, isPicture ? "image/png" : "text/uri-list");
    }
}

}  // namespace
}  // namespace fennow
