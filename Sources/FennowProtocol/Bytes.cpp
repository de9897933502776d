/*
 * Writes each byte as two hex digits, high half first, so 0x0A becomes "0a"; empty input gives "".
 */
#include "FennowProtocol/Bytes.h"

namespace fennow {

std::string hexLower(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

}  // namespace fennow
