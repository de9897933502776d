#pragma once

// Small Unicode helpers of the Pinyin module: "characters" are extended grapheme clusters.
// Pure ASCII text takes a fast path; anything else goes through ICU.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennow::unicode {

/// True when every byte is below 0x80.
bool isASCII(std::string_view text);

/// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view text);

/// The grapheme clusters of `text`, in order. Invalid UTF-8 bytes count as one cluster each.
std::vector<std::string_view> graphemes(std::string_view text);

/// Number of grapheme clusters.
std::size_t graphemeCount(std::string_view text);

/// The first grapheme cluster, or none for the empty text.
std::optional<std::string_view> firstGrapheme(std::string_view text);

/// Removes the last grapheme cluster (nothing for the empty text).
void dropLastGrapheme(std::string& text);

/// Full Unicode lower-casing (root locale).
std::string lowercased(std::string_view text);

/// NFC form of `text`.
std::string nfc(std::string_view text);

/// The whole-number value of a one-character text (digits of any script, numerals such as
/// U+4E94), or none when the character has no numeric value or a fractional one.
std::optional<long long> wholeNumberValue(std::string_view character);

}  // namespace fennow::unicode
