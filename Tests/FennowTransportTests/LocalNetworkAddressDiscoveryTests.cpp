/*
 * Checks how LAN IPv4 addresses are collected and put in order of preference. Collection walks an
 * interface list and yields pairs of interface name and address; ranking turns such pairs into a
 * short list of address strings. Each step is tested alone, ranking with a table of pairs and
 * collection with a hand-built list, so those results do not depend on the machine. A last test
 * runs both on the real interfaces, where only general properties can be checked.
 */
#include "FennowTransport/LocalNetworkAddressDiscovery.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace fennow {
namespace {

using Pairs = std::vector<LocalNetworkAddressDiscovery::InterfaceAddress>;
using Addresses = std::vector<std::string>;

struct RankCase {
    // Becomes the last part of the test's name, so it must be unique in the table and contain only
    // letters, digits and underscores.
    const char* name;
    Pairs pairs;
    // Greatest number of addresses to return. Zero and negative values are valid input and give an
    // empty result.
    int limit;
    Addresses expected;
};

class RankCandidateAddresses : public ::testing::TestWithParam<RankCase> {};

// Private addresses on Ethernet or Wi-Fi names come first, then private ones on bridge interfaces,
// then link-local 169.254 ones on Ethernet or Wi-Fi names; input order decides within a class. In
// the first table row en0's two addresses take places one and two and bridge100's takes the third,
// so limit 3 cuts off en1's 169.254.10.3. The comparison includes the order.
TEST_P(RankCandidateAddresses, RanksByInterfaceClassThenInputOrder) {
    const RankCase& c = GetParam();
    EXPECT_EQ(LocalNetworkAddressDiscovery::rankCandidateAddresses(c.pairs, c.limit), c.expected);
}

// Accepted addresses come back as they were written, apart from the trimmed whitespace.
// "10..0.0.1" splits into 10, an empty piece, 0, 0 and 1; the empty piece is dropped, four numbers
// remain, and the text is returned with both dots. "10.0.0.+-6" loses its last piece, leaves three
// numbers and is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, RankCandidateAddresses,
    ::testing::Values(
        RankCase{"PrivateEnBeforeBridgeBeforeLinkLocal",
                 {{"en0", "192.168.1.20"}, {"bridge100", "192.168.2.1"}, {"en1", "169.254.10.3"}, {"en0", "10.0.0.5"}},
                 3,
                 {"192.168.1.20", "10.0.0.5", "192.168.2.1"}},
        RankCase{"LimitLargerThanCandidatesKeepsAllThreeClasses",
                 {{"en1", "169.254.10.3"}, {"bridge100", "192.168.2.1"}, {"en0", "10.0.0.5"}},
                 10,
                 {"10.0.0.5", "192.168.2.1", "169.254.10.3"}},
        RankCase{"LimitOneTakesTheBest", {{"bridge0", "10.1.1.1"}, {"en0", "10.0.0.5"}}, 1, {"10.0.0.5"}},
        RankCase{"ZeroLimit", {{"en0", "10.0.0.5"}}, 0, {}},
        RankCase{"NegativeLimit", {{"en0", "10.0.0.5"}}, -4, {}},
        RankCase{"NameLowercasedAddressTrimmed", {{"EN0", " \t172.20.0.4\n "}}, 3, {"172.20.0.4"}},
        RankCase{"UnicodeWhitespaceTrimmed", {{"en0", "\u00a0\u3000172.20.0.4\u2028\u0085"}}, 3, {"172.20.0.4"}},
        RankCase{"Rfc1918Bounds172",
                 {{"en0", "172.15.0.1"}, {"en0", "172.32.0.1"}, {"en0", "172.16.0.1"}, {"en0", "172.31.255.255"}},
                 5,
                 {"172.16.0.1", "172.31.255.255"}},
        RankCase{"NotPrivateOrLinkLocalIsDropped", {{"en0", "8.8.8.8"}, {"en0", "192.169.0.1"}, {"en0", "11.0.0.1"}}, 3, {}},
        RankCase{"LinkLocalOnlyOnEnClass", {{"bridge100", "169.254.1.1"}, {"en0", "169.254.1.1"}}, 3, {"169.254.1.1"}},
        RankCase{"ExcludedInterfaces",
                 {{"utun3", "10.8.0.2"}, {"awdl0", "10.0.0.9"}, {"lo0", "10.0.0.1"}, {"llw0", "10.0.0.2"},
                  {"anpi0", "10.0.0.3"}, {"gif0", "10.0.0.4"}, {"stf0", "10.0.0.5"}, {"ap1", "10.0.0.6"}},
                 8,
                 {}},
        RankCase{"UnusableAddresses",
                 {{"en0", ""}, {"en0", "   "}, {"en0", "0.0.0.0"}, {"en0", "127.0.0.1"}, {"bridge0", "127.1.2.3"}},
                 5,
                 {}},
        RankCase{"DuplicateKeptAtBestPosition",
                 {{"bridge100", "192.168.2.1"}, {"en0", "10.0.0.5"}, {"en1", "192.168.2.1"}, {"en2", "10.0.0.5"}},
                 5,
                 {"10.0.0.5", "192.168.2.1"}},
        RankCase{"LinuxEthernetAndWifiNamesAreFirstClass",
                 {{"bridge0", "10.9.9.9"}, {"eth0", "192.168.0.10"}, {"wlan0", "10.0.0.7"}, {"wlp2s0", "172.16.5.5"},
                  {"enp3s0", "192.168.7.7"}, {"wlo1", "169.254.3.3"}},
                 10,
                 {"192.168.0.10", "10.0.0.7", "172.16.5.5", "192.168.7.7", "10.9.9.9", "169.254.3.3"}},
        RankCase{"LinuxNatInternalBridgesAreNeverOffered",
                 {{"virbr0", "192.168.122.1"}, {"docker0", "172.17.0.1"}, {"br-1a2b3c", "172.18.0.1"},
                  {"veth12ab", "10.0.0.4"}, {"tun0", "10.8.0.6"}, {"wg0", "10.6.0.2"}},
                 6,
                 {}},
        // Pieces of the private-range test: empty pieces and non-integers are dropped, signs are accepted,
        // an overflowing piece is dropped, and exactly four numbers in 0...255 are required.
        RankCase{"PrivateRangePieces",
                 {{"en0", "10..0.0.1"},
                  {"en0", "+10.0.0.2"},
                  {"en0", "10.0.0.3.x"},
                  {"en0", "10.0.-0.4"},
                  {"en0", "10.0.0.99999999999999999999"},
                  {"en0", "10.0.0"},
                  {"en0", "10.0.0.256"},
                  {"en0", "10.0.-1.5"},
                  {"en0", "10.0.0.1.1"},
                  {"en0", "10.0.0.+-6"}},
                 10,
                 {"10..0.0.1", "+10.0.0.2", "10.0.0.3.x", "10.0.-0.4"}}),
    [](const ::testing::TestParamInfo<RankCase>& info) { return std::string(info.param.name); });

// A hand-built interface list, laid out like the one getifaddrs returns.
class FakeInterfaceList {
public:
    // The family has to be set, because a reader of the list sees only a generic sockaddr and
    // tells IPv4 from IPv6 by that field.
    void addIPv4(const char* name, unsigned int flags, const char* address) {
        sockaddr_in& sin = v4_.emplace_back();
        std::memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sin.sin_addr);
        push(name, flags, reinterpret_cast<sockaddr*>(&sin));
    }
    void addIPv6(const char* name, unsigned int flags, const char* address) {
        sockaddr_in6& sin6 = v6_.emplace_back();
        std::memset(&sin6, 0, sizeof(sin6));
        sin6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &sin6.sin6_addr);
        push(name, flags, reinterpret_cast<sockaddr*>(&sin6));
    }
    // getifaddrs can report an interface with a null address, so code that walks the list must
    // check the pointer before it reads the family.
    void addWithoutAddress(const char* name, unsigned int flags) { push(name, flags, nullptr); }

    // Call this after the last add: the links are made here, and an entry added later is reachable
    // only after another call. The result points into this object.
    const ifaddrs* head() {
        // Written as `i + 1 < size` because `size - 1` would wrap around on an empty list. The
        // last entry keeps the null link it got when it was zeroed, and that ends the list.
        for (std::size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
        return entries_.empty() ? nullptr : &entries_.front();
    }

private:
    void push(const char* name, unsigned int flags, sockaddr* addr) {
        ifaddrs& e = entries_.emplace_back();
        std::memset(&e, 0, sizeof(e));
        // Only the pointer is stored, so the name must outlive the list; the tests pass string
        // literals. The cast is needed because ifa_name is not const.
        e.ifa_name = const_cast<char*>(name);
        e.ifa_flags = flags;
        e.ifa_addr = addr;
    }
    // Deques, because adding at the end leaves existing elements where they are. The entries hold
    // pointers into the two address containers, and a growing vector would leave those dangling.
    std::deque<ifaddrs> entries_;
    std::deque<sockaddr_in> v4_;
    std::deque<sockaddr_in6> v6_;
};

// Of the eight entries three remain. "lo" fails on its loopback flag, eth0's second entry on its
// family, eth1 and eth2 each lack one of the two required flags, and wlan0's first entry has no
// address.
TEST(LocalNetworkAddressEnumeration, KeepsUpRunningNonLoopbackIPv4InListOrder) {
    constexpr unsigned int upRunning = IFF_UP | IFF_RUNNING;
    FakeInterfaceList list;
    list.addIPv4("lo", upRunning | IFF_LOOPBACK, "127.0.0.1");
    list.addIPv4("eth0", upRunning, "192.168.1.5");
    list.addIPv6("eth0", upRunning, "fe80::1");
    list.addIPv4("eth1", IFF_UP, "10.0.0.1");           // not running
    list.addIPv4("eth2", IFF_RUNNING, "10.0.0.2");      // not up
    list.addWithoutAddress("wlan0", upRunning);
    list.addIPv4("docker0", upRunning, "172.17.0.1");
    list.addIPv4("wlan0", upRunning | IFF_BROADCAST, "10.0.0.3");

    // docker0 is still present: collection does not judge names, and it is the ranking that leaves
    // such interfaces out. The extra broadcast flag on wlan0 makes no difference.
    const Pairs expected{{"eth0", "192.168.1.5"}, {"docker0", "172.17.0.1"}, {"wlan0", "10.0.0.3"}};
    EXPECT_EQ(LocalNetworkAddressDiscovery::ipv4AddressesFromInterfaceList(list.head()), expected);
    EXPECT_TRUE(LocalNetworkAddressDiscovery::ipv4AddressesFromInterfaceList(nullptr).empty());
}

TEST(LocalNetworkAddressEnumeration, RealInterfacesGiveRankedPrivateAddressesWithinLimit) {
    EXPECT_TRUE(LocalNetworkAddressDiscovery::candidateLANIPv4Addresses(0).empty());
    EXPECT_TRUE(LocalNetworkAddressDiscovery::candidateLANIPv4Addresses(-1).empty());

    // May be empty on a machine without a private network, and the test passes then too; the loop
    // below checks only what was found.
    const Addresses found = LocalNetworkAddressDiscovery::candidateLANIPv4Addresses(3);
    ASSERT_LE(found.size(), 3u);
    for (const std::string& address : found) {
        in_addr parsed{};
        EXPECT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
        // rfind with position 0 can match only at the start, so this is a test for the prefix
        // "127.".
        EXPECT_NE(address.rfind("127.", 0), 0u) << address;
    }
    // The same machine ranks the same way each time.
    EXPECT_EQ(LocalNetworkAddressDiscovery::candidateLANIPv4Addresses(3), found);
}

} // namespace
} // namespace fennow
