// fuzz-libs: FennowSync
// Reads every escaped word back by the POSIX shell's quoting rules and checks that it gives the
// original bytes as one word, with nothing the shell would expand: unquoted text holds only safe
// bytes, no "~" and no leading "=", single-quoted text is literal, and double-quoted text
// holds nothing but a single quote.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FennowSync/ShellPathEscaper.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

std::string readBackShellWord(std::string_view word) {
    const auto& safe = fennow::ShellPathEscaper::asciiSafeBytes();
    std::string out;
    std::size_t i = 0;
    while (i < word.size()) {
        const char c = word[i];
        if (c == '\'') {
            const std::size_t close = word.find('\'', i + 1);
            check(close != std::string_view::npos);
            out.append(word.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '"') {
            const std::size_t close = word.find('"', i + 1);
            check(close != std::string_view::npos);
            const std::string_view inside = word.substr(i + 1, close - i - 1);
            check(inside == "'");
            out.append(inside);
            i = close + 1;
        } else {
            check(safe[static_cast<unsigned char>(c)]);
            check(c != '~');
            if (c == '=') check(i > 0);
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string escaped = fennow::ShellPathEscaper::escape(input);
    check(!escaped.empty());
    check(readBackShellWord(escaped) == input);

    const auto typed = fennow::ShellPathEscaper::escapeForTerminal(input);
    check(typed.has_value() != fennow::ShellPathEscaper::containsControlCharacter(input));
    if (typed) {
        check(*typed == escaped);
        for (unsigned char b : *typed) check(b >= 0x20 && b != 0x7F);
    }
    return 0;
}
