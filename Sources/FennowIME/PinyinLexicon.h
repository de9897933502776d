#pragma once

#include "FennowIME/StringLookup.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennow {

/// One word of the lexicon with its weight (larger is more common).
struct LexiconEntry {
    std::string word;
    std::int64_t score = 0;

    bool operator==(const LexiconEntry&) const = default;
};

enum class PinyinLexiconErrorCase { bundledResourceMissing };

/// Thrown by `PinyinLexicon::loadBundled()`: the resource is missing, or the read failed
/// (`readFailed`, not UTF-8 included) with the system's message.
class PinyinLexiconError : public std::exception {
public:
    explicit PinyinLexiconError(PinyinLexiconErrorCase errorCase)
        : case_(errorCase), message_("The Pinyin lexicon resource is missing.") {}
    PinyinLexiconError(PinyinLexiconErrorCase errorCase, std::string message)
        : case_(errorCase), message_(std::move(message)) {}
    PinyinLexiconErrorCase errorCase() const { return case_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    PinyinLexiconErrorCase case_;
    std::string message_;
};

/// An error reading an existing lexicon file (I/O failure or text that is not UTF-8).
class PinyinLexiconReadError : public std::exception {
public:
    explicit PinyinLexiconReadError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

/// The read-only dictionary: words by their syllables (separated by single spaces), words
/// by the initials of 2 to 4 syllables, and valid syllables by typed prefix. Immutable after
/// construction; may be read from any thread.
class PinyinLexicon {
public:
    /// Name of the resource file.
    static constexpr std::string_view resourceFileName = "pinyin_lexicon.tsv";
    /// Environment variable naming a lexicon file that overrides every other location.
    static constexpr const char* resourceEnvironmentVariable = "FENNOW_PINYIN_LEXICON";

    /// Parses a lexicon in the resource format; malformed lines and items are skipped.
    explicit PinyinLexicon(std::string_view tsvString);

    /// Reads and parses the bundled resource (see `bundledResourcePath`). Throws
    /// `PinyinLexiconError` (bundledResourceMissing) when no file is found and
    /// `PinyinLexiconReadError` when it cannot be read or is not UTF-8.
    static PinyinLexicon loadBundled();

    /// Reads and parses one file; throws `PinyinLexiconReadError`.
    static PinyinLexicon loadFile(const std::filesystem::path& path);

    /// The first existing file of: $FENNOW_PINYIN_LEXICON; <program folder>/../share/talvixfennow;
    /// the install location; the build tree.
    static std::optional<std::filesystem::path> bundledResourcePath();

    const std::vector<LexiconEntry>& exactMatches(std::string_view key) const;
    const std::vector<LexiconEntry>& initialMatches(std::string_view initialsKey) const;
    const std::vector<std::string>& matchingSyllables(std::string_view prefix) const;

    std::size_t entryCount() const { return entryCount_; }
    std::size_t keyCount() const { return keyCount_; }

    const StringMap<std::vector<LexiconEntry>>& exactMap() const { return exactMap_; }
    const StringMap<std::vector<LexiconEntry>>& initialMap() const { return initialMap_; }
    const StringMap<std::vector<std::string>>& prefixSyllableMap() const { return prefixSyllableMap_; }

private:
    StringMap<std::vector<LexiconEntry>> exactMap_;
    StringMap<std::vector<LexiconEntry>> initialMap_;
    StringMap<std::vector<std::string>> prefixSyllableMap_;
    std::size_t keyCount_ = 0;
    std::size_t entryCount_ = 0;
};

}  // namespace fennow
