/*
 * Parses lexicon text into three in-memory indexes and answers lookups from them: words by full
 * syllable key, words by initials, and syllables by typed prefix. The constructor does all parsing
 * and sorting, so the lookups are plain map finds. loadBundled picks a path and hands it to
 * loadFile, which reads the bytes, checks that they are UTF-8 and passes them to the constructor.
 * Lookups return references into the lexicon, or to a shared empty list on a miss, so callers must
 * keep the lexicon alive while using them.
 */
#include "FennowIME/PinyinLexicon.h"

#include "FennowIME/PinyinSyllableTable.h"
#include "FennowProtocol/UnicodeText.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fennow {

namespace {

// Returned by reference when a lookup misses, so they need static lifetime.
const std::vector<LexiconEntry> kNoEntries;
const std::vector<std::string> kNoSyllables;

/// Length in bytes of the line break starting at `i` (0 when none): LF, CR, CR LF, VT, FF,
/// U+0085, U+2028, U+2029.
std::size_t lineBreakLength(std::string_view s, std::size_t i) {
    // Plain char may be signed, and then the bytes 0xC2 and 0xE2 would be negative and match no
    // case below.
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
        case '\n':
        case '\v':
        case '\f':
            return 1;
        case '\r':
            // CR LF counts as one break of two bytes, so it does not produce an empty line in
            // between.
            return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        case 0xC2:
            return (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) ? 2 : 0;
        case 0xE2:
            if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
                const auto c2 = static_cast<unsigned char>(s[i + 2]);
                return (c2 == 0xA8 || c2 == 0xA9) ? 3 : 0;
            }
            return 0;
        default:
            return 0;
    }
}

/// A decimal integer with an optional sign, the whole text; none when empty, malformed or
/// out of range.
std::optional<std::int64_t> parseInteger(std::string_view s) {
    // from_chars accepts a minus sign but no plus, so the plus is removed here. "+-5" is refused,
    // because otherwise it would be read as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (s.empty() || s.front() == '-') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The pointer check rejects trailing characters, so "12a" gives none instead of 12.
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    return value;
}

// Reads items of the form word:score separated by commas and appends them in text order. An item
// without a colon is dropped, while one with an unreadable score is kept with score 1.
void parseItems(std::string_view items, std::vector<LexiconEntry>& out) {
    std::size_t start = 0;
    // The last item sets `start` to size + 1, which ends the loop; `<=` also lets an empty
    // remainder pass through and be skipped.
    while (start <= items.size()) {
        std::size_t comma = items.find(',', start);
        if (comma == std::string_view::npos) {
            comma = items.size();
        }
        const std::string_view item = items.substr(start, comma - start);
        start = comma + 1;
        if (item.empty()) {
            continue;
        }
        // Splits at the last colon, so a word may itself contain one: "a:b:5" is the word "a:b"
        // with score 5.
        const std::size_t colon = item.rfind(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        out.push_back(LexiconEntry{std::string(item.substr(0, colon)), parseInteger(item.substr(colon + 1)).value_or(1)});
    }
}

struct InitialCandidate {
    LexiconEntry entry;
    std::string key;
};

// Takes a whole grapheme, not a byte, so a syllable that starts with a multi-byte character is not
// cut in the middle.
std::string firstCharacter(std::string_view s) {
    if (auto c = unicode::firstGrapheme(s)) {
        return std::string(*c);
    }
    return {};
}

}  // namespace

// Fills exactMap_ line by line while collecting initials and syllable scores, and builds the other
// two indexes once all lines are read. Keys and words are copied, so `tsv` need not outlive the
// call.
PinyinLexicon::PinyinLexicon(std::string_view tsv) {
    exactMap_.reserve(42000);
    StringMap<std::int64_t> syllableBestScore;
    syllableBestScore.reserve(450);
    StringMap<std::vector<InitialCandidate>> initialCandidates;
    initialCandidates.reserve(8000);

    std::vector<LexiconEntry> entries;
    std::vector<std::string_view> syllables;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i <= tsv.size();) {
        // The end of the text counts as a break of length 1, so a last line without a newline is
        // still handled; i then passes the size and the loop ends.
        const std::size_t breakLength = i < tsv.size() ? lineBreakLength(tsv, i) : 1;
        if (breakLength == 0) {
            ++i;
            continue;
        }
        const std::string_view line = tsv.substr(lineStart, i - lineStart);
        i += breakLength;
        lineStart = i;

        const std::size_t tab = line.find('\t');
        if (line.empty() || tab == std::string_view::npos) {
            continue;
        }
        entries.clear();
        parseItems(line.substr(tab + 1), entries);
        if (entries.empty()) {
            continue;
        }
        const std::string_view key = line.substr(0, tab);
        entryCount_ += entries.size();

        syllables.clear();
        // Repeated, leading or trailing spaces yield no empty syllables.
        for (std::size_t p = 0; p <= key.size();) {
            std::size_t space = key.find(' ', p);
            if (space == std::string_view::npos) {
                space = key.size();
            }
            if (space > p) {
                syllables.push_back(key.substr(p, space - p));
            }
            p = space + 1;
        }
        if (syllables.size() == 1) {
            auto [it, inserted] = syllableBestScore.try_emplace(std::string(syllables[0]), 0);
            // Keeps the highest first-word score if a syllable has several lines. It starts at 0,
            // so negative scores count as 0.
            it->second = std::max(it->second, entries.front().score);
        } else if (syllables.size() >= 2 && syllables.size() <= 4 && entries.front().score >= 80) {
            // Only keys of two to four syllables whose first word scores at least 80 get here.
            // "zhong guo" becomes "z g", the form that convert builds from typed letters.
            std::string initials;
            for (std::string_view syllable : syllables) {
                if (!initials.empty()) {
                    initials.push_back(' ');
                }
                initials += firstCharacter(syllable);
            }
            // Two initials and the space between them make 3, the shortest useful key.
            if (unicode::graphemeCount(initials) >= 3) {
                auto& list = initialCandidates[initials];
                // Looks at the first two words of a key and tests each score: 200 and 50 keep just
                // the first.
                for (std::size_t e = 0; e < std::min<std::size_t>(2, entries.size()); ++e) {
                    if (entries[e].score >= 80) {
                        list.push_back(InitialCandidate{entries[e], std::string(key)});
                    }
                }
            }
        }

        auto it = exactMap_.find(key);
        if (it == exactMap_.end()) {
            exactMap_.emplace(std::string(key), entries);
        } else {
            // A repeated key replaces the earlier words instead of adding to them.
            it->second = entries;
        }
    }

    initialMap_.reserve(initialCandidates.size());
    for (auto& [initials, candidates] : initialCandidates) {
        // Highest score first, then word order, so that cutting to 12 keeps the strongest words
        // and does not depend on map order.
        std::stable_sort(candidates.begin(), candidates.end(), [](const InitialCandidate& a, const InitialCandidate& b) {
            if (a.entry.score != b.entry.score) {
                return a.entry.score > b.entry.score;
            }
            return a.entry.word < b.entry.word;
        });
        std::vector<LexiconEntry> kept;
        StringSet seen;
        for (const auto& candidate : candidates) {
            if (kept.size() >= 12) {
                break;
            }
            // The same word can come from several keys with equal initials; after the sort the
            // copy with the highest score is met first.
            if (seen.insert(candidate.entry.word).second) {
                kept.push_back(candidate.entry);
            }
        }
        initialMap_.emplace(initials, std::move(kept));
    }

    prefixSyllableMap_.reserve(1200);
    for (const std::string& syllable : PinyinSyllableTable::orderedSyllables()) {
        // Files each syllable under all its prefixes: "xian" goes under x, xi, xia and xian.
        // Lengths start at 1, so an empty prefix finds nothing.
        for (std::size_t n = 1; n <= syllable.size(); ++n) {
            prefixSyllableMap_[syllable.substr(0, n)].push_back(syllable);
        }
    }
    const auto bestScore = [&](const std::string& syllable) -> std::int64_t {
        const auto it = syllableBestScore.find(syllable);
        return it == syllableBestScore.end() ? 0 : it->second;
    };
    // Needs the scores of all lines, so it runs after parsing. The order matters beyond display,
    // because convert uses only the first 10 or 12 syllables of a list. A syllable without a line
    // of its own ranks with score 0.
    for (auto& [prefix, list] : prefixSyllableMap_) {
        std::stable_sort(list.begin(), list.end(), [&](const std::string& a, const std::string& b) {
            const auto sa = bestScore(a);
            const auto sb = bestScore(b);
            return sa != sb ? sa > sb : a < b;
        });
    }
    // Taken after the last line, so a repeated key counts once.
    keyCount_ = exactMap_.size();
}

// Throws PinyinLexiconReadError if the file cannot be opened or read, or is not UTF-8.
PinyinLexicon PinyinLexicon::loadFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw PinyinLexiconReadError("Cannot open " + path.string() + ": " + std::strerror(errno));
    }
    std::string bytes;
    struct stat st {};
    // The size is just a hint for reserving memory. If fstat fails, the loop below still reads up
    // to the end of the file.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before any data arrived, so it is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved first because close may overwrite errno before the message is built.
            const int error = errno;
            ::close(fd);
            throw PinyinLexiconReadError("Cannot read " + path.string() + ": " + std::strerror(error));
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked here because the constructor does not check; its search for line breaks and
    // graphemes relies on well-formed UTF-8.
    if (!unicode::isValidUTF8(bytes)) {
        throw PinyinLexiconReadError(path.string() + " is not UTF-8 text");
    }
    return PinyinLexicon(bytes);
}

// Returns the first regular file among these places in order: the environment variable, a
// directory relative to the executable, the install directory and the build directory. None when
// no place has it.
std::optional<std::filesystem::path> PinyinLexicon::bundledResourcePath() {
    namespace fs = std::filesystem;
    std::vector<fs::path> candidates;
    if (const char* overridePath = std::getenv(resourceEnvironmentVariable); overridePath && *overridePath) {
        // An explicit choice: no other location is tried.
        std::error_code ec;
        return fs::is_regular_file(overridePath, ec) ? std::optional<fs::path>(overridePath) : std::nullopt;
    }
    std::error_code ec;
    // On Linux this link names the running binary. Two parent steps turn /usr/bin/app into /usr,
    // to which the relative directory is added. If the link cannot be read, this place is left
    // out.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        candidates.push_back(self.parent_path().parent_path() / FENNOW_IME_RELATIVE_RESOURCE_DIR / resourceFileName);
    }
    candidates.push_back(fs::path(FENNOW_IME_INSTALL_RESOURCE_DIR) / resourceFileName);
    candidates.push_back(fs::path(FENNOW_IME_BUILD_RESOURCE_DIR) / resourceFileName);
    for (const auto& candidate : candidates) {
        // The overload with an error code reports a missing or unreadable path as false instead of
        // throwing, so the search goes on.
        if (fs::is_regular_file(candidate, ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// A missing file and an unreadable one give different exceptions: the first is thrown here, the
// second comes from loadFile.
PinyinLexicon PinyinLexicon::loadBundled() {
    const auto path = bundledResourcePath();
    if (!path) {
        throw PinyinLexiconError(PinyinLexiconErrorCase::bundledResourceMissing);
    }
    return loadFile(*path);
}

// The key must match exactly, with single spaces between syllables. Words come in the order of
// their lexicon line, which pathScore relies on when it takes the first.
const std::vector<LexiconEntry>& PinyinLexicon::exactMatches(std::string_view key) const {
    const auto it = exactMap_.find(key);
    return it == exactMap_.end() ? kNoEntries : it->second;
}

// Expects initials separated by spaces, such as "z g", and gives at most 12 distinct words, best
// score first.
const std::vector<LexiconEntry>& PinyinLexicon::initialMatches(std::string_view initialsKey) const {
    const auto it = initialMap_.find(initialsKey);
    return it == initialMap_.end() ? kNoEntries : it->second;
}

// A complete syllable is a prefix of itself, so it is among its own results, though not
// necessarily first.
const std::vector<std::string>& PinyinLexicon::matchingSyllables(std::string_view prefix) const {
    const auto it = prefixSyllableMap_.find(prefix);
    return it == prefixSyllableMap_.end() ? kNoSyllables : it->second;
}

}  // namespace fennow
