/*
 * Pins down the fixed pinyin data and the text helpers built around it: the sizes and membership
 * of the syllable and prefix sets, the clean-up of raw typed text, and the extraction of an
 * initial. The tests call free functions, share no state and can run in any order.
 */
#include "FennowIME/PinyinSyllableTable.h"

#include <gtest/gtest.h>

namespace fennow {
namespace {

namespace table = PinyinSyllableTable;

TEST(PinyinSyllableTable, SetsHaveTheirFixedSizes) {
    EXPECT_EQ(table::validSyllables().size(), 417u);
    EXPECT_EQ(table::validInitials().size(), 23u);
    EXPECT_EQ(table::validPrefixes().size(), 499u);
    EXPECT_EQ(table::orderedSyllables().size(), 417u);
    EXPECT_TRUE(std::is_sorted(table::orderedSyllables().begin(), table::orderedSyllables().end()));
    // Syllables without a vowel such as "hng" count as valid, and the u-umlaut is spelled v, which
    // is why "lve" is accepted here and "lue" is refused below.
    for (const char* s : {"hm", "hng", "m", "n", "ng", "lve", "nve", "zhuang"}) {
        EXPECT_TRUE(table::isValidSyllable(s)) << s;
    }
    for (const char* s : {"v", "lue", "", "zhuangg", "i", "u"}) {
        EXPECT_FALSE(table::isValidSyllable(s)) << s;
    }
    // Every leading part of "zhuang" must be a prefix, the full syllable included, so a
    // letter-by-letter lookup never breaks off early.
    for (const char* p : {"z", "zh", "zhu", "zhua", "zhuan", "zhuang"}) {
        EXPECT_TRUE(table::validPrefixes().contains(std::string(p))) << p;
    }
}

TEST(PinyinSyllableTable, NormalizeQuery) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // The u-umlaut turns into v after l or n and into plain u after j, q, x or y. Case is folded,
    // the apostrophe is kept, and digits, spaces and other signs vanish, so "ni3hao3!" gives
    // "nihao".
    const Case cases[] = {
        {"Ni Hao", "nihao"},
        {"xi'an", "xi'an"},
        {"l\u00fce", "lve"},
        {"n\u00fce", "nve"},
        {"LU\u0308E", "lve"},      // capital U + combining diaeresis
        {"l\u00dc", "lv"},         // capital U-umlaut
        {"j\u00fc", "ju"},
        {"q\u00fcan", "quan"},
        {"x\u00fc y\u00fc", "xuyu"},
        {"lv", "lv"},
        {"123 456", ""},
        {"", ""},
        {"ni3hao3!", "nihao"},
        {"\u00e9a\u0301b", "b"},   // accented letters are other letters, dropped whole
        {"\u4f60hao", "hao"},
        {"\u212a", "k"},           // KELVIN SIGN lower-cases to k
    };
    for (const auto& c : cases) {
        EXPECT_EQ(table::normalizeQuery(c.input), c.expected) << c.input;
    }
}

TEST(PinyinSyllableTable, Initials) {
    // A two-letter initial wins over its first letter, so "shi" gives "sh" while "san" gives "s";
    // the single-letter form cuts "zhuang" to "z".
    EXPECT_EQ(table::initial("zhuang"), "zh");
    EXPECT_EQ(table::initial("chi"), "ch");
    EXPECT_EQ(table::initial("shi"), "sh");
    EXPECT_EQ(table::initial("san"), "s");
    EXPECT_EQ(table::initial(""), std::nullopt);
    EXPECT_EQ(table::singleLetterInitial("zhuang"), "z");
    EXPECT_EQ(table::singleLetterInitial(""), std::nullopt);
}

}  // namespace
}  // namespace fennow
