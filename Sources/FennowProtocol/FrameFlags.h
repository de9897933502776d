#pragma once
// Header flags of a frame: a set of bits over one byte. Bits no flag names are carried unchanged.

#include <cstdint>
#include <initializer_list>

namespace fennow {

struct FrameFlags {
    std::uint8_t rawValue = 0;

    constexpr FrameFlags() = default;
    constexpr explicit FrameFlags(std::uint8_t raw) : rawValue(raw) {}
    /// The union of the listed flags; an empty list gives the empty set.
    constexpr FrameFlags(std::initializer_list<FrameFlags> flags) {
        for (FrameFlags f : flags) rawValue = static_cast<std::uint8_t>(rawValue | f.rawValue);
    }

    static const FrameFlags compressed;
    static const FrameFlags ackRequired;

    constexpr bool isEmpty() const { return rawValue == 0; }
    /// True when every bit of `other` is set here.
    constexpr bool contains(FrameFlags other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr FrameFlags unionWith(FrameFlags other) const { return FrameFlags(static_cast<std::uint8_t>(rawValue | other.rawValue)); }
    constexpr FrameFlags intersection(FrameFlags other) const { return FrameFlags(static_cast<std::uint8_t>(rawValue & other.rawValue)); }
    constexpr void insert(FrameFlags other) { rawValue = static_cast<std::uint8_t>(rawValue | other.rawValue); }
    constexpr void remove(FrameFlags other) { rawValue = static_cast<std::uint8_t>(rawValue & ~other.rawValue); }

    constexpr FrameFlags operator|(FrameFlags other) const { return unionWith(other); }
    constexpr FrameFlags operator&(FrameFlags other) const { return intersection(other); }

    bool operator==(const FrameFlags&) const = default;
};

inline constexpr FrameFlags FrameFlags::compressed(std::uint8_t{0x01});
inline constexpr FrameFlags FrameFlags::ackRequired(std::uint8_t{0x02});

}  // namespace fennow
