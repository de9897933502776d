/*
 * Both functions work on raw bytes: one passes them through QString so that valid UTF-8 comes out,
 * the other escapes byte by byte whatever the encoding.
 */
#include "FennowHost/HostText.h"

#include <QString>

namespace fennow {

std::string repairedUTF8(std::string_view bytes, std::size_t maxBytes) {
    // This bounds the input only: a U+FFFD takes three bytes, so the result can be longer than
    // `maxBytes`.
    if (bytes.size() > maxBytes) bytes = bytes.substr(0, maxBytes);
    // QString::fromUtf8 replaces each ill-formed sequence with U+FFFD.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

std::string fileURI(std::string_view absolutePath) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    uri.reserve(uri.size() + absolutePath.size() * 3);
    for (const char c : absolutePath) {
        // Where char is signed, 0xC3 would be negative and index outside `hex`; unsigned, it
        // splits into 12 and 3 and gives "%C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                          byte == '-' || byte == '.' || byte == '_' || byte == '~' || byte == '/';
        if (keep) {
            uri += c;
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0xF];
        }
    }
    return uri;
}

}  // namespace fennow
