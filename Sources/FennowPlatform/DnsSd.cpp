#include "FennowPlatform/DnsSd.h"

#include <cstdint>

#include "FennowPlatform/AvahiDnsSd.h"
#include "FennowProtocol/UnicodeText.h"

namespace fennow {

namespace {

constexpr std::size_t kMaxServiceNameBytes = 63;

}  // namespace

std::string DnsSd::serviceNameForDNS(std::string_view name) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string result;
    std::size_t i = 0;
    while (i < name.size()) {
        const auto scalar = unicode::decodeScalar(name, i);
        const std::size_t length = scalar ? scalar->length : 0;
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
