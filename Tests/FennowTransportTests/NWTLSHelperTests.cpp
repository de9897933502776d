// The TLS-PSK parameters: the identity-to-key table, versions and suites, and the suite order a
// client actually puts on the wire.

#include <gtest/gtest.h>

#include <thread>

#include "FennowTransport/NWTLSContext.h"
#include "FennowTransport/NWTLSHelper.h"
#include "NWTestSupport.h"

namespace fennow {
namespace {

using testing::materialFor;

// Checks the TLS parameters built from pre-shared key material, first as plain data and then as
// they appear on the wire. The parameter tests compare the result of makeTLSParameters with exact
// key lists, versions and suites, using withRawIdentity where a case needs a special raw identity.
// The last test lets a real client connect to a listener that never answers, takes the bytes it
// sent and has cipherSuitesOfClientHello pick out the suite codes, since the order in the
// parameters alone does not prove the order in the hello.
TLSPSKMaterial withRawIdentity(TLSPSKMaterial material, Bytes raw) {
    material.legacyRawIdentityData = std::move(raw);
    return material;
}

TEST(NWTLSHelper, ListFormRegistersHexAndZeroFreeRawIdentitiesInOrder) {
    const auto a = materialFor(1);
    const auto b = materialFor(2);
    Bytes rawWithZero = b.legacyRawIdentityData;
    // A single zero byte, here the eighth, must keep the raw identity out of the list while the
    // hex identity of the same material stays in.
    rawWithZero[7] = 0;
    const auto bZero = withRawIdentity(b, rawWithZero);

    struct Case {
        const char* name;
        std::vector<TLSPSKMaterial> materials;
        bool legacy;
        std::vector<NWPreSharedKey> expected;
    };
    const Case cases[] = {
        {"both with raw", {a, b}, true,
         {{a.keyData, a.identityData}, {a.keyData, a.legacyRawIdentityData},
          {b.keyData, b.identityData}, {b.keyData, b.legacyRawIdentityData}}},
        {"raw holding a zero byte", {a, bZero}, true,
         {{a.keyData, a.identityData}, {a.keyData, a.legacyRawIdentityData}, {b.keyData, b.identityData}}},
        {"legacy off", {a, b}, false, {{a.keyData, a.identityData}, {b.keyData, b.identityData}}},
        {"empty list", {}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NWParameters p = NWTLSHelper::makeTLSParameters(c.materials, true, c.legacy);
        EXPECT_EQ(p.preSharedKeys, c.expected);
        EXPECT_EQ(p.minimumTLSProtocolVersion, 0x0303);
        EXPECT_EQ(p.maximumTLSProtocolVersion, 0x0304);
        EXPECT_EQ(p.tlsCipherSuites, (std::vector<std::uint16_t>{0x00A9, 0x00A8}));
        EXPECT_TRUE(p.noDelay);
        EXPECT_TRUE(p.includePeerToPeer);
    }
}

TEST(NWTLSHelper, SingleFormRegistersOnlyTheHexIdentity) {
    const auto a = materialFor(3);
    const NWParameters p = NWTLSHelper::makeTLSParameters(a, false);
    EXPECT_EQ(p.preSharedKeys, (std::vector<NWPreSharedKey>{{a.keyData, a.identityData}}));
    EXPECT_FALSE(p.includePeerToPeer);
    EXPECT_EQ(NWTLSContext::cipherList(p), "PSK-AES256-GCM-SHA384:PSK-AES128-GCM-SHA256:@SECLEVEL=2");
}

// Reads the ClientHello our client sends and returns its cipher-suite codes in wire order.
std::vector<std::uint16_t> cipherSuitesOfClientHello(const Bytes& record) {
    // record header (5) | handshake header (4) | version (2) | random (32) | session id
    std::size_t at = 5 + 4 + 2 + 32;
    if (record.size() < at + 1) return {};
    // Skips the session id by its length byte: with an id of 32 bytes the offset goes from 43 to
    // 43 + 1 + 32 = 76, where the two-byte length of the suite list starts.
    at += 1 + record[at];
    if (record.size() < at + 2) return {};
    const std::size_t length = (std::size_t(record[at]) << 8) | record[at + 1];
    at += 2;
    std::vector<std::uint16_t> suites;
    // Stops at the announced length or at the end of the bytes read, whichever comes first, so a
    // hello that arrived in part gives the suites seen so far.
    for (std::size_t i = 0; i + 1 < length && at + i + 1 < record.size(); i += 2) {
        suites.push_back(static_cast<std::uint16_t>((record[at + i] << 8) | record[at + i + 1]));
    }
    return suites;
}

TEST(NWTLSHelper, ClientHelloOffersTheTLS12SuitesInOrder) {
    testing::SilentListener listener;
    auto connection = NWFennowConnection::create(
        NWConnection::make(NWEndpoint::hostPort("127.0.0.1", listener.port()),
                           NWTLSHelper::makeTLSParameters(materialFor(4), false)),
        TransportMode::lan, "test.nwconn");
    // The client's wait is long enough for a slow (sanitized) build to send its hello; the peer's close then
    // ends the handshake at once.
    std::thread client([&] { EXPECT_THROW(connection->startAndWaitUntilReady(10), FennowTransportError); });
    auto peer = listener.accept();
    const Bytes hello = peer ? peer->readSome() : Bytes{};
    // Closing the socket has to come before the join: it ends the client's wait, which could
    // otherwise last until its ten-second limit.
    peer.reset();
    client.join();

    const auto suites = cipherSuitesOfClientHello(hello);
    const auto a9 = std::find(suites.begin(), suites.end(), 0x00A9);
    const auto a8 = std::find(suites.begin(), suites.end(), 0x00A8);
    ASSERT_NE(a9, suites.end());
    ASSERT_NE(a8, suites.end());
    EXPECT_LT(a9, a8);
}

}  // namespace
}  // namespace fennow
