/*
 * Turns the system's interface list into a short, ordered list of IPv4 texts.
 * candidateLANIPv4Addresses takes the list from getifaddrs, ipv4AddressesFromInterfaceList reduces
 * it to name and address pairs, and rankCandidateAddresses sorts those into three tiers by
 * interface name and address range, then joins the tiers without duplicates up to the limit.
 * Within a tier the enumeration order stays. Nothing is kept between calls, and the system's list
 * is freed before the result is returned.
 */
#include "FennowTransport/LocalNetworkAddressDiscovery.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "FennowProtocol/UnicodeText.h"

namespace fennow {
namespace {

constexpr std::string_view kExcludedPrefixes[] = {"lo", "utun", "awdl", "llw", "anpi", "gif", "stf", "ap"};

// Ethernet and Wi-Fi class: "en" as elsewhere, "eth" and "wl" as Linux names them.
constexpr std::string_view kFirstClassPrefixes[] = {"en", "eth", "wl"};

// substr clamps the count to the text's length, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isFirstClassInterface(std::string_view lowercasedName) {
    for (std::string_view prefix : kFirstClassPrefixes) {
        if (startsWith(lowercasedName, prefix)) return true;
    }
    return false;
}

// Changes only A to Z, independent of the locale; the prefix tables are lower case, so names must
// pass through here before matching.
std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A decimal integer with an optional leading sign; nothing else, no overflow.
bool parseSignedInteger(std::string_view piece, std::int64_t& out) {
    std::string_view digits = piece;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // Rejects a lone sign and a second one, so "-" and "+-5" both fail.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return false;
    std::uint64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // from_chars stops at the first non-digit without an error, so the end pointer must be checked
    // too: "12a" parses 12 but leaves "a" and is refused.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
    constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > maxPositive + 1) return false;
        // The magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be cast and then
        // negated; it gets its own case.
        out = magnitude == maxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    } else {
        if (magnitude > maxPositive) return false;
        out = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

} // namespace

bool LocalNetworkAddressDiscovery::isExcludedInterface(const std::string& lowercasedName) {
    for (std::string_view prefix : kExcludedPrefixes) {
        if (startsWith(lowercasedName, prefix)) return true;
    }
    return false;
}

bool LocalNetworkAddressDiscovery::isRFC1918PrivateIPv4(const std::string& address) {
    std::vector<std::int64_t> numbers;
    std::string_view rest = address;
    while (true) {
        const std::size_t dot = rest.find('.');
        // On the last piece dot is npos, which makes substr take all that remains.
        const std::string_view piece = rest.substr(0, dot);
        std::int64_t value = 0;
        if (!piece.empty() && parseSignedInteger(piece, value)) numbers.push_back(value);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (numbers.size() != 4) return false;
    for (std::int64_t n : numbers) {
        if (n < 0 || n > 255) return false;
    }
    return numbers[0] == 10 || (numbers[0] == 172 && numbers[1] >= 16 && numbers[1] <= 31) ||
           (numbers[0] == 192 && numbers[1] == 168);
}

std::vector<std::string> LocalNetworkAddressDiscovery::rankCandidateAddresses(const std::vector<InterfaceAddress>& pairs,
                                                                               int limit) {
    if (limit < 1) return {};
    std::vector<std::string> first;
    std::vector<std::string> second;
    std::vector<std::string> third;
    for (const InterfaceAddress& pair : pairs) {
        const std::string name = asciiLowercased(pair.interface);
        const std::string address(unicode::trimmedWhiteSpace(pair.address));
        if (address.empty() || address == "0.0.0.0" || startsWith(address, "127.")) continue;
        if (isExcludedInterface(name)) continue;
        const bool firstClassName = isFirstClassInterface(name);
        if (firstClassName && isRFC1918PrivateIPv4(address)) {
            first.push_back(address);
        } else if (startsWith(name, "bridge") && isRFC1918PrivateIPv4(address)) {
            second.push_back(address);
        } else if (firstClassName && startsWith(address, "169.254.")) {
            third.push_back(address);
        }
    }

    std::vector<std::string> result;
    std::unordered_set<std::string> taken;
    for (const auto* list : {&first, &second, &third}) {
        for (const std::string& address : *list) {
            if (static_cast<int>(result.size()) >= limit) return result;
            if (taken.insert(address).second) result.push_back(address);
        }
    }
    return result;
}

std::vector<LocalNetworkAddressDiscovery::InterfaceAddress>
LocalNetworkAddressDiscovery::ipv4AddressesFromInterfaceList(const struct ifaddrs* list) {
    std::vector<InterfaceAddress> pairs;
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const unsigned int flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_RUNNING) == 0 || (flags & IFF_LOOPBACK) != 0) continue;
        // getifaddrs may list an interface with no address, so the null test must come before the
        // family is read. Passing AF_INET also makes the sockaddr_in size given to getnameinfo
        // correct.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        char host[1025] = {};
        // NI_NUMERICHOST yields the dotted text without a name lookup; a failed conversion skips
        // just this entry.
        if (getnameinfo(entry->ifa_addr, sizeof(struct sockaddr_in), host, sizeof(host), nullptr, 0, NI_NUMERICHOST) != 0) {
            continue;
        }
        std::string text(host);
        if (text.empty()) continue;
        // Copies the name, since the entry's memory goes away with freeifaddrs while the pairs
        // live on.
        pairs.push_back({entry->ifa_name != nullptr ? std::string(entry->ifa_name) : std::string(), std::move(text)});
    }
    return pairs;
}

std::vector<std::string> LocalNetworkAddressDiscovery::candidateLANIPv4Addresses(int limit) {
    if (limit <= 0) return {};
    struct ifaddrs* list = nullptr;
    // A failed enumeration looks the same to the caller as having no usable address.
    if (getifaddrs(&list) != 0 || list == nullptr) return {};
    std::vector<std::string> result;
    // Building the strings and vectors can throw, and the list is a C allocation with no
    // destructor, so it is freed on this path as well before the exception goes on.
    try {
        result = rankCandidateAddresses(ipv4AddressesFromInterfaceList(list), limit);
    } catch (...) {
        freeifaddrs(list);
        throw;
    }
    freeifaddrs(list);
    return result;
}

} // namespace fennow
