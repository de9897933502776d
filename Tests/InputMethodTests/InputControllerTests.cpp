#include <gtest/gtest.h>

#include <functional>

#include "InputMethodTestSupport.h"

namespace fennow {
namespace {

using testing::ControllerFixture;
using testing::RecordingClient;
using Kind = LocalIPCMessage::Kind;

ControllerKeyEvent press(std::string c, bool shift = false) {
    ControllerKeyEvent e;
    e.input = IMEKeyInput::makeCharacter(c, shift);
    return e;
}

ControllerKeyEvent pressKey(IMEKeyInput::Kind kind) {
    ControllerKeyEvent e;
    e.input = IMEKeyInput::key(kind);
    return e;
}

ControllerKeyEvent shiftKey(bool release, bool shortcutHeld = false) {
    ControllerKeyEvent e;
    e.isShiftKey = true;
    e.isRelease = release;
    e.shortcutModifierHeld = shortcutHeld;
    return e;
}

class InputControllerTest : public ::testing::Test {
protected:
    ControllerFixture f;
    RecordingClient client;
    std::shared_ptr<TalvixFennowInputController> controller = f.makeController(client);

    void SetUp() override {
        controller->activate();
        f.sent.clear();
    }
    void type(const std::string& letters) {
        for (char c : letters) controller->handleKeyEvent(press(std::string(1, c)));
    }
};

TEST_F(InputControllerTest, KeyWhilePhoneTextIsMarkedCommitsItOnceThenReportsTheKey) {
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(7, "hello", 5));
    EXPECT_EQ(client.calls.back(), "phone:hello@5");

    // The key ended the text: it follows the text through the engine, not back with the reply.
    EXPECT_TRUE(controller->handleKeyEvent(pressKey(IMEKeyInput::Kind::escape)));
    EXPECT_EQ(client.inserted, std::vector<std::string>{"hello"});
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_EQ(f.sent[0], LocalIPCMessage::macInterruptCommitted(7, "hello", CommitReason::macInterrupt));
    EXPECT_EQ(f.sent[1], LocalIPCMessage::physicalKeyPressed());

    controller->handleKeyEvent(pressKey(IMEKeyInput::Kind::escape));
    EXPECT_EQ(f.sentKinds(), (std::vector<Kind>{Kind::macInterruptCommitted, Kind::physicalKeyPressed,
                                                 Kind::physicalKeyPressed}));
    // Late messages for the flushed utterance are ignored; a new utterance is shown.
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(7, "hello there", 11));
    f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(7, "hello there", false));
    EXPECT_EQ(client.inserted.size(), 1u);
    EXPECT_FALSE(f.ipc.activeUtteranceID());
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(8, "next", 4));
    EXPECT_EQ(client.marked, "next");
}

// A key the engine does not take goes back to the program with the reply to the key, and some programs act on
// that before the text the engine committed for the key (xterm through XIM): a key that committed text is passed
// on by the engine after the text, whatever the mode; one that committed nothing goes back as before.
TEST_F(InputControllerTest, AKeyThatCommittedTextFollowsItThroughTheEngine) {
    struct Case {
        const char* what;
        bool keysAsTyped;
        ControllerKeyEvent key;
        const char* passed;
    };
    const Case cases[] = {
        {"a digit", false, press("7"), "pass:7"},
        {"Return", false, pressKey(IMEKeyInput::Kind::enter), "pass:"},
        {"a letter after a takeover", true, press("x"), "pass:x"},
        {"Return after a takeover", true, pressKey(IMEKeyInput::Kind::enter), "pass:"},
    };
    std::uint64_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(++id, "apple banana", 12, c.keysAsTyped));
        client.calls.clear();
        EXPECT_TRUE(controller->handleKeyEvent(c.key));
        EXPECT_EQ(client.calls, (std::vector<std::string>{"insert:apple banana", c.passed}));
        // With nothing marked the key goes back with the reply.
        client.calls.clear();
        EXPECT_FALSE(controller->handleKeyEvent(c.key));
        EXPECT_TRUE(client.calls.empty());
        f.ipc.engineSwitchedAway();
    }
}

TEST_F(InputControllerTest, CommitTextRules) {
    struct Case {
        std::uint64_t commitID;
        bool appendNewline;
        std::string inserted;
        bool phoneStateKept;
    };
    for (const auto& c : {Case{0, false, "t", false}, Case{3, true, "t\n", false}, Case{4, false, "t", true}}) {
        SCOPED_TRACE(c.commitID);
        ControllerFixture fixture;
        RecordingClient field;
        auto ctl = fixture.makeController(field);
        ctl->activate();
        fixture.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(3, "marked", 6));
        fixture.ipc.handleIncomingIPC(LocalIPCMessage::commitText(c.commitID, "t", c.appendNewline));
        EXPECT_EQ(field.inserted, std::vector<std::string>{c.inserted});
        EXPECT_EQ(fixture.ipc.activeUtteranceID().has_value(), c.phoneStateKept);
    }
}

TEST_F(InputControllerTest, EscapedPathFlushesMarkedTextThenIsInserted) {
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(5, "said", 4));
    f.ipc.handleIncomingIPC(LocalIPCMessage::insertEscapedPath("'/tmp/a b.png'"));
    EXPECT_EQ(client.inserted, (std::vector<std::string>{"said", "'/tmp/a b.png'"}));
    EXPECT_EQ(f.sent, std::vector<LocalIPCMessage>{
                          LocalIPCMessage::macInterruptCommitted(5, "said", CommitReason::macInterrupt)});
    f.ipc.handleIncomingIPC(LocalIPCMessage::clearMarkedText());
    EXPECT_EQ(client.marked, "");
}

TEST_F(InputControllerTest, PhoneTextCommitsTheLocalCompositionFirst) {
    type("nihao");
    ASSERT_TRUE(client.candidates);
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(1, "voice", 5));
    EXPECT_EQ(client.inserted, std::vector<std::string>{"你好"});
    EXPECT_FALSE(client.candidates);
    EXPECT_EQ(client.calls.back(), "phone:voice@5");
}

TEST_F(InputControllerTest, AResetCommitsTheEnginesOwnCopyAndFocusOutCommitsNothing) {
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(2, "abc", 3));
    controller->commitComposition();
    EXPECT_EQ(client.inserted, std::vector<std::string>{"abc"});
    EXPECT_EQ(f.sent, std::vector<LocalIPCMessage>{
                          LocalIPCMessage::macInterruptCommitted(2, "abc", CommitReason::macInterrupt)});

    // The field's preedit goes with its focus, uncommitted; the text is pending, not reported.
    f.sent.clear();
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(3, "def", 3));
    controller->deactivate();
    EXPECT_EQ(client.inserted.size(), 1u);
    EXPECT_EQ(f.sentKinds(), (std::vector<Kind>{Kind::imDeactivated}));
    EXPECT_FALSE(f.ipc.activeController());
    EXPECT_EQ(f.ipc.activeMarkedText(), "def");

    // A program that types its own copy (Qt's module) never holds the phone text: neither its reset nor its
    // focus-out types or reports anything; the text stays live, then pending.
    RecordingClient qtField;
    qtField.ownCopy = true;
    auto qt = f.makeController(qtField);
    qt->activate();
    f.sent.clear();
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(5, "ghi", 3));
    qt->commitComposition();
    EXPECT_EQ(f.ipc.activeMarkedText(), "ghi");
    qt->deactivate();
    EXPECT_TRUE(qtField.inserted.empty());
    EXPECT_EQ(f.sentKinds(), (std::vector<Kind>{Kind::imDeactivated}));
    EXPECT_EQ(f.ipc.activeMarkedText(), "ghi");

    // Nothing marked: deactivating reports only the deactivation; empty marked text is never
    // reported; a controller that is not active changes nothing.
    RecordingClient otherField;
    auto other = f.makeController(otherField);
    f.sent.clear();
    other->activate();
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(4, "", 0));
    controller->deactivate();
    other->deactivate();
    EXPECT_EQ(f.sentKinds(), (std::vector<Kind>{Kind::imActivated, Kind::imDeactivated}));
}

TEST_F(InputControllerTest, PasswordFieldGetsNoPhoneTextComposesNothingAndIsReported) {
    controller->setSecureInput(true);
    EXPECT_EQ(f.sent, std::vector<LocalIPCMessage>{LocalIPCMessage::imActivated(std::nullopt, true)});
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(1, "secret", 6));
    f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(1, "secret", false));
    f.ipc.handleIncomingIPC(LocalIPCMessage::insertEscapedPath("/tmp/x"));
    EXPECT_TRUE(client.calls.empty());
    EXPECT_FALSE(controller->handleKeyEvent(press("n")));
    controller->handleCandidateMouseSelection(0);
    EXPECT_TRUE(client.calls.empty());
    EXPECT_TRUE(f.store->counts().empty());

    controller->setSecureInput(false);
    type("ni");
    controller->candidateClicked(0);
    EXPECT_EQ(client.inserted, std::vector<std::string>{"你"});
    EXPECT_FALSE(f.store->counts().empty());
}

TEST_F(InputControllerTest, ShiftTapTogglesTheModeOnlyWhenNothingCameBetween) {
    struct Case {
        const char* name;
        std::vector<ControllerKeyEvent> events;
        bool toggles;
    };
    ControllerKeyEvent letterRelease = press("a");
    letterRelease.isRelease = true;
    ControllerKeyEvent control;
    control.isModifierKey = true;
    const std::vector<Case> cases{
        {"tap", {shiftKey(false), shiftKey(true)}, true},
        {"shift+a", {shiftKey(false), press("A", true), shiftKey(true)}, false},
        {"control held", {shiftKey(false, true), shiftKey(true, true)}, false},
        {"control between", {shiftKey(false), control, shiftKey(true)}, false},
        {"release between", {shiftKey(false), letterRelease, shiftKey(true)}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = f.shared->mode();
        client.calls.clear();
        for (const auto& e : c.events) EXPECT_FALSE(controller->handleKeyEvent(e));
        EXPECT_EQ(f.shared->mode() != before, c.toggles);
        EXPECT_EQ(!client.calls.empty() && client.calls.back().starts_with("toast:"), c.toggles);
    }
}

TEST_F(InputControllerTest, ModeSwitchInsertsTheRawLettersAndEnglishPassesKeys) {
    type("ni");
    controller->handleKeyEvent(shiftKey(false));
    controller->handleKeyEvent(shiftKey(true));
    EXPECT_EQ(client.inserted, std::vector<std::string>{"ni"});
    EXPECT_EQ(client.calls.back(), "toast:En");
    EXPECT_EQ(f.shared->mode(), InputMode::english);
    EXPECT_FALSE(controller->handleKeyEvent(press("n")));
}

TEST_F(InputControllerTest, ReleasesModifiersAndForwardedKeysAreNotPhysicalKeys) {
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(1, "x", 1));
    ControllerKeyEvent release = press("a");
    release.isRelease = true;
    ControllerKeyEvent forwarded = pressKey(IMEKeyInput::Kind::enter);
    forwarded.forwarded = true;
    ControllerKeyEvent modifier;
    modifier.isModifierKey = true;
    for (const auto& e : {release, forwarded, modifier, shiftKey(false)}) EXPECT_FALSE(controller->handleKeyEvent(e));
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(client.marked, "x");
}

TEST_F(InputControllerTest, CandidateListAndClicksUseThePageShown) {
    type("ni");
    ASSERT_TRUE(client.candidates);
    const int total = static_cast<int>(client.candidates->candidates.size());
    ASSERT_GT(total, 9);
    EXPECT_EQ(client.candidates->pageSize, 9);
    controller->handleKeyEvent(pressKey(IMEKeyInput::Kind::pageDown));
    EXPECT_EQ(client.candidates->selectedIndex, 9);
    EXPECT_EQ(client.candidates->currentPageIndex(), 1);
    const std::string expected = client.candidates->candidates[9].text;
    controller->candidateClicked(0);
    EXPECT_EQ(client.inserted, std::vector<std::string>{expected});
    EXPECT_FALSE(client.candidates);
}

TEST_F(InputControllerTest, FlushedIDsBelongToOnePhoneSessionAndOneConnection) {
    struct Case {
        const char* name;
        std::function<void()> boundary;
        bool shownAgain;
    };
    const std::vector<Case> cases{
        {"plain clear", [&] { f.ipc.handleIncomingIPC(LocalIPCMessage::clearMarkedText()); }, false},
        {"session boundary", [&] { f.ipc.handleIncomingIPC(LocalIPCMessage::clearMarkedText(2)); }, true},
        {"new connection", [&] { f.ipc.handleConnected(); }, true},
    };
    std::uint64_t id = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(id, "said", 4));
        controller->handleKeyEvent(pressKey(IMEKeyInput::Kind::escape));
        c.boundary();
        client.inserted.clear();
        // The next phone numbers its utterances from 1 again.
        f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(id, "again", 5));
        EXPECT_EQ(client.marked, c.shownAgain ? "again" : "");
        f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(id, "again.", false));
        EXPECT_EQ(client.inserted, c.shownAgain ? std::vector<std::string>{"again."} : std::vector<std::string>{});
        ++id;
    }
}

TEST_F(InputControllerTest, PendingPhoneTextIsShownByTheNextOrdinaryFieldAndNeverByAPasswordField) {
    controller->deactivate();
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(1, "pending", 7));
    RecordingClient passwordField;
    auto password = f.makeController(passwordField);
    password->setSecureInput(true);
    password->activate();
    EXPECT_FALSE(password->handleKeyEvent(press("x")));
    password->commitComposition();
    password->deactivate();
    EXPECT_TRUE(passwordField.calls.empty());

    controller->activate();
    EXPECT_EQ(client.marked, "pending");
    // The companion's commit of it goes to the field that has focus.
    f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(1, "pending.", false));
    EXPECT_EQ(client.inserted, std::vector<std::string>{"pending."});
    EXPECT_FALSE(f.ipc.activeUtteranceID());
}

TEST_F(InputControllerTest, AFieldThatTurnsIntoAPasswordFieldLosesThePhoneTextItShows) {
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(1, "secret words", 12));
    controller->setSecureInput(true);
    EXPECT_EQ(client.marked, "");
    EXPECT_EQ(client.calls.back(), "phone:@0");
    EXPECT_FALSE(controller->handleKeyEvent(press("x")));
    controller->commitComposition();
    controller->deactivate();
    EXPECT_TRUE(client.inserted.empty());
    for (const auto& m : f.sent) EXPECT_NE(m.kind(), Kind::macInterruptCommitted);
}

TEST_F(InputControllerTest, EachOwnerClearsOnlyItsOwnMarkedText) {
    type("nihao");
    const auto shown = client.marked;
    ASSERT_FALSE(shown.empty());
    const auto calls = client.calls.size();
    f.ipc.handleIncomingIPC(LocalIPCMessage::clearMarkedText(1));
    EXPECT_EQ(client.calls.size(), calls);  // the composition is not the phone's to clear
    EXPECT_EQ(client.marked, shown);
    controller->handleKeyEvent(pressKey(IMEKeyInput::Kind::space));
    EXPECT_EQ(client.inserted, std::vector<std::string>{"你好"});

    // Phone text is cleared by the phone's clear; the composition's own clear leaves it alone.
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(2, "voice", 5));
    controller->applyMarkedText("", 0, InputClient::MarkedTextOwner::localComposition);
    EXPECT_EQ(client.marked, "voice");
    f.ipc.handleIncomingIPC(LocalIPCMessage::clearMarkedText());
    EXPECT_EQ(client.marked, "");
}

TEST_F(InputControllerTest, LosingFocusDropsTheCompositionWithoutTypingIt) {
    type("nihao");
    controller->deactivate();
    EXPECT_TRUE(client.inserted.empty());
    EXPECT_FALSE(client.candidates);
    ASSERT_TRUE(controller->localSession());
    EXPECT_FALSE(controller->localSession()->isComposing());
    controller->activate();
    type("ni");
    controller->handleKeyEvent(pressKey(IMEKeyInput::Kind::space));
    EXPECT_EQ(client.inserted, std::vector<std::string>{"你"});
}

// After text the companion typed in place of the user's own input source, keys go to the field as typed (the
// user's layout, nothing composed) until the engine is switched away; text the user's own choice of our engine
// received leaves Pinyin as it was.
TEST_F(InputControllerTest, KeysAfterATakeoverGoToTheFieldAsTypedUntilTheEngineIsSwitchedAway) {
    f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(1, "ls", false, true));
    f.sent.clear();
    for (const auto& key : {press("s"), press("d"), press("H", true), pressKey(IMEKeyInput::Kind::space)}) {
        EXPECT_FALSE(controller->handleKeyEvent(key));
    }
    EXPECT_EQ(client.marked, "");
    EXPECT_EQ(f.sent.size(), 4u);  // each is still the user's key
    f.ipc.engineSwitchedAway();
    type("n");
    EXPECT_EQ(client.marked, "n");
    controller->handleKeyEvent(pressKey(IMEKeyInput::Kind::escape));

    f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(2, "mine ", false));
    type("n");
    EXPECT_EQ(client.marked, "n");
}

ControllerKeyEvent released(ControllerKeyEvent e) {
    e.isRelease = true;
    return e;
}

TEST(InputControllerStartTest, KeysTypedWhileTheLexiconLoadsAreHeldInOrderAndHandledOnceItIsThere) {
    ControllerFixture f(false);
    RecordingClient client;
    auto controller = f.makeController(client);
    controller->activate();
    f.sent.clear();
    for (char c : std::string("nihao")) {
        EXPECT_TRUE(controller->handleKeyEvent(press(std::string(1, c))));
        EXPECT_TRUE(controller->handleKeyEvent(released(press(std::string(1, c)))));
    }
    EXPECT_TRUE(client.calls.empty());
    EXPECT_TRUE(f.sent.empty());
    f.shared->preload();
    ASSERT_TRUE(f.loop.runUntil([&] { return !f.sent.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(f.sent.size(), 5u);  // one physical key each
    EXPECT_EQ(client.marked, "ni hao");
    for (const auto& call : client.calls) EXPECT_TRUE(call.starts_with("local:") || call.ends_with("^")) << call;
    EXPECT_TRUE(controller->handleKeyEvent(pressKey(IMEKeyInput::Kind::space)));
    EXPECT_EQ(client.inserted, std::vector<std::string>{"你好"});
}

TEST(InputControllerStartTest, KeysHeldPastTheLimitGoOnAsTypedToTheEndOfTheWord) {
    ControllerFixture f(false);
    RecordingClient client;
    auto controller = f.makeController(client, std::chrono::milliseconds(20));
    controller->activate();
    EXPECT_TRUE(controller->handleKeyEvent(press("n")));
    EXPECT_TRUE(controller->handleKeyEvent(press("i")));
    ASSERT_TRUE(f.loop.runUntil([&] { return client.calls.size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(client.calls, (std::vector<std::string>{"pass:n", "pass:i"}));
    f.shared->preload();
    ASSERT_TRUE(f.loop.runUntil([&] { return f.shared->engine() != nullptr; }, std::chrono::seconds(10)));
    // The word begun goes on as typed; the next one is composed.
    EXPECT_FALSE(controller->handleKeyEvent(press("h")));
    EXPECT_FALSE(controller->handleKeyEvent(pressKey(IMEKeyInput::Kind::space)));
    EXPECT_TRUE(controller->handleKeyEvent(press("n")));
    EXPECT_EQ(client.marked, "n");
}

TEST(InputControllerStartTest, PhoneTextArrivingWhileKeysAreHeldComesAfterThem) {
    ControllerFixture f(false);
    RecordingClient client;
    auto controller = f.makeController(client);
    controller->activate();
    EXPECT_TRUE(controller->handleKeyEvent(press("o")));
    EXPECT_TRUE(controller->handleKeyEvent(press("k")));
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(1, "voice", 5));
    EXPECT_EQ(client.calls, (std::vector<std::string>{"pass:o", "pass:k", "phone:voice@5"}));
}

// A key held while the lexicon loads commits the marked phone text when the next message of that utterance
// lets it go: that utterance is done, and its later text is neither marked nor typed again.
TEST(InputControllerStartTest, AHeldKeyThatCommitsPhoneTextEndsItsUtterance) {
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "revision");
        ControllerFixture f(false);
        RecordingClient client;
        auto controller = f.makeController(client);
        controller->activate();
        f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(1, "alpha", 5));
        EXPECT_TRUE(controller->handleKeyEvent(press("x")));
        f.ipc.handleIncomingIPC(commit ? LocalIPCMessage::commitText(1, "alpha beta", false)
                                       : LocalIPCMessage::setMarkedText(1, "alpha beta", 10));
        EXPECT_EQ(client.calls, (std::vector<std::string>{"phone:alpha@5", "insert:alpha", "pass:x"}));
        EXPECT_EQ(client.marked, "");
    }
}

TEST(SettledWordsTest, AWordSettlesWhenTwoRevisionsAgreeOnItAndAWordFollows) {
    struct Case {
        const char* previous;
        const char* current;
        const char* settled;
    };
    const Case cases[] = {
        {"", "one two three", ""},                      // the first revision: nothing agreed yet
        {"one", "one two", "one "},                     // the last word of the revision before, unchanged
        {"one two", "one two three", "one two "},       // ...
        {"one two three", "one two three", "one two "},  // the newest revision's last word never settles
        {"one tw", "one two three", "one "},            // a word that grew since has not settled
        {"I scream", "ice cream for", ""},              // reworded
        {"a b c d", "a b x d e", "a b "},               // settled up to the first change
        {" lead", " lead on", " lead "},                // white space before and after belongs to the words
        {"你好世界", "你好世界啊", ""},                  // no spaces: one word, typed at the commit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.previous) + " -> " + c.current);
        EXPECT_EQ(std::string(c.current).substr(0, IMKIPCFennow::settledLength(c.previous, c.current)), c.settled);
    }
}

TEST(SettledWordsTest, WhatIsLeftToTypeAfterTheSettledWords) {
    struct Case {
        const char* text;
        const char* typed;
        const char* rest;
        const char* changed;
    };
    const Case cases[] = {
        {"one two three", "one two ", "three", ""},
        {"one two", "", "one two", ""},
        {"ice cream for", "I ", "cream for", "ice"},          // the field keeps "I": one word skipped, named
        {"Hello world, how", "hello world ", "how", "Hello world,"},
        {"one", "one two ", "", ""},                          // fewer words than typed: nothing left
        {"one three four", "one two ", "four", "three"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " | " + c.text);
        std::string changed;
        const std::string text = c.text;
        EXPECT_EQ(text.substr(IMKIPCFennow::untypedStart(text, c.typed, &changed)), c.rest);
        EXPECT_EQ(changed, c.changed);
    }
}

// A program that types its own copy of marked text (Qt's module, a program not yet named): the phone text is
// shown beside the field, its words are typed as they settle, the rest at the commit; a reset types nothing;
// what the phone rewords after it was typed is named to it; every word reaches the field once.
TEST(SettledWordsTest, AProgramThatTypesItsOwnCopyGetsSettledWordsAndTheRestOnce) {
    ControllerFixture f;
    RecordingClient qtField;
    qtField.ownCopy = true;
    auto qt = f.makeController(qtField);
    qt->activate();
    f.sent.clear();

    const char* revisions[] = {"one", "one two", "one two three", "one two three four"};
    for (const char* text : revisions) {
        f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(1, text, 0));
        qt->commitComposition();  // a click in the field: the program resets its context
    }
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(1, "one two three four", 0));  // shown again
    EXPECT_EQ(qtField.inserted, (std::vector<std::string>{"one ", "two ", "three "}));
    EXPECT_EQ(qtField.marked, "four");
    f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(1, "one two three four five", false));
    EXPECT_EQ(qtField.inserted, (std::vector<std::string>{"one ", "two ", "three ", "four five"}));
    EXPECT_EQ(qtField.marked, "");
    EXPECT_TRUE(f.sent.empty()) << "every word typed: nothing to report";

    // Reworded after "I " was typed: the field keeps it, the rest follows it, and the phone hears which word
    // of its text is not in the field.
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(2, "I", 1));
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(2, "I scream", 8));
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(2, "ice cream for", 13));
    EXPECT_EQ(qtField.calls.back(), "phone:cream for@9");
    f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(2, "ice cream for you", false));
    EXPECT_EQ(qtField.inserted.back(), "cream for you");
    EXPECT_EQ(f.sent, std::vector<LocalIPCMessage>{LocalIPCMessage::textNotTyped(2, "ice", true)});

    // A commit of nothing but settled words types nothing more and ends the live text.
    f.sent.clear();
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(6, "to be", 5));
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(6, "to be done", 10));
    f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(6, "to be ", false));
    EXPECT_EQ(qtField.inserted.back(), "to be ");
    EXPECT_EQ(qtField.marked, "");
    EXPECT_TRUE(f.sent.empty());

    // A key: the rest is typed and the whole text reported, so the companion types only what the phone adds.
    f.sent.clear();
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(3, "red", 3));
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(3, "red green", 9));
    qt->handleKeyEvent(pressKey(IMEKeyInput::Kind::escape));
    EXPECT_EQ(qtField.inserted.back(), "green");
    EXPECT_EQ(f.sent.at(0), LocalIPCMessage::macInterruptCommitted(3, "red green", CommitReason::macInterrupt));

    // Settled words whose fence finds the focus gone are named to the phone; the utterance goes on, and what
    // is left follows the focus to an ordinary field as its preedit.
    f.sent.clear();
    qtField.holdConfirmations = true;
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(4, "sun", 3));
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(4, "sun moon", 8));
    qt->deactivate();
    qtField.heldConfirmations.at(0)(false);
    EXPECT_EQ(f.sent, (std::vector<LocalIPCMessage>{LocalIPCMessage::imDeactivated(),
                                                    LocalIPCMessage::textNotTyped(4, "sun ", true)}));
    RecordingClient gtkField;
    auto gtk = f.makeController(gtkField);
    gtk->activate();
    EXPECT_EQ(gtkField.calls.back(), "phone:moon@4");
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(4, "sun moon star", 13));
    EXPECT_TRUE(gtkField.inserted.empty()) << "an ordinary field holds the text as preedit";
    EXPECT_EQ(gtkField.calls.back(), "phone:moon star@9");
    f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(4, "sun moon star", false));
    EXPECT_EQ(gtkField.inserted, std::vector<std::string>{"moon star"});
}

// Text is reported as committed only once the desktop is known to have taken it; text that no field took, or
// that may have gone to no field, is reported as not typed, never as committed.
TEST(InputControllerIPCTest, OnlyTextKnownToBeTypedIsReportedAsCommitted) {
    ControllerFixture f;
    RecordingClient client;
    client.holdConfirmations = true;
    auto controller = f.makeController(client);
    controller->activate();
    f.sent.clear();

    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(1, "alpha", 5));
    controller->commitComposition();  // a reset: the engine commits its own copy
    EXPECT_EQ(client.inserted, std::vector<std::string>{"alpha"});
    EXPECT_TRUE(f.sent.empty()) << "not reported before the desktop took it";
    client.heldConfirmations.at(0)(true);
    EXPECT_EQ(f.sent, std::vector<LocalIPCMessage>{
                          LocalIPCMessage::macInterruptCommitted(1, "alpha", CommitReason::macInterrupt)});

    f.sent.clear();
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(2, "beta", 4));
    controller->handleKeyEvent(pressKey(IMEKeyInput::Kind::escape));
    client.heldConfirmations.at(1)(false);  // the focus left every field meanwhile
    f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(3, "gamma", true));
    client.heldConfirmations.at(2)(false);
    EXPECT_EQ(f.sent, (std::vector<LocalIPCMessage>{LocalIPCMessage::physicalKeyPressed(),
                                                    LocalIPCMessage::textNotTyped(2, "beta"),
                                                    LocalIPCMessage::textNotTyped(3, "gamma\n")}));

    // No field: the companion's commit is reported at once; focus leaving a field commits nothing.
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(4, "delta", 5));
    controller->deactivate();
    EXPECT_EQ(client.inserted.size(), 3u);
    f.sent.clear();
    f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(4, "delta", false));
    EXPECT_EQ(f.sent, std::vector<LocalIPCMessage>{LocalIPCMessage::textNotTyped(4, "delta")});
}

// The rest of an utterance committed here (what the phone added before it heard) is typed although the
// utterance is flushed, and leaves the next utterance's marked text where it was.
TEST(InputControllerIPCTest, TheRestOfAFlushedUtteranceIsTypedAndMarkedTextStays) {
    ControllerFixture f;
    RecordingClient client;
    auto controller = f.makeController(client);
    controller->activate();
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(1, "alpha", 5));
    controller->commitComposition();
    f.ipc.handleIncomingIPC(LocalIPCMessage::commitText(1, "alpha beta", false));  // in flight: ignored
    f.ipc.handleIncomingIPC(LocalIPCMessage::setMarkedText(2, "next", 4));
    f.ipc.handleIncomingIPC(LocalIPCMessage::commitRest(1, " beta"));
    EXPECT_EQ(client.inserted, (std::vector<std::string>{"alpha", " beta"}));
    EXPECT_EQ(client.marked, "next");
}

TEST(InputControllerIPCTest, PingIsAnsweredAndReconnectAnnouncesTheActiveFieldOrThatThereIsNone) {
    ControllerFixture f;
    f.ipc.handleIncomingIPC(LocalIPCMessage::ping());
    f.ipc.handleConnected();  // no active field: the companion hears that no field takes text here
    EXPECT_EQ(f.sent, (std::vector<LocalIPCMessage>{LocalIPCMessage::pong(), LocalIPCMessage::imDeactivated()}));
    RecordingClient client;
    auto controller = f.makeController(client);
    controller->activate();
    f.sent.clear();
    f.ipc.handleConnected();
    EXPECT_EQ(f.sent, std::vector<LocalIPCMessage>{LocalIPCMessage::imActivated(std::nullopt)});
}

TEST(CursorConversionTest, UTF16OffsetsBecomeCharacterOffsets) {
    const std::string text = "a\U0001D11Eb中";  // a, G clef (2 units), b, 中
    struct Case {
        std::int64_t utf16;
        int characters;
    };
    for (const auto& c : {Case{-3, 0}, Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 2}, Case{4, 3}, Case{5, 4},
                          Case{99, 4}}) {
        EXPECT_EQ(utf16OffsetToCharacterOffset(text, c.utf16), c.characters) << c.utf16;
    }
    EXPECT_EQ(utf16Length(text), 5);
}

}  // namespace
}  // namespace fennow
