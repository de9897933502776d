/*
 * Pins which code points count as white space and how trimming treats them, including in text that
 * is not valid UTF-8.
 */
#include "FennowProtocol/UnicodeText.h"

#include <gtest/gtest.h>

#include <string>

namespace fennow {
namespace {

TEST(UnicodeText, WhiteSpaceIsTheSeparatorsPlusTheControlsOfLineBreaks) {
    // Both ends of the runs 0x09 to 0x0D and 0x2000 to 0x200A are listed.
    for (const char32_t c : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x2029u, 0x202Fu,
                             0x205Fu, 0x3000u}) {
        EXPECT_TRUE(unicode::isWhiteSpaceOrLineBreak(c)) << std::hex << static_cast<unsigned>(c);
    }
    // Mostly near misses: 0x08 and 0x0E flank the first run, 0x200B follows the second.
    for (const char32_t c : {0x08u, 0x0Eu, 0x1Cu, 0x180Eu, 0x200Bu, 0xFEFFu, 0x41u}) {
        EXPECT_FALSE(unicode::isWhiteSpaceOrLineBreak(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(UnicodeText, TrimmingRemovesWhiteSpaceAtBothEndsOnly) {
    // Inner blanks stay, as in "a b", and text made of white space alone becomes empty.
    const struct {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"", ""},
        {" \t\n", ""},
        {"\u3000 a b\u00A0\u2029", "a b"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},      // zero-width space is not white space
        {" \xC3\x28 ", "\xC3\x28"},              // an ill-formed sequence stops the trimming
        {"x \x85", "x \x85"},                    // a lone continuation byte is not U+0085
    };
    for (const auto& c : cases) EXPECT_EQ(unicode::trimmedWhiteSpace(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace fennow
