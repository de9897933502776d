/*
 * Checks the ranking of the transports and the arbitrator that chooses among them. The first test
 * pins the raw values and their order, the second drives one arbitrator through a chain of
 * availability changes, and the third builds a fresh arbitrator per case to see how payload size
 * alters the route.
 */
#include "FennowTransport/TransportArbitrator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>

namespace fennow {
namespace {

using Kind = TransportKind;
using Decision = MediaTransferRouteDecision;

TEST(TransportKind, RawValuesOrderAndConstruction) {
    EXPECT_EQ(rawValue(Kind::lanWiFi), 0);
    EXPECT_EQ(rawValue(Kind::awdlPeerToPeer), 1);
    EXPECT_EQ(rawValue(Kind::bleL2CAP), 2);
    EXPECT_EQ(allTransportKinds, (std::array{Kind::lanWiFi, Kind::awdlPeerToPeer, Kind::bleL2CAP}));
    EXPECT_LT(Kind::lanWiFi, Kind::awdlPeerToPeer);
    EXPECT_LT(Kind::awdlPeerToPeer, Kind::bleL2CAP);
    for (Kind kind : allTransportKinds) EXPECT_EQ(transportKindFromRawValue(rawValue(kind)), kind);
    // Valid raw values run from 0 to 2, so 3 and -1 are the nearest ones outside and must give
    // nullopt.
    EXPECT_EQ(transportKindFromRawValue(3), std::nullopt);
    EXPECT_EQ(transportKindFromRawValue(-1), std::nullopt);
}

TEST(TransportArbitrator, ActiveTransportIsAlwaysThePreferredAvailableOne) {
    TransportArbitrator arbitrator({Kind::bleL2CAP, Kind::lanWiFi});
    EXPECT_EQ(arbitrator.activeTransport(), Kind::lanWiFi);

    struct Step {
        bool available;
        Kind kind;
        std::optional<Kind> active;
    };
    // The rows share one arbitrator, so their order matters. After lanWiFi goes, bleL2CAP is
    // active; adding awdlPeerToPeer takes over because it ranks lower in value; removing both
    // leaves nullopt.
    const Step steps[] = {
        {false, Kind::lanWiFi, Kind::bleL2CAP},
        {false, Kind::lanWiFi, Kind::bleL2CAP},  // already absent: no change
        {true, Kind::awdlPeerToPeer, Kind::awdlPeerToPeer},
        {true, Kind::bleL2CAP, Kind::awdlPeerToPeer},  // already present: no change
        {false, Kind::awdlPeerToPeer, Kind::bleL2CAP},
        {false, Kind::bleL2CAP, std::nullopt},
        {true, Kind::bleL2CAP, Kind::bleL2CAP},
        {true, Kind::lanWiFi, Kind::lanWiFi},
    };
    for (const Step& step : steps) {
        // Both calls return the active transport as it stands after the change, so the result must
        // match the getter checked below.
        const auto returned = step.available ? arbitrator.markAvailable(step.kind) : arbitrator.markUnavailable(step.kind);
        EXPECT_EQ(returned, step.active);
        EXPECT_EQ(arbitrator.activeTransport(), step.active);
    }
    EXPECT_EQ(arbitrator.availableTransports(), (std::set{Kind::lanWiFi, Kind::bleL2CAP}));
}

TEST(TransportArbitrator, MediaRouteDependsOnActiveTransportAndSize) {
    // The limit is inclusive: with only bleL2CAP, 2,097,152 bytes still go direct, while 2,097,153
    // first try awdlPeerToPeer.
    constexpr std::uint64_t threshold = 2'097'152;
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::set<Kind> available;
        std::uint64_t bytes;
        std::optional<Decision> expected;
    };
    const Case cases[] = {
        {{}, 0, std::nullopt},
        {{}, huge, std::nullopt},
        {{Kind::bleL2CAP}, 0, Decision::direct(Kind::bleL2CAP)},
        {{Kind::bleL2CAP}, threshold, Decision::direct(Kind::bleL2CAP)},
        {{Kind::bleL2CAP}, threshold + 1,
         Decision::attemptHighBandwidthUpgradeThenFallback(Kind::awdlPeerToPeer, Kind::bleL2CAP)},
        {{Kind::bleL2CAP}, huge, Decision::attemptHighBandwidthUpgradeThenFallback(Kind::awdlPeerToPeer, Kind::bleL2CAP)},
        {{Kind::lanWiFi, Kind::bleL2CAP}, huge, Decision::direct(Kind::lanWiFi)},
        {{Kind::awdlPeerToPeer, Kind::bleL2CAP}, threshold + 1, Decision::direct(Kind::awdlPeerToPeer)},
        {{Kind::lanWiFi}, 0, Decision::direct(Kind::lanWiFi)},
    };
    // The upgrade is tried only from bleL2CAP; when a faster transport is already active, even the
    // largest size goes direct.
    for (const Case& c : cases) {
        const TransportArbitrator arbitrator(c.available);
        EXPECT_EQ(arbitrator.mediaTransferDecision(c.bytes), c.expected)
            << c.bytes << " bytes over " << c.available.size() << " transports";
    }
    // Guards the table above: an equality that ignored the transports would let wrong routes pass.
    // The second pair differs in the fallback alone.
    EXPECT_NE(Decision::direct(Kind::lanWiFi), Decision::direct(Kind::bleL2CAP));
    EXPECT_NE(Decision::attemptHighBandwidthUpgradeThenFallback(Kind::awdlPeerToPeer, Kind::bleL2CAP),
              Decision::attemptHighBandwidthUpgradeThenFallback(Kind::awdlPeerToPeer, Kind::lanWiFi));
}

} // namespace
} // namespace fennow
