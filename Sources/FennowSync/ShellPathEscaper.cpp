#include "FennowSync/ShellPathEscaper.h"

#include <cstdint>

namespace fennow {
namespace {

constexpr std::array<bool, 256> makeAsciiSafeBytes() {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (unsigned char c : std::string_view("/._-+=:@,~")) table[c] = true;
    return table;
}

constexpr std::array<bool, 256> kAsciiSafeBytes = makeAsciiSafeBytes();

// A word of safe bytes can still be rewritten by a shell: "~" starts a tilde prefix at the start
// of a word or after "=" or ":" (bash expands "name=~" even in arguments) and is a glob operator
// anywhere under zsh's extended_glob ("a~b" means "a but not b"); zsh also replaces a leading "="
// by a command's path. Such words are quoted like any other.
bool needsQuoting(std::string_view path) {
    for (unsigned char byte : path) {
        if (!kAsciiSafeBytes[byte] || byte == '~') return true;
    }
    return !path.empty() && path.front() == '=';
}

} // namespace

const std::array<bool, 256>& ShellPathEscaper::asciiSafeBytes() { return kAsciiSafeBytes; }

std::string ShellPathEscaper::escape(std::string_view path) {
    if (path.empty()) return "''";
    if (!needsQuoting(path)) return std::string(path);

    std::string out;
    out.reserve(path.size() + 2);
    out.push_back('\'');
    for (char c : path) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

bool ShellPathEscaper::containsControlCharacter(std::string_view path) {
    std::size_t i = 0;
    while (i < path.size()) {
        const unsigned char b0 = static_cast<unsigned char>(path[i]);
        if (b0 < 0x20 || b0 == 0x7F) return true;
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t cp = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1Fu;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0Fu;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07u;
        } else {
            return true;  // a continuation byte without a lead, or a byte never used in UTF-8
        }
        if (i + length > path.size()) return true;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char b = static_cast<unsigned char>(path[i + k]);
            if ((b & 0xC0) != 0x80) return true;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        if (overlong || surrogate || cp > 0x10FFFF) return true;
        if (cp >= 0x80 && cp <= 0x9F) return true;  // C1
        i += length;
    }
    return false;
}

std::optional<std::string> ShellPathEscaper::escapeForTerminal(std::string_view path) {
    if (containsControlCharacter(path)) return std::nullopt;
    return escape(path);
}

} // namespace fennow
