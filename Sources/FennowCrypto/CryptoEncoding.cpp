#include "FennowCrypto/CryptoEncoding.h"

#include <array>

#include <openssl/evp.h>

namespace fennow::CryptoEncoding {
namespace {

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr auto decodeTable = makeDecodeTable();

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
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        const bool last = i + 4 == text.size();
        const std::size_t dataChars = last ? 4 - padding : 4;
        for (std::size_t j = 0; j < 4; ++j) {
            std::int8_t value = 0;
            if (j < dataChars) {
                value = decodeTable[static_cast<unsigned char>(text[i + j])];
                if (value < 0) return std::nullopt;  // outside the alphabet, or "=" before the end
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        out.push_back(static_cast<std::uint8_t>(group >> 16));
        if (dataChars > 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
        if (dataChars > 3) out.push_back(static_cast<std::uint8_t>(group));
    }
    return out;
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

std::optional<Bytes> base64URLDecode(std::string_view text) {
    std::string standard;
    standard.reserve(text.size() + 3);
    for (char c : text) {
        if (c == '-') standard.push_back('+');
        else if (c == '_') standard.push_back('/');
        else standard.push_back(c);
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    return base64Decode(standard);
}

std::string hexLower(ByteView bytes) {
    return fennow::hexLower(bytes);
}

}  // namespace fennow::CryptoEncoding
