#pragma once

#include "FennowIME/PinyinLexicon.h"
#include "FennowIME/UserFrequencyStore.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennow {

/// One conversion candidate.
struct PinyinCandidate {
    std::string text;
    /// The lexicon key it came from; "" for initials matches and the raw fallback.
    std::string pinyinKey;
    /// Characters of the typed input (apostrophes included) the candidate stands for.
    int consumedInputLength = 0;
    bool isRawFallback = false;

    bool operator==(const PinyinCandidate&) const = default;
};

struct PinyinConversionResult {
    std::string segmentedDisplay;
    std::vector<PinyinCandidate> candidates;

    bool operator==(const PinyinConversionResult&) const = default;
};

/// How segmentation paths are ranked.
enum class PinyinPathScoring {
    /// By how well the path's syllables decode into lexicon words: a split into more
    /// syllables must pay for itself with better words.
    lexiconDecoding,
    /// The earlier rule: a bonus per syllable and per neighbouring pair that is a word, and a
    /// small cost per syllable. It prefers needless splits ("xian" -> "xi an"); kept only to
    /// measure against.
    pairBonus,
};

struct PinyinEngineOptions {
    PinyinPathScoring pathScoring = PinyinPathScoring::lexiconDecoding;
    /// The exact-match stage lists the top word of every complete path before the rest of
    /// the first path's words (so "xian" offers both 先 and 西安 on the first page).
    bool leadWithTopWordOfEachPath = true;
};

/// Turns typed Pinyin letters into ranked, de-duplicated candidates and a segmented display.
/// A pure function of its input, the lexicon and the learned counts.
class PinyinEngine {
public:
    struct SyllableToken {
        std::string text;
        int startOffset = 0;
        int endOffset = 0;  // exclusive

        bool operator==(const SyllableToken&) const = default;
    };

    struct SyllablePath {
        std::vector<SyllableToken> tokens;
        int consumedLength = 0;
        int consumedWithTrailingApostrophes = 0;
        bool isComplete = false;
        double score = 0;

        std::string syllableKey() const;
    };

    struct DecodedSentence {
        std::string text;
        std::string pinyinKey;

        bool operator==(const DecodedSentence&) const = default;
    };

    PinyinEngine(std::shared_ptr<const PinyinLexicon> lexicon, std::shared_ptr<UserFrequencyStore> userFrequencyStore,
                 PinyinEngineOptions options = {});

    /// Candidates for `input` (the session passes 45 as `maxCandidates`).
    PinyinConversionResult convert(std::string_view input, int maxCandidates) const;

    /// Learns a chosen candidate (nothing for the raw fallback or an empty key).
    void recordCommit(const PinyinCandidate& candidate) const;

    const PinyinLexicon& lexicon() const { return *lexicon_; }
    UserFrequencyStore& userFrequencyStore() const { return *store_; }
    const PinyinEngineOptions& options() const { return options_; }

    /// Segmentation of a normalised query into at most `maxPaths` ranked syllable paths.
    std::vector<SyllablePath> bestSyllablePaths(std::string_view chars, int maxPaths) const;

    /// Best sentence for two or more tokens, by words of up to four syllables.
    std::optional<DecodedSentence> viterbiDecode(const std::vector<SyllableToken>& tokens) const;

    /// One key's entries ordered by score + learned boost, descending; equal sums by word.
    std::vector<LexiconEntry> sortedWithUserBoost(const std::vector<LexiconEntry>& entries, std::string_view key) const;

private:
    double pathScore(const SyllablePath& path) const;
    /// The entry `sortedWithUserBoost` would put first, with its score + boost.
    std::pair<const LexiconEntry*, std::int64_t> topEntry(const std::vector<LexiconEntry>& entries,
                                                          std::string_view key) const;

    std::shared_ptr<const PinyinLexicon> lexicon_;
    std::shared_ptr<UserFrequencyStore> store_;
    PinyinEngineOptions options_;
};

}  // namespace fennow
