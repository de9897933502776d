#pragma once
// Text for the companion's log lines. Much of what the log names comes from a phone (its name, error
// texts, file names): control characters in it could forge or hide lines, or drive the terminal.

#include <string>
#include <string_view>

namespace fennow {

/// `text` with every control character written as an escape: "\n", "\r", "\t", other C0 controls and
/// DEL as "\xHH", C1 controls (UTF-8 U+0080...U+009F) as "\u00HH", U+2028 and U+2029 as "\u2028" and
/// "\u2029", and the backslash itself as "\\". Everything else, malformed UTF-8 included, is kept.
std::string escapedForLog(std::string_view text);

}  // namespace fennow
