/*
 * Tests the settings file, the translation of IBus key events, the IPC link to the companion and
 * the GLib main loop. The settings tests work on real files and the link tests on a real Unix
 * socket, both inside a temporary directory of their own. Link callbacks arrive while the test
 * turns a HeadlessMainLoop, so those checks wait on counters that the callbacks change. The GLib
 * test fills its loop from a second thread and then runs it on the test thread.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <ibus.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <thread>
#include <vector>

#include "FennowConcurrency/HeadlessMainLoop.h"
#include "FennowTransport/UnixSocketIPCServer.h"
#include "GLibMainLoop.h"
#include "IBusKeyTranslation.h"
#include "IMKIPCConnection.h"
#include "InputMethodSettings.h"

namespace fennow {
namespace {

// Owns a fresh directory and deletes it with its contents on destruction. Declare it before
// whatever uses its path, since locals are destroyed in reverse order and the directory then goes
// last.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fennow-im-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string.
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(InputMethodSettingsTest, PathDefaultsAndRoundTrip) {
    EXPECT_EQ(InputMethodSettings::filePath("/x/config", "/home/u"), "/x/config/TalvixFennow/TalvixFennowIM.json");
    // A relative config directory counts as unset: the result is the same as for nullopt, under
    // the home directory.
    EXPECT_EQ(InputMethodSettings::filePath("relative", "/home/u"), "/home/u/.config/TalvixFennow/TalvixFennowIM.json");
    EXPECT_EQ(InputMethodSettings::filePath(std::nullopt, "/home/u"),
              "/home/u/.config/TalvixFennow/TalvixFennowIM.json");

    TempDir dir;
    const auto path = dir.path() / "config" / "TalvixFennow" / "TalvixFennowIM.json";
    EXPECT_EQ(InputMethodSettings::load(path), InputMethodSettings{});  // Chinese, punctuation on

    std::filesystem::create_directories(path.parent_path());
    struct Case {
        const char* text;
        InputMethodSettings expected;
    };
    // Each field falls back on its own. The unknown mode "klingon" becomes chinese while the
    // stored false is kept, and the non-boolean "no" becomes true while english is kept. Text that
    // does not parse gives both defaults.
    for (const auto& c : {Case{R"({"tx.im.inputMode":"klingon","tx.im.chinesePunctuation":false})",
                               {InputMode::chinese, false}},
                          Case{R"({"tx.im.inputMode":"english","tx.im.chinesePunctuation":"no"})",
                               {InputMode::english, true}},
                          Case{"not json", {}}}) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // load reads it; each case truncates the one before.
        std::ofstream(path) << c.text;
        EXPECT_EQ(InputMethodSettings::load(path), c.expected) << c.text;
    }

    // Saving over a file that holds a foreign key must keep that key, as the check on "other"
    // shows.
    std::ofstream(path) << R"({"other":1})";
    ASSERT_TRUE((InputMethodSettings{InputMode::english, false}).save(path));
    EXPECT_EQ(InputMethodSettings::load(path), (InputMethodSettings{InputMode::english, false}));
    std::ifstream in(path);
    const auto object = nlohmann::json::parse(in);
    EXPECT_EQ(object["other"], 1);
    EXPECT_EQ(object["tx.im.inputMode"], "english");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. The file was first created by ofstream with the umask's
    // permissions, so save has to leave it readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IBusKeyTranslationTest, KeysBecomeSessionKeys) {
    using K = IMEKeyInput::Kind;
    struct Case {
        guint keyval;
        guint state;
        std::optional<IMEKeyInput> input;
    };
    const std::vector<Case> cases{
        {IBUS_KEY_Return, 0, IMEKeyInput::key(K::enter)},
        {IBUS_KEY_KP_Enter, 0, IMEKeyInput::key(K::enter)},
        {IBUS_KEY_Tab, 0, IMEKeyInput::key(K::tab)},
        {IBUS_KEY_space, 0, IMEKeyInput::key(K::space)},
        {IBUS_KEY_BackSpace, 0, IMEKeyInput::key(K::backspace)},
        {IBUS_KEY_Escape, 0, IMEKeyInput::key(K::escape)},
        {IBUS_KEY_Page_Up, 0, IMEKeyInput::key(K::pageUp)},
        {IBUS_KEY_Page_Down, 0, IMEKeyInput::key(K::pageDown)},
        {IBUS_KEY_Left, 0, IMEKeyInput::key(K::arrowLeft)},
        {IBUS_KEY_Down, 0, IMEKeyInput::key(K::arrowDown)},
        {IBUS_KEY_a, 0, IMEKeyInput::makeCharacter("a")},
        {IBUS_KEY_A, IBUS_SHIFT_MASK, IMEKeyInput::makeCharacter("A", true)},
        {IBUS_KEY_comma, 0, IMEKeyInput::makeCharacter(",")},
        {IBUS_KEY_EuroSign, IBUS_MOD5_MASK, IMEKeyInput::makeCharacter("€")},  // AltGr is no shortcut
        {IBUS_KEY_c, IBUS_CONTROL_MASK, IMEKeyInput::key(K::modifierShortcut)},
        {IBUS_KEY_c, IBUS_MOD1_MASK, IMEKeyInput::key(K::modifierShortcut)},
        {IBUS_KEY_c, IBUS_SUPER_MASK, IMEKeyInput::key(K::modifierShortcut)},
        {IBUS_KEY_F5, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyval);
        const auto event = translateIBusKeyEvent(c.keyval, c.state);
        EXPECT_EQ(event.input, c.input);
        // These flags describe the key itself, not what is held with it: c with Control is a
        // modifierShortcut input, yet isModifierKey stays false.
        EXPECT_FALSE(event.isShiftKey || event.isModifierKey || event.isRelease || event.forwarded);
    }
    EXPECT_TRUE(translateIBusKeyEvent(IBUS_KEY_Shift_R, 0).isShiftKey);
    EXPECT_TRUE(translateIBusKeyEvent(IBUS_KEY_Control_L, 0).isModifierKey);
    EXPECT_TRUE(translateIBusKeyEvent(IBUS_KEY_ISO_Level3_Shift, 0).isModifierKey);
    EXPECT_TRUE(translateIBusKeyEvent(IBUS_KEY_a, IBUS_LOCK_MASK).capsLock);
    EXPECT_TRUE(translateIBusKeyEvent(IBUS_KEY_a, IBUS_RELEASE_MASK).isRelease);
    EXPECT_TRUE(translateIBusKeyEvent(IBUS_KEY_Return, IBUS_FORWARD_MASK).forwarded);
}

TEST(IMKIPCConnectionTest, ConnectsWhenTheCompanionAppearsAndReconnectsAfterItRestarts) {
    TempDir dir;
    const std::string path = (dir.path() / "TalvixFennow" / "ipc.sock").string();
    HeadlessMainLoop loop;
    auto connection = IMKIPCConnection::create(loop, path, std::chrono::milliseconds(20));
    int connected = 0;
    int disconnected = 0;
    std::vector<LocalIPCMessage> received;
    std::vector<std::size_t> receivedAtDisconnect;
    connection->start({[&] { ++connected; }, [&](const LocalIPCMessage& m) { received.push_back(m); },
                       [&] {
                           ++disconnected;
                           // Notes how many messages had arrived when the disconnect was reported,
                           // so that a late message can be told apart from one in time.
                           receivedAtDisconnect.push_back(received.size());
                       }});
    connection->send(LocalIPCMessage::pong());  // dropped: nobody there
    loop.runFor(std::chrono::milliseconds(80));
    EXPECT_EQ(connected, 0);

    // The counters are not reset, so the round number is also the expected total: round 2 needs
    // the same connection object to connect a second time, to a new server on the same path.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto server = UnixSocketIPCServer::create(path, std::nullopt);
        server->start();
        auto peers = server->acceptedPeers();
        ASSERT_TRUE(loop.runUntil([&] { return connected == round; }, std::chrono::seconds(5)));
        auto peer = peers->next();
        ASSERT_TRUE(peer);
        connection->send(LocalIPCMessage::physicalKeyPressed());
        // The loop is not turned between send and this read, so the message has to go out without
        // it.
        EXPECT_EQ((*peer)->incomingMessages()->next(), LocalIPCMessage::physicalKeyPressed());
        // A burst right before the companion goes: every message, in order, before the disconnect.
        const std::vector<LocalIPCMessage> burst = {LocalIPCMessage::setMarkedText(1, "a", 1),
                                                    LocalIPCMessage::setMarkedText(1, "ab", 2),
                                                    LocalIPCMessage::commitText(1, "ab", false)};
        // Messages pile up over the rounds: this is 0 in round 1 and 3 in round 2, where the new
        // burst starts.
        const std::size_t before = received.size();
        for (const auto& message : burst) (*peer)->send(message);
        server->stop();
        ASSERT_TRUE(loop.runUntil([&] { return disconnected == round; }, std::chrono::seconds(5)));
        // Must stop the test on a mismatch, because std::equal below would read past the end of a
        // shorter vector.
        ASSERT_EQ(received.size(), before + burst.size());
        EXPECT_TRUE(std::equal(burst.begin(), burst.end(), received.begin() + static_cast<std::ptrdiff_t>(before)));
        // With a burst of 3 in round 1, a message delivered after the disconnect would leave 2
        // here against 3 received.
        EXPECT_EQ(receivedAtDisconnect.back(), received.size());
    }
    connection->stop();
}

TEST(GLibMainLoopTest, JobsFromOtherThreadsRunOnTheLoopInOrder) {
    GMainContext* context = g_main_context_new();
    GLibMainLoop loop(context);
    std::vector<int> order;
    std::atomic<bool> onLoopThread{true};
    std::thread poster([&] {
        // Posted first but due last: its delay puts it behind the two plain jobs, and it ends the
        // loop.
        loop.postAfter(std::chrono::milliseconds(30), [&] {
            order.push_back(3);
            loop.quit();
        });
        loop.post([&] {
            onLoopThread = onLoopThread && loop.isCurrent();
            order.push_back(1);
        });
        loop.post([&] { order.push_back(2); });
    });
    // Joining before run means all three jobs are queued before any can run, and order is then
    // touched by the test thread alone, so it needs no lock.
    poster.join();
    loop.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(onLoopThread);
    // The same thread counts as the loop's thread only while run is active.
    EXPECT_FALSE(loop.isCurrent());
    g_main_context_unref(context);
}

}  // namespace
}  // namespace fennow
