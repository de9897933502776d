// The desktop services against a real X server, window manager, session bus and ibus-daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <poll.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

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

// The index holds one entry, so just the WM_CLASS case below can find a desktop entry. The other
// cases have to take their name from the window's own properties.
std::shared_ptr<const DesktopEntryIndex> entriesWithEditor() {
    auto index = std::make_shared<DesktopEntryIndex>();
    index->add({"code", "Visual Editor", "Code"});
    return index;
}

TEST(FrontmostApplicationDesktop, ActivationEventNamesTheWindowsApplication) {
    X11FrontmostApplicationSource source(entriesWithEditor());
    ASSERT_EQ(source.status(), DisplayServerStatus::available);
    // Atomic, so that the callback may count from another thread while the test reads.
    std::atomic<int> activations{0};
    source.startWatching([&] { ++activations; });
    // Without this wait the first report could arrive during the first case and pass for the
    // activation of its window.
    ASSERT_TRUE(waitUntil([&] { return activations.load() >= 1; }));  // the first look at the desktop

    struct Case {
        const char* what;
        std::function<void(TestWindow&)> decorate;
        std::string bundleID;
        std::string name;
    };
    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, and the value is 70005 bytes long, far
    // over the 1024 expected back. The last case's lambda captures this string by reference, so it
    // has to outlive the table.
    std::string invalid = "bad\xff\xfe" + std::string(70000, 'x');
    // The cases go from the most specific property to the barest. An application id replaces the
    // bundle ID but not the name: the first window is "org.gnome.Terminal" and is still called
    // "Gnome-terminal", after its WM_CLASS class. The expected value of the last case comes from
    // repairedUTF8 itself, so it checks that the source applies that limit, not how the repair
    // works.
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
        // The properties are set before the window is mapped, so they are there when its
        // activation is reported.
        c.decorate(window);
        window.setPID(::getpid());
        // Read before map(), because a window manager may activate a new window as soon as it
        // appears, before activate() is called.
        int before = activations.load();
        window.map();
        window.activate();
        // Told by the event, not found by a poll.
        ASSERT_TRUE(waitUntil([&] { return activations.load() > before; }));
        // The count can also rise for another change of the front, such as the previous case's
        // window going away. The window id tells that this case's window is the one reported.
        ASSERT_TRUE(waitUntil([&] {
            auto app = source.frontmostApplication();
            return app && app->window == window.id();
        }));
        auto app = source.frontmostApplication();
        EXPECT_EQ(app->bundleID, c.bundleID);
        EXPECT_EQ(app->name, c.name);
        EXPECT_EQ(app->processID, ::getpid());
    }
    // The counter is declared after the source and so is destroyed before it. Watching has to end
    // while the counter the callback refers to still exists.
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
    // Each result is asserted, so a refused stroke stops the test here and does not show up later
    // as a puzzling difference in the text.
    for (const auto& stroke : strokes) ASSERT_EQ(keyboard.post(stroke), SyntheticKeyResult::posted);
    // Left puts the cursor between a and b, so X gives "aXb". Right goes back to the end, Return
    // and Tab add "\n\t", BackSpace takes the c away again, and the last stroke adds é as its two
    // UTF-8 bytes.
    EXPECT_TRUE(waitUntil([&] { return recorder.text() == "aXb\n\t\xc3\xa9"; })) << recorder.text();

    // Another client holding the keyboard grab blocks every stroke.
    TestWindow grabber;
    // X refuses a keyboard grab on a window that is not viewable, so the window is mapped first.
    grabber.map();
    ASSERT_TRUE(grabber.grabKeyboard());
    EXPECT_TRUE(keyboard.isKeyboardGrabbedByAnotherClient());
    EXPECT_EQ(keyboard.post({XK_z}), SyntheticKeyResult::keyboardGrabbed);
    grabber.ungrabKeyboard();
    // The condition is never true, so this is a plain pause of 200 ms. The grab is released before
    // it: a z that was merely held back would now reach the recorder and change the text.
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(recorder.text(), "aXb\n\t\xc3\xa9");
}

TEST(ClipboardDesktop, TextAndFilePasteIntoAnotherProgram) {
    TextRecorder recorder;
    X11FrontmostApplicationSource source(nullptr);
    ASSERT_TRUE(recorderInFront(source, recorder));
    QtHostClipboard clipboard;
    XTestSyntheticKeyboard keyboard;

    // Each write returns a number that stands for that content in later questions; 0 means the
    // write failed.
    auto text = clipboard.writeText("h\xc3\xa9llo");
    ASSERT_NE(text, 0u);
    EXPECT_TRUE(clipboard.holds(text));
    ASSERT_EQ(keyboard.post({XK_v, true}), SyntheticKeyResult::posted);
    EXPECT_TRUE(waitUntil([&] { return recorder.text() == "h\xc3\xa9llo"; })) << recorder.text();
    // The paste made the recorder ask for the text, and the clipboard counts such requests per
    // write.
    EXPECT_GT(clipboard.fetchCount(text), 0u);

    QTemporaryDir dir;
    // The space in the name has to survive the way through a file URL and back to a local path.
    std::string path = dir.filePath(QStringLiteral("a file.txt")).toStdString();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is prepared.
    std::ofstream(path) << "x";
    // prepareFile returns a function that does the preparing. It is called on the spot here, and
    // its result is what gets written to the clipboard.
    auto file = clipboard.writePrepared(clipboard.prepareFile(path, false)());
    ASSERT_NE(file, 0u);
    // A new write ends the hold of the earlier one, though the same program made both.
    EXPECT_FALSE(clipboard.holds(text));
    ASSERT_EQ(keyboard.post({XK_v, true}), SyntheticKeyResult::posted);
    EXPECT_TRUE(waitUntil([&] { return recorder.text() == "h\xc3\xa9llo<file:" + path + ">"; })) << recorder.text();

    // What the clipboard holds can be taken and put back.
    auto content = snapshotBlocking(clipboard, {std::chrono::milliseconds(500)}).value_or(ClipboardContent{});
    // A snapshot that failed was replaced by empty content above, so it fails this check too.
    bool hasURIs = false;
    for (const auto& [format, bytes] : content) hasURIs = hasURIs || format == "text/uri-list";
    EXPECT_TRUE(hasURIs);
}

// Another program that owns the clipboard and answers requests for its formats from a thread of its
// own: a format marked silent is never answered, and one larger than 100 000 bytes goes in pieces of
// 64 KiB (INCR), as large selections do, each after `pieceDelay` (a busy owner); a format may stop
// after some pieces (an owner that hangs in the middle).
class ScriptedClipboardOwner {
public:
    // One format on offer: the target name, the raw bytes, whether requests for it are answered,
    // and after how many pieces a large one goes quiet. The last matters just for formats sent in
    // pieces.
    struct Format {
        std::string target;
        std::string bytes;
        bool answers = true;
        std::size_t piecesBeforeStop = SIZE_MAX;
    };

    // Takes the clipboard over on an X connection of its own. XSync makes the server process the
    // change of owner before the constructor returns, so a snapshot begun afterwards meets this
    // owner. The thread starts last and has the connection to itself until the destructor has
    // joined it.
    explicit ScriptedClipboardOwner(std::vector<Format> formats,
                                    std::chrono::milliseconds pieceDelay = std::chrono::milliseconds(0))
        : formats_(std::move(formats)), pieceDelay_(pieceDelay) {
        display_ = XOpenDisplay(nullptr);
        window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
        targets_ = XInternAtom(display_, "TARGETS", False);
        incr_ = XInternAtom(display_, "INCR", False);
        XSetSelectionOwner(display_, clipboard_, window_, CurrentTime);
        XSync(display_, False);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread must be joined before the window and the connection go, since it uses both. It
    // sees the flag once its queued events are handled and its poll of at most 20 ms has ended.
    ~ScriptedClipboardOwner() {
        stop_ = true;
        thread_.join();
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    ScriptedClipboardOwner(const ScriptedClipboardOwner&) = delete;
    ScriptedClipboardOwner& operator=(const ScriptedClipboardOwner&) = delete;

private:
    // The large format being sent: where it goes, a copy of its bytes, and how far it has got.
    // There is room for one, so a second large request would replace the first.
    struct Transfer {
        Window requestor = 0;
        Atom property = 0;
        Atom type = 0;
        std::string bytes;
        std::size_t sent = 0;
        std::size_t piecesLeft = SIZE_MAX;
    };

    void serve() {
        while (!stop_) {
            // The wait is limited to 20 ms so that the stop flag is noticed when no request comes.
            pollfd socket{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&socket, 1, 20);
            // The queue is emptied before the next poll: events Xlib has already read no longer
            // make the socket readable, and poll would not wake for them.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == SelectionRequest) answer(event.xselectionrequest);
                if (event.type == PropertyNotify) sendPiece(event.xproperty);
            }
        }
    }

    // Follows the selection protocol: the data goes into the property the requestor named, then a
    // SelectionNotify tells it to look there. A silent format is still listed under TARGETS, so
    // the reader asks for it and has to wait.
    void answer(const XSelectionRequestEvent& request) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = request.property;
        if (request.target == targets_) {
            std::vector<Atom> atoms{targets_};
            for (const auto& format : formats_) atoms.push_back(XInternAtom(display_, format.target.c_str(), False));
            XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        } else {
            auto format = std::find_if(formats_.begin(), formats_.end(), [&](const Format& f) {
                return XInternAtom(display_, f.target.c_str(), False) == request.target;
            });
            // A property of None is the protocol's refusal, which the requestor gets at once and
            // need not time out for.
            if (format == formats_.end()) {
                reply.xselection.property = None;
            } else if (!format->answers) {
                // No notification at all, so the requestor waits until its own limit.
                return;
            } else if (format->bytes.size() > 100000) {
                // Selected before the INCR property is written, because its deletion by the
                // requestor is the signal for the first piece and would otherwise be missed.
                XSelectInput(display_, request.requestor, PropertyChangeMask);
                // Xlib takes 32-bit property items as an array of long, whatever the size of long,
                // so the size is held in one.
                long size = static_cast<long>(format->bytes.size());
                XChangeProperty(display_, request.requestor, request.property, incr_, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                transfer_ = Transfer{request.requestor, request.property, request.target, format->bytes, 0,
                                     format->piecesBeforeStop};
            } else {
                XChangeProperty(display_, request.requestor, request.property, request.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(format->bytes.data()),
                                static_cast<int>(format->bytes.size()));
            }
        }
        // Sent after the property is filled, since the requestor reads it on this event. With an
        // empty mask the event goes to the client that created the window.
        XSendEvent(display_, request.requestor, False, NoEventMask, &reply);
        XFlush(display_);
    }

    // The requestor took (deleted) the last piece: the next one, and an empty one at the end.
    void sendPiece(const XPropertyEvent& change) {
        // Writing a piece raises a PropertyNotify too, with another state; just a deletion asks
        // for more. With piecesBeforeStop at 10, ten pieces go out, 655360 bytes, and the next
        // deletion is ignored.
        if (!transfer_ || change.window != transfer_->requestor || change.atom != transfer_->property ||
            change.state != PropertyDelete || transfer_->piecesLeft == 0) {
            return;
        }
        --transfer_->piecesLeft;
        std::this_thread::sleep_for(pieceDelay_);
        // 300000 bytes go as four pieces of 65536, one of 37856 and then an empty one. The picture
        // is exactly 256 full pieces and an empty one.
        const std::size_t size = std::min<std::size_t>(65536, transfer_->bytes.size() - transfer_->sent);
        XChangeProperty(display_, transfer_->requestor, transfer_->property, transfer_->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(transfer_->bytes.data() + transfer_->sent),
                        static_cast<int>(size));
        transfer_->sent += size;
        // The empty piece tells the requestor that the data is complete. The transfer is dropped
        // with it, or the deletion of that piece would bring out another empty one.
        if (size == 0) {
            XSelectInput(display_, transfer_->requestor, NoEventMask);
            transfer_.reset();
        }
        XFlush(display_);
    }

    std::vector<Format> formats_;
    std::chrono::milliseconds pieceDelay_;
    Display* display_ = nullptr;
    Window window_ = 0;
    Atom clipboard_ = 0, targets_ = 0, incr_ = 0;
    // Touched by the serving thread alone, so it needs no lock.
    std::optional<Transfer> transfer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(ClipboardDesktop, AnotherProgramsFormatsAreReadInFullOrNotAtAll) {
    using namespace std::chrono_literals;
    QtHostClipboard clipboard;
    std::string large(300000, 'x');
    // The changing letters repeat every 182 bytes, which does not divide 65536, so full pieces put
    // together in the wrong order do not compare equal.
    for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
    std::string picture(16 << 20, '\0');
    // The bytes vary and include zeros, the first one already, so a reader that treats the data as
    // a C string loses some.
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 2654435761u) >> 13);
    using Format = ScriptedClipboardOwner::Format;
    using Formats = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::vector<Format> offered;
        std::optional<Formats> read;  // none: the snapshot could not be taken in full
        std::chrono::milliseconds pieceDelay{0};
    };
    // UTF8_STRING is preferred and comes back as text/plain, so the lossy "h?llo" and the Latin-1
    // variant are left out, as is TIMESTAMP. Latin-1 alone is converted: \xe9 becomes \xc3\xa9. At
    // 15 ms a piece the picture takes over 3.8 s, more than the 3 s for a first answer. One format
    // that fails voids the whole snapshot, even if the text beside it was read.
    const std::vector<Case> cases{
        {"text and a large format in pieces",
         {{"UTF8_STRING", "h\xc3\xa9llo"}, {"text/plain", "h?llo"}, {"STRING", "h\xe9llo"},
          {"text/html", large}, {"TIMESTAMP", "0"}, {"text/x-moz-url", "u"}},
         Formats{{"text/plain", "h\xc3\xa9llo"}, {"text/html", large}, {"text/x-moz-url", "u"}}},
        {"Latin-1 text only", {{"STRING", "caf\xe9"}}, Formats{{"text/plain", "caf\xc3\xa9"}}},
        // A 16 MB picture from a busy owner takes longer than its first answer may (256 pieces): it is read
        // to the end.
        {"a 16 MB picture, slowly", {{"image/png", picture}}, Formats{{"image/png", picture}}, 15ms},
        {"a format never answered", {{"UTF8_STRING", "x"}, {"image/png", "png", false}}, std::nullopt},
        {"an owner that stops in the middle of a picture", {{"image/png", picture, true, 10}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedClipboardOwner owner(c.offered, c.pieceDelay);
        const auto started = std::chrono::steady_clock::now();
        // Limits a busy machine keeps (the owner here is a thread of this test, and the X server shares the
        // cores): the slow picture outlasts the first answer's limit, never the stall's between its pieces.
        auto start = clipboard.beginSnapshot({3s, 3s, 60s});
        ASSERT_FALSE(start.ready);  // another program's: read off the caller's loop
        ASSERT_TRUE(start.read);
        // Blocks the test's thread until the read ends, which works because the owner answers from
        // its own thread.
        auto content = start.read();
        // An owner that stops answering ends the read soon after (generous for a loaded machine).
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
        ASSERT_EQ(content.has_value(), c.read.has_value());
        if (!content) continue;
        Formats read;
        for (auto& [format, bytes] : *content) read.emplace_back(format, std::string(bytes.begin(), bytes.end()));
        ASSERT_EQ(read.size(), c.read->size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].first, (*c.read)[i].first);
            // Compared inside EXPECT_TRUE, so a mismatch prints the size and not 16 MB of bytes.
            EXPECT_TRUE(read[i].second == (*c.read)[i].second) << read[i].first << ": " << read[i].second.size() << " bytes";
        }
    }
}

TEST(InputSourcesDesktop, SelectReadsBackAndEnableLists) {
    if (qgetenv("IBUS_ADDRESS").isEmpty()) GTEST_SKIP() << "no ibus-daemon";
    using namespace std::chrono_literals;
    // Patient: a switch is answered once the engine's program (started by the daemon) runs.
    IBusInputSourceService ibus(30s, 10s, 10s);
    ASSERT_TRUE(ibus.isReachable());
    // With true the list has the sources that could be used, with false, further down, just the
    // enabled ones.
    auto all = ibus.listInputSources(true);
    ASSERT_TRUE(std::any_of(all.begin(), all.end(), [](const auto& s) { return s.identifier == "xkb:us::eng"; }));
    // The first switch to a layout may start the layouts' engine program: asked until it runs.
    EXPECT_TRUE(waitUntil([&] { return ibus.selectInputSource("xkb:us::eng"); }, 60s));
    EXPECT_EQ(ibus.currentInputSourceID(), "xkb:us::eng");
    EXPECT_TRUE(ibus.selectInputSource("xkb:fr::fra"));
    EXPECT_EQ(ibus.currentInputSourceID(), "xkb:fr::fra");
    // An engine IBus does not know is not selected, and the report says so.
    EXPECT_FALSE(ibus.selectInputSource("no.such.engine"));
    // The refused switch must leave the earlier engine in place.
    EXPECT_EQ(ibus.currentInputSourceID(), "xkb:fr::fra");

    EXPECT_TRUE(ibus.enableInputSource("xkb:fr::fra"));
    auto enabled = ibus.listInputSources(false);
    // Exactly one, so the test needs a session in which no other source is enabled.
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].identifier, "xkb:fr::fra");
}

}  // namespace
}  // namespace fennow
