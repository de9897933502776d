/*
 * Copies the text byte by byte in one pass, looking ahead only to recognise the multi-byte UTF-8
 * controls, which are consumed whole.
 */
#include "Companion/LogText.h"

#include <cstdio>

namespace fennow {

std::string escapedForLog(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [&out](const char* format, unsigned value) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, format, value);
        out += buffer;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        // Doubling keeps a backslash followed by "n" in the input distinct from an escaped line
        // break.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            hex("\\x%02X", c);
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            hex("\\u%04X", next);
            ++i;
        } else if (c == 0xE2 && next == 0x80 && i + 2 < text.size() &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            hex("\\u%04X", static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028u : 0x2029u);
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace fennow
