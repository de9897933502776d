// fennow-pinyin-eval: measures the Pinyin conversion on an evaluation file.
//
//   fennow-pinyin-eval [--original-scoring] [--slowest N] FILE
//
// FILE has one row per line: set<TAB>toneless input<TAB>expected sentence[<TAB>syllables].
// For each set (in order of first appearance, then "jieba+gnome" when both exist and "all")
// it prints one line:
//   set=NAME n=ROWS exact=PCT char=PCT p50_us=US p95_us=US max_us=US
// exact: rows whose first candidate is the expected sentence; char: 1 - (sum of edit
// distances) / (sum of expected lengths), in characters; latency: the whole `convert` after
// each typed letter of the input (every prefix), as the input session calls it.
// Before them: the lexicon's load time and size; after them: resident memory and, with
// --slowest N, the N slowest keystrokes.

#include "FennowIME/PinyinEngine.h"
#include "FennowIME/PinyinLexicon.h"
#include "FennowProtocol/UnicodeText.h"
#include "FennowIME/UserFrequencyStore.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace fennow;

// The three columns used, as raw text; the optional syllables column is dropped on reading.
struct Row {
    std::string set;
    std::string input;
    std::string expected;
};

// Holds sums instead of percentages, so that sets can be merged and still weigh each row and
// character equally. There is one latency for each typed prefix, so that list is usually longer
// than the number of rows.
struct SetStats {
    std::size_t rows = 0;
    std::size_t exact = 0;
    std::size_t editDistance = 0;
    std::size_t expectedLength = 0;
    std::vector<double> latenciesUs;

    void merge(const SetStats& other) {
        rows += other.rows;
        exact += other.exact;
        editDistance += other.editDistance;
        expectedLength += other.expectedLength;
        latenciesUs.insert(latenciesUs.end(), other.latenciesUs.begin(), other.latenciesUs.end());
    }
};

// Gives "nan" when the digits do not fit the buffer.
std::string fixed(double value, int precision) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

// Levenshtein distance that keeps only two rows of the table. For "xy" against "xz" the rows are 0
// 1 2, then 1 0 1, then 2 1 1, and the last number, 1, is the result.
std::size_t editDistance(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        // Row zero: reaching the first j elements from nothing takes j insertions.
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
        }
        // After the swap the finished row is in previous, which is why the result is read from
        // there. This also holds when a is empty and the loop does not run.
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// Takes the values by copy because it sorts them. With 5 values, p = 50 gives rank ceil(2.5) = 3,
// the third smallest, and p = 100 gives the largest.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Nearest rank.
    const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100.0 * static_cast<double>(values.size()))));
    return values[std::min(rank, values.size()) - 1];
}

// Relies on the Linux /proc file system. Where the file or a line is missing, the "?" stays, does
// not parse as a number and is printed as "?".
std::string residentMemoryLine() {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string rss = "?";
    std::string peak = "?";
    while (std::getline(status, line)) {
        // Cuts the number out of a line: "VmRSS:", blanks, "2048 kB" gives "2048", which toMB
        // prints as 2.0.
        auto valueOf = [&line] {
            std::string v = line.substr(line.find(':') + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v.substr(0, v.find(' '));
        };
        if (line.rfind("VmRSS:", 0) == 0) {
            rss = valueOf();
        } else if (line.rfind("VmHWM:", 0) == 0) {
            peak = valueOf();
        }
    }
    auto toMB = [](const std::string& kb) {
        long long value = 0;
        const auto [ptr, ec] = std::from_chars(kb.data(), kb.data() + kb.size(), value);
        return ec == std::errc() ? fixed(static_cast<double>(value) / 1024.0, 1) : std::string("?");
    };
    return "memory rss_mb=" + toMB(rss) + " peak_rss_mb=" + toMB(peak);
}

// A set without rows or expected characters prints 0.0 instead of dividing by zero. The character
// score can fall below zero: a distance of 12 against 10 expected characters gives -20.0.
void printSet(const std::string& name, const SetStats& s) {
    const double exact = s.rows ? 100.0 * static_cast<double>(s.exact) / static_cast<double>(s.rows) : 0.0;
    const double chars = s.expectedLength ? 100.0 * (1.0 - static_cast<double>(s.editDistance) /
                                                               static_cast<double>(s.expectedLength))
                                          : 0.0;
    std::cout << "set=" << name << " n=" << s.rows << " exact=" << fixed(exact, 1) << " char=" << fixed(chars, 1)
              << " p50_us=" << fixed(percentile(s.latenciesUs, 50), 0)
              << " p95_us=" << fixed(percentile(s.latenciesUs, 95), 0)
              << " max_us=" << fixed(percentile(s.latenciesUs, 100), 0) << "\n";
}

// Status 2 marks a wrong command line; failures to open the file or load the lexicon return 1.
int usage() {
    std::cerr << "usage: fennow-pinyin-eval [--original-scoring] [--slowest N] EVAL_FILE\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    PinyinEngineOptions options;
    std::string path;
    std::size_t showSlowest = 0;
    std::vector<std::pair<double, std::string>> keystrokes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--original-scoring") {
            options.pathScoring = PinyinPathScoring::pairBonus;
        } else if (arg == "--slowest" && i + 1 < argc) {
            const std::string value = argv[++i];
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), showSlowest);
            // The whole argument must be a number: "5x" stops before the end and is refused. A
            // minus sign fails as well, since the target is unsigned.
            if (ec != std::errc() || ptr != value.data() + value.size()) {
                return usage();
            }
        } else if (!arg.empty() && arg[0] == '-') {
            // Also reached by "--slowest" as the last argument, where no value follows.
            return usage();
        } else if (path.empty()) {
            path = arg;
        } else {
            return usage();
        }
    }
    if (path.empty()) {
        return usage();
    }

    std::ifstream file(path);
    if (!file) {
        std::cerr << "fennow-pinyin-eval: cannot open " << path << "\n";
        return 1;
    }
    std::vector<Row> rows;
    std::string line;
    while (std::getline(file, line)) {
        // A carriage return left at the end would become part of the last column, and an expected
        // sentence there could not match.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto t1 = line.find('\t');
        // The first result is tested before 1 is added, because npos + 1 wraps to 0 and would
        // search from the start again. Lines with fewer than two tabs are skipped.
        const auto t2 = t1 == std::string::npos ? std::string::npos : line.find('\t', t1 + 1);
        if (t2 == std::string::npos) {
            continue;
        }
        const auto t3 = line.find('\t', t2 + 1);
        // The third tab only marks where the sentence ends. In "s", "ni", "X", "ni" joined by
        // tabs, the tabs are at 1, 4 and 6, so the input is 2 characters from 2 and the sentence 1
        // character from 5.
        rows.push_back(Row{line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1),
                           line.substr(t2 + 1, t3 == std::string::npos ? std::string::npos : t3 - t2 - 1)});
    }

    std::shared_ptr<const PinyinLexicon> lexicon;
    // The measured time covers finding, reading and parsing the file.
    const auto loadStart = std::chrono::steady_clock::now();
    try {
        lexicon = std::make_shared<const PinyinLexicon>(PinyinLexicon::loadBundled());
    } catch (const std::exception& error) {
        std::cerr << "fennow-pinyin-eval: " << error.what() << "\n";
        return 1;
    }
    const auto loadEnd = std::chrono::steady_clock::now();
    const double loadMs = std::chrono::duration<double, std::milli>(loadEnd - loadStart).count();
    std::cout << "lexicon load_ms=" << fixed(loadMs, 1) << " keys=" << lexicon->keyCount()
              << " entries=" << lexicon->entryCount() << " path=" << PinyinLexicon::bundledResourcePath()->string()
              << "\n";
    std::cout << "scoring="
              << (options.pathScoring == PinyinPathScoring::pairBonus ? "original" : "lexicon-decoding") << "\n";

    // A store without a location starts empty and writes nothing, so the user's own choices do not
    // affect the figures.
    PinyinEngine engine(lexicon, std::make_shared<UserFrequencyStore>(std::nullopt, 5000), options);

    std::vector<std::string> order;
    std::map<std::string, SetStats> stats;
    for (const Row& row : rows) {
        // Must be asked before the operator[] below, which creates the entry. The separate list is
        // needed because the map sorts by name.
        if (!stats.contains(row.set)) {
            order.push_back(row.set);
        }
        SetStats& s = stats[row.set];
        // Each prefix is converted as if just typed: "ni" runs "n" and then "ni". A row with an
        // empty input runs nothing and is not counted.
        for (std::size_t n = 1; n <= row.input.size(); ++n) {
            const std::string prefix = row.input.substr(0, n);
            // Only the conversion lies between the two clock readings; cutting the prefix stays
            // outside.
            const auto start = std::chrono::steady_clock::now();
            const auto result = engine.convert(prefix, 45);
            const auto end = std::chrono::steady_clock::now();
            s.latenciesUs.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            if (showSlowest > 0) {
                keystrokes.emplace_back(s.latenciesUs.back(), prefix);
            }
            // Accuracy is judged on the complete input only. Without candidates the first text is
            // empty, and the distance is the full expected length.
            if (n == row.input.size()) {
                const std::string first = result.candidates.empty() ? std::string() : result.candidates.front().text;
                ++s.rows;
                if (first == row.expected) {
                    ++s.exact;
                }
                const auto expected = unicode::graphemes(row.expected);
                s.editDistance += editDistance(unicode::graphemes(first), expected);
                s.expectedLength += expected.size();
            }
        }
    }
    SetStats all;
    for (const auto& name : order) {
        printSet(name, stats[name]);
        all.merge(stats[name]);
    }
    if (stats.contains("jieba") && stats.contains("gnome")) {
        // A copy, so merging does not change the set itself. The combined figures are not added to
        // the total, which already holds both sets.
        SetStats combined = stats["jieba"];
        combined.merge(stats["gnome"]);
        printSet("jieba+gnome", combined);
    }
    printSet("all", all);
    std::cout << residentMemoryLine() << "\n";
    // Limits N to the keystrokes recorded, so the partial sort stays inside the vector. Without
    // the option it is 0, and nothing is sorted or printed.
    const std::size_t slowest = std::min(showSlowest, keystrokes.size());
    std::partial_sort(keystrokes.begin(), keystrokes.begin() + static_cast<std::ptrdiff_t>(slowest), keystrokes.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < slowest; ++i) {
        std::cout << "slow us=" << fixed(keystrokes[i].first, 0) << " input=" << keystrokes[i].second << "\n";
    }
    return 0;
}
