#pragma once

#include <string>
#include <vector>

struct ifaddrs;

namespace fennow {

// Picks this machine's IPv4 addresses that a phone on the same local network is most
// likely to reach, best first. Keeps no state.
class LocalNetworkAddressDiscovery {
public:
    // One IPv4 address of one interface, as the system lists it.
    struct InterfaceAddress {
        std::string interface;
        std::string address;
        bool operator==(const InterfaceAddress&) const = default;
    };

    // Enumerates the interfaces (getifaddrs) and ranks their addresses; at most `limit`
    // dotted-decimal texts. A limit of 0 or less gives the empty list without enumerating.
    static std::vector<std::string> candidateLANIPv4Addresses(int limit);

    // The ranking alone, over pairs in enumeration order.
    static std::vector<std::string> rankCandidateAddresses(const std::vector<InterfaceAddress>& pairs, int limit);

    // The enumeration filter over an interface list as getifaddrs returns it: entries that are
    // up and running, not loopback, with an IPv4 address that converts to numeric text.
    static std::vector<InterfaceAddress> ipv4AddressesFromInterfaceList(const struct ifaddrs* list);

private:
    static bool isExcludedInterface(const std::string& lowercasedName);
    static bool isRFC1918PrivateIPv4(const std::string& address);
};

} // namespace fennow
