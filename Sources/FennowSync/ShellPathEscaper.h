#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace fennow {

// Turns a file path into one POSIX shell word, to be typed into a terminal.
class ShellPathEscaper {
public:
    ShellPathEscaper() = delete;

    // The 72 byte values that may stand unquoted in a shell word: ASCII digits and letters and
    // / . _ - + = : @ , ~
    static const std::array<bool, 256>& asciiSafeBytes();

    // The path unchanged when every byte is safe and the shell would not expand it; "''" for the
    // empty path; otherwise the path between single quotes, each single quote inside written as
    // '"'"'. A word holding "~" or starting with "=" is quoted too: shells expand those.
    static std::string escape(std::string_view path);

    // True when the path holds a control character: C0 (U+0000-U+001F), DEL (U+007F) or C1
    // (U+0080-U+009F), or bytes that are not well-formed UTF-8 (an 8-bit terminal reads the
    // lone bytes 0x80-0x9F as C1 controls).
    static bool containsControlCharacter(std::string_view path);

    // The escaped word for typing into a terminal, or none when the path must not be typed
    // (containsControlCharacter): a newline or an escape sequence inside quotes would still
    // reach the terminal and the shell's line editor.
    static std::optional<std::string> escapeForTerminal(std::string_view path);
};

} // namespace fennow
