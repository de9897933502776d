#pragma once

// The Unicode helpers every module shares: UTF-8 decoding and validation, UTF-16 lengths, white
// space, grapheme clusters ("characters"), canonical equivalence (NFC) and full lower-casing.
// Text is UTF-8. Pure ASCII text takes a fast path; anything else goes through ICU.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennow::unicode {

/// True when every byte is below 0x80.
bool isASCII(std::string_view text);

/// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view text);

struct DecodedScalar {
    std::uint32_t codePoint = 0;
    std::size_t length = 0;  // bytes
};

/// The well-formed UTF-8 sequence starting at text[offset] (offset < text.size()); none for a
/// stray continuation byte, a cut-off sequence, an overlong form, a surrogate or a value past
/// U+10FFFF.
std::optional<DecodedScalar> decodeScalar(std::string_view text, std::size_t offset);

/// Length in UTF-16 code units; each ill-formed byte counts as one U+FFFD.
std::size_t utf16Length(std::string_view text);

/// White space and line breaks: the Z* categories plus U+0009...U+000D and U+0085.
bool isWhiteSpaceOrLineBreak(char32_t c);

/// `text` without leading and trailing white space and line breaks; trimming stops at an
/// ill-formed sequence.
std::string_view trimmedWhiteSpace(std::string_view text);

/// The grapheme clusters of `text`, in order. Invalid UTF-8 bytes count as one cluster each.
std::vector<std::string_view> graphemes(std::string_view text);

/// Number of grapheme clusters.
std::size_t graphemeCount(std::string_view text);

/// The first grapheme cluster, or none for the empty text.
std::optional<std::string_view> firstGrapheme(std::string_view text);

/// Removes the last grapheme cluster (nothing for the empty text).
void dropLastGrapheme(std::string& text);

/// Full Unicode lower-casing (root locale); ill-formed sequences become U+FFFD.
std::string lowercased(std::string_view text);

/// NFC form of `text`; ill-formed sequences become U+FFFD.
std::string nfc(std::string_view text);

/// When `text` begins with `prefix` character by character (each grapheme cluster canonically
/// equivalent), the rest of `text` after as many characters as `prefix` has; otherwise none.
std::optional<std::string> remainderAfterCharacterPrefix(std::string_view text, std::string_view prefix);

/// The whole-number value of a one-character text (digits of any script, numerals such as
/// U+4E94), or none when the character has no numeric value or a fractional one.
std::optional<long long> wholeNumberValue(std::string_view character);

}  // namespace fennow::unicode
