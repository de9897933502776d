/*
 * Checks how a paired-device record is turned into JSON and back, and how the in-memory store
 * orders and replaces records. Most reader tests start from a record that toJSON produced and
 * change one thing, so a failure points to one field. Unset optional fields are left out of the
 * text, and the reader treats null like a missing optional. Malformed input has to surface as
 * JSONDecodingError, whether the text, the list or a single field is at fault.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "FennowCrypto/InMemoryPairedDeviceStore.h"
#include "FennowCrypto/PairedDeviceRecord.h"
#include "FennowProtocol/JSONDecodingError.h"
#include "TestSupport.h"

namespace fennow {
namespace {

using testing_support::bytesOf;

// Leaves the host, port and service UUID unset; tests that need them add them afterwards.
PairedDeviceRecord makeRecord(std::string id, double time, std::string name = "Phone") {
    PairedDeviceRecord record;
    record.deviceID = std::move(id);
    record.displayName = std::move(name);
    record.platform = DevicePlatform::ios;
    record.publicKeyRaw = Bytes(64, 0x11);
    record.pairingSecret = Bytes(32, 0x22);
    record.lastConnectedAt = time;
    return record;
}

TEST(PairedDeviceRecord, JSONKeepsFieldOrderAndRoundTrips) {
    PairedDeviceRecord full = makeRecord("A", 123.25);
    full.platform = DevicePlatform::android;
    full.lastKnownHost = "10.0.0.2";
    // Zero is a value like any other here: the port is set, so it must appear in the text and
    // survive the round trip.
    full.lastKnownPort = 0;
    full.bleServiceUUID = "UUID";
    const std::string text = full.toJSON().dump();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("{\"deviceID\":\"A\",\"displayName\":\"Phone\",\"platform\":\"android\",\"publicKeyRaw\":", 0), 0u);
    EXPECT_NE(text.find("\"lastKnownHost\":\"10.0.0.2\",\"lastKnownPort\":0,\"bleServiceUUID\":\"UUID\",\"lastConnectedAt\":123.25}"),
              std::string::npos);
    // nlohmann::json keeps object keys sorted, so the reader gets the fields in another order than
    // the text has them.
    EXPECT_EQ(PairedDeviceRecord::fromJSON(nlohmann::json::parse(text)), full);

    const PairedDeviceRecord minimal = makeRecord("B", 7.0);
    const std::string minimalText = minimal.toJSON().dump();
    // Unset optionals are omitted, not written as null.
    EXPECT_EQ(minimalText.find("lastKnown"), std::string::npos);
    EXPECT_EQ(minimalText.find("bleServiceUUID"), std::string::npos);
    EXPECT_EQ(PairedDeviceRecord::fromJSON(nlohmann::json::parse(minimalText)), minimal);

    // A real clock value with a fractional second survives the list form.
    PairedDeviceRecord now = makeRecord("C", secondsSince2001(std::chrono::system_clock::now()));
    const std::string list = PairedDeviceRecord::encodeList({now, full});
    EXPECT_EQ(PairedDeviceRecord::decodeList(bytesOf(list)), (std::vector<PairedDeviceRecord>{now, full}));
}

TEST(PairedDeviceRecord, ReaderAcceptsAnyOrderNullsAndUnknownKeys) {
    // The key decodes to two bytes and the secret to one, so the reader checks the encoding but
    // not the length. The whole number 5 is accepted as a time.
    const auto record = PairedDeviceRecord::fromJSON(nlohmann::json::parse(R"({
        "lastConnectedAt": 5, "pairingSecret": "AA==", "publicKeyRaw": "AQI=", "platform": "linux",
        "displayName": "N", "deviceID": "D", "lastKnownHost": null, "lastKnownPort": 8080, "extra": [1]})"));
    EXPECT_EQ(record.deviceID, "D");
    EXPECT_EQ(record.platform, DevicePlatform::linux);
    EXPECT_EQ(record.publicKeyRaw, (Bytes{1, 2}));
    EXPECT_FALSE(record.lastKnownHost.has_value());
    EXPECT_EQ(record.lastKnownPort, 8080);
    EXPECT_EQ(record.lastConnectedAt, 5.0);
}

TEST(PairedDeviceRecord, ReaderRejectsMalformedRecords) {
    // Written out and parsed again to get a plain nlohmann::json object that the cases can edit.
    const nlohmann::json good = nlohmann::json::parse(makeRecord("A", 1).toJSON().dump());
    struct Case {
        const char* key;
        nlohmann::json value;  // null removes the key
    };
    // "AQI" lacks its padding and "A Q==" has a space inside. The port must be a whole number that
    // fits 16 bits, so 65536 is the first one too large, and true does not count as 1.
    const Case cases[] = {
        {"deviceID", nullptr},        {"displayName", 5},          {"platform", "symbian"},
        {"publicKeyRaw", "AQI"},      {"pairingSecret", "A Q=="},  {"lastKnownPort", 65536},
        {"lastKnownPort", -1},        {"lastKnownPort", 80.5},     {"lastKnownPort", true},
        {"lastConnectedAt", "5"},     {"lastConnectedAt", nullptr}, {"lastKnownHost", 1},
    };
    for (const auto& c : cases) {
        // Every case starts from a fresh copy, so just one field is wrong at a time.
        nlohmann::json object = good;
        if (c.value.is_null()) object.erase(c.key);
        else object[c.key] = c.value;
        EXPECT_THROW(PairedDeviceRecord::fromJSON(object), JSONDecodingError) << c.key << " = " << c.value.dump();
    }
    // An object instead of a list, an element that is no object, and text that breaks off: even
    // the parser's own failure must arrive as JSONDecodingError.
    EXPECT_THROW(PairedDeviceRecord::decodeList(bytesOf("{}")), JSONDecodingError);
    EXPECT_THROW(PairedDeviceRecord::decodeList(bytesOf("[1]")), JSONDecodingError);
    EXPECT_THROW(PairedDeviceRecord::decodeList(bytesOf("[")), JSONDecodingError);
}

TEST(PairedDeviceRecord, EqualityAndHashCoverOptionals) {
    PairedDeviceRecord a = makeRecord("A", 1);
    PairedDeviceRecord b = a;
    // A port of 0 and no port at all are different values.
    b.lastKnownPort = 0;
    EXPECT_NE(a, b);
    EXPECT_EQ(a, makeRecord("A", 1));
    // Equal records must hash alike. Nothing is asserted for unequal ones, since hashes may
    // collide.
    EXPECT_EQ(std::hash<PairedDeviceRecord>{}(a), std::hash<PairedDeviceRecord>{}(makeRecord("A", 1)));
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal characters.
    EXPECT_EQ(a.fingerprintSHA256().size(), 64u);
}

TEST(InMemoryPairedDeviceStore, OrdersNewestFirstAndReplacesById) {
    InMemoryPairedDeviceStore empty;
    EXPECT_TRUE(empty.allDevices().empty());

    // Five records with one repeated id leave four. The later "dup" wins, and the times 30, 20 and
    // 10 put y, z and x in front of it.
    InMemoryPairedDeviceStore store({makeRecord("x", 10), makeRecord("y", 30), makeRecord("z", 20),
                                     makeRecord("dup", 1, "A"), makeRecord("dup", 2, "B")});
    const auto all = store.allDevices();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].deviceID, "y");
    EXPECT_EQ(all[1].deviceID, "z");
    EXPECT_EQ(all[2].deviceID, "x");
    EXPECT_EQ(store.device("dup")->displayName, "B");
    // Ids are compared with case, so "X" does not find "x".
    EXPECT_FALSE(store.device("X").has_value());

    store.remove("unknown");
    EXPECT_EQ(store.allDevices().size(), 4u);
    // The new time of 40 beats the 30 of "y", so the replaced record moves from third place to the
    // front.
    store.upsert(makeRecord("x", 40, "renamed"));
    EXPECT_EQ(store.allDevices().front().displayName, "renamed");
    store.remove("x");
    EXPECT_FALSE(store.device("x").has_value());
}

}  // namespace
}  // namespace fennow
