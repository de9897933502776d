/*
 * Drives LocalInputSession key by key and checks both the action each key returns and the state
 * left behind. The fixture wires one in-memory store to an engine over a five-word "ni" lexicon,
 * and sessions made from it share that store, so a word picked earlier in a test can change the
 * order of candidates later in the same test. Letters build up a raw buffer; choosing a candidate
 * uses up part of it, and text is committed only when no letters remain. The last session test
 * replaces fixed scripts with random keys and checks rules that must hold after every step.
 */
#include "FennowIME/LocalInputSession.h"

#include "ImeTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace fennow {
namespace {

using Kind = IMEKeyInput::Kind;
using Action = IMESessionAction;

// "ni" has five words, so a page size of 3 gives a full page and a short one of two. "ni hao"
// exists as a word of its own, so "nihao" offers both the whole word and its first syllable.
constexpr const char* kLexicon =
    "ni\t\u4f60:1000,\u5c3c:500,\u6ce5:300,\u9006:200,\u817b:100\n"
    "hao\t\u597d:2000,\u53f7:800\n"
    "ni hao\t\u4f60\u597d:950\n";

class LocalInputSessionTest : public ::testing::Test {
protected:
    LocalInputSessionTest() : store(testing::memoryStore()), engine(testing::makeEngine(kLexicon, store)) {}

    LocalInputSession makeSession(int pageSize = 9, bool punctuation = true) {
        return LocalInputSession(engine, InputMode::chinese, punctuation, pageSize);
    }

    // Feeds the text one byte at a time, so it suits ASCII letters only, and returns just the
    // action of the last key.
    static Action type(LocalInputSession& session, std::string_view letters) {
        Action last = Action::notHandled();
        for (char c : letters) {
            last = session.handleKey(IMEKeyInput::makeCharacter(std::string(1, c)), false);
        }
        return last;
    }

    static Action press(LocalInputSession& session, Kind kind, bool capsLock = false) {
        return session.handleKey(IMEKeyInput::key(kind), capsLock);
    }

    // Passes the whole string as one key, which lets a test send a multi-byte character such as a
    // full-width digit.
    static Action key(LocalInputSession& session, std::string_view c, bool shift = false, bool capsLock = false) {
        return session.handleKey(IMEKeyInput::makeCharacter(c, shift), capsLock);
    }

    // Must stay declared before engine: members are initialized in declaration order, and the
    // engine is built from this store. Tests also read it to see what a session learned.
    std::shared_ptr<UserFrequencyStore> store;
    std::shared_ptr<const PinyinEngine> engine;
};

TEST(IMEPreeditState, Paging) {
    std::vector<PinyinCandidate> candidates(7, PinyinCandidate{"x", "", 1, false});
    for (int i = 0; i < 7; ++i) {
        candidates[static_cast<std::size_t>(i)].text = std::to_string(i);
    }
    // Index 4 with 3 per page lies on page 4 / 3 = 1, which starts at 3 and holds items 3 to 5.
    // Seven items need three pages, the last with only item 6.
    const auto state = IMEPreeditState::make("p", candidates, 4, 3);
    EXPECT_EQ(state.currentPageIndex(), 1);
    EXPECT_EQ(state.totalPages(), 3);
    EXPECT_EQ(state.currentPageStartIndex(), 3);
    ASSERT_EQ(state.currentPageCandidates().size(), 3u);
    EXPECT_EQ(state.currentPageCandidates().front().text, "3");
    const auto last = IMEPreeditState::make("p", candidates, 6, 3);
    EXPECT_EQ(last.currentPageCandidates().size(), 1u);
    // A page size of 0 is raised to 1, which keeps the page arithmetic away from a division by
    // zero.
    EXPECT_EQ(IMEPreeditState::make("p", candidates, 0, 0).pageSize, 1);
    const auto empty = IMEPreeditState::make("p", {}, 0, 3);
    EXPECT_EQ(empty.totalPages(), 0);
    EXPECT_TRUE(empty.currentPageCandidates().empty());
}

TEST_F(LocalInputSessionTest, TypingShowsSegmentedPreeditAndSpaceCommitsTheHighlight) {
    auto session = makeSession();
    const auto shown = type(session, "nihao");
    ASSERT_EQ(shown.kind, Action::Kind::updatePreedit);
    EXPECT_EQ(shown.state.preeditText, "ni hao");
    EXPECT_EQ(shown.state.candidates.front().text, "\u4f60\u597d");
    EXPECT_EQ(shown.state.pageSize, 9);
    // The highlighted word uses up all five letters, so nothing is left to convert and the text is
    // committed at once.
    EXPECT_EQ(press(session, Kind::space), Action::commit("\u4f60\u597d"));
    EXPECT_FALSE(session.isComposing());
    // One pick adds 500,000 to a word under its key; the tests on reordering below rest on this
    // number.
    EXPECT_EQ(store->boost("ni hao", "\u4f60\u597d"), 500'000);
}

TEST_F(LocalInputSessionTest, ChoosingAShorterWordConvertsTheRestAgain) {
    auto session = makeSession();
    type(session, "nihao");
    press(session, Kind::arrowRight);  // 你 (ni only)
    // 你 covers only "ni", so space commits nothing yet. The session keeps 你 as chosen text,
    // converts "hao" afresh and starts again at index 0.
    const auto rest = press(session, Kind::space);
    ASSERT_EQ(rest.kind, Action::Kind::updatePreedit);
    EXPECT_EQ(rest.state.preeditText, "\u4f60hao");
    EXPECT_EQ(rest.state.candidates.front().text, "\u597d");
    EXPECT_EQ(rest.state.selectedIndex, 0);
    EXPECT_EQ(session.rawBuffer(), "hao");
    // The commit joins the text chosen earlier with the last choice, so the application receives
    // the phrase in one piece.
    EXPECT_EQ(press(session, Kind::space), Action::commit("\u4f60\u597d"));

    // With an apostrophe after the chosen syllable it is dropped too.
    type(session, "ni'hao");
    EXPECT_EQ(key(session, "2").kind, Action::Kind::updatePreedit);  // 你, consumed "ni'"
    EXPECT_EQ(session.rawBuffer(), "hao");
}

TEST_F(LocalInputSessionTest, BackspaceRemovesLettersThenChosenText) {
    auto session = makeSession();
    type(session, "nihao");
    key(session, "2");  // 你
    // Three presses empty "hao" and leave 你 as chosen text. The fourth removes 你 as one character,
    // although it takes three bytes in UTF-8.
    for (int i = 0; i < 3; ++i) {
        press(session, Kind::backspace);
    }
    const auto onlyChosen = press(session, Kind::backspace);
    EXPECT_EQ(onlyChosen, Action::clearPreedit());  // 你 was the last character
    EXPECT_FALSE(session.isComposing());

    type(session, "nihao");
    key(session, "2");
    press(session, Kind::backspace);
    press(session, Kind::backspace);
    const auto after = press(session, Kind::backspace);
    // With the letters gone but 你 still held, the session is composing without any candidates. The
    // next backspace clears it, and the one after that belongs to the application.
    ASSERT_EQ(after.kind, Action::Kind::updatePreedit);
    EXPECT_EQ(after.state.preeditText, "\u4f60");
    EXPECT_TRUE(after.state.candidates.empty());
    EXPECT_EQ(press(session, Kind::backspace), Action::clearPreedit());
    EXPECT_EQ(press(session, Kind::backspace), Action::notHandled());
}

TEST_F(LocalInputSessionTest, SpaceWithOnlyChosenTextLeftCommitsItAndPassesTheSpace) {
    auto session = makeSession();
    type(session, "nihao");
    key(session, "2");  // 你, "hao" left
    for (int i = 0; i < 3; ++i) {
        press(session, Kind::backspace);
    }
    ASSERT_TRUE(session.isComposing());
    // There is no candidate left for space to choose, so the held text is committed and the space
    // itself goes on to the application.
    EXPECT_EQ(press(session, Kind::space), Action::commitAndPassthrough("\u4f60"));
    EXPECT_FALSE(session.isComposing());
    EXPECT_EQ(key(session, ","), Action::commit("\uFF0C"));
}

TEST_F(LocalInputSessionTest, DigitsSelectOnTheCurrentPage) {
    auto session = makeSession(3);
    const auto shown = type(session, "ni");  // 你 尼 泥 逆 腻
    ASSERT_EQ(shown.state.candidates.size(), 5u);
    // Pages hold indexes 0 to 2 and 3 to 4, so this moves the highlight to 3. Digit 3 would mean
    // index 3 + 2 = 5, past the end, and changes nothing; digit 2 means index 4, which is 腻.
    press(session, Kind::pageDown);
    const auto unchanged = key(session, "3");  // page 2 holds two candidates
    ASSERT_EQ(unchanged.kind, Action::Kind::updatePreedit);
    EXPECT_EQ(unchanged.state.selectedIndex, 3);
    EXPECT_EQ(key(session, "2"), Action::commit("\u817b"));

    type(session, "ni");  // 腻 now leads: it was just picked
    EXPECT_EQ(key(session, "\uFF12"), Action::commit("\u4f60"));  // a full-width digit selects as well

    // 你 leads again: both words now have one pick, so their lexicon weights decide, 1000 against
    // 100.
    type(session, "ni");
    // Candidates are numbered from 1, so 0 selects none. It commits the highlight and passes
    // through as a digit, which is why the next "." stays a plain point.
    EXPECT_EQ(key(session, "0"), Action::commitAndPassthrough("\u4f60"));
    EXPECT_EQ(key(session, "."), Action::commit("."));  // decimal point after the digit
}

TEST_F(LocalInputSessionTest, ArrowsWrapAndPagesStopAtTheEnds) {
    auto session = makeSession(3);
    type(session, "ni");
    // Arrows move by one and wrap: 0 to 4, 4 to 0, then 0 to 4. Page keys land on the first item
    // of a page and stop at the ends, so pageUp from 4 gives 0 and stays there, while pageDown on
    // the last page stays at 3. While composing, "=" and "-" act as page keys.
    EXPECT_EQ(press(session, Kind::arrowLeft).state.selectedIndex, 4);
    EXPECT_EQ(press(session, Kind::arrowDown).state.selectedIndex, 0);
    EXPECT_EQ(press(session, Kind::arrowUp).state.selectedIndex, 4);
    EXPECT_EQ(press(session, Kind::pageUp).state.selectedIndex, 0);
    EXPECT_EQ(press(session, Kind::pageUp).state.selectedIndex, 0);
    EXPECT_EQ(key(session, "=").state.selectedIndex, 3);
    EXPECT_EQ(press(session, Kind::pageDown).state.selectedIndex, 3);
    EXPECT_EQ(key(session, "-").state.selectedIndex, 0);
    EXPECT_EQ(press(session, Kind::arrowRight).state.selectedIndex, 1);
    EXPECT_EQ(press(session, Kind::space), Action::commit("\u5c3c"));
}

TEST_F(LocalInputSessionTest, Apostrophes) {
    auto session = makeSession();
    EXPECT_EQ(key(session, "'"), Action::commit("\u2018"));  // nothing composed: punctuation
    type(session, "ni");
    key(session, "'");
    key(session, "'");
    // A second apostrophe in a row is swallowed, so the buffer never collects empty separators
    // here.
    EXPECT_EQ(session.rawBuffer(), "ni'");
    press(session, Kind::escape);

    type(session, "nihao");
    press(session, Kind::arrowRight);
    press(session, Kind::space);  // 你 chosen, "hao" left
    for (int i = 0; i < 3; ++i) {
        press(session, Kind::backspace);
    }
    // The session still counts as composing, so the apostrophe is not turned into a quotation
    // mark. With no letters for it to separate, it is not stored either.
    const auto onlyChosen = key(session, "'");
    ASSERT_EQ(onlyChosen.kind, Action::Kind::updatePreedit);
    EXPECT_EQ(session.rawBuffer(), "");
    EXPECT_EQ(onlyChosen.state.preeditText, "\u4f60");
}

TEST_F(LocalInputSessionTest, EnterTabEscapeAndShortcuts) {
    auto session = makeSession();
    type(session, "nihao");
    // Enter and Tab give the letters as typed, without the space shown in the preedit. A modifier
    // shortcut below commits the highlighted word instead, and like Tab it still reaches the
    // application.
    EXPECT_EQ(press(session, Kind::enter), Action::commit("nihao"));
    type(session, "nihao");
    EXPECT_EQ(press(session, Kind::tab), Action::commitAndPassthrough("nihao"));
    type(session, "nihao");
    EXPECT_EQ(press(session, Kind::escape), Action::clearPreedit());
    EXPECT_FALSE(session.isComposing());
    type(session, "nihao");
    EXPECT_EQ(press(session, Kind::modifierShortcut), Action::commitAndPassthrough("\u4f60\u597d"));
    // With nothing composed, these keys must be left to the application; claiming one would break
    // ordinary editing.
    for (Kind k : {Kind::enter, Kind::tab, Kind::escape, Kind::backspace, Kind::arrowLeft, Kind::pageDown,
                   Kind::modifierShortcut}) {
        EXPECT_EQ(press(session, k), Action::notHandled());
    }
}

TEST_F(LocalInputSessionTest, PunctuationAndOtherCharacters) {
    auto session = makeSession();
    EXPECT_EQ(key(session, ","), Action::commit("\uFF0C"));
    EXPECT_EQ(key(session, "?", true), Action::commit("\uFF1F"));
    type(session, "nihao");
    // The highlight and the converted comma arrive in one commit, so their order is fixed.
    EXPECT_EQ(key(session, ","), Action::commit("\u4f60\u597d\uFF0C"));
    type(session, "nihao");
    // "#" is not converted, so the word is committed and the key is passed on. Once idle, the same
    // key is simply not handled.
    EXPECT_EQ(key(session, "#"), Action::commitAndPassthrough("\u4f60\u597d"));
    EXPECT_EQ(key(session, "#"), Action::notHandled());
    type(session, "nihao");
    EXPECT_EQ(key(session, "?", true), Action::commitAndPassthrough("nihao"));  // Shift: the letters as typed
    type(session, "nihao");
    // An upper-case letter ends the composition with the raw letters, not with the highlighted
    // word.
    EXPECT_EQ(key(session, "A"), Action::commitAndPassthrough("nihao"));
    EXPECT_EQ(key(session, "A"), Action::notHandled());

    auto off = makeSession(9, false);
    EXPECT_EQ(key(off, ","), Action::notHandled());
    type(off, "nihao");
    // With Chinese punctuation off, the comma still commits the highlight but passes through
    // unconverted. The switch below takes effect on an existing session at once.
    EXPECT_EQ(key(off, ","), Action::commitAndPassthrough("\u4f60\u597d"));
    off.setChinesePunctuationEnabled(true);
    EXPECT_EQ(key(off, ","), Action::commit("\uFF0C"));
}

// A digit that passes through is remembered, so a following "." is committed as a plain point, as
// in 3.5. Without that memory it becomes the Chinese full stop.
TEST_F(LocalInputSessionTest, DigitFlagAcrossKeys) {
    auto session = makeSession();
    EXPECT_EQ(key(session, "3"), Action::notHandled());
    EXPECT_EQ(key(session, "."), Action::commit("."));
    EXPECT_EQ(key(session, "3"), Action::notHandled());
    EXPECT_EQ(press(session, Kind::space), Action::notHandled());  // a space clears the flag
    EXPECT_EQ(key(session, "."), Action::commit("\u3002"));
}

TEST_F(LocalInputSessionTest, EnglishModeAndCapsLockPassLettersThrough) {
    auto session = makeSession();
    type(session, "ni");
    // Caps Lock commits the pending letters as typed and lets the new letter through, so no letter
    // is lost.
    EXPECT_EQ(key(session, "h", false, true), Action::commitAndPassthrough("ni"));
    EXPECT_EQ(key(session, "h", false, true), Action::notHandled());

    EXPECT_EQ(session.setMode(InputMode::chinese), std::nullopt);
    type(session, "ni");
    // Setting the mode already in force returns no text and leaves the composition alone. A real
    // change returns the pending letters, and the caller has to insert them.
    EXPECT_EQ(session.setMode(InputMode::chinese), std::nullopt);
    EXPECT_TRUE(session.isComposing());
    EXPECT_EQ(session.setMode(InputMode::english), "ni");
    EXPECT_EQ(session.mode(), InputMode::english);
    EXPECT_EQ(key(session, "n"), Action::notHandled());
    EXPECT_EQ(key(session, "5"), Action::notHandled());
    const auto [mode, text] = session.toggleMode();
    EXPECT_EQ(mode, InputMode::chinese);
    EXPECT_EQ(text, std::nullopt);
    // The digit memory is kept in English mode too and survives the switch back to Chinese.
    EXPECT_EQ(key(session, "."), Action::commit("."));  // the digit typed in English mode
}

TEST_F(LocalInputSessionTest, SelectionLearnsButNotTheRawFallback) {
    auto session = makeSession();
    type(session, "zzz");
    // An index outside the list is refused without touching the composition, as the valid choice
    // of index 0 afterwards shows.
    EXPECT_EQ(session.selectCandidate(5), Action::notHandled());
    EXPECT_EQ(session.selectCandidate(-1), Action::notHandled());
    EXPECT_EQ(session.selectCandidate(0), Action::commit("zzz"));
    // "zzz" has no word, so the only candidate is the raw text. Learning it would fill the store
    // with typing errors.
    EXPECT_TRUE(store->counts().empty());
    EXPECT_EQ(session.selectCandidate(0), Action::notHandled());

    type(session, "ni");
    EXPECT_EQ(session.selectCandidate(1), Action::commit("\u5c3c"));
    // 尼 now scores 500 + 500,000, ahead of 你 with 1000, so space picks it without moving the
    // highlight.
    type(session, "ni");
    const auto learned = press(session, Kind::space);
    EXPECT_EQ(learned, Action::commit("\u5c3c"));  // one pick outranks a 500-point difference
}

// Sends 5000 random keys and checks only rules that hold whatever the history. The fixed seed
// makes a failure repeat when the same build runs again.
TEST_F(LocalInputSessionTest, RandomKeysKeepTheSessionConsistent) {
    auto session = makeSession(4);
    std::mt19937 random(4242);
    const std::vector<std::string> characters = {"n", "i", "h", "a", "o", "'", "1", "5", "0", ",", ".", "\"",
                                                 "-", "=", "A", "#", "\u00e9", "\uFF13", "z", "x"};
    for (int step = 0; step < 5000; ++step) {
        IMEKeyInput input;
        if (random() % 3 == 0) {
            // Casts the values 1 to 12 to key kinds; character keys come from the other branch.
            // The range must follow the enumeration if kinds are added or removed.
            input = IMEKeyInput::key(static_cast<Kind>(1 + random() % 12));
        } else {
            input = IMEKeyInput::makeCharacter(characters[random() % characters.size()], random() % 8 == 0);
        }
        const auto action = session.handleKey(input, random() % 50 == 0);
        if (action.kind == Action::Kind::updatePreedit) {
            const auto& state = action.state;
            ASSERT_TRUE(session.isComposing());
            // An empty list has no valid index, so the range is checked only when there are
            // candidates, as after deleting all letters behind a chosen word.
            ASSERT_TRUE(state.candidates.empty() ||
                        (state.selectedIndex >= 0 && state.selectedIndex < static_cast<int>(state.candidates.size())));
            // The state in the action must equal one built afresh, otherwise the window would show
            // something the session no longer holds.
            ASSERT_EQ(state, session.makePreeditState());
        }
        if (action.kind == Action::Kind::commit || action.kind == Action::Kind::clearPreedit) {
            ASSERT_FALSE(session.isComposing());
        }
        if (random() % 200 == 0) {
            // The returned text is dropped on purpose here: only the session's own state is under
            // test, and switching in mid-composition adds more paths.
            session.toggleMode();
        }
    }
}

TEST(InputMode, Strings) {
    EXPECT_EQ(inputModeFromString("chinese"), InputMode::chinese);
    EXPECT_EQ(inputModeFromString("english"), InputMode::english);
    // Matching is case-sensitive, and an unknown name gives no value instead of a default mode.
    EXPECT_EQ(inputModeFromString("English"), std::nullopt);
    EXPECT_EQ(toString(InputMode::english), "english");
}

}  // namespace
}  // namespace fennow
