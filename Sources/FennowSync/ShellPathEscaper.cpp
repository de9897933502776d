#include "FennowSync/ShellPathEscaper.h"
#include "FennowProtocol/UnicodeText.h"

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
        const auto scalar = unicode::decodeScalar(path, i);
        if (!scalar) return true;  // ill-formed: a lone 0x80-0x9F byte reads as a C1 control elsewhere
        const std::uint32_t cp = scalar->codePoint;
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return true;  // C0, DEL, C1
        i += scalar->length;
    }
    return false;
}

std::optional<std::string> ShellPathEscaper::escapeForTerminal(std::string_view path) {
    if (containsControlCharacter(path)) return std::nullopt;
    return escape(path);
}

} // namespace fennow
