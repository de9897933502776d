/*
 * Checks how PinyinLexicon parses its TSV text, builds its indexes and finds its file. One parse
 * fills three views: exact keys, initials of words with several syllables, and the syllables that
 * start with a prefix. The parser accepts any bytes and skips what it cannot use, whereas loadFile
 * rejects a file that is absent or not valid UTF-8. The final test checks the generated resource
 * itself, whose syllables and order must be valid.
 */
#include "FennowIME/PinyinLexicon.h"
#include "FennowIME/PinyinSyllableTable.h"

#include "ImeTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace fennow {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::vector<std::string> words(const std::vector<LexiconEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        out.push_back(e.word);
    }
    return out;
}

TEST(PinyinLexicon, ParsesItemsAndIndexesInitials) {
    const PinyinLexicon lexicon("ni hao\t\u4f60\u597d:950,\u62df\u597d:10\n");
    EXPECT_EQ(lexicon.exactMatches("ni hao"),
              (std::vector<LexiconEntry>{{"\u4f60\u597d", 950}, {"\u62df\u597d", 10}}));
    // The initials key is the first letter of each syllable, so "ni hao" is found under "n h".
    EXPECT_EQ(words(lexicon.initialMatches("n h")), std::vector<std::string>{"\u4f60\u597d"});
    EXPECT_EQ(lexicon.keyCount(), 1u);
    EXPECT_EQ(lexicon.entryCount(), 2u);
    // Keys are compared as written, spaces included; joining or splitting syllables is left to the
    // caller.
    EXPECT_TRUE(lexicon.exactMatches("nihao").empty());
}

TEST(PinyinLexicon, ItemRules) {
    const PinyinLexicon lexicon(
        "a\ta:b:7,noColon,,x:,y:abc,z:+5,w:-3,v:1.5,u:99999999999999999999\n");
    // The last colon splits word from score, so "a:b:7" is the word "a:b" with 7. An item without
    // a colon or without text is dropped, while a missing, malformed or overflowing score becomes
    // 1. Signs are accepted, and items keep their file order: -3 stands before 1.
    EXPECT_EQ(lexicon.exactMatches("a"), (std::vector<LexiconEntry>{{"a:b", 7},
                                                                    {"x", 1},
                                                                    {"y", 1},
                                                                    {"z", 5},
                                                                    {"w", -3},
                                                                    {"v", 1},
                                                                    {"u", 1}}));
}

TEST(PinyinLexicon, LineRules) {
    // Every line-break kind separates lines; lines without a TAB or without items add nothing;
    // a later line replaces an earlier one but both count as read entries.
    const std::string tsv = std::string("a\tA:1\rb\tB:2\r\nc\tC:3\vd\tD:4\fe\tE:5\u0085") + "o\tO:6\u2028" +
                            "ou\tOU:7\u2029" + "no tab here\n\n" + "ai\t,,\n" + "a\tA2:8\n" + " key \tK:1";
    const PinyinLexicon lexicon(tsv);
    EXPECT_EQ(words(lexicon.exactMatches("a")), std::vector<std::string>{"A2"});
    for (const char* key : {"b", "c", "d", "e", "o", "ou", " key "}) {
        EXPECT_EQ(lexicon.exactMatches(key).size(), 1u) << key;
    }
    EXPECT_TRUE(lexicon.exactMatches("ai").empty());
    // The keys are a, b, c, d, e, o, ou and " key ", whose spaces are kept. The second line for
    // "a" replaces the first, so there are 8 keys but 9 entries read. "ai" has only empty items
    // and counts for neither.
    EXPECT_EQ(lexicon.keyCount(), 8u);
    EXPECT_EQ(lexicon.entryCount(), 9u);
}

TEST(PinyinLexicon, InitialsKeepTwelveDistinctWordsByScore) {
    std::string tsv;
    // Makes 14 lines that share the initials "s h", with W0 to W13 scoring 100 to 113, so more
    // words qualify than the list may hold.
    for (int i = 0; i < 14; ++i) {
        const std::string n = std::to_string(i);
        tsv.append("s").append(n).append(" h\tW").append(n).append(":").append(std::to_string(100 + i));
        tsv.append(",Same:90,Weak:79\n");
    }
    tsv += "shi hou\tTop:80000,Second:50,Third:60000\n";  // of the first two entries, only those >= 80
    tsv += "shi\tLow:5\n";                                 // one syllable: no initials key
    tsv += "sha hui\tIgnored:70,Strong:900\n";             // first entry below 80: the line adds nothing
    const PinyinLexicon lexicon(tsv);
    const auto list = words(lexicon.initialMatches("s h"));
    std::vector<std::string> expected{"Top"};
    // Top and W13 down to W3 make 1 + 11 = 12 words, which pushes out W2, W1, W0 and Same. Third
    // is absent despite its 60,000, because it is the third item on its line.
    for (int i = 13; i >= 3; --i) {
        expected.push_back(std::string("W").append(std::to_string(i)));
    }
    EXPECT_EQ(list, expected);

    // Equal scores by word; each word once (its best candidate's place).
    const PinyinLexicon ties("a b\tY:100,X:100\na bo\tX:100\na ba\tZ:200,X:150\n");
    // Z has 200, X counts with its best score of 150, and Y has 100. X therefore stands second
    // although it also ties with Y at 100 on the first line.
    EXPECT_EQ(words(ties.initialMatches("a b")), (std::vector<std::string>{"Z", "X", "Y"}));
}

TEST(PinyinLexicon, PrefixSyllablesFromTheTableRankedByBestScore) {
    const PinyinLexicon lexicon("zhong\t\u4e2d:5000\nzhang\t\u5f20:9000,x:1\nzhi\tA:10\nzhi\tB:20\nzhi\tC:15\n");
    const auto& zh = lexicon.matchingSyllables("zh");
    ASSERT_GE(zh.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(zh.begin(), zh.begin() + 4),
              (std::vector<std::string>{"zhang", "zhong", "zhi", "zha"}));  // best of zhi is 20; the rest by name
    // A complete syllable is listed as its own match, so callers need no separate case for it.
    EXPECT_EQ(lexicon.matchingSyllables("zhuang"), std::vector<std::string>{"zhuang"});
    EXPECT_EQ(lexicon.matchingSyllables("v"), (std::vector<std::string>{}));  // no syllable starts with v
    const auto& all = PinyinSyllableTable::orderedSyllables();
    const auto withL = std::count_if(all.begin(), all.end(), [](const std::string& s) { return s[0] == 'l'; });
    EXPECT_EQ(lexicon.matchingSyllables("l").size(), static_cast<std::size_t>(withL));  // listed without any word
    // The prefix map is built from the syllable table, so its size stays the same with no words at
    // all.
    EXPECT_EQ(PinyinLexicon("").prefixSyllableMap().size(), 499u);
}

TEST(PinyinLexicon, ArbitraryBytesNeverCrash) {
    std::mt19937 random(12345);
    // Favours separators, digits, signs and the single bytes of the Unicode line breaks, so that
    // cut-off break sequences occur often. Odd rounds use arbitrary bytes instead.
    static constexpr char kAlphabet[] = "ab :,\t\n\r-+09\xC2\x85\xE2\x80\xA8";
    const std::string alphabet = std::string(kAlphabet, sizeof kAlphabet);  // with the NUL byte
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 200);
        for (int i = 0; i < length; ++i) {
            text.push_back(round % 2 ? static_cast<char>(random() & 0xFF) : alphabet[random() % alphabet.size()]);
        }
        const PinyinLexicon lexicon(text);
        // Each stored key needs at least one entry that was read, and a replaced line adds entries
        // but no key.
        EXPECT_LE(lexicon.keyCount(), lexicon.entryCount());
    }
}

TEST(PinyinLexicon, LoadingFilesAndTheBundledResource) {
    TempDir dir;
    const auto good = dir.path() / "lexicon.tsv";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // loadFile opens it.
    std::ofstream(good) << "ni\t\u4f60:10\n";
    EXPECT_EQ(PinyinLexicon::loadFile(good).keyCount(), 1u);

    const auto bad = dir.path() / "bad.tsv";
    // The bytes FF and FE never occur in valid UTF-8, so the file is readable but its content has
    // to be refused.
    std::ofstream(bad) << "ni\t\xff\xfe:10\n";
    EXPECT_THROW(PinyinLexicon::loadFile(bad), PinyinLexiconReadError);
    EXPECT_THROW(PinyinLexicon::loadFile(dir.path() / "absent.tsv"), PinyinLexiconReadError);

    {
        // Each block has its own ScopedEnv, so the override is undone before the next case sets
        // another.
        ScopedEnv env(PinyinLexicon::resourceEnvironmentVariable, good.string());
        EXPECT_EQ(PinyinLexicon::bundledResourcePath(), good);
        EXPECT_EQ(PinyinLexicon::loadBundled().keyCount(), 1u);
    }
    {
        ScopedEnv env(PinyinLexicon::resourceEnvironmentVariable, (dir.path() / "absent.tsv").string());
        // Caught by hand because EXPECT_THROW checks only the type, and the error case matters
        // here. An override that names an absent file must fail, not fall back to the copy in the
        // build tree.
        try {
            PinyinLexicon::loadBundled();
            FAIL() << "expected bundledResourceMissing";
        } catch (const PinyinLexiconError& error) {
            EXPECT_EQ(error.errorCase(), PinyinLexiconErrorCase::bundledResourceMissing);
        }
    }
    {
        // Without the override the build tree's copy is found.
        ScopedEnv env(PinyinLexicon::resourceEnvironmentVariable, std::nullopt);
        const auto found = PinyinLexicon::bundledResourcePath();
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->filename(), "pinyin_lexicon.tsv");
    }
}

TEST(PinyinLexicon, GeneratedResourceUsesValidSyllablesAndWeightOrder) {
    const auto lexicon = testing::generatedLexicon();
    EXPECT_GT(lexicon->keyCount(), 30000u);
    for (const auto& [key, entries] : lexicon->exactMap()) {
        std::size_t start = 0;
        std::size_t syllables = 0;
        while (start <= key.size()) {
            // min() turns "not found" into the end of the key, so the last syllable needs no extra
            // code. For "ni hao" the spaces are at 2 and then 6, start becomes 7, and the loop
            // ends.
            const auto space = std::min(key.find(' ', start), key.size());
            ASSERT_TRUE(PinyinSyllableTable::isValidSyllable(std::string_view(key).substr(start, space - start)))
                << "key '" << key << "'";
            ++syllables;
            start = space + 1;
        }
        ASSERT_LE(syllables, 4u) << key;
        ASSERT_FALSE(entries.empty());
        for (std::size_t i = 1; i < entries.size(); ++i) {
            // Scores may be equal but must not rise. The parser keeps the file order, so
            // exactMatches lists the best word first only if the generator sorted it.
            ASSERT_GE(entries[i - 1].score, entries[i].score) << key;
        }
    }
    // The generated keys spell this syllable "lve", so a lookup under "lue" finds nothing.
    EXPECT_FALSE(lexicon->exactMatches("lve").empty());
    EXPECT_TRUE(lexicon->exactMatches("lue").empty());
    EXPECT_EQ(lexicon->exactMatches("ni hao").front().word, "\u4f60\u597d");
}

}  // namespace
}  // namespace fennow
