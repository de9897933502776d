#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fennow {

/// Maps ASCII punctuation typed in Chinese mode to full-width / CJK punctuation. Keeps the
/// alternation of straight quotes and whether the last committed text ended in a digit (so
/// that "." after a number stays a decimal point). One character is one UTF-8 grapheme.
struct PunctuationMapper {
    bool doubleQuoteOpen = true;
    bool singleQuoteOpen = true;
    bool lastCommittedWasDigit = false;

    /// The mapped text, or none (setting off, or not a mapped character).
    std::optional<std::string> map(std::string_view character, bool chinesePunctuationEnabled);

    /// Remembers whether `text` ends in an ASCII digit; empty text changes nothing.
    void noteCommittedText(std::string_view text);

    /// True for exactly the 18 mapped characters.
    static bool isMappedPunctuation(std::string_view character);

    void resetQuotes();

    bool operator==(const PunctuationMapper&) const = default;
};

}  // namespace fennow
