#pragma once
// Byte encodings used by identity, pairing and the handshake: strict standard base64, unpadded base64url and
// lower-case hexadecimal.

#include <optional>
#include <string>
#include <string_view>

#include "FennowProtocol/Bytes.h"

namespace fennow::CryptoEncoding {

/// Standard base64 ("+", "/", "=" padding), no line breaks.
std::string base64Encode(ByteView bytes);

/// Strict standard base64: only the alphabet, length a multiple of 4, at most two "=" and only at the end,
/// no white space, and the bits the last character carries beyond the final byte all zero, so every byte
/// string has exactly one accepted spelling (the one base64Encode writes). Nullopt for anything else. Every
/// base64 text from outside is decoded here (or by base64URLDecode).
std::optional<Bytes> base64Decode(std::string_view text);

/// Standard base64 with "+" replaced by "-", "/" by "_" and every "=" removed.
std::string base64URLEncode(ByteView bytes);

/// Reverses `base64URLEncode`, as strictly as base64Decode: only the URL-safe alphabet ("-" and "_" in place
/// of "+" and "/", no "="), a length that leaves no lone character at the end, and zero unused bits.
std::optional<Bytes> base64URLDecode(std::string_view text);

/// Two lower-case hexadecimal digits per byte, no separator.
std::string hexLower(ByteView bytes);

}  // namespace fennow::CryptoEncoding
