#pragma once
// Unicode measures used by the utterance state machines and the classifier: UTF-16 lengths,
// grapheme clusters, canonical-equivalence prefixes and full lower-casing. Text is UTF-8;
// ill-formed bytes count as U+FFFD.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fennow::SyncText {

struct DecodedScalar {
    std::uint32_t codePoint = 0;
    std::size_t length = 0;  // bytes
};

// The well-formed UTF-8 sequence starting at text[offset] (offset < text.size()); none for a
// stray continuation byte, a cut-off sequence, an overlong form, a surrogate or a value past
// U+10FFFF.
std::optional<DecodedScalar> decodeScalar(std::string_view text, std::size_t offset);

// Length in UTF-16 code units.
std::size_t utf16Length(std::string_view text);

// Full Unicode lower-casing (root locale).
std::string lowercased(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeClusterCount(std::string_view text);

// When `text` begins with `prefix` character by character (each grapheme cluster canonically
// equivalent), the rest of `text` after as many characters as `prefix` has; otherwise none.
std::optional<std::string> remainderAfterCharacterPrefix(std::string_view text, std::string_view prefix);

} // namespace fennow::SyncText
