// fuzz-libs: FennowProtocol
// Any bytes as a peer's file name: the sanitised result must be one safe path component inside its
// day folder (no "/", NUL, control character or ":", no bidirectional control, never ".", ".." or a
// hidden name), valid UTF-8 and short enough for a cached name to fit the file-name limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "FennowProtocol/MediaTransferAssembler.h"

using namespace fennow;

namespace {

bool isValidUTF8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string out = MediaTransferAssembler::sanitizeFilename(name, MediaTransferAssembler::defaultFallbackName);

    if (out.empty() || out.size() > MediaTransferAssembler::maxFilenameBytes || !isValidUTF8(out)) std::abort();
    if (out.front() == '.') std::abort();
    for (char c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == ':' || u < 0x20 || u == 0x7F) std::abort();
    }
    // Neither C1 controls nor the bidirectional controls that reorder what a file manager shows.
    for (const std::string_view banned : {"\u0085", "\u009B", "\u061C", "\u200E", "\u200F", "\u202A", "\u202B",
                                          "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"}) {
        if (out.find(banned) != std::string::npos) std::abort();
    }
    const std::filesystem::path folder = "/cache/media/2026-12-17";
    const std::filesystem::path joined = (folder / out).lexically_normal();
    if (joined.parent_path() != folder || joined.filename().string() != out) std::abort();
    return 0;
}
