#pragma once
// String-valued enumerations: one table per enumeration gives toString, fromString and allCases.
//
// To make an enumeration string-valued, specialise EnumStrings<E> with a constexpr `table`
// (an array of {case, string} pairs, in case order).

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace fennow {

template <class E>
struct EnumStrings;  // specialised per enumeration

template <class E>
concept StringEnum = requires { EnumStrings<E>::table; };

/// The string value of a case.
template <StringEnum E>
constexpr std::string_view toString(E value) {
    for (const auto& [e, name] : EnumStrings<E>::table) {
        if (e == value) return name;
    }
    return {};
}

/// The case whose string value is exactly `text` (case-sensitive), if any.
template <StringEnum E>
constexpr std::optional<E> fromString(std::string_view text) {
    for (const auto& [e, name] : EnumStrings<E>::table) {
        if (name == text) return e;
    }
    return std::nullopt;
}

/// Every case, in case order.
template <StringEnum E>
constexpr auto allCases() {
    constexpr auto& table = EnumStrings<E>::table;
    std::array<E, table.size()> cases{};
    for (std::size_t i = 0; i < table.size(); ++i) cases[i] = table[i].first;
    return cases;
}

}  // namespace fennow
