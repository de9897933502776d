#pragma once
// Strict readers over nlohmann::json, shared by every wire and record decoder.
//
// nlohmann's get<T>() converts silently (-1 becomes 4294967295, 1.5 becomes 1, true becomes 1).
// These helpers check the token kind, the sign and the range instead, and throw
// JSONDecodingError naming the key. A missing key and a null value are the same thing: absent.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "FennowProtocol/Bytes.h"
#include "FennowProtocol/EnumStrings.h"
#include "FennowProtocol/JSONDecodingError.h"

namespace fennow::StrictJSON {

/// Parses UTF-8 JSON text that must be one object. Any parse failure, invalid UTF-8 or a
/// non-object value throws JSONDecodingError.
nlohmann::json parseObject(ByteView text);
nlohmann::json parseObject(std::string_view text);

/// Compact JSON text: no whitespace, object keys in ascending byte order, "/" unescaped,
/// non-ASCII written as UTF-8. Throws nlohmann::json::type_error on invalid UTF-8.
std::string dump(const nlohmann::json& value);

/// Throws unless `value` is an object.
void requireObject(const nlohmann::json& value, std::string_view what = "value");

/// The value under `key`, or nullptr when the key is missing or its value is null.
const nlohmann::json* find(const nlohmann::json& object, std::string_view key);

/// The value under `key`; throws when the key is missing or null.
const nlohmann::json& require(const nlohmann::json& object, std::string_view key);

[[noreturn]] void fail(std::string_view key, std::string_view problem);

// Value conversions (`key` names the value in the error message).

std::string stringValue(const nlohmann::json& value, std::string_view key);
bool boolValue(const nlohmann::json& value, std::string_view key);
/// Accepts integer and floating-point tokens.
double doubleValue(const nlohmann::json& value, std::string_view key);

/// An integer token that fits T exactly; float tokens (1.0, 1e3) are refused.
template <std::integral T>
    requires(!std::same_as<T, bool>)
T integerValue(const nlohmann::json& value, std::string_view key) {
    if (value.is_number_unsigned()) {
        const auto v = value.get_ref<const nlohmann::json::number_unsigned_t&>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) fail(key, "is out of range");
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get_ref<const nlohmann::json::number_integer_t&>();
        if constexpr (std::is_unsigned_v<T>) {
            if (v < 0) fail(key, "is negative");
            if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                fail(key, "is out of range");
            }
        } else {
            if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                fail(key, "is out of range");
            }
        }
        return static_cast<T>(v);
    }
    if (value.is_number_float()) fail(key, "is not an integer");
    fail(key, "is not a number");
}

template <StringEnum E>
E enumValue(const nlohmann::json& value, std::string_view key) {
    if (!value.is_string()) fail(key, "is not a string");
    if (auto e = fromString<E>(value.get_ref<const std::string&>())) return *e;
    fail(key, "is not a known value");
}

// Keyed readers: require* throw for a missing or null key, optional* give nullopt for it.

inline std::string requireString(const nlohmann::json& o, std::string_view key) {
    return stringValue(require(o, key), key);
}
inline std::optional<std::string> optionalString(const nlohmann::json& o, std::string_view key) {
    const auto* v = find(o, key);
    return v ? std::optional<std::string>(stringValue(*v, key)) : std::nullopt;
}
inline bool requireBool(const nlohmann::json& o, std::string_view key) { return boolValue(require(o, key), key); }
inline std::optional<bool> optionalBool(const nlohmann::json& o, std::string_view key) {
    const auto* v = find(o, key);
    return v ? std::optional<bool>(boolValue(*v, key)) : std::nullopt;
}
inline double requireDouble(const nlohmann::json& o, std::string_view key) {
    return doubleValue(require(o, key), key);
}
inline std::optional<double> optionalDouble(const nlohmann::json& o, std::string_view key) {
    const auto* v = find(o, key);
    return v ? std::optional<double>(doubleValue(*v, key)) : std::nullopt;
}
template <std::integral T>
T requireInteger(const nlohmann::json& o, std::string_view key) {
    return integerValue<T>(require(o, key), key);
}
template <std::integral T>
std::optional<T> optionalInteger(const nlohmann::json& o, std::string_view key) {
    const auto* v = find(o, key);
    return v ? std::optional<T>(integerValue<T>(*v, key)) : std::nullopt;
}
template <StringEnum E>
E requireEnum(const nlohmann::json& o, std::string_view key) {
    return enumValue<E>(require(o, key), key);
}
template <StringEnum E>
std::optional<E> optionalEnum(const nlohmann::json& o, std::string_view key) {
    const auto* v = find(o, key);
    return v ? std::optional<E>(enumValue<E>(*v, key)) : std::nullopt;
}
/// An array whose every element is a string.
std::vector<std::string> requireStringArray(const nlohmann::json& o, std::string_view key);

}  // namespace fennow::StrictJSON
