/*
 * Checks the conversion of typed ASCII punctuation to Chinese punctuation, which depends on what
 * came before. A mapper remembers whether the next quote opens or closes and whether the last
 * committed text ended in a digit, so the order of calls within a test matters. Each test builds
 * its own mapper to start from a known state.
 */
#include "FennowIME/PunctuationMapper.h"

#include <gtest/gtest.h>

namespace fennow {
namespace {

TEST(PunctuationMapper, MapsTheTable) {
    const std::pair<const char*, const char*> table[] = {
        {",", "\uFF0C"}, {".", "\u3002"}, {"?", "\uFF1F"}, {"!", "\uFF01"}, {";", "\uFF1B"}, {":", "\uFF1A"},
        {"\\", "\u3001"}, {"(", "\uFF08"}, {")", "\uFF09"}, {"[", "\u3010"}, {"]", "\u3011"}, {"<", "\u300A"},
        {">", "\u300B"}, {"\"", "\u201C"}, {"'", "\u2018"}, {"_", "\u2014\u2014"}, {"^", "\u2026\u2026"},
        {"$", "\uFFE5"},
    };
    for (const auto& [typed, expected] : table) {
        // A new mapper for each row keeps quote state from leaking between rows; both quote rows
        // expect the opening form.
        PunctuationMapper mapper;
        EXPECT_TRUE(PunctuationMapper::isMappedPunctuation(typed)) << typed;
        EXPECT_EQ(mapper.map(typed, true), expected) << typed;
    }
    // Only a single typed sign counts: a doubled comma, an already full-width comma and the empty
    // string are all refused.
    for (const char* other : {"#", "%", "a", "1", "", "\uFF0C", ",,"}) {
        EXPECT_FALSE(PunctuationMapper::isMappedPunctuation(other)) << other;
    }
}

TEST(PunctuationMapper, QuotesAlternateIndependently) {
    PunctuationMapper mapper;
    EXPECT_EQ(mapper.map("\"", true), "\u201C");
    EXPECT_EQ(mapper.map("'", true), "\u2018");
    EXPECT_EQ(mapper.map("\"", true), "\u201D");
    // Double quotes go open, close, open, close while the single quotes in between keep their own
    // turn.
    EXPECT_EQ(mapper.map("\"", true), "\u201C");
    EXPECT_EQ(mapper.map("'", true), "\u2019");
    EXPECT_EQ(mapper.map("\"", true), "\u201D");
    // This fifth double quote opens a pair, so the next would close it; the reset makes the next
    // one open again.
    mapper.map("\"", true);
    mapper.resetQuotes();
    EXPECT_EQ(mapper.map("\"", true), "\u201C");
}

TEST(PunctuationMapper, FullStopAfterADigitStaysADecimalPointOnce) {
    PunctuationMapper mapper;
    mapper.noteCommittedText("abc3");
    // The last character of "abc3" is a digit, so the first full stop stays ASCII. Mapping it uses
    // up the flag, and the second becomes the Chinese full stop.
    EXPECT_EQ(mapper.map(".", true), ".");
    EXPECT_EQ(mapper.map(".", true), "\u3002");

    mapper.noteCommittedText("7");
    EXPECT_EQ(mapper.map("#", true), std::nullopt);  // unmapped: the flag stays
    EXPECT_TRUE(mapper.lastCommittedWasDigit);
    mapper.noteCommittedText("");                    // empty text: the flag stays
    EXPECT_TRUE(mapper.lastCommittedWasDigit);
    mapper.noteCommittedText("\uFF13");              // full-width digit clears it
    EXPECT_FALSE(mapper.lastCommittedWasDigit);
    mapper.noteCommittedText("9");
    mapper.noteCommittedText("\u4f60");
    EXPECT_FALSE(mapper.lastCommittedWasDigit);
}

TEST(PunctuationMapper, SettingOffMapsNothingAndClearsTheDigitFlag) {
    PunctuationMapper mapper;
    mapper.noteCommittedText("1");
    // With the setting off the comma is left unmapped, yet the digit flag is still cleared, so a
    // later full stop is not taken for a decimal point.
    EXPECT_EQ(mapper.map(",", false), std::nullopt);
    EXPECT_FALSE(mapper.lastCommittedWasDigit);
    EXPECT_EQ(mapper.map("\"", false), std::nullopt);
    // A quote typed while the setting is off must not take a turn in the alternation.
    EXPECT_TRUE(mapper.doubleQuoteOpen);
}

}  // namespace
}  // namespace fennow
