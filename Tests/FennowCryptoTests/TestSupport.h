/*
 * Turns test literals into Bytes, by decoding hex digits or by copying characters unchanged.
 */
#pragma once
// Small helpers shared by the crypto tests.

#include <string>
#include <string_view>

#include "FennowProtocol/Bytes.h"

namespace fennow::testing_support {

inline Bytes hexBytes(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    // -1 means no digit is waiting; an unpaired last digit is dropped, so "abc" gives only 0xab.
    int high = -1;
    for (char c : hex) {
        const int v = nibble(c);
        if (v < 0) continue;  // spaces allowed for readability
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// A plain literal ends at its first NUL; a view with explicit length keeps it.
inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace fennow::testing_support
