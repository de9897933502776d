// The desktop services against a real X server, window manager, session bus and ibus-daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "DesktopTestSupport.h"
#include "FennowHost/HostText.h"
#include "FennowHost/IBusInputSourceService.h"
#include "FennowHost/QtHostClipboard.h"
#include "FennowHost/X11FrontmostApplicationSource.h"
#include "FennowHost/XTestSyntheticKeyboard.h"

#include <X11/keysym.h>

namespace fennow {
namespace {

using testing::recorderInFront;
using testing::TestWindow;
using testing::TextRecorder;
using testing::waitUntil;

std::shared_ptr<const DesktopEntryIndex> entriesWithEditor() {
    auto index = std::make_shared<DesktopEntryIndex>();
    index->add({"code", "Visual Editor", "Code"});
    return index;
}

TEST(FrontmostApplicationDesktop, ActivationEventNamesTheWindowsApplication) {
    X11FrontmostApplicationSource source(entriesWithEditor());
    ASSERT_EQ(source.status(), DisplayServerStatus::available);
    std::atomic<int> activations{0};
    source.startWatching([&] { ++activations; });
    ASSERT_TRUE(waitUntil([&] { return activations.load() >= 1; }));  // the first look at the desktop

    struct Case {
        const char* what;
        std::function<void(TestWindow&)> decorate;
        std::string bundleID;
        std::string name;
    };
    std::string invalid = "bad\xff\xfe" + std::string(70000, 'x');
    const Case cases[] = {
        {"GTK application id wins",
         [](TestWindow& w) {
             w.setWMClass("gnome-terminal-server", "Gnome-terminal");
             w.setBytes("_GTK_APPLICATION_ID", "org.gnome.Terminal");
         },
         "org.gnome.Terminal", "Gnome-terminal"},
        {"KDE desktop file", [](TestWindow& w) {
             w.setWMClass("konsole", "konsole");
             w.setBytes("_KDE_NET_WM_DESKTOP_FILE", "org.kde.konsole");
         },
         "org.kde.konsole", "konsole"},
        {"WM_CLASS matched to a desktop entry", [](TestWindow& w) { w.setWMClass("code", "Code"); }, "code",
         "Visual Editor"},
        {"bare WM_CLASS class", [](TestWindow& w) { w.setWMClass("xterm", "XTerm"); }, "XTerm", "XTerm"},
        {"long, invalid UTF-8 is cut and repaired", [&](TestWindow& w) { w.setWMClass("odd", invalid); },
         repairedUTF8(invalid, 1024), repairedUTF8(invalid, 1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestWindow window;
        c.decorate(window);
        window.setPID(::getpid());
        int before = activations.load();
        window.map();
        window.activate();
        // Told by the event, not found by a poll.
        ASSERT_TRUE(waitUntil([&] { return activations.load() > before; }));
        ASSERT_TRUE(waitUntil([&] {
            auto app = source.frontmostApplication();
            return app && app->window == window.id();
        }));
        auto app = source.frontmostApplication();
        EXPECT_EQ(app->bundleID, c.bundleID);
        EXPECT_EQ(app->name, c.name);
        EXPECT_EQ(app->processID, ::getpid());
    }
    source.stopWatching();
}

TEST(SyntheticKeysDesktop, StrokesReachAQtTextFieldExactlyAsSent) {
    TextRecorder recorder;
    X11FrontmostApplicationSource source(nullptr);
    ASSERT_TRUE(recorderInFront(source, recorder));
    XTestSyntheticKeyboard keyboard;
    ASSERT_TRUE(keyboard.canPostKeys());
    ASSERT_FALSE(keyboard.isKeyboardGrabbedByAnotherClient());
    // Letters, a shifted letter, the control keys, and a keysym the US layout lacks (a borrowed keycode).
    const SyntheticKeyStroke strokes[] = {
        {XK_a}, {XK_b}, {XK_Left}, {XK_X}, {XK_Right}, {XK_Return}, {XK_Tab}, {XK_c}, {XK_BackSpace}, {XK_eacute},
    };
    for (const auto& stroke : strokes) ASSERT_EQ(keyboard.post(stroke), SyntheticKeyResult::posted);
    EXPECT_TRUE(waitUntil([&] { return recorder.text() == "aXb\n\t\xc3\xa9"; })) << recorder.text();

    // Another client holding the keyboard grab blocks every stroke.
    TestWindow grabber;
    grabber.map();
    ASSERT_TRUE(grabber.grabKeyboard());
    EXPECT_TRUE(keyboard.isKeyboardGrabbedByAnotherClient());
    EXPECT_EQ(keyboard.post({XK_z}), SyntheticKeyResult::keyboardGrabbed);
    grabber.ungrabKeyboard();
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(recorder.text(), "aXb\n\t\xc3\xa9");
}

TEST(ClipboardDesktop, TextAndFilePasteIntoAnotherProgram) {
    TextRecorder recorder;
    X11FrontmostApplicationSource source(nullptr);
    ASSERT_TRUE(recorderInFront(source, recorder));
    QtHostClipboard clipboard;
    XTestSyntheticKeyboard keyboard;

    auto text = clipboard.writeText("h\xc3\xa9llo");
    ASSERT_NE(text, 0u);
    EXPECT_TRUE(clipboard.holds(text));
    ASSERT_EQ(keyboard.post({XK_v, true}), SyntheticKeyResult::posted);
    EXPECT_TRUE(waitUntil([&] { return recorder.text() == "h\xc3\xa9llo"; })) << recorder.text();
    EXPECT_GT(clipboard.fetchCount(text), 0u);

    QTemporaryDir dir;
    std::string path = dir.filePath(QStringLiteral("a file.txt")).toStdString();
    std::ofstream(path) << "x";
    auto file = clipboard.writeContent(clipboard.prepareFile(path, false)());
    ASSERT_NE(file, 0u);
    EXPECT_FALSE(clipboard.holds(text));
    ASSERT_EQ(keyboard.post({XK_v, true}), SyntheticKeyResult::posted);
    EXPECT_TRUE(waitUntil([&] { return recorder.text() == "h\xc3\xa9llo<file:" + path + ">"; })) << recorder.text();

    // What the clipboard holds can be taken and put back.
    auto content = snapshotBlocking(clipboard, std::chrono::milliseconds(500));
    bool hasURIs = false;
    for (const auto& [format, bytes] : content) hasURIs = hasURIs || format == "text/uri-list";
    EXPECT_TRUE(hasURIs);
}

TEST(InputSourcesDesktop, SelectReadsBackAndEnableLists) {
    if (qgetenv("IBUS_ADDRESS").isEmpty()) GTEST_SKIP() << "no ibus-daemon";
    IBusInputSourceService ibus;
    ASSERT_TRUE(ibus.isReachable());
    auto all = ibus.listInputSources(true);
    ASSERT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& s) { return s.identifier == "xkb:us::eng"; }));
    EXPECT_TRUE(ibus.selectInputSource("xkb:us::eng"));
    EXPECT_EQ(ibus.currentInputSourceID(), "xkb:us::eng");
    EXPECT_TRUE(ibus.selectInputSource("xkb:fr::fra"));
    EXPECT_EQ(ibus.currentInputSourceID(), "xkb:fr::fra");
    // An engine IBus does not know is not selected, and the report says so.
    EXPECT_FALSE(ibus.selectInputSource("no.such.engine"));
    EXPECT_EQ(ibus.currentInputSourceID(), "xkb:fr::fra");

    EXPECT_TRUE(ibus.enableInputSource("xkb:fr::fra"));
    auto enabled = ibus.listInputSources(false);
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].identifier, "xkb:fr::fra");
}

}  // namespace
}  // namespace fennow
