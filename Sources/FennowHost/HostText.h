#pragma once
// Text from the desktop (window properties, desktop entries, clipboard names) arrives as bytes in no
// promised encoding; everything above this library expects valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace fennow {

/// The bytes as valid UTF-8: every ill-formed sequence becomes U+FFFD. Text longer than `maxBytes`
/// is cut first (the cut may split a character, which the repair then marks).
std::string repairedUTF8(std::string_view bytes, std::size_t maxBytes = 4096);

/// The `file:` URI of an absolute local path ("file:///home/a%20b.txt"): every byte but the unreserved
/// characters (letters, digits, "-._~") and "/" percent-encoded, so a blank, "#", "%" or a non-ASCII
/// character cannot end or change the URI in a reader's hands.
std::string fileURI(std::string_view absolutePath);

}  // namespace fennow
