/*
 * Drives a fresh MacUtteranceReceiver per table row through a list of inputs and compares the
 * effects each input returns, in order, then the active id, revision and text left at the end.
 * Inputs are small structs in a variant, apply picks the receiver call by type, and short builders
 * make the expected effects. The steps of a row share one receiver, so each expectation depends on
 * the steps before it. A separate test covers the bound on remembered committed ids.
 */
#include "FennowSync/MacUtteranceReceiver.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace fennow {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of MacReceiverEffect and not move into the unnamed one below. Without it a failed comparison
// would not print the effects in this readable form.
void PrintTo(const MacReceiverEffect& effect, std::ostream* os) {
    std::visit(
        [os](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            // The chain ends in a plain else, so an alternative added to the variant prints as
            // blockedBySecureInput until it gets a branch of its own.
            if constexpr (std::is_same_v<T, MacReceiverEffect::UpdateMarkedText>) {
                *os << "updateMarkedText(\"" << e.text << "\", " << e.cursorUTF16Offset << ")";
            } else if constexpr (std::is_same_v<T, MacReceiverEffect::CommitText>) {
                *os << "commitText(\"" << e.text << "\", " << (e.appendNewline ? "newline" : "no newline") << ")";
            } else if constexpr (std::is_same_v<T, MacReceiverEffect::DispatchKeyEvent>) {
                *os << "dispatchKeyEvent(" << toString(e.keyEvent.key) << (e.keyEvent.repeat ? ", repeat" : "") << ")";
            } else if constexpr (std::is_same_v<T, MacReceiverEffect::NotifyClientCommitted>) {
                *os << "notifyClientCommitted(" << e.payload.utteranceID << ", " << toString(e.payload.reason) << ")";
            } else {
                *os << "blockedBySecureInput";
            }
        },
        effect.value);
}

namespace {

using Effect = MacReceiverEffect;
using Effects = std::vector<MacReceiverEffect>;

// Inputs of a scenario.
struct Preedit { TextPreeditUpdatePayload payload; };
struct Commit { TextCommitPayload payload; };
struct Key { KeyEventPayload payload; };
// The optional id chooses the overload in apply: without it the receiver closes whatever is
// active, with it the receiver is told which utterance was committed on the Mac.
struct Interrupt { CommitReason reason; std::optional<std::uint64_t> utteranceID; };
struct SecureInput { bool enabled; };
struct Reset {};
using Input = std::variant<Preedit, Commit, Key, Interrupt, SecureInput, Reset>;

// The cursor defaults to 0 here and in mark, so a row that leaves it out on both sides still
// checks that the same value comes through.
Input P(std::uint64_t id, std::uint32_t rev, std::string text, std::int64_t cursor = 0) {
    return Preedit{{id, rev, std::move(text), cursor}};
}
Input C(std::uint64_t id, std::uint32_t rev, std::string text, bool newline = false) {
    return Commit{{id, rev, std::move(text), newline}};
}
Input K(FennowKeyCode key, bool repeat = false) { return Key{{key, repeat}}; }
Input MacInterrupt(CommitReason reason = CommitReason::macInterrupt) { return Interrupt{reason, std::nullopt}; }
// Carries the same reason as a plain MacInterrupt; the id alone makes the difference, and it need
// not be that of the active utterance.
Input MacCommitted(std::uint64_t id) { return Interrupt{CommitReason::macInterrupt, id}; }

Effect mark(std::string text, std::int64_t cursor = 0) { return Effect::updateMarkedText(std::move(text), cursor); }
Effect commit(std::string text, bool newline = false) { return Effect::commitText(std::move(text), newline); }
Effect key(FennowKeyCode k, bool repeat = false) { return Effect::dispatchKeyEvent({k, repeat}); }
Effect notify(std::uint64_t id, CommitReason reason) { return Effect::notifyClientCommitted({id, reason}); }
const Effect blocked = Effect::blockedBySecureInput();

struct Step {
    Input input;
    // Order counts. With "hello" active, P(8, 1, "wor", 99) has to give commit("hello") and then
    // mark("wor", 99); the reverse order fails the comparison.
    Effects expected;
};

struct ActiveState {
    std::optional<std::uint64_t> id;
    // Revisions are unsigned 32-bit values and do not wrap: once 0xFFFFFFFF is active, revision 0
    // of the same utterance is stale.
    std::uint32_t revision = 0;
    std::string text;
    // Memberwise equality lets one check cover all three fields. A row that ends with nothing
    // active writes {}, which means no id, revision 0 and empty text.
    bool operator==(const ActiveState&) const = default;
};

struct Scenario {
    // Becomes the suffix of the generated test name, so it must be unique in the table and contain
    // letters, digits and underscores only.
    const char* name;
    std::vector<Step> steps;
    ActiveState finalState;
};

Effects apply(MacUtteranceReceiver& receiver, const Input& input) {
    return std::visit(
        [&receiver](const auto& in) -> Effects {
            using T = std::decay_t<decltype(in)>;
            // The branches need if constexpr: an ordinary if would have to compile in.payload for
            // Interrupt or Reset too, which have no such member.
            if constexpr (std::is_same_v<T, Preedit>) return receiver.receivePreedit(in.payload);
            if constexpr (std::is_same_v<T, Commit>) return receiver.receiveCommit(in.payload);
            if constexpr (std::is_same_v<T, Key>) return receiver.receiveKeyEvent(in.payload);
            if constexpr (std::is_same_v<T, Interrupt>) {
                return in.utteranceID ? receiver.handleMacInterrupt(in.reason, *in.utteranceID)
                                      : receiver.handleMacInterrupt(in.reason);
            }
            // These two calls yield no effects, so they fall through to the empty list and their
            // steps expect {}.
            if constexpr (std::is_same_v<T, SecureInput>) receiver.setSecureInputEnabled(in.enabled);
            if constexpr (std::is_same_v<T, Reset>) receiver.resetSession();
            return {};
        },
        input);
}

class MacUtteranceReceiverScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(MacUtteranceReceiverScenario, ProducesOrderedEffects) {
    const Scenario& scenario = GetParam();
    // No row commits anywhere near 64 ids, so a late preedit is never accepted merely because its
    // id was pushed out of the memory.
    MacUtteranceReceiver receiver(64);
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        // EXPECT lets the later steps run after a mismatch. They build on the same receiver, so
        // the lowest step number printed is the one to look at first; it counts from 0.
        EXPECT_EQ(apply(receiver, scenario.steps[i].input), scenario.steps[i].expected) << "step " << i;
    }
    const ActiveState state{receiver.activeUtteranceID(), receiver.activeRevision(), receiver.activeText()};
    EXPECT_EQ(state, scenario.finalState);
}

using enum FennowKeyCode;
using enum CommitReason;

// Two rows traced. With "abc" of utterance 4 marked, a repeated backspace gives the commit, then
// the notification with controlKey, then the key; the next key finds nothing active and is
// dispatched alone, and revision 2 of utterance 4 is dropped because 4 is now remembered. With 8
// active after superseding 7, MacCommitted(7) only notifies and 8 goes on accepting revisions,
// while MacCommitted(8) commits "world" and then notifies.
INSTANTIATE_TEST_SUITE_P(
    Table, MacUtteranceReceiverScenario,
    ::testing::Values(
        Scenario{"OnlyStrictlyNewerRevisionsOfTheActiveUtterance",
                 {{P(7, 2, "he", 2), {mark("he", 2)}},
                  {P(7, 2, "hx", 2), {}},
                  {P(7, 1, "h", 1), {}},
                  {P(7, 3, "hel", -5), {mark("hel", -5)}}},  // the cursor is passed on unclamped
                 {7, 3, "hel"}},
        Scenario{"NewerUtteranceCommitsTheActiveText",
                 {{P(7, 1, "hello", 5), {mark("hello", 5)}},
                  {P(8, 1, "wor", 99), {commit("hello"), mark("wor", 99)}},
                  {P(7, 9, "late", 4), {}}},
                 {8, 1, "wor"}},
        Scenario{"SupersededEmptyUtteranceIsRememberedWithoutCommit",
                 {{P(7, 1, ""), {mark("")}}, {P(8, 1, "a", 1), {mark("a", 1)}}, {P(7, 2, "x", 1), {}}},
                 {8, 1, "a"}},
        Scenario{"LowerIdIsStaleOnlyWhileSomethingIsActive",
                 {{P(8, 1, "a"), {mark("a")}},
                  {P(7, 1, "b"), {}},
                  {C(8, 2, "a."), {commit("a.")}},
                  {P(5, 1, "c"), {mark("c")}}},
                 {5, 1, "c"}},
        Scenario{"CommitOfAnotherIdLeavesTheMarkedTextActive",
                 {{P(7, 1, "abc", 3), {mark("abc", 3)}},
                  {C(9, 1, "done", true), {commit("done", true)}},
                  {P(7, 2, "abcd", 4), {mark("abcd", 4)}},
                  {C(7, 1, "abcd!"), {commit("abcd!")}}},  // the commit's revision is not compared
                 {}},
        Scenario{"RepeatedCommitIsDroppedAndLatePreeditToo",
                 {{C(7, 1, "x"), {commit("x")}}, {C(7, 2, "y", true), {}}, {P(7, 3, "z"), {}}, {C(3, 1, "", true), {commit("", true)}}},
                 {}},
        Scenario{"SecureInputFreezesEverythingButTheMacInterrupt",
                 {{P(4, 1, "abc", 3), {mark("abc", 3)}},
                  {SecureInput{true}, {}},
                  {P(4, 2, "abcd"), {blocked}},
                  {P(5, 1, "new"), {blocked}},
                  {C(4, 2, "abcd"), {blocked}},
                  {K(return_), {blocked}},
                  {MacInterrupt(), {commit("abc"), notify(4, macInterrupt)}},
                  {SecureInput{false}, {}},
                  {P(4, 3, "abcde"), {}},
                  {C(5, 1, "five"), {commit("five")}}},  // the blocked commit changed nothing
                 {}},
        Scenario{"KeyEventCommitsMarkedTextAndTellsThePhoneFirst",
                 {{P(4, 1, "abc", 3), {mark("abc", 3)}},
                  {K(backspace, true), {commit("abc"), notify(4, controlKey), key(backspace, true)}},
                  {K(up), {key(up)}},
                  {P(4, 2, "abcd"), {}}},
                 {}},
        Scenario{"InterruptOfEmptyTextOnlyNotifies",
                 {{P(4, 1, ""), {mark("")}}, {MacInterrupt(), {notify(4, macInterrupt)}}, {MacInterrupt(), {}}},
                 {}},
        Scenario{"MacCommitClosesOnlyTheUtteranceItNames",
                 {{P(7, 1, "hello", 5), {mark("hello", 5)}},
                  {P(8, 1, "wor", 3), {commit("hello"), mark("wor", 3)}},
                  // The input method flushed utterance 7 just before the supersede reached it.
                  {MacCommitted(7), {notify(7, macInterrupt)}},
                  {P(8, 2, "world", 5), {mark("world", 5)}},
                  {MacCommitted(8), {commit("world"), notify(8, macInterrupt)}},
                  {P(8, 3, "world!"), {}}},
                 {}},
        Scenario{"MacCommitOfAnUnknownIdRemembersIt",
                 {{P(3, 1, "abc"), {mark("abc")}},
                  {MacCommitted(12), {notify(12, macInterrupt)}},
                  {P(12, 1, "x"), {}},
                  {P(3, 2, "abcd"), {mark("abcd")}}},
                 {3, 2, "abcd"}},
        Scenario{"ResetForgetsActiveAndRememberedIds",
                 {{C(1, 1, "one"), {commit("one")}},
                  {P(2, 1, "two"), {mark("two")}},
                  {Reset{}, {}},
                  {P(1, 1, "again"), {mark("again")}}},
                 {1, 1, "again"}},
        Scenario{"LargestIdsCompareAsUnsigned",
                 {{P(0xFFFF'FFFF'FFFF'FFFEull, 0xFFFF'FFFFu, "a"), {mark("a")}},
                  {P(0xFFFF'FFFF'FFFF'FFFEull, 0, "b"), {}},
                  {P(0xFFFF'FFFF'FFFF'FFFFull, 1, "c"), {commit("a"), mark("c")}}},
                 {0xFFFF'FFFF'FFFF'FFFFull, 1, "c"}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(MacUtteranceReceiver, RemembersAtLeastEightIdsAndForgetsTheOldestBeyondTheBound) {
    EXPECT_EQ(MacUtteranceReceiver(0).maxRememberedCommittedIDs(), 8u);
    EXPECT_EQ(MacUtteranceReceiver(3).maxRememberedCommittedIDs(), 8u);
    EXPECT_EQ(MacUtteranceReceiver(64).maxRememberedCommittedIDs(), 64u);

    MacUtteranceReceiver receiver(3);
    // Ids 1 to 8 fill the memory exactly, since the requested 3 was raised to 8.
    for (std::uint64_t id = 1; id <= 8; ++id) receiver.receiveCommit({id, 1, "t", false});
    EXPECT_TRUE(receiver.isRememberedAsCommitted(1));  // exactly at the bound nothing is forgotten
    receiver.receiveCommit({9, 1, "t", false});
    // The ninth id pushes out the oldest, so 1 leaves at the front and the rest keep their order
    // of arrival.
    EXPECT_EQ(receiver.committedIDs(), (std::deque<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(receiver.receivePreedit({2, 1, "x", 0}).empty());
    // Once forgotten, 1 counts as new although it is lower than the remembered ids. This also
    // makes utterance 1 active, which gives the reset below something to clear.
    EXPECT_EQ(receiver.receivePreedit({1, 1, "x", 0}), Effects{mark("x")});

    // Remembering an id twice keeps one entry, so the bound counts distinct ids.
    receiver.handleMacInterrupt(CommitReason::macInterrupt, 9);
    // A second entry for 9 would have made nine entries and pushed 2 off the front.
    EXPECT_EQ(receiver.committedIDs().size(), 8u);
    EXPECT_EQ(receiver.committedIDs().front(), 2u);

    // Secure Input and the bound survive a reset.
    receiver.setSecureInputEnabled(true);
    receiver.resetSession();
    EXPECT_TRUE(receiver.committedIDs().empty());
    // Utterance 1 was still active before the reset, because the interrupt named 9, so this does
    // not pass on an initial value.
    EXPECT_EQ(receiver.activeUtteranceID(), std::nullopt);
    EXPECT_TRUE(receiver.secureInputEnabled());
    EXPECT_EQ(receiver.maxRememberedCommittedIDs(), 8u);
}

} // namespace
} // namespace fennow
