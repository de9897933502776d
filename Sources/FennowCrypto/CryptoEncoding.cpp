#include "FennowCrypto/CryptoEncoding.h"

#include <array>
#include <cstdint>

#include <openssl/evp.h>

namespace fennow::CryptoEncoding {
namespace {

constexpr std::string_view standardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable makeDecodeTable(std::string_view alphabet) {
    DecodeTable table{};
    for (auto& entry : table) entry = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr DecodeTable standardTable = makeDecodeTable(standardAlphabet);
constexpr DecodeTable urlTable = makeDecodeTable(urlAlphabet);

// Decodes base64 characters without padding. A lone character in the last group carries no whole
// byte and fails; so does any set bit the last character carries beyond the final byte (the
// decoder would otherwise accept up to 16 spellings of one byte string).
std::optional<Bytes> decodeSymbols(std::string_view symbols, const DecodeTable& table) {
    if (symbols.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(symbols.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (char c : symbols) {
        const std::int8_t value = table[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bitCount += 6;
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> bitCount));
            bits &= (1u << bitCount) - 1;
        }
    }
    if (bits != 0) return std::nullopt;  // the leftover bits (2 or 4 of them) must be zero
    return out;
}

}  // namespace

std::string base64Encode(ByteView bytes) {
    if (bytes.empty()) return {};
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // A third "=", or one anywhere else, is outside the alphabet and fails there.
    return decodeSymbols(text.substr(0, text.size() - padding), standardTable);
}

std::string base64URLEncode(ByteView bytes) {
    std::string text = base64Encode(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '+') out.push_back('-');
        else if (c == '/') out.push_back('_');
        else if (c != '=') out.push_back(c);
    }
    return out;
}

std::optional<Bytes> base64URLDecode(std::string_view text) { return decodeSymbols(text, urlTable); }

std::string hexLower(ByteView bytes) {
    return fennow::hexLower(bytes);
}

}  // namespace fennow::CryptoEncoding
