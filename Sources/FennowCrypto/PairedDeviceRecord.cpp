/*
 * Converts paired-device records to JSON text and back, converts clock times to and from the
 * stored seconds, and orders and hashes records. Writing goes from encodeList through toJSON for
 * each record to one compact dump. Reading goes the other way: decodeList parses the text, and
 * decodeRecord, which both fromJSON overloads also use, checks each element. Nothing is shared
 * between calls. Encoding and decoding keep the order they are given, so a caller that wants
 * newest first has to call sortNewestFirst itself.
 */
#include "FennowCrypto/PairedDeviceRecord.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/DeviceIdentity.h"
#include "FennowProtocol/StrictJSON.h"

namespace fennow {
namespace {

// A template because nlohmann::json and ordered_json are distinct types, and both must follow the
// same rules. Each value's type is tested before get is called, so a wrong type ends in
// JSONDecodingError instead of the library's own exception. Unknown keys are ignored.
template <class Json>
PairedDeviceRecord decodeRecord(const Json& object) {
    if (!object.is_object()) throw JSONDecodingError("paired device record is not an object");
    // Treats a key holding null like a missing key. An optional field may therefore be null, while
    // a required one that is null is reported as missing.
    auto find = [&](std::string_view key) -> const Json* {
        auto it = object.find(std::string(key));
        if (it == object.end() || it->is_null()) return nullptr;
        return &*it;
    };
    auto require = [&](std::string_view key) -> const Json& {
        const Json* value = find(key);
        if (value == nullptr) throw JSONDecodingError("key \"" + std::string(key) + "\" is missing");
        return *value;
    };
    auto string = [&](const Json& value, std::string_view key) {
        if (!value.is_string()) throw JSONDecodingError("key \"" + std::string(key) + "\" is not a string");
        return value.template get<std::string>();
    };
    auto bytes = [&](std::string_view key) {
        auto decoded = CryptoEncoding::base64Decode(string(require(key), key));
        if (!decoded) throw JSONDecodingError("key \"" + std::string(key) + "\" is not valid base64");
        return std::move(*decoded);
    };

    // The record is filled field by field and returned only at the end, so a throw on the way
    // leaves the caller with no half-read record.
    PairedDeviceRecord record;
    record.deviceID = string(require("deviceID"), "deviceID");
    record.displayName = string(require("displayName"), "displayName");
    const std::string platform = string(require("platform"), "platform");
    auto parsedPlatform = fromString<DevicePlatform>(platform);
    if (!parsedPlatform) throw JSONDecodingError("key \"platform\" is not a known value");
    record.platform = *parsedPlatform;
    record.publicKeyRaw = bytes("publicKeyRaw");
    record.pairingSecret = bytes("pairingSecret");
    if (const Json* host = find("lastKnownHost")) record.lastKnownHost = string(*host, "lastKnownHost");
    // The unsigned branch comes first because the parser stores non-negative integers as unsigned.
    // The signed branch serves JSON built in memory, where an int 8080 is held as signed. A parsed
    // 70000 fails both ranges and throws, 1.5 is no integer type, and a null port is simply
    // absent.
    if (const Json* port = find("lastKnownPort")) {
        // Integers only, 0 to 65535 (no silent conversion of -1, 1.5 or true).
        if (port->is_number_unsigned() && port->template get<std::uint64_t>() <= 65535) {
            record.lastKnownPort = static_cast<std::uint16_t>(port->template get<std::uint64_t>());
        } else if (port->is_number_integer() && port->template get<std::int64_t>() >= 0 &&
                   port->template get<std::int64_t>() <= 65535) {
            record.lastKnownPort = static_cast<std::uint16_t>(port->template get<std::int64_t>());
        } else {
            throw JSONDecodingError("key \"lastKnownPort\" is not a port number");
        }
    }
    if (const Json* uuid = find("bleServiceUUID")) record.bleServiceUUID = string(*uuid, "bleServiceUUID");
    // Whole and fractional numbers are both accepted, and a negative one stands for a moment
    // before 2001.
    const Json& date = require("lastConnectedAt");
    if (!date.is_number()) throw JSONDecodingError("key \"lastConnectedAt\" is not a number");
    record.lastConnectedAt = date.template get<double>();
    return record;
}

// Mixes one field's hash into the running seed. The old seed is shifted and added in, so the
// result depends on the order of the calls, and equal values in two different fields do not simply
// cancel out as with a plain XOR.
void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// The clock counts from 1970, so the fixed offset is subtracted: 978307201.5 seconds since 1970
// become 1.5. Earlier moments come out negative.
double secondsSince2001(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - secondsFrom1970To2001;
}

std::chrono::system_clock::time_point timePointFromSecondsSince2001(double seconds) {
    const auto since1970 = std::chrono::duration<double>(seconds + secondsFrom1970To2001);
    // Rounds to the nearest clock tick because a double seldom holds a decimal fraction exactly. A
    // plain cast would cut towards zero and could land one tick off after a round trip.
    return std::chrono::system_clock::time_point(
        std::chrono::round<std::chrono::system_clock::duration>(since1970));
}

std::string PairedDeviceRecord::fingerprintSHA256() const { return DeviceIdentity::fingerprint(publicKeyRaw); }

// Uses ordered_json since the plain json type would sort the keys by name. The key names must
// match those in decodeRecord. The two binary fields go through base64 because a JSON string must
// be valid UTF-8, which raw key bytes need not be.
nlohmann::ordered_json PairedDeviceRecord::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["deviceID"] = deviceID;
    object["displayName"] = displayName;
    object["platform"] = std::string(toString(platform));
    object["publicKeyRaw"] = CryptoEncoding::base64Encode(publicKeyRaw);
    object["pairingSecret"] = CryptoEncoding::base64Encode(pairingSecret);
    if (lastKnownHost) object["lastKnownHost"] = *lastKnownHost;
    if (lastKnownPort) object["lastKnownPort"] = *lastKnownPort;
    if (bleServiceUUID) object["bleServiceUUID"] = *bleServiceUUID;
    object["lastConnectedAt"] = lastConnectedAt;
    return object;
}

PairedDeviceRecord PairedDeviceRecord::fromJSON(const nlohmann::json& object) { return decodeRecord(object); }
PairedDeviceRecord PairedDeviceRecord::fromJSON(const nlohmann::ordered_json& object) { return decodeRecord(object); }

std::string PairedDeviceRecord::encodeList(const std::vector<PairedDeviceRecord>& records) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const auto& record : records) array.push_back(record.toJSON());
    return array.dump();
}

std::vector<PairedDeviceRecord> PairedDeviceRecord::decodeList(ByteView text) {
    nlohmann::json array;
    // The try block covers only parsing, so that broken or empty text surfaces as the same error
    // type as a bad record.
    try {
        array = nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        throw JSONDecodingError(std::string("paired device list is not JSON: ") + error.what());
    }
    if (!array.is_array()) throw JSONDecodingError("paired device list is not an array");
    std::vector<PairedDeviceRecord> records;
    records.reserve(array.size());
    // The first record that fails to decode throws out of the loop, so the list is read completely
    // or not at all. An empty array gives an empty vector.
    for (const auto& element : array) records.push_back(decodeRecord(element));
    return records;
}

void sortNewestFirst(std::vector<PairedDeviceRecord>& records) {
    // The comparison must stay strict: with >= two equal times would each come before the other,
    // which std::stable_sort does not allow.
    std::stable_sort(records.begin(), records.end(), [](const PairedDeviceRecord& a, const PairedDeviceRecord& b) {
        return a.lastConnectedAt > b.lastConnectedAt;
    });
}

}  // namespace fennow

std::size_t std::hash<fennow::PairedDeviceRecord>::operator()(const fennow::PairedDeviceRecord& r) const noexcept {
    std::size_t seed = 0;
    // The standard library hashes no byte vectors, so the bytes are viewed as characters in place,
    // without a copy.
    auto bytes = [](const fennow::Bytes& b) {
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    };
    // Equality compares every field, so equal records give equal hashes here. A field that
    // equality ignored must not be added, or equal records could land in different buckets of an
    // unordered container.
    fennow::hashCombine(seed, std::hash<std::string>{}(r.deviceID));
    fennow::hashCombine(seed, std::hash<std::string>{}(r.displayName));
    fennow::hashCombine(seed, static_cast<std::size_t>(r.platform));
    fennow::hashCombine(seed, bytes(r.publicKeyRaw));
    fennow::hashCombine(seed, bytes(r.pairingSecret));
    fennow::hashCombine(seed, std::hash<std::optional<std::string>>{}(r.lastKnownHost));
    fennow::hashCombine(seed, std::hash<std::optional<std::uint16_t>>{}(r.lastKnownPort));
    fennow::hashCombine(seed, std::hash<std::optional<std::string>>{}(r.bleServiceUUID));
    fennow::hashCombine(seed, std::hash<double>{}(r.lastConnectedAt));
    return seed;
}
