#include "FennowPlatform/DnsSd.h"

#include <cstdint>

#include "FennowPlatform/AvahiDnsSd.h"

namespace fennow {

namespace {

constexpr std::size_t kMaxServiceNameBytes = 63;

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t validSequenceLength(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string DnsSd::serviceNameForDNS(std::string_view name) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string result;
    std::size_t i = 0;
    while (i < name.size()) {
        const std::size_t length = validSequenceLength(name, i);
        const std::string_view piece = length == 0 ? replacement : name.substr(i, length);
        if (result.size() + piece.size() > kMaxServiceNameBytes) break;
        result += piece;
        i += length == 0 ? 1 : length;
    }
    return result;
}

std::string DnsSd::normalizedDomain(std::string_view domain) {
    std::string result(domain.empty() ? std::string_view("local") : domain);
    if (result.size() > 1 && result.back() == '.') result.pop_back();
    return result;
}

std::shared_ptr<DnsSd> DnsSd::system() {
    // Created once and kept for the life of the process (its poll thread must not be torn down
    // by static destruction while other threads may still use it).
    static auto* instance = new std::shared_ptr<DnsSd>(AvahiDnsSd::create());
    return *instance;
}

}  // namespace fennow
