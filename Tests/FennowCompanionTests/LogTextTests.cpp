/*
 * Passes strings with control characters, Unicode line separators and backslashes through
 * escapedForLog and compares each result with the exact text expected, so that one peer string
 * stays one log line and an escape cannot be mistaken for a literal backslash.
 */
#include <gtest/gtest.h>

#include "Companion/LogText.h"

namespace fennow::test {
namespace {

TEST(LogTextTest, ControlCharactersOfPeerStringsCannotForgeOrHideLines) {
    const struct {
        std::string text;
        std::string logged;
    } cases[] = {
        {"Pixel\nTalvixFennow: phone disconnected", "Pixel\\nTalvixFennow: phone disconnected"},
        {"a\rb\tc", "a\\rb\\tc"},
        {std::string("x\0y", 3) + "\x1b[2J\x7f", "x\\x00y\\x1B[2J\\x7F"},
        {"C1 \xc2\x9b" "31m and \xc2\x85 next line", "C1 \\u009B31m and \\u0085 next line"},
        {"sep \xe2\x80\xa8 par \xe2\x80\xa9", "sep \\u2028 par \\u2029"},
        {"back\\slash", "back\\\\slash"},
        {"Grüße 你好 😀 \xc2\xa0 \xff", "Grüße 你好 😀 \xc2\xa0 \xff"},  // printable and malformed UTF-8 kept
    };
    for (const auto& c : cases) EXPECT_EQ(escapedForLog(c.text), c.logged);
}

}  // namespace
}  // namespace fennow::test
