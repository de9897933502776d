#pragma once

#include "FennowIME/StringLookup.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennow::PinyinSyllableTable {

/// The 417 toneless syllables ("v" stands for u-umlaut).
const StringSet& validSyllables();

/// The 23 initials.
const StringSet& validInitials();

/// Every non-empty prefix of every valid syllable (499 strings).
const StringSet& validPrefixes();

/// The syllables in alphabetical order (the order of the table above).
const std::vector<std::string>& orderedSyllables();

inline bool isValidSyllable(std::string_view s) {
    return validSyllables().find(s) != validSyllables().end();
}

/// Lower-cases the query, keeps a-z and "'", writes u-umlaut as "v", drops everything else,
/// then writes "jv", "qv", "xv", "yv" as "ju", "qu", "xu", "yu".
std::string normalizeQuery(std::string_view input);

/// "zh", "ch" or "sh" when the text starts with one of them, else its first character.
std::optional<std::string> initial(std::string_view syllable);

/// The first character of the text.
std::optional<std::string> singleLetterInitial(std::string_view syllable);

}  // namespace fennow::PinyinSyllableTable
