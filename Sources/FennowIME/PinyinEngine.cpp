/*
 * Converts typed Pinyin into ranked word candidates by cutting it into syllables and looking those
 * up in a shared lexicon. convert drives the work: bestSyllablePaths enumerates splits and ranks
 * them with pathScore, then numbered stages push words into one CandidateList, from whole-input
 * matches down to the raw input. That list drops repeated texts and stops at its limit, so stage
 * order is the ranking, and a word keeps the key and consumed length of the first stage that
 * offered it. Learned boosts reorder words through topEntry and sortedWithUserBoost, and
 * recordCommit feeds choices back under the same keys.
 */
#include "FennowIME/PinyinEngine.h"

#include "FennowIME/PinyinSyllableTable.h"
#include "FennowProtocol/UnicodeText.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace fennow {

namespace {

// Bounds the slices tried at each position; the longest Pinyin syllables, such as "zhuang", have
// six letters.
constexpr int kMaxSyllableLength = 6;
constexpr int kMaxWordSyllables = 4;
constexpr double kWordCost = 17.0;  // per word in decoding; each extra syllable of a word earns it back
// Added to the score of a path that no chain of lexicon words covers. At ordinary input lengths it
// sinks such a path below the decodable ones, while undecodable paths still rank among themselves
// by length and completeness.
constexpr double kUnreachable = -1'000'000.0;

// Tests the range before adding, because signed overflow is undefined. With a = max - 1 and b = 5,
// a exceeds max - 5, so the result is max.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return a + b;
}

// Values below 1 count as 1, so a zero or negative score gives ln 2, about 0.69, and the logarithm
// stays defined. A value of 999 gives ln 1000, about 6.9.
double logWeight(std::int64_t value) {
    return std::log(static_cast<double>(std::max<std::int64_t>(value, 1)) + 1.0);
}

/// Joins the texts of tokens [from, to) with single spaces into `out`.
void joinTokens(const std::vector<PinyinEngine::SyllableToken>& tokens, std::size_t from, std::size_t to,
                std::string& out) {
    out.clear();
    for (std::size_t t = from; t < to; ++t) {
        if (t > from) {
            out.push_back(' ');
        }
        out += tokens[t].text;
    }
}

/// The candidate list being built: first occurrence of a text wins, at most `limit` entries.
class CandidateList {
public:
    // A negative limit becomes 0. The list is then full from the start and add ignores even the
    // raw fallback.
    explicit CandidateList(int limit) : limit_(static_cast<std::size_t>(std::max(limit, 0))) {}

    bool full() const { return items_.size() >= limit_; }

    void add(std::string_view text, std::string_view key, int consumed, bool fallback = false) {
        if (full() || seen_.find(text) != seen_.end()) {
            return;
        }
        seen_.emplace(text);
        items_.push_back(PinyinCandidate{std::string(text), std::string(key), consumed, fallback});
    }

    bool empty() const { return items_.empty(); }
    // Moves the entries out, so the list is spent afterwards; convert calls this last.
    std::vector<PinyinCandidate> take() { return std::move(items_); }

private:
    std::size_t limit_;
    std::vector<PinyinCandidate> items_;
    StringSet seen_;
};

// `entry` points into a vector owned by the lexicon, while `key` is a copy because the stages
// build or look it up per syllable.
struct RankedEntry {
    const LexiconEntry* entry;
    std::string key;
    std::int64_t rank;
};

}  // namespace

// Gives the form lexicon keys are looked up in: "xi'an" split into xi and an becomes "xi an",
// without the apostrophe.
std::string PinyinEngine::SyllablePath::syllableKey() const {
    std::string key;
    joinTokens(tokens, 0, tokens.size(), key);
    return key;
}

// A null lexicon or store is replaced here because the other methods dereference both pointers
// without checking.
PinyinEngine::PinyinEngine(std::shared_ptr<const PinyinLexicon> lexicon,
                           std::shared_ptr<UserFrequencyStore> userFrequencyStore, PinyinEngineOptions options)
    : lexicon_(std::move(lexicon)), store_(std::move(userFrequencyStore)), options_(options) {
    if (!lexicon_) {
        lexicon_ = std::make_shared<const PinyinLexicon>("");
    }
    if (!store_) {
        store_ = std::make_shared<UserFrequencyStore>(std::nullopt, 5000);
    }
}

void PinyinEngine::recordCommit(const PinyinCandidate& candidate) const {
    // Initials matches carry an empty key, so choosing one teaches nothing. Other choices count
    // for their exact split: a word learned under "xi an" gets no boost under "xian".
    if (candidate.isRawFallback || candidate.pinyinKey.empty()) {
        return;
    }
    store_->recordSelection(candidate.pinyinKey, candidate.text);
}

// Finds the maximum in one pass with the same order as sortedWithUserBoost: higher sum first, then
// the smaller word. The two must change together. Empty `entries` give a null pointer, so callers
// check for that first; otherwise the pointer refers into `entries`.
std::pair<const LexiconEntry*, std::int64_t> PinyinEngine::topEntry(const std::vector<LexiconEntry>& entries,
                                                                    std::string_view key) const {
    const bool learned = store_->hasSelections(key);
    const LexiconEntry* best = nullptr;
    std::int64_t bestValue = 0;
    for (const auto& entry : entries) {
        const std::int64_t value = learned ? saturatingAdd(entry.score, store_->boost(key, entry.word)) : entry.score;
        if (best == nullptr || value > bestValue || (value == bestValue && entry.word < best->word)) {
            best = &entry;
            bestValue = value;
        }
    }
    return {best, bestValue};
}

// Ranks light pairs of sum and pointer, then copies the entries out in order. Scores 500 and 450
// with a boost of 100 on the second give 500 and 550, so the second word leads. The store is asked
// for single boosts only if the key has selections.
std::vector<LexiconEntry> PinyinEngine::sortedWithUserBoost(const std::vector<LexiconEntry>& entries,
                                                            std::string_view key) const {
    const bool learned = store_->hasSelections(key);
    std::vector<std::pair<std::int64_t, const LexiconEntry*>> ranked;
    ranked.reserve(entries.size());
    for (const auto& entry : entries) {
        ranked.emplace_back(learned ? saturatingAdd(entry.score, store_->boost(key, entry.word)) : entry.score, &entry);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second->word < b.second->word;
    });
    std::vector<LexiconEntry> out;
    out.reserve(ranked.size());
    for (const auto& [rank, entry] : ranked) {
        out.push_back(*entry);
    }
    return out;
}

// Starts from 10 per consumed character plus 25 for a complete path, then adds the best word
// decoding. For "xian" both splits start at 65. With weights of 999, one word for "xian" gives 65
// + 6.9 - 17 = 54.9, while separate words for "xi" and "an" give 65 + 13.8 - 34 = 44.8.
double PinyinEngine::pathScore(const SyllablePath& path) const {
    const auto& tokens = path.tokens;
    const std::size_t k = tokens.size();
    double score = 10.0 * path.consumedLength + (path.isComplete ? 25.0 : 0.0);
    std::string key;
    if (options_.pathScoring == PinyinPathScoring::pairBonus) {
        // A pair whose first word scores 99 earns ln 100 + 4, about 8.6, which far outweighs the
        // 1.5 charged for one more syllable.
        score += -1.5 * static_cast<double>(k);
        for (std::size_t t = 0; t < k; ++t) {
            const auto& entries = lexicon_->exactMatches(tokens[t].text);
            if (!entries.empty()) {
                score += 0.25 * std::log(static_cast<double>(entries.front().score) + 1.0);
            }
        }
        for (std::size_t t = 0; t + 1 < k; ++t) {
            joinTokens(tokens, t, t + 2, key);
            const auto& entries = lexicon_->exactMatches(key);
            if (!entries.empty()) {
                score += std::log(static_cast<double>(entries.front().score) + 1.0) + 4.0;
            }
        }
        return score;
    }
    // How well the syllables decode into lexicon words (lexicon weights only: a learned
    // word must not change how later input is split).
    if (k == 0) {
        return score;
    }
    // best[j] is the highest sum over word chains that cover exactly the first j tokens. `reached`
    // tells whether such a chain exists, so no sum has to serve as a marker.
    std::vector<double> best(k + 1, kUnreachable);
    std::vector<bool> reached(k + 1, false);
    best[0] = 0;
    reached[0] = true;
    for (std::size_t j = 0; j < k; ++j) {
        if (!reached[j]) {
            continue;
        }
        for (std::size_t len = 1; len <= std::min<std::size_t>(kMaxWordSyllables, k - j); ++len) {
            joinTokens(tokens, j, j + len, key);
            const auto& entries = lexicon_->exactMatches(key);
            if (entries.empty()) {
                continue;
            }
            // front() is the first word listed for the key, not a computed maximum, so the order
            // of words within a lexicon entry affects how input is split.
            const double candidate = best[j] + logWeight(entries.front().score) - kWordCost;
            if (!reached[j + len] || candidate > best[j + len]) {
                best[j + len] = candidate;
                reached[j + len] = true;
            }
        }
    }
    return score + (reached[k] ? best[k] : kUnreachable);
}

// Builds token lists from the right end to the left, turns those starting at position 0 into
// paths, then scores, sorts and trims them. Offsets are positions in `chars`, apostrophes
// included.
std::vector<PinyinEngine::SyllablePath> PinyinEngine::bestSyllablePaths(std::string_view chars, int maxPaths) const {
    const int n = static_cast<int>(chars.size());
    // Caps the lists kept per position, 12 when maxPaths is 4; otherwise the number of splits
    // could grow exponentially with the input. It exceeds maxPaths so that scoring has
    // alternatives to choose from.
    const std::size_t perPosition = static_cast<std::size_t>(std::max(maxPaths, 0)) * 3;
    // Token lists starting at each position, shared as linked nodes: a node is one token and
    // the index of the rest of its list at the token's end (start < 0: the empty list).
    struct Node {
        int start;
        int end;
        int nextIndex;
    };
    std::vector<std::vector<Node>> lists(static_cast<std::size_t>(n) + 1);
    // Goes from right to left because a list at one position refers by index to finished lists
    // further right.
    for (int index = n; index >= 0; --index) {
        int i = index;
        // Skipped apostrophes belong to no token, so a token can start after `index`.
        while (i < n && chars[static_cast<std::size_t>(i)] == '\'') {
            ++i;
        }
        auto& result = lists[static_cast<std::size_t>(index)];
        if (i < n) {
            // Longest slice first, so when the cap cuts a list short, the splits with longer
            // leading syllables survive.
            for (int len = std::min(kMaxSyllableLength, n - i); len >= 1 && result.size() < perPosition; --len) {
                const std::string_view slice = chars.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(len));
                // An apostrophe forces a boundary: the slice "xi'an" is refused, so that input
                // cannot be read as the single syllable "xian".
                if (slice.find('\'') != std::string_view::npos || !PinyinSyllableTable::isValidSyllable(slice)) {
                    continue;
                }
                // Not empty, since each finished position holds at least the end node, so a valid
                // syllable gives a list even when nothing can follow it.
                const auto& rest = lists[static_cast<std::size_t>(i + len)];
                for (std::size_t r = 0; r < rest.size() && result.size() < perPosition; ++r) {
                    result.push_back(Node{i, i + len, static_cast<int>(r)});
                }
            }
        }
        if (result.empty()) {
            // The end node appears only where no syllable starts. A path therefore stops early
            // only when it is stuck: "xianz" gives xian and leaves the z unconsumed.
            result.push_back(Node{-1, -1, -1});
        }
    }

    std::vector<SyllablePath> paths;
    paths.reserve(lists[0].size());
    for (std::size_t r = 0; r < lists[0].size(); ++r) {
        SyllablePath path;
        const Node* node = &lists[0][r];
        while (node->start >= 0) {
            path.tokens.push_back(SyllableToken{std::string(chars.substr(static_cast<std::size_t>(node->start),
                                                                         static_cast<std::size_t>(node->end - node->start))),
                                                node->start, node->end});
            node = &lists[static_cast<std::size_t>(node->end)][static_cast<std::size_t>(node->nextIndex)];
        }
        path.consumedLength = path.tokens.empty() ? 0 : path.tokens.back().endOffset;
        // For "xi'" the consumed length is 2 but 3 with the apostrophe, which makes the path
        // complete. Candidates for the whole path use the larger number, so the apostrophe is not
        // left over.
        int withApostrophes = path.consumedLength;
        while (withApostrophes < n && chars[static_cast<std::size_t>(withApostrophes)] == '\'') {
            ++withApostrophes;
        }
        path.consumedWithTrailingApostrophes = withApostrophes;
        path.isComplete = withApostrophes == n && !path.tokens.empty();
        path.score = pathScore(path);
        paths.push_back(std::move(path));
    }
    // Stable, so equal scores keep the order of enumeration, with longer leading syllables first.
    std::stable_sort(paths.begin(), paths.end(),
                     [](const SyllablePath& a, const SyllablePath& b) { return a.score > b.score; });

    std::vector<SyllablePath> kept;
    StringSet seen;
    for (auto& path : paths) {
        if (kept.size() >= static_cast<std::size_t>(std::max(maxPaths, 0))) {
            break;
        }
        // The key is built before the path is moved from; the condition must stay ahead of the
        // move.
        if (seen.insert(path.syllableKey() + "|" + std::to_string(path.consumedLength)).second) {
            kept.push_back(std::move(path));
        }
    }
    return kept;
}

// Dynamic programming over token positions: table[i] holds the best chain of words covering the
// first i tokens. Unlike pathScore it uses learned boosts, since here the split is already fixed.
// Gives none when no chain reaches the last token.
std::optional<PinyinEngine::DecodedSentence> PinyinEngine::viterbiDecode(const std::vector<SyllableToken>& tokens) const {
    const std::size_t n = tokens.size();
    if (n < 2) {
        return std::nullopt;
    }
    // `prev` is the token position where the last word starts, and `word` points into the lexicon,
    // so nothing is copied until the best chain is known.
    struct DPNode {
        double score;
        int prev;
        const std::string* word;
    };
    std::vector<std::optional<DPNode>> table(n + 1);
    static const std::string kEmpty;
    table[0] = DPNode{0.0, -1, &kEmpty};
    std::string key;
    for (std::size_t j = 0; j < n; ++j) {
        if (!table[j]) {
            continue;
        }
        for (std::size_t len = 1; len <= std::min<std::size_t>(kMaxWordSyllables, n - j); ++len) {
            joinTokens(tokens, j, j + len, key);
            const auto& entries = lexicon_->exactMatches(key);
            if (entries.empty()) {
                continue;
            }
            const auto [entry, value] = topEntry(entries, key);
            // Rewards each syllable beyond a word's first, which for a fixed token count ranks
            // chains as a cost per word would. One two-syllable word of value 99 gets 17 + 4.6 =
            // 21.6; two single-syllable words of value 999 get 13.8.
            const double candidate = static_cast<double>(len - 1) * kWordCost + logWeight(value) + table[j]->score;
            auto& slot = table[j + len];
            // On a tie the earlier start stays, which means the longer last word.
            if (!slot || candidate > slot->score) {
                slot = DPNode{candidate, static_cast<int>(j), &entry->word};
            }
        }
    }
    if (!table[n]) {
        return std::nullopt;
    }
    std::vector<const std::string*> words;
    // Follows `prev` back to position 0, so the words come out last first and are joined in
    // reverse below. Filled slots only link to filled slots, which makes the dereference valid.
    for (int at = static_cast<int>(n); at > 0; at = table[static_cast<std::size_t>(at)]->prev) {
        words.push_back(table[static_cast<std::size_t>(at)]->word);
    }
    DecodedSentence sentence;
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        sentence.text += **it;
    }
    joinTokens(tokens, 0, n, sentence.pinyinKey);
    return sentence;
}

PinyinConversionResult PinyinEngine::convert(std::string_view input, int maxCandidates) const {
    const std::string q = PinyinSyllableTable::normalizeQuery(input);
    // A query that normalises to nothing returns no candidates at all, not even the raw fallback
    // of stage 7.
    if (q.empty()) {
        return {};
    }
    const std::string_view chars = q;
    const int charCount = static_cast<int>(chars.size());
    // `best` points into `paths`, which must stay unchanged for the rest of the method.
    const auto paths = bestSyllablePaths(chars, 4);
    const SyllablePath* best = paths.empty() ? nullptr : &paths.front();

    PinyinConversionResult result;
    if (best != nullptr && !best->tokens.empty()) {
        result.segmentedDisplay = best->syllableKey();
        // Letters after the last whole syllable are shown as one extra group: "xianz" displays as
        // "xian z".
        if (best->consumedLength < charCount) {
            std::string rest;
            for (char c : chars.substr(static_cast<std::size_t>(best->consumedLength))) {
                if (c != '\'') {
                    rest.push_back(c);
                }
            }
            if (!rest.empty()) {
                result.segmentedDisplay += ' ';
                result.segmentedDisplay += rest;
            }
        }
    } else {
        result.segmentedDisplay = q;
    }

    CandidateList list(maxCandidates);

    // 1. Exact matches of complete paths.
    if (options_.leadWithTopWordOfEachPath) {
        // The loop after this one offers the same top words again; the list drops them as
        // duplicates. topEntry's pointer is dereferenced directly, so the check for empty entries
        // has to stay.
        for (const auto& path : paths) {
            if (!path.isComplete) {
                continue;
            }
            const std::string key = path.syllableKey();
            const auto& entries = lexicon_->exactMatches(key);
            if (!entries.empty()) {
                list.add(topEntry(entries, key).first->word, key, path.consumedWithTrailingApostrophes);
            }
        }
    }
    for (const auto& path : paths) {
        if (!path.isComplete || list.full()) {
            continue;
        }
        const std::string key = path.syllableKey();
        for (const auto& entry : sortedWithUserBoost(lexicon_->exactMatches(key), key)) {
            list.add(entry.word, key, path.consumedWithTrailingApostrophes);
        }
    }

    // 2. Sentences of complete paths.
    for (const auto& path : paths) {
        if (!path.isComplete || path.tokens.size() < 2 || list.full()) {
            continue;
        }
        // The sentence often equals a word from stage 1, in which case add discards it.
        if (auto sentence = viterbiDecode(path.tokens)) {
            list.add(sentence->text, sentence->pinyinKey, path.consumedWithTrailingApostrophes);
        }
    }

    // 3. Unfinished last syllable.
    if (best != nullptr && !best->isComplete && !best->tokens.empty() && !list.full()) {
        // Only the best path is extended. For "xianz" the tail is z, and the syllables starting
        // with z give keys such as "xian zai".
        std::string tail;
        for (char c : chars.substr(static_cast<std::size_t>(best->consumedLength))) {
            if (c != '\'') {
                tail.push_back(c);
            }
        }
        if (!tail.empty()) {
            const std::string prefixKey = best->syllableKey();
            std::vector<RankedEntry> ranked;
            const auto& syllables = lexicon_->matchingSyllables(tail);
            // At most 10 syllables with 4 words each, so 40 entries, are ranked. Both lists are
            // cut in lexicon order before boosts count, so a learned word beyond the cut is not
            // raised here.
            for (std::size_t s = 0; s < std::min<std::size_t>(10, syllables.size()); ++s) {
                std::string key = prefixKey + " " + syllables[s];
                const auto& entries = lexicon_->exactMatches(key);
                const bool learned = store_->hasSelections(key);
                for (std::size_t e = 0; e < std::min<std::size_t>(4, entries.size()); ++e) {
                    const auto boost = learned ? store_->boost(key, entries[e].word) : 0;
                    ranked.push_back(RankedEntry{&entries[e], key, saturatingAdd(entries[e].score, boost)});
                }
            }
            std::stable_sort(ranked.begin(), ranked.end(),
                             [](const RankedEntry& a, const RankedEntry& b) { return a.rank > b.rank; });
            for (const auto& r : ranked) {
                // The guessed syllable uses up the tail, so the candidate stands for the whole
                // query.
                list.add(r.entry->word, r.key, charCount);
            }
        }
    }

    // 4. Initials.
    {
        std::string letters;
        for (char c : chars) {
            if (c != '\'') {
                letters.push_back(c);
            }
        }
        // Two to four letters are read as one initial each: "zgr" looks up "z g r". This runs
        // whether or not the letters also form syllables.
        if (letters.size() >= 2 && letters.size() <= 4) {
            std::string key;
            for (char c : letters) {
                if (!key.empty()) {
                    key.push_back(' ');
                }
                key.push_back(c);
            }
            for (const auto& entry : lexicon_->initialMatches(key)) {
                // The empty key keeps these words out of learning, and they stay in the lexicon's
                // order without boosts.
                list.add(entry.word, "", charCount);
            }
        }
    }

    // 5. Leading syllables of the best path, longest first.
    if (best != nullptr) {
        std::string key;
        // `m` is unsigned and stops at 1, so m - 1 is a valid index. For a complete path the first
        // round repeats words of stage 1, which add drops.
        for (std::size_t m = best->tokens.size(); m >= 1 && !list.full(); --m) {
            joinTokens(best->tokens, 0, m, key);
            int consumed = best->tokens[m - 1].endOffset;
            // Takes one separating apostrophe along: in "xi'an" the words for xi consume 3
            // characters, leaving "an".
            if (consumed < charCount && chars[static_cast<std::size_t>(consumed)] == '\'') {
                ++consumed;
            }
            for (const auto& entry : sortedWithUserBoost(lexicon_->exactMatches(key), key)) {
                list.add(entry.word, key, consumed);
            }
        }
    }

    // 6. Words of the syllables the first part can start.
    if (!list.full()) {
        // Without an apostrophe, find returns npos and the head is the whole query. A leading
        // apostrophe makes the head empty, which matches no syllable.
        const std::string_view head = chars.substr(0, chars.find('\''));
        std::vector<RankedEntry> ranked;
        const auto& syllables = lexicon_->matchingSyllables(head);
        for (std::size_t s = 0; s < std::min<std::size_t>(12, syllables.size()); ++s) {
            const std::string& syllable = syllables[s];
            const auto& entries = lexicon_->exactMatches(syllable);
            const bool learned = store_->hasSelections(syllable);
            for (std::size_t e = 0; e < std::min<std::size_t>(4, entries.size()); ++e) {
                const auto boost = learned ? store_->boost(syllable, entries[e].word) : 0;
                ranked.push_back(RankedEntry{&entries[e], syllable, saturatingAdd(entries[e].score, boost)});
            }
        }
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const RankedEntry& a, const RankedEntry& b) { return a.rank > b.rank; });
        for (const auto& r : ranked) {
            // These words stand for the head alone, even though its letters may be just the
            // beginning of the syllable.
            list.add(r.entry->word, r.key, static_cast<int>(head.size()));
        }
    }

    // 7. The input itself, as typed.
    if (list.empty()) {
        // Reached when no stage found a word. The length counts the graphemes of the typed input,
        // whereas the earlier stages count characters of the normalised query.
        list.add(input, "", static_cast<int>(unicode::graphemeCount(input)), true);
    }
    result.candidates = list.take();
    return result;
}

}  // namespace fennow
