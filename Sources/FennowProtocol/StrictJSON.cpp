/*
 * Turns JSON text into checked values and reports bad input as JSONDecodingError. Both parseObject
 * overloads run through parseChecked, and array reading goes from require, which uses find, to
 * stringValue for its elements. The conversions test the token kind before reading it, and their
 * refusals go through fail, which puts the quoted key at the front of the message.
 */
#include "FennowProtocol/StrictJSON.h"

#include <string>

namespace fennow::StrictJSON {

namespace {

nlohmann::json parseChecked(const char* begin, const char* end) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(begin, end);
    } catch (const nlohmann::json::exception& e) {
        // Library exceptions become JSONDecodingError, so callers of parseObject have one type to
        // catch for bad text. Empty input ends here too, since it is not valid JSON.
        throw JSONDecodingError(std::string("JSON text does not parse: ") + e.what());
    }
    requireObject(value, "JSON text");
    return value;
}

}  // namespace

nlohmann::json parseObject(ByteView text) {
    const auto* begin = reinterpret_cast<const char*>(text.data());
    return parseChecked(begin, begin + text.size());
}

nlohmann::json parseObject(std::string_view text) { return parseChecked(text.data(), text.data() + text.size()); }

std::string dump(const nlohmann::json& value) { return value.dump(-1, ' ', false); }

void requireObject(const nlohmann::json& value, std::string_view what) {
    if (!value.is_object()) throw JSONDecodingError(std::string(what) + " is not a JSON object");
}

const nlohmann::json* find(const nlohmann::json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const nlohmann::json& require(const nlohmann::json& object, std::string_view key) {
    if (const auto* v = find(object, key)) return *v;
    fail(key, "is missing or null");
}

void fail(std::string_view key, std::string_view problem) {
    std::string message = "\"";
    message.append(key).append("\" ").append(problem);
    throw JSONDecodingError(message);
}

std::string stringValue(const nlohmann::json& value, std::string_view key) {
    if (!value.is_string()) fail(key, "is not a string");
    return value.get_ref<const std::string&>();
}

bool boolValue(const nlohmann::json& value, std::string_view key) {
    if (!value.is_boolean()) fail(key, "is not a boolean");
    return value.get<bool>();
}

double doubleValue(const nlohmann::json& value, std::string_view key) {
    if (value.is_number_float()) return value.get<double>();
    // The unsigned test must come before the integer test, because is_number_integer is also true
    // for unsigned tokens. Read as int64_t, 18446744073709551615 would turn into -1.
    if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
    fail(key, "is not a number");
}

std::vector<std::string> requireStringArray(const nlohmann::json& o, std::string_view key) {
    const auto& v = require(o, key);
    if (!v.is_array()) fail(key, "is not an array");
    std::vector<std::string> result;
    result.reserve(v.size());
    // An element of the wrong kind fails under the array's key, without its index. An empty array
    // gives an empty vector.
    for (const auto& element : v) result.push_back(stringValue(element, key));
    return result;
}

}  // namespace fennow::StrictJSON
