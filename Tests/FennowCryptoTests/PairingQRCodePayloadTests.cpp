/*
 * Covers the pairing data shown as a QR code: creating it, expiry, the six-digit PIN, and the URI
 * it is written to and read from. The URI is less precise than the object, because times lose
 * their fraction and hosts appear only together with a nonzero port, so round trips compare
 * against an adjusted copy. The parser tests build a good URI with validURI and change single
 * items. Versions, times and ports are read leniently in places, but a rejected URI must give the
 * same error whatever was wrong with it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/FennowCryptoError.h"
#include "FennowCrypto/PairingQRCodePayload.h"
#include "FennowProtocol/FennowConstants.h"

namespace fennow {
namespace {

using std::chrono::system_clock;

// Turns seconds since the Unix epoch into a time point; a fraction finer than the clock's tick is
// cut off.
system_clock::time_point at(double seconds) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(seconds)));
}

// The name holds a space, quotes, an ampersand, an equals sign, a plus and a non-ASCII character,
// which would damage the query if written unescaped. The secret is new on each call, so two
// samples are not equal.
PairingQRCodePayload sample(std::vector<std::string> hosts = {}, std::optional<std::uint16_t> port = std::nullopt) {
    const DeviceIdentity identity("mac-1");
    return PairingQRCodePayload::generate(identity, "Studio Mac & \"friends\" ☕ a=b+c", at(1700000000.75), 120,
                                          std::move(hosts), port);
}

/// The query items of a URI, in order (names and values as written).
std::vector<std::string> itemNames(const std::string& uri) {
    std::vector<std::string> names;
    // Expects a question mark in the URI. Without one, npos + 1 wraps to 0 and the whole text
    // would be taken as the query.
    std::string_view query = std::string_view(uri).substr(uri.find('?') + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        // For the last item amp is npos, and substr then takes everything that is left.
        const auto piece = query.substr(0, amp);
        names.emplace_back(piece.substr(0, piece.find('=')));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return names;
}

// Values from overrides go in exactly as given, so the caller writes percent escapes itself and
// can also write broken ones. "<omit>" drops an item, and names outside the standard nine are
// appended at the end in alphabetical order.
std::string validURI(const std::map<std::string, std::string>& overrides = {}) {
    // Bytes of 0xFB encode to repeated "-_v7", so the default secret contains both characters in
    // which base64url differs from ordinary Base64.
    std::vector<std::pair<std::string, std::string>> items = {
        {"v", "1"},
        {"id", "mac-1"},
        {"name", "Mac"},
        {"fp", "ABCDEF"},
        {"sec", CryptoEncoding::base64URLEncode(Bytes(32, 0xFB))},
        {"nonce", CryptoEncoding::base64URLEncode(Bytes(16, 0x3E))},
        {"ble", "9B7E4F10-4A3B-4C92-9E11-A6E7B2C1D001"},
        {"iat", "1700000000"},
        {"exp", "1700000120"},
    };
    std::string uri = "talvix-fennow://pair?";
    bool first = true;
    for (auto& [name, value] : items) {
        auto it = overrides.find(name);
        if (it != overrides.end() && it->second == "<omit>") continue;
        // Depends on whether something was written, not on the position: with "v" omitted, "id"
        // comes first and gets no ampersand.
        uri += first ? "" : "&";
        first = false;
        uri += name + "=" + (it != overrides.end() ? it->second : value);
    }
    for (const auto& [name, value] : overrides) {
        const bool known = std::any_of(items.begin(), items.end(), [&](const auto& item) { return item.first == name; });
        if (!known) uri += "&" + name + "=" + value;
    }
    return uri;
}

TEST(PairingQRCodePayload, GenerateFillsEveryField) {
    const DeviceIdentity identity("mac-1");
    const auto payload = PairingQRCodePayload::generate(identity, "Mac", at(1000.5), 120);
    EXPECT_EQ(payload.version, 1);
    EXPECT_EQ(payload.deviceID, "mac-1");
    EXPECT_EQ(payload.publicKeyFingerprint, identity.fingerprintSHA256());
    EXPECT_EQ(payload.pairingSecret.size(), 32u);
    EXPECT_EQ(payload.pairingNonce.size(), 16u);
    EXPECT_EQ(payload.bleServiceUUID, FennowConstants::bleDefaultServiceUUID);
    EXPECT_DOUBLE_EQ(payload.issuedAtEpoch, 1000.5);
    EXPECT_DOUBLE_EQ(payload.expiresAtEpoch, 1120.5);
    // The secret is random for each call, even with equal arguments.
    EXPECT_NE(PairingQRCodePayload::generate(identity, "Mac", at(1000.5), 120).pairingSecret, payload.pairingSecret);
    // The constructor puts the fingerprint in lower case, so later comparisons do not depend on
    // how it was written.
    EXPECT_EQ(PairingQRCodePayload(1, "d", "n", "AbC", {}, {}, "b", 1.0, 2.0).publicKeyFingerprint, "abc");
}

TEST(PairingQRCodePayload, ExpiryIsInclusiveOfTheLastInstant) {
    const auto payload = PairingQRCodePayload(1, "d", "n", "f", {}, {}, "b", 1000.0, 1120.0);
    // Exactly at the expiry time the payload still counts; one millisecond later it does not.
    EXPECT_FALSE(payload.isExpired(at(1120.0)));
    EXPECT_TRUE(payload.isExpired(at(1120.001)));
    EXPECT_FALSE(payload.isExpired(at(1000.0)));
}

TEST(PairingQRCodePayload, PINIsStableSixDigitsWithLeadingZeros) {
    const auto payload = sample();
    const std::string pin = payload.deriveSixDigitPIN();
    EXPECT_EQ(pin.size(), 6u);
    EXPECT_TRUE(std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; }));
    EXPECT_EQ(payload.deriveSixDigitPIN(), pin);
    // Search nonces until one yields a PIN below 100000: it must keep its leading zero.
    bool sawLeadingZero = false;
    // If PINs are spread evenly, one in ten starts with a zero, so 2000 nonces are ample. Apart
    // from the nonce all inputs are fixed, so each run sees the same PINs.
    for (int i = 0; i < 2000 && !sawLeadingZero; ++i) {
        Bytes nonce(16, 0);
        // The counter goes into two bytes, low byte first. One byte would repeat after 256 nonces.
        nonce[0] = static_cast<std::uint8_t>(i);
        nonce[1] = static_cast<std::uint8_t>(i >> 8);
        const auto p = PairingQRCodePayload(1, "d", "n", "f", Bytes(32, 9), nonce, "b", 0.0, 1.0);
        const std::string value = p.deriveSixDigitPIN();
        // Stops the test before value[0] is read from a text of the wrong length.
        ASSERT_EQ(value.size(), 6u);
        sawLeadingZero = value[0] == '0';
    }
    EXPECT_TRUE(sawLeadingZero);
}

TEST(PairingQRCodePayload, URIHasNineItemsUnlessHostsAndPortAreBothGiven) {
    const std::vector<std::string> nine = {"v", "id", "name", "fp", "sec", "nonce", "ble", "iat", "exp"};
    EXPECT_EQ(itemNames(sample().toURI()), nine);
    EXPECT_EQ(itemNames(sample({"10.0.0.2"}).toURI()), nine);
    // Port 0 counts as no port, so the hosts are left out too.
    EXPECT_EQ(itemNames(sample({"10.0.0.2"}, 0).toURI()), nine);
    EXPECT_EQ(itemNames(sample({}, 4242).toURI()), nine);
    auto eleven = nine;
    eleven.insert(eleven.end(), {"hosts", "port"});
    EXPECT_EQ(itemNames(sample({"10.0.0.2", "10.0.0.3"}, 4242).toURI()), eleven);

    const std::string uri = sample().toURI();
    EXPECT_EQ(uri.rfind("talvix-fennow://pair?v=1&id=mac-1&name=", 0), 0u);
    // The fraction is cut off, not rounded: 1700000000.75 becomes 1700000000, and the expiry 120
    // seconds later loses its .75 as well.
    EXPECT_NE(uri.find("&iat=1700000000&exp=1700000120"), std::string::npos);
    // Times that cannot be written as whole seconds give an empty URI. NaN has no integer value,
    // and 1e19 is above the signed 64-bit limit of about 9.2e18.
    EXPECT_EQ(PairingQRCodePayload(1, "d", "n", "f", {}, {}, "b", std::numeric_limits<double>::quiet_NaN(), 1.0).toURI(), "");
    EXPECT_EQ(PairingQRCodePayload(1, "d", "n", "f", {}, {}, "b", 0.0, 1e19).toURI(), "");
}

TEST(PairingQRCodePayload, URIRoundTrip) {
    // Five hosts, one of them an IPv6 address whose percent sign must be escaped so that it is not
    // read as the start of an escape.
    const auto payload = sample({"10.0.0.2", "fe80::1%en0", "10.0.0.4", "10.0.0.5", "10.0.0.6"}, 4242);
    const auto parsed = PairingQRCodePayload::parse(payload.toURI());
    // What comes back differs from the payload in two ways: the times are whole seconds, and only
    // the first four hosts survive.
    auto expected = payload;
    expected.issuedAtEpoch = 1700000000;
    expected.expiresAtEpoch = 1700000120;
    expected.directHosts.resize(4);
    EXPECT_EQ(parsed, expected);

    const auto withoutPort = sample({"10.0.0.2"});
    const auto parsedWithoutPort = PairingQRCodePayload::parse(withoutPort.toURI());
    EXPECT_TRUE(parsedWithoutPort.directHosts.empty());
    EXPECT_FALSE(parsedWithoutPort.directPort.has_value());
    EXPECT_EQ(parsedWithoutPort.displayName, withoutPort.displayName);
    EXPECT_EQ(parsedWithoutPort.pairingSecret, withoutPort.pairingSecret);
}

TEST(PairingQRCodePayload, ParsesTheLenientFields) {
    const auto base = PairingQRCodePayload::parse(validURI());
    // validURI writes "ABCDEF", so parsing changes the case just as the constructor does.
    EXPECT_EQ(base.publicKeyFingerprint, "abcdef");
    EXPECT_EQ(base.pairingSecret, Bytes(32, 0xFB));
    // The parser reads the version without judging it: other numbers, a plus sign and negative
    // values pass, and it is left to the caller to refuse them.
    EXPECT_EQ(PairingQRCodePayload::parse(validURI({{"v", "2"}})).version, 2);
    EXPECT_EQ(PairingQRCodePayload::parse(validURI({{"v", "%2B7"}})).version, 7);
    EXPECT_EQ(PairingQRCodePayload::parse(validURI({{"v", "-3"}})).version, -3);
    // Two characters without padding give one byte. Unlike the secret, the nonce has no fixed
    // length, though it may not be empty.
    EXPECT_EQ(PairingQRCodePayload::parse(validURI({{"nonce", "AQ"}})).pairingNonce, Bytes{1});
    EXPECT_EQ(PairingQRCodePayload::parse(validURI({{"iat", "1.5e3"}})).issuedAtEpoch, 1500.0);

    const auto hosts = PairingQRCodePayload::parse(validURI({{"hosts", "%2010.0.0.2%20,,%2010.0.0.3%0A%20,%20"}, {"port", "80"}}));
    EXPECT_EQ(hosts.directHosts, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(hosts.directPort, 80);
    EXPECT_EQ(PairingQRCodePayload::parse(validURI({{"port", "%2B443"}})).directPort, 443);
    // An unusable port is ignored and does not reject the whole URI, unlike the required items.
    for (const char* port : {"0", "abc", "65536", "-1", "", "1.5"}) {
        EXPECT_FALSE(PairingQRCodePayload::parse(validURI({{"port", port}})).directPort.has_value()) << port;
    }
    // A later item with the same name wins; an item without "=" is ignored.
    EXPECT_EQ(PairingQRCodePayload::parse(validURI({{"id", "first"}}) + "&id=second").deviceID, "second");
    EXPECT_EQ(PairingQRCodePayload::parse(validURI() + "&id").deviceID, "mac-1");
    // A plus sign stays a plus and is not read as a space. Escapes are decoded after splitting, so
    // "%26" and "%3D" do not start a new item or value.
    EXPECT_EQ(PairingQRCodePayload::parse(validURI({{"name", "a+b%26c%3Dd"}})).displayName, "a+b&c=d");
}

TEST(PairingQRCodePayload, RejectsEveryMalformedFieldWithInvalidPairingURI) {
    // The offsets count into the prefix of validURI: 13 characters of scheme, 20 up to the
    // question mark and 21 past it. These entries therefore replace just the scheme, the host or
    // the slashes and keep a good query.
    const std::vector<std::string> bad = {
        "",
        "talvix-fennow://pair",
        "other://pair?v=1",
        "Talvix-Fennow" + validURI().substr(13),
        "talvix-fennow://PAIR" + validURI().substr(20),
        "talvix-fennow://pairing" + validURI().substr(20),
        "talvix-fennow:pair?" + validURI().substr(21),
        validURI({{"v", "1.0"}}),
        validURI({{"v", "<omit>"}}),
        validURI({{"v", "99999999999999999999"}}),
        validURI({{"v", "%2B-1"}}),
        validURI({{"v", ""}}),
        validURI({{"id", ""}}),
        validURI({{"id", "<omit>"}}) + "&id",
        validURI({{"name", "<omit>"}}),
        validURI({{"fp", ""}}),
        validURI({{"sec", CryptoEncoding::base64URLEncode(Bytes(31, 1))}}),
        validURI({{"sec", CryptoEncoding::base64URLEncode(Bytes(33, 1))}}),
        validURI({{"sec", CryptoEncoding::base64URLEncode(Bytes(32, 1)) + "%0A"}}),
        validURI({{"sec", "<omit>"}}),
        validURI({{"nonce", ""}}),
        validURI({{"nonce", "A"}}),
        validURI({{"nonce", "AQ%3D%3D%3D"}}),
        validURI({{"ble", ""}}),
        validURI({{"iat", "12abc"}}),
        validURI({{"iat", "%2012"}}),
        validURI({{"exp", "<omit>"}}),
        validURI({{"exp", ""}}),
        validURI({{"name", "%ZZ"}}),
        validURI({{"name", "%E2%82"}}),
        validURI({{"name", "a b"}}),
        validURI({{"name", "caf\xC3\xA9"}}),
        validURI() + "%",
    };
    for (const auto& uri : bad) {
        // Failures are recorded and not thrown on, so one entry that parses or gives another error
        // does not hide the entries after it.
        try {
            (void)PairingQRCodePayload::parse(uri);
            ADD_FAILURE() << "parsed: " << uri;
        } catch (const FennowCryptoError& error) {
            EXPECT_EQ(error, FennowCryptoError::invalidPairingURI()) << uri;
        } catch (...) {
            ADD_FAILURE() << "another error for: " << uri;
        }
    }
}

}  // namespace
}  // namespace fennow
