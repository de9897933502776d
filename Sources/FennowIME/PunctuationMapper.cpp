/*
 * Turns one typed character at a time into Chinese punctuation, with three flags carrying the
 * context from call to call. The caller reports committed text through noteCommittedText, so that
 * the next "." can tell whether it follows a digit.
 */
#include "FennowIME/PunctuationMapper.h"

#include "FennowProtocol/UnicodeText.h"

namespace fennow {

namespace {

/// The fixed part of the table; quotes and "." depend on the state and are handled apart.
std::optional<std::string_view> fixedMapping(char c) {
    switch (c) {
        case ',': return "\uFF0C";
        case '?': return "\uFF1F";
        case '!': return "\uFF01";
        case ';': return "\uFF1B";
        case ':': return "\uFF1A";
        case '\\': return "\u3001";
        case '(': return "\uFF08";
        case ')': return "\uFF09";
        case '[': return "\u3010";
        case ']': return "\u3011";
        case '<': return "\u300A";
        case '>': return "\u300B";
        case '_': return "\u2014\u2014";
        case '^': return "\u2026\u2026";
        case '$': return "\uFFE5";
        default: return std::nullopt;
    }
}

}  // namespace

bool PunctuationMapper::isMappedPunctuation(std::string_view character) {
    if (character.size() != 1) {
        return false;
    }
    const char c = character[0];
    return c == '.' || c == '"' || c == '\'' || fixedMapping(c).has_value();
}

std::optional<std::string> PunctuationMapper::map(std::string_view character, bool chinesePunctuationEnabled) {
    if (!chinesePunctuationEnabled) {
        // Switching the setting off forgets the digit but leaves the quote flags as they were.
        lastCommittedWasDigit = false;
        return std::nullopt;
    }
    // An unmapped character changes no flag.
    if (!isMappedPunctuation(character)) {
        return std::nullopt;
    }
    std::string out;
    switch (const char c = character[0]) {
        case '.':
            // After "3" is noted, the first "." stays "."; the flag is then cleared below, so a
            // second "." becomes U+3002.
            out = lastCommittedWasDigit ? "." : "\u3002";
            break;
        case '"':
            out = doubleQuoteOpen ? "\u201C" : "\u201D";
            doubleQuoteOpen = !doubleQuoteOpen;
            break;
        case '\'':
            out = singleQuoteOpen ? "\u2018" : "\u2019";
            singleQuoteOpen = !singleQuoteOpen;
            break;
        default:
            // The check above lets through only the three characters handled here and those with a
            // fixed mapping, so the optional holds a value.
            out = std::string(*fixedMapping(c));
            break;
    }
    lastCommittedWasDigit = false;
    return out;
}

void PunctuationMapper::noteCommittedText(std::string_view text) {
    if (text.empty()) {
        return;
    }
    // The early return guarantees at least one cluster, which back() needs.
    const std::string_view last = unicode::graphemes(text).back();
    lastCommittedWasDigit = last.size() == 1 && last[0] >= '0' && last[0] <= '9';
}

void PunctuationMapper::resetQuotes() {
    doubleQuoteOpen = true;
    singleQuoteOpen = true;
    lastCommittedWasDigit = false;
}

}  // namespace fennow
