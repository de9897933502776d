/*
 * Drives the live utterance engine through typed text, timer ticks, control keys, commits from the
 * Mac and host updates, and compares the effects it returns. Most behaviour is written as
 * scenarios: apply turns each input into one engine call, and the effects of each step must match
 * in content and order before the final state is compared. Time is passed in as an argument, so no
 * test waits. The engine carries the utterance id, revision and secure-input flag from step to
 * step, so a step's expectation depends on those before it. Separate tests cover the limits, the
 * wrap of ids and what is stored while input is blocked.
 */
#include "FennowSync/LiveUtteranceEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace fennow {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClientSyncEffect and out of the unnamed one below. A failed comparison then shows the effects as
// readable text.
void PrintTo(const ClientSyncEffect& effect, std::ostream* os) {
    std::visit(
        [os](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            // The last branch takes whatever the others do not. It reads
            // payload.secureInputEnabled, so a new kind of effect without that field fails to
            // compile here until it gets a branch. Of the host context only this flag is printed,
            // so two updates that differ elsewhere look alike in the output.
            if constexpr (std::is_same_v<T, ClientSyncEffect::SendPreedit>) {
                *os << "sendPreedit(" << e.payload.utteranceID << ", rev " << e.payload.revision << ", \""
                    << e.payload.text << "\", cursor " << e.payload.cursorUTF16Offset << ")";
            } else if constexpr (std::is_same_v<T, ClientSyncEffect::SendCommit>) {
                *os << "sendCommit(" << e.payload.utteranceID << ", rev " << e.payload.revision << ", \""
                    << e.payload.text << "\"" << (e.payload.appendNewline ? ", newline" : "") << ")";
            } else if constexpr (std::is_same_v<T, ClientSyncEffect::SendKeyEvent>) {
                *os << "sendKeyEvent(" << toString(e.payload.key) << (e.payload.repeat ? ", repeat" : "") << ")";
            } else if constexpr (std::is_same_v<T, ClientSyncEffect::FoldUtteranceToHistory>) {
                *os << "foldUtteranceToHistory(" << e.utteranceID << ", \"" << e.committedText << "\", "
                    << toString(e.reason) << ")";
            } else if constexpr (std::is_same_v<T, ClientSyncEffect::ResetEditorPreservingSuffix>) {
                *os << "resetEditorPreservingSuffix(\"" << e.text << "\")";
            } else {
                *os << "hostContextUpdated(secure " << e.payload.secureInputEnabled << ")";
            }
        },
        effect.value);
}

namespace {

using Effect = ClientSyncEffect;
using Effects = std::vector<ClientSyncEffect>;
using Engine = LiveUtteranceEngine;
using Ms = std::chrono::milliseconds;

// The base is 56 years of 365 days past the clock's epoch, so a scenario's 0 ms is not the default
// time point. Scenarios depend only on the differences between times.
Engine::TimePoint at(std::int64_t ms) { return Engine::TimePoint{} + std::chrono::hours(24 * 365 * 56) + Ms(ms); }

// Inputs of a scenario.
struct TextChange { std::string text; std::int64_t cursor; bool marked; std::int64_t ms; };
// Lets time pass without a change of text. Silence runs from the last text change: text at 500 ms
// and an interval of 1.2 s give nothing at 1690 and a commit at 1700.
struct Tick { std::int64_t ms; };
// Non-empty composed text is committed before the key is sent, even if it is still marked. An
// empty utterance is closed without a commit, and the key goes out alone.
struct ControlKey { FennowKeyCode key; bool repeat; };
// editorText is everything in the editor when the commit arrives. With "hello" composed, "hello
// world more" leaves " world more" in the editor; if the composed text is not a prefix, nothing is
// kept. An id other than the composing one has no effect.
struct MacCommitted { std::uint64_t id; CommitReason reason; std::string editorText; };
// While the flag is set, text, ticks and keys give no effects, but the open utterance survives:
// "ab" at revision 1 continues at revision 2 once the flag is lifted.
struct HostUpdate { bool secureInput; };
// Retracts an open utterance by sending empty text under the next revision, then resets the
// editor. When idle or blocked, only the reset is produced.
struct Clear {};
using Input = std::variant<TextChange, Tick, ControlKey, MacCommitted, HostUpdate, Clear>;

// The defaults put the cursor at 0 and the time at 0 ms; a scenario spells them out where they
// matter.
Input T(std::string text, std::int64_t cursor = 0, std::int64_t ms = 0, bool marked = false) {
    return TextChange{std::move(text), cursor, marked, ms};
}
// Marked text is still being composed by an input method, so a line feed, the length cap and the
// timer all leave it uncommitted.
Input Marked(std::string text, std::int64_t cursor = 0, std::int64_t ms = 0) { return T(std::move(text), cursor, ms, true); }
Input Key(FennowKeyCode key, bool repeat = false) { return ControlKey{key, repeat}; }

// Only the secure flag varies, so a difference between two of these payloads comes from that flag.
HostContextUpdatePayload host(bool secure) { return {"org.gnome.TextEditor", "Text Editor", false, secure, true}; }

Effect preedit(std::uint64_t id, std::uint32_t rev, std::string text, std::int64_t cursor = 0) {
    return Effect::sendPreedit({id, rev, std::move(text), cursor});
}
// The three effects of a commit, in order.
Effects committed(std::uint64_t id, std::uint32_t rev, const std::string& text, bool newline, CommitReason reason) {
    // The order is part of the expectation, since effects are compared as vectors: send the text,
    // move it to the history, then clear the editor.
    return {Effect::sendCommit({id, rev, text, newline}), Effect::foldUtteranceToHistory(id, text, reason),
            Effect::resetEditorPreservingSuffix("")};
}
Effect key(FennowKeyCode k, bool repeat = false) { return Effect::sendKeyEvent({k, repeat}); }
Effect reset(std::string suffix) { return Effect::resetEditorPreservingSuffix(std::move(suffix)); }
Effect fold(std::uint64_t id, std::string text, CommitReason reason) {
    return Effect::foldUtteranceToHistory(id, std::move(text), reason);
}
// Takes its left side by value and appends to that copy, so expected lists can be joined in a
// table, such as a commit followed by a key.
Effects operator+(Effects a, const Effects& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Step {
    Input input;
    Effects expected;
};

// A plain copy of the three fields a scenario checks, with equality, so that the engine's state
// can be compared through std::optional.
struct Composing {
    std::uint64_t id;
    std::uint32_t revision;
    std::string text;
    bool operator==(const Composing&) const = default;
};

struct Scenario {
    // Also becomes the name of the generated test, so it must be unique and consist of letters,
    // digits and underscores.
    const char* name;
    std::vector<Step> steps;
    std::optional<Composing> finalState;  // none: idle
};

// Exactly one branch is compiled for each input type, and it returns. A new input type needs a
// line here, or its instantiation would reach the end without a value.
Effects apply(Engine& engine, const Input& input) {
    return std::visit(
        [&engine](const auto& in) -> Effects {
            using I = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<I, TextChange>) return engine.handleTextChanged(in.text, in.cursor, in.marked, at(in.ms));
            if constexpr (std::is_same_v<I, Tick>) return engine.tick(at(in.ms));
            if constexpr (std::is_same_v<I, ControlKey>) return engine.handleControlKey(in.key, in.repeat);
            if constexpr (std::is_same_v<I, MacCommitted>) return engine.handleMacCommitted({in.id, in.reason}, in.editorText);
            if constexpr (std::is_same_v<I, HostUpdate>) return engine.handleHostContextUpdate(host(in.secureInput));
            if constexpr (std::is_same_v<I, Clear>) return engine.clearComposing();
        },
        input);
}

class LiveUtteranceEngineScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(LiveUtteranceEngineScenario, ProducesOrderedEffects) {
    const Scenario& scenario = GetParam();
    // An interval of 1.2 s, a cap of 50 UTF-16 units, which is the lowest the engine accepts, and
    // a first id of 1.
    Engine engine(1.2, 50, 1);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        // The index tells which step failed. Later steps still run, but they may fail merely as a
        // consequence of the first.
        EXPECT_EQ(apply(engine, scenario.steps[i].input), scenario.steps[i].expected) << "step " << i;
    }
    // Stays empty unless the engine is composing, which matches the way a scenario writes idle.
    std::optional<Composing> state;
    if (const auto* c = std::get_if<Engine::Composing>(&engine.state())) state = Composing{c->utteranceID, c->revision, c->text};
    EXPECT_EQ(state, scenario.finalState);
}

using enum FennowKeyCode;
using enum CommitReason;

// 25 characters outside the Basic Multilingual Plane: 25 code points, 50 UTF-16 units, 100 bytes.
std::string emoji(int count) {
    std::string s;
    // Each turn adds two UTF-16 units, so emoji(24) + "a" is 49 units, one below the cap, and
    // emoji(25) reaches it exactly.
    for (int i = 0; i < count; ++i) s += "\U0001F600";
    return s;
}

// Revisions are the detail to watch in this table. Each accepted text change takes the next one,
// and so does a commit caused by a line feed or the cap, because it carries new text: "ab" is
// revision 1 and "ab\n" commits as 2. A commit by timer or control key repeats the last revision,
// since the text has not changed. After a commit the next text opens a new utterance, starting
// again at revision 1.
INSTANTIATE_TEST_SUITE_P(
    Table, LiveUtteranceEngineScenario,
    ::testing::Values(
        Scenario{"TypingSendsRevisionsOfOneUtteranceWithClampedCursor",
                 {{T("a", 1), {preedit(1, 1, "a", 1)}},
                  {T("ab", 9), {preedit(1, 2, "ab", 2)}},
                  {T("ab", -3), {preedit(1, 3, "ab", 0)}},
                  {T("\U0001F600", 5), {preedit(1, 4, "\U0001F600", 2)}}},  // cursor clamps to UTF-16 units
                 Composing{1, 4, "\U0001F600"}},
        Scenario{"TrailingLineFeedCommitsWithNewline",
                 {{T("ab"), {preedit(1, 1, "ab")}},
                  {T("ab\n"), committed(1, 2, "ab", true, newline)},
                  {T("next"), {preedit(2, 1, "next")}},
                  {T("\n"), committed(2, 2, "", true, newline)}},
                 std::nullopt},
        Scenario{"LineFeedInsideMarkedRangeOrAsPartOfCRLFStaysPreedit",
                 {{Marked("hi\n", 3), {preedit(1, 1, "hi\n", 3)}},
                  {T("hi\r\n", 4), {preedit(1, 2, "hi\r\n", 4)}},
                  {T("a\nb"), {preedit(1, 3, "a\nb")}}},
                 Composing{1, 3, "a\nb"}},
        Scenario{"LengthCapCountsUTF16Units",
                 {{T(emoji(24) + "a", 49), {preedit(1, 1, emoji(24) + "a", 49)}},
                  {Marked(emoji(25)), {preedit(1, 2, emoji(25))}},  // the cap waits for the marked range
                  {T(emoji(25)), committed(1, 3, emoji(25), false, cap)},
                  {T(std::string(49, 'x')), {preedit(2, 1, std::string(49, 'x'))}},
                  {T(std::string(50, 'x')), committed(2, 2, std::string(50, 'x'), false, cap)}},
                 std::nullopt},
        Scenario{"SilenceCommitsWithTheLastRevision",
                 {{T("hel", 0, 0), {preedit(1, 1, "hel")}},
                  {T("hello", 0, 500), {preedit(1, 2, "hello")}},
                  {Tick{1690}, {}},
                  {Tick{1700}, committed(1, 2, "hello", false, timer)},
                  {Tick{9000}, {}}},
                 std::nullopt},
        Scenario{"TickWaitsForTheMarkedRangeAndClosesAnEmptyUtterance",
                 {{Marked("ni", 2, 0), {preedit(1, 1, "ni", 2)}},
                  {Tick{5000}, {}},
                  {T("", 0, 5000), {preedit(1, 2, "")}},  // the utterance stays open with empty text
                  {Tick{5001}, {}}},
                 std::nullopt},
        Scenario{"EmptyTextWhileIdleDoesNothing", {{T(""), {}}, {Tick{10'000}, {}}}, std::nullopt},
        Scenario{"ControlKeyCommitsNonEmptyTextThenSendsTheKey",
                 {{Marked("ab", 2), {preedit(1, 1, "ab", 2)}},
                  {Key(return_), committed(1, 1, "ab", false, controlKey) + Effects{key(return_)}},
                  {Key(up, true), {key(up, true)}},
                  {T("c"), {preedit(2, 1, "c")}},
                  {T(""), {preedit(2, 2, "")}},
                  {Key(tab), {key(tab)}}},
                 std::nullopt},
        Scenario{"SecureInputBlocksTextTicksAndKeysUntilLifted",
                 {{T("ab"), {preedit(1, 1, "ab")}},
                  {HostUpdate{true}, {Effect::hostContextUpdated(host(true))}},
                  {T("abc"), {}},
                  {Tick{60'000}, {}},
                  {Key(backspace), {}},
                  {HostUpdate{false}, {Effect::hostContextUpdated(host(false))}},
                  {T("abc", 3), {preedit(1, 2, "abc", 3)}}},
                 Composing{1, 2, "abc"}},
        Scenario{"MacCommitKeepsTheWordsTypedAfterTheComposedText",
                 {{T("hello"), {preedit(1, 1, "hello")}},
                  {MacCommitted{2, macInterrupt, "hello world"}, {}},  // not the composing id
                  {MacCommitted{1, macInterrupt, "hello world more"}, {fold(1, "hello", macInterrupt), reset(" world more")}},
                  {MacCommitted{1, macInterrupt, "hello"}, {}}},  // idle
                 std::nullopt},
        Scenario{"MacCommitComparesCharactersUpToCanonicalEquivalence",
                 {{T("caf\u00e9"), {preedit(1, 1, "caf\u00e9")}},
                  {MacCommitted{1, controlKey, "cafe\u0301 ok"}, {fold(1, "caf\u00e9", controlKey), reset(" ok")}},
                  {T("e"), {preedit(2, 1, "e")}},
                  // "e" followed by a combining accent is another character: no prefix, nothing kept.
                  {MacCommitted{2, macInterrupt, "e\u0301x"}, {fold(2, "e", macInterrupt), reset("")}},
                  {T("x"), {preedit(3, 1, "x")}},
                  {T(""), {preedit(3, 2, "")}},
                  {MacCommitted{3, macInterrupt, "later"}, {reset("")}}},
                 std::nullopt},
        Scenario{"ClearComposingRetractsTheMarkedText",
                 {{Clear{}, {reset("")}},
                  {T("ab"), {preedit(1, 1, "ab")}},
                  {T("abc"), {preedit(1, 2, "abc")}},
                  {Clear{}, {preedit(1, 3, ""), reset("")}},
                  {T("x"), {preedit(2, 1, "x")}},
                  {HostUpdate{true}, {Effect::hostContextUpdated(host(true))}},
                  {Clear{}, {reset("")}}},
                 std::nullopt}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(LiveUtteranceEngine, ConstructorClampsItsLimits) {
    struct Case {
        double interval;
        std::int64_t length;
        std::uint64_t firstID;
        double expectedInterval;
        std::int64_t expectedLength;
        std::uint64_t expectedFirstID;
    };
    // The interval is held between 0.8 and 3.0 seconds, the length is at least 50 and the first id
    // at least 1. Infinity lands on the upper bound. NaN needs its own rule, as it compares false
    // with both bounds and would slip through a plain clamp; it becomes 1.2.
    const Case cases[] = {
        {0.5, 10, 0, 0.8, 50, 1},
        {5.0, 500, 7, 3.0, 500, 7},
        {1.2, 50, 1, 1.2, 50, 1},
        {-1.0, -5, 2, 0.8, 50, 2},
        {std::numeric_limits<double>::infinity(), 51, 3, 3.0, 51, 3},
        {std::nan(""), 500, 4, 1.2, 500, 4},
    };
    for (const Case& c : cases) {
        const Engine engine(c.interval, c.length, c.firstID);
        EXPECT_DOUBLE_EQ(engine.silenceInterval(), c.expectedInterval) << c.interval;
        EXPECT_EQ(engine.maxMarkedUTF16Length(), c.expectedLength);
        EXPECT_EQ(engine.nextUtteranceID(), c.expectedFirstID);
        // Whatever the arguments, a new engine starts idle.
        EXPECT_TRUE(std::holds_alternative<Engine::Idle>(engine.state()));
    }
}

TEST(LiveUtteranceEngine, SilenceBoundaryFollowsTheClampedInterval) {
    Engine engine(1.2, 500, 1);
    engine.handleTextChanged("x", 1, false, at(0));
    // Ten milliseconds short of the interval nothing happens; the next tick, at exactly 1200 ms,
    // commits, so the boundary is inclusive.
    EXPECT_TRUE(engine.tick(at(1190)).empty());
    EXPECT_EQ(engine.tick(at(1200)), committed(1, 1, "x", false, timer));

    // 9.0 is clamped to 3.0, so the commit comes at 3000 ms and not at 9000.
    Engine slow(9.0, 500, 1);
    slow.handleTextChanged("x", 1, false, at(0));
    EXPECT_TRUE(slow.tick(at(2999)).empty());
    EXPECT_EQ(slow.tick(at(3000)), committed(1, 1, "x", false, timer));
}

// Typed utterances and standalone ids draw from one counter, which goes from the largest value to
// 1.
TEST(LiveUtteranceEngine, UtteranceIdsWrapToOneAndNeverUseZero) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    Engine engine(1.2, 500, max - 1);
    EXPECT_EQ(engine.allocateStandaloneUtteranceID(), max - 1);
    // Text that arrives with its line feed while idle opens and commits the utterance in one call,
    // with no preedit before it. That uses up the largest id, so the next is 1.
    EXPECT_EQ(engine.handleTextChanged("a\n", 2, false, at(0)), committed(max, 1, "a", true, newline));
    EXPECT_EQ(engine.nextUtteranceID(), 1u);
    EXPECT_EQ(engine.handleTextChanged("b", 1, false, at(0)), Effects{preedit(1, 1, "b", 1)});
    // Utterance 1 is still composing here; a standalone id is taken from the counter without
    // disturbing it.
    EXPECT_EQ(engine.allocateStandaloneUtteranceID(), 2u);

    Engine standalone(1.2, 500, max);
    EXPECT_EQ(standalone.allocateStandaloneUtteranceID(), max);
    EXPECT_EQ(standalone.allocateStandaloneUtteranceID(), 1u);
}

// Blocked input yields no effects, but the engine goes on recording the host context and whether
// text is marked.
TEST(LiveUtteranceEngine, StoresHostContextAndMarkedRangeEvenWhenBlocked) {
    Engine engine(1.2, 500, 1);
    engine.handleHostContextUpdate(host(true));
    EXPECT_EQ(engine.hostContext(), host(true));
    EXPECT_TRUE(engine.secureInputBlocked());
    EXPECT_TRUE(engine.handleTextChanged("a", 1, true, at(0)).empty());
    EXPECT_TRUE(engine.hasMarkedTextRange());
    EXPECT_EQ(engine.nextUtteranceID(), 1u);  // no id was used
    // Clearing drops the marked range even though secure input is still on.
    engine.clearComposing();
    EXPECT_FALSE(engine.hasMarkedTextRange());
}

} // namespace
} // namespace fennow
