#pragma once
// The one byte-buffer type used across all modules.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fennow {

/// An owned buffer of bytes.
using Bytes = std::vector<std::uint8_t>;

/// A read-only view of bytes (a Bytes, an array or a slice of either).
using ByteView = std::span<const std::uint8_t>;

/// Two lower-case hexadecimal digits per byte, no separator.
std::string hexLower(ByteView bytes);

}  // namespace fennow
