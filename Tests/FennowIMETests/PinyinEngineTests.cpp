/*
 * Checks how PinyinEngine turns typed letters into a segmented display and a ranked candidate
 * list. Input is first split into syllable paths, then matched against the lexicon as whole words,
 * initials, completions of an unfinished syllable and decoded sentences, with the raw text as last
 * resort. Most tests use a small lexicon whose weights make each ranking predictable; a few use
 * the generated one to check real phrases. Picks recorded through the engine or its store must
 * reorder words under one key but never alter the split.
 */
#include "FennowIME/PinyinEngine.h"

#include "ImeTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fennow {
namespace {

using testing::makeEngine;
using testing::memoryStore;

// The weights set up particular contests: "xian" can be one syllable or two, 是 leads 事 by 899,000,
// which is more than one pick adds, and Z and Y tie under "ma". "ni hao" has two longer
// continuations starting with z, for the unfinished syllable.
constexpr const char* kSmallLexicon =
    "ni\t\u4f60:1000,\u5c3c:500,\u6ce5:300\n"
    "hao\t\u597d:2000,\u53f7:800\n"
    "ni hao\t\u4f60\u597d:950\n"
    "ni hao zhong\t\u4f60\u597d\u4e2d:100,X1:90\n"
    "ni hao zai\t\u4f60\u597d\u5728:300\n"
    "xi\t\u897f:800\n"
    "an\t\u5b89:700\n"
    "xi an\t\u897f\u5b89:600\n"
    "xian\t\u5148:900,\u7ebf:400\n"
    "zhe\t\u8fd9:6000\n"
    "zhong\t\u4e2d:5000\n"
    "zhang\t\u5f20:3000\n"
    "zhong hua\t\u4e2d\u534e:800\n"
    "shi\t\u662f:900000,\u4e8b:1000\n"
    "ma\tZ:10,Y:10\n";

std::vector<std::string> texts(const PinyinConversionResult& result) {
    std::vector<std::string> out;
    for (const auto& c : result.candidates) {
        out.push_back(c.text);
    }
    return out;
}

TEST(PinyinEngine, NothingToConvert) {
    const auto engine = makeEngine(kSmallLexicon);
    // Without a letter from a to z the result is fully empty. It does not become a raw fallback,
    // so a caller can tell "nothing to convert" from "no word found".
    for (const char* input : {"", "123", " 4 5 ", "\u4f60"}) {
        EXPECT_EQ(engine->convert(input, 45), PinyinConversionResult{}) << input;
    }
}

TEST(PinyinEngine, WholeInputWordsThenLeadingSyllables) {
    const auto engine = makeEngine(kSmallLexicon);
    const auto result = engine->convert("nihao", 45);
    EXPECT_EQ(result.segmentedDisplay, "ni hao");
    // The whole word comes first, then the words of the leading syllable. 好 and 号 are absent: a
    // candidate has to start at the beginning of the input.
    ASSERT_EQ(result.candidates.size(), 4u);
    EXPECT_EQ(result.candidates[0], (PinyinCandidate{"\u4f60\u597d", "ni hao", 5, false}));
    // The length tells the caller how many typed characters the word uses up: 2 of "nihao" leaves
    // "hao".
    EXPECT_EQ(result.candidates[1], (PinyinCandidate{"\u4f60", "ni", 2, false}));
    EXPECT_EQ(texts(result), (std::vector<std::string>{"\u4f60\u597d", "\u4f60", "\u5c3c", "\u6ce5"}));

    // The limit cuts the ranked list from the end, and 0 gives an empty list.
    EXPECT_EQ(texts(engine->convert("nihao", 2)), (std::vector<std::string>{"\u4f60\u597d", "\u4f60"}));
    EXPECT_TRUE(engine->convert("nihao", 0).candidates.empty());
}

TEST(PinyinEngine, ApostrophesForceASplitAndCountAsConsumed) {
    const auto engine = makeEngine(kSmallLexicon);
    const auto result = engine->convert("xi'an", 45);
    // The apostrophe rules out the single syllable "xian", which wins when the same letters are
    // typed without it.
    EXPECT_EQ(result.segmentedDisplay, "xi an");
    ASSERT_FALSE(result.candidates.empty());
    EXPECT_EQ(result.candidates[0], (PinyinCandidate{"\u897f\u5b89", "xi an", 5, false}));
    EXPECT_EQ(result.candidates[1], (PinyinCandidate{"\u897f", "xi", 3, false}));  // past the apostrophe

    const auto trailing = engine->convert("ni'", 45);
    EXPECT_EQ(trailing.segmentedDisplay, "ni");
    EXPECT_EQ(trailing.candidates.front(), (PinyinCandidate{"\u4f60", "ni", 3, false}));
    // A leading apostrophe is counted as well, so 1 + 2 = 3 and nothing of the input is left
    // behind.
    EXPECT_EQ(engine->convert("'ni", 45).candidates.front().consumedInputLength, 3);
}

TEST(PinyinEngine, InitialsAndFirstSyllableCompletion) {
    const auto engine = makeEngine(kSmallLexicon);
    const auto result = engine->convert("zh", 45);
    EXPECT_EQ(result.segmentedDisplay, "zh");
    // 中华 matches as two initials, z and h, and leads although its weight of 800 is below 6000: the
    // kind of match comes before the score. It has no key because its syllables were not typed.
    // The rest complete "zh" to a full syllable, by falling weight.
    EXPECT_EQ(result.candidates, (std::vector<PinyinCandidate>{
                                     {"\u4e2d\u534e", "", 2, false},
                                     {"\u8fd9", "zhe", 2, false},
                                     {"\u4e2d", "zhong", 2, false},
                                     {"\u5f20", "zhang", 2, false},
                                 }));
}

TEST(PinyinEngine, UnfinishedLastSyllableIsCompletedUnderTheTypedPrefix) {
    const auto engine = makeEngine(kSmallLexicon);
    const auto result = engine->convert("nihaoz", 45);
    EXPECT_EQ(result.segmentedDisplay, "ni hao z");
    ASSERT_GE(result.candidates.size(), 5u);
    // "z" is completed to zai and zhong, and the words follow their weights 300, 100 and 90. They
    // use all six letters and come before 你好, which leaves the z over. The display keeps "z" as
    // typed.
    EXPECT_EQ(result.candidates[0], (PinyinCandidate{"\u4f60\u597d\u5728", "ni hao zai", 6, false}));
    EXPECT_EQ(result.candidates[1], (PinyinCandidate{"\u4f60\u597d\u4e2d", "ni hao zhong", 6, false}));
    EXPECT_EQ(result.candidates[2], (PinyinCandidate{"X1", "ni hao zhong", 6, false}));
    EXPECT_EQ(result.candidates[3], (PinyinCandidate{"\u4f60\u597d", "ni hao", 5, false}));
}

TEST(PinyinEngine, RawFallbackKeepsTheInputAsTyped) {
    const auto engine = makeEngine(kSmallLexicon);
    const auto result = engine->convert("QwX", 45);
    // Matching and display use lower case, but the fallback returns the input with its capitals.
    EXPECT_EQ(result.segmentedDisplay, "qwx");
    EXPECT_EQ(result.candidates, (std::vector<PinyinCandidate>{{"QwX", "", 3, true}}));

    const auto empty = makeEngine("");
    EXPECT_EQ(empty->convert("NiHao", 45).candidates, (std::vector<PinyinCandidate>{{"NiHao", "", 5, true}}));
    // Even an empty lexicon gives the split "ni hao", so segmentation does not depend on which
    // words exist.
    EXPECT_EQ(empty->convert("NiHao", 45).segmentedDisplay, "ni hao");
}

TEST(PinyinEngine, LearnedSelectionsRaiseWordsWithinTheirKey) {
    const auto store = memoryStore();
    const auto engine = makeEngine(kSmallLexicon, store);
    EXPECT_EQ(engine->convert("ni", 45).candidates.front().text, "\u4f60");
    engine->recordCommit(PinyinCandidate{"\u5c3c", "ni", 2, false});
    // 尼 has 500 + 500,000 against 1000 for 你. 泥 was not picked and keeps its place behind both.
    EXPECT_EQ(texts(engine->convert("ni", 45)), (std::vector<std::string>{"\u5c3c", "\u4f60", "\u6ce5"}));

    // A difference of more than one selection's boost is not overturned by one pick.
    engine->recordCommit(PinyinCandidate{"\u4e8b", "shi", 3, false});
    // 事 reaches 1000 + 500,000 = 501,000, still below the 900,000 of 是.
    EXPECT_EQ(engine->convert("shi", 45).candidates.front().text, "\u662f");

    // Raw fallbacks and keyless candidates are not learned.
    engine->recordCommit(PinyinCandidate{"QwX", "", 3, true});
    engine->recordCommit(PinyinCandidate{"\u4e2d\u534e", "", 2, false});
    // The two entries are the picks under "ni" and "shi" above; the last two calls added none.
    EXPECT_EQ(store->counts().size(), 2u);

    // Equal sums fall back to the word order.
    EXPECT_EQ(texts(engine->convert("ma", 45)).front(), "Y");
}

TEST(PinyinEngine, LearnedWordsDoNotChangeTheSegmentation) {
    const auto store = memoryStore();
    const auto engine = makeEngine(kSmallLexicon, store);
    // Uses many more picks than a normal test needs, so that any leak of learned scores into the
    // choice of path would show.
    for (int i = 0; i < 200; ++i) {
        store->recordSelection("xi an", "\u897f\u5b89");
    }
    const auto result = engine->convert("xian", 45);
    EXPECT_EQ(result.segmentedDisplay, "xian");
    // 先 belongs to the best path and stays first however often 西安 was picked. 西安 is still placed
    // ahead of 线, the second word of "xian".
    EXPECT_EQ(result.candidates[0].text, "\u5148");
    EXPECT_EQ(result.candidates[1].text, "\u897f\u5b89");  // top word of the other complete path
}

TEST(PinyinEngine, SegmentationBounds) {
    const auto engine = makeEngine(kSmallLexicon);
    // Long runs of ambiguous letters keep at most 4 distinct paths.
    const auto paths = engine->bestSyllablePaths("xianxianxianxianxianxian", 4);
    ASSERT_EQ(paths.size(), 4u);
    std::set<std::string> keys;
    for (const auto& p : paths) {
        EXPECT_TRUE(p.isComplete);
        // Two paths count as the same only if both their syllables and their consumed length
        // agree, so the length is part of the key.
        keys.insert(p.syllableKey() + "|" + std::to_string(p.consumedLength));
    }
    EXPECT_EQ(keys.size(), 4u);
    // Each "xian" could also be "xi an", which gives 2^6 = 64 splits for six of them. The path
    // with the fewest syllables has to come first.
    EXPECT_EQ(paths.front().syllableKey(), "xian xian xian xian xian xian");
    // Apostrophes only: one path without tokens.
    const auto none = engine->bestSyllablePaths("'''", 4);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(none[0].tokens.empty());
    EXPECT_FALSE(none[0].isComplete);
    // A very long input stays bounded and complete.
    std::string longInput;
    // Builds 2000 letters, enough to make a search that keeps every split hang instead of finish.
    for (int i = 0; i < 400; ++i) {
        longInput += "nihao";
    }
    const auto result = engine->convert(longInput, 45);
    EXPECT_FALSE(result.candidates.empty());
}

TEST(PinyinEngine, SentenceDecodingPrefersLongerWords) {
    const auto engine = makeEngine("wo\t\u6211:1000\nai\t\u7231:900\nbei\t\u5317:800\njing\t\u4eac:700\n"
                                   "bei jing\t\u5317\u4eac:500\n");
    using Token = PinyinEngine::SyllableToken;
    // Offsets are half-open ranges into "woaibeijing": each token starts where the one before it
    // ends, and the last ends at 11.
    const std::vector<Token> tokens{{"wo", 0, 2}, {"ai", 2, 4}, {"bei", 4, 7}, {"jing", 7, 11}};
    // No entry covers all four syllables, so the decoder chains shorter words and joins their keys
    // with spaces.
    EXPECT_EQ(engine->viterbiDecode(tokens),
              (PinyinEngine::DecodedSentence{"\u6211\u7231\u5317\u4eac", "wo ai bei jing"}));
    // A single syllable is not a sentence, and one syllable without a word breaks the whole chain.
    // Both give no value, not a partial sentence.
    EXPECT_EQ(engine->viterbiDecode({tokens[0]}), std::nullopt);
    EXPECT_EQ(engine->viterbiDecode({{"wo", 0, 2}, {"zzz", 2, 5}}), std::nullopt);
    EXPECT_EQ(engine->convert("woaibeijing", 45).candidates.front().text, "\u6211\u7231\u5317\u4eac");
}

TEST(PinyinEngine, RandomInputKeepsTheCandidateInvariants) {
    const auto engine = makeEngine(kSmallLexicon);
    std::mt19937 random(777);
    const std::string letters = "nihaozxsg'aenu";
    for (int round = 0; round < 2000; ++round) {
        std::string input;
        const int length = static_cast<int>(random() % 30);
        for (int i = 0; i < length; ++i) {
            // Every fourth round uses arbitrary bytes, including broken UTF-8; the others draw
            // letters that often form syllables, so the matching code is reached as well.
            input.push_back(round % 4 == 0 ? static_cast<char>(random() & 0xFF) : letters[random() % letters.size()]);
        }
        const int maxCandidates = static_cast<int>(random() % 50);
        const auto result = engine->convert(input, maxCandidates);
        ASSERT_LE(result.candidates.size(), static_cast<std::size_t>(maxCandidates)) << input;
        std::set<std::string> seen;
        const auto normalized = result.segmentedDisplay.empty() ? 0u : input.size();
        for (const auto& c : result.candidates) {
            // The same text must not appear twice, even if several paths or kinds of match lead to
            // it.
            ASSERT_TRUE(seen.insert(c.text).second) << "duplicate " << c.text << " for " << input;
            // A candidate that used up nothing would leave a caller with the same letters for
            // ever, and one that used more than the input would cut past its end.
            ASSERT_GE(c.consumedInputLength, 1) << input;
            ASSERT_LE(static_cast<std::size_t>(c.consumedInputLength), std::max<std::size_t>(normalized, 1)) << input;
            // The raw flag holds exactly when the candidate is the unchanged input, has no key and
            // stands alone. Learning depends on this flag to skip such text.
            ASSERT_EQ(c.isRawFallback, c.text == input && c.pinyinKey.empty() && result.candidates.size() == 1);
        }
    }
}

// End to end with the lexicon the build generates.
TEST(PinyinEngine, SentencesWithTheGeneratedLexicon) {
    // Built by hand because makeEngine would parse its own lexicon from text; this shares the one
    // already loaded.
    const auto engine =
        std::make_shared<const PinyinEngine>(testing::generatedLexicon(), memoryStore(), PinyinEngineOptions{});
    const std::pair<const char*, const char*> cases[] = {
        {"woaibeijingtiananmen", "\u6211\u7231\u5317\u4eac\u5929\u5b89\u95e8"},
        {"jintiantianqizhenhao", "\u4eca\u5929\u5929\u6c14\u771f\u597d"},
        {"nihao", "\u4f60\u597d"},
        {"xi'an", "\u897f\u5b89"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(engine->convert(input, 45).candidates.front().text, expected) << input;
    }
    const auto xian = engine->convert("xian", 45);
    EXPECT_EQ(xian.segmentedDisplay, "xian");
    // The single syllable must win on real data too, with its words listed under "xian" and using
    // all four letters.
    EXPECT_EQ(xian.candidates.front().pinyinKey, "xian");
    EXPECT_EQ(xian.candidates.front().consumedInputLength, 4);
    const auto texts9 = texts(xian);
    // 西安 has to be among the first nine, so it can be reached with one digit on a page of nine.
    // The iterator arithmetic relies on "xian" having at least nine candidates.
    EXPECT_NE(std::find(texts9.begin(), texts9.begin() + 9, "\u897f\u5b89"), texts9.begin() + 9);
}

TEST(PinyinEngine, PairBonusScoringSplitsNeedlessly) {
    // The earlier rule, kept for measurement: it prefers "xi an" for "xian".
    const auto engine = std::make_shared<const PinyinEngine>(
        testing::generatedLexicon(), memoryStore(), PinyinEngineOptions{PinyinPathScoring::pairBonus, true});
    EXPECT_EQ(engine->convert("xian", 45).segmentedDisplay, "xi an");
    // Expects a different sentence from the default scoring, on the phrase the test above gets
    // right. The two tests together show what the choice of scoring changes.
    EXPECT_NE(engine->convert("woaibeijingtiananmen", 45).candidates.front().text,
              "\u6211\u7231\u5317\u4eac\u5929\u5b89\u95e8");
}

// The evaluation set lives in the repository, and its rows match its data note.
TEST(PinyinEvaluationSet, ShipsInTheRepositoryWithTheRowsItsNoteDescribes) {
    std::ifstream file(std::string(FENNOW_SOURCE_DIR) + "/Sources/FennowIME/eval/pinyin-eval-dev.tsv");
    ASSERT_TRUE(file.is_open());
    std::map<std::string, int> rows;
    std::string line;
    int lineNumber = 0;
    while (std::getline(file, line)) {
        ++lineNumber;
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Each round stores the field in front of the next tab, and the text after the last tab is
        // added below the loop. "a\tb\tc" gives two fields here and the third there; empty fields
        // are kept.
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            fields.push_back(line.substr(start, tab - start));
        }
        fields.push_back(line.substr(start));
        // Has to be an ASSERT: the checks below read fields[1], which need not exist in a
        // malformed row.
        ASSERT_TRUE(fields.size() == 3 || fields.size() == 4) << "line " << lineNumber;
        ASSERT_FALSE(fields[1].empty()) << "line " << lineNumber;
        // Only the letters a to z are accepted, so a row cannot help the engine with spaces or
        // apostrophes.
        EXPECT_EQ(fields[1].find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos)
            << "line " << lineNumber;
        ++rows[fields[0]];
    }
    // Comparing whole maps also catches an unknown source name, not just wrong counts. A change to
    // the data file needs a change here.
    EXPECT_EQ(rows, (std::map<std::string, int>{{"cedict", 2935}, {"gnome", 722}, {"jieba", 71}}));
}

}  // namespace
}  // namespace fennow
