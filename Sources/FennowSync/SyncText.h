#pragma once
// Unicode measures used by the utterance state machines and the classifier: UTF-16 lengths,
// grapheme clusters, canonical-equivalence prefixes and full lower-casing. Text is UTF-8;
// ill-formed bytes count as U+FFFD.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace fennow::SyncText {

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
