// sanitizeFilename: one safe file-name component from a name the peer sent.

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "FennowProtocol/MediaTransferAssembler.h"
#include "FennowProtocol/UnicodeText.h"

namespace fennow {
namespace {

constexpr std::size_t kMaxCharacters = 120;
constexpr std::size_t kMaxExtensionCharacters = 12;

// UTF-8 to code points; ill-formed sequences become U+FFFD (ICU's repair, one per maximal subpart).
std::u32string decodeRepairing(std::string_view text) {
    const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::u32string out;
    out.reserve(static_cast<std::size_t>(unicode.length()));
    for (int32_t i = 0; i < unicode.length();) {
        const UChar32 c = unicode.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encodeUTF8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) appendUTF8(out, c);
    return out;
}

// Extended grapheme clusters of `text`, each as UTF-8.
std::vector<std::string> graphemeClusters(std::u32string_view text) {
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()));
    std::vector<std::string> clusters;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        // Without break data, fall back to one character per code point.
        for (char32_t c : text) clusters.push_back(encodeUTF8(std::u32string_view(&c, 1)));
        return clusters;
    }
    it->setText(unicode);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        std::string cluster;
        unicode.tempSubStringBetween(start, end).toUTF8String(cluster);
        clusters.push_back(std::move(cluster));
    }
    return clusters;
}

std::size_t byteCount(const std::vector<std::string>& clusters, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t i = from; i < to; ++i) n += clusters[i].size();
    return n;
}

std::string join(const std::vector<std::string>& clusters, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += clusters[i];
    return out;
}

// Cuts `text` (valid UTF-8) at a code-point boundary to at most `limit` bytes.
std::string cutAtCodePoint(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// Steps 8 and 9 (at most 120 characters, the extension's first 12 kept), then the byte fit.
std::string limitLength(std::u32string_view text) {
    const std::string whole = encodeUTF8(text);
    // A cluster holds at least one code point: short texts need no segmentation.
    if (text.size() <= kMaxCharacters && whole.size() <= MediaTransferAssembler::maxFilenameBytes) return whole;

    const std::vector<std::string> clusters = graphemeClusters(text);
    if (clusters.size() <= kMaxCharacters && whole.size() <= MediaTransferAssembler::maxFilenameBytes) return whole;

    // Stem and extension around the last character that is a lone full stop.
    std::size_t stemEnd = clusters.size();
    std::size_t extensionStart = clusters.size();
    for (std::size_t i = clusters.size(); i-- > 0;) {
        if (clusters[i] == ".") {
            stemEnd = i;
            extensionStart = i + 1;
            break;
        }
    }
    const std::size_t extensionCount = clusters.size() - extensionStart;
    const std::size_t keptExtension = std::min(extensionCount, kMaxExtensionCharacters);
    std::size_t suffixEnd = extensionStart + keptExtension;  // suffix = clusters[stemEnd, suffixEnd)
    if (keptExtension == 0) suffixEnd = stemEnd;              // no extension: no suffix at all
    const std::size_t suffixCharacters = suffixEnd - stemEnd;

    std::size_t stemKept = std::min(stemEnd, kMaxCharacters > suffixCharacters ? kMaxCharacters - suffixCharacters : 1);
    if (stemKept == 0) stemKept = std::min<std::size_t>(1, stemEnd);

    // Fit the byte limit: shorten the stem at character boundaries (keeping one character), then
    // the extension (keeping one character), then, for monstrous characters, cut at a code point.
    const std::size_t limit = MediaTransferAssembler::maxFilenameBytes;
    while (stemKept > 1 && byteCount(clusters, 0, stemKept) + byteCount(clusters, stemEnd, suffixEnd) > limit) --stemKept;
    while (suffixEnd > stemEnd + 2 && byteCount(clusters, 0, stemKept) + byteCount(clusters, stemEnd, suffixEnd) > limit) --suffixEnd;
    std::string result = join(clusters, 0, stemKept) + join(clusters, stemEnd, suffixEnd);
    return cutAtCodePoint(std::move(result), limit);
}

// Characters a name may not keep: the C0 and C1 controls and DEL, "/" and ":", the line and
// paragraph separators, and the invisible format characters (category Cf), among them the
// bidirectional controls that make a file manager show "<id>_\u202Egnp.exe" as "<id>_exe.png",
// soft hyphens, zero-width spaces, byte-order marks and tag characters. The two joiners stay:
// emoji sequences and several scripts need them, and they reorder nothing.
bool isRemovedFromNames(char32_t c) {
    if (c <= 0x1F || c == U'/' || c == U':' || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0x2028 || c == 0x2029) return true;
    if (c == 0x200C || c == 0x200D) return false;
    return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

}  // namespace

std::string MediaTransferAssembler::sanitizeFilename(std::string_view name, std::string_view fallbackName) {
    std::u32string text = decodeRepairing(name);

    // 1-2. Backslashes count as slashes; keep the last non-empty path component.
    for (char32_t& c : text) {
        if (c == U'\\') c = U'/';
    }
    {
        std::size_t end = text.size();
        while (end > 0 && text[end - 1] == U'/') --end;
        std::size_t start = end;
        while (start > 0 && text[start - 1] != U'/') --start;
        text = text.substr(start, end - start);
    }

    // 3. Remove "..", scanning from the left without overlap (a run of three leaves one).
    {
        std::u32string out;
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] == U'.' && i + 1 < text.size() && text[i + 1] == U'.') {
                i += 2;
            } else {
                out.push_back(text[i++]);
            }
        }
        text = std::move(out);
    }

    // 4. Drop controls, "/", ":", and invisible format characters (bidirectional controls above all).
    std::erase_if(text, isRemovedFromNames);

    // 5. Trim white space and line breaks.
    {
        std::size_t start = 0;
        std::size_t end = text.size();
        while (start < end && unicode::isWhiteSpaceOrLineBreak(text[start])) ++start;
        while (end > start && unicode::isWhiteSpaceOrLineBreak(text[end - 1])) --end;
        text = text.substr(start, end - start);
    }

    // 6. No leading full stops (never ".", "..", nor a hidden file).
    {
        std::size_t start = 0;
        while (start < text.size() && text[start] == U'.') ++start;
        text.erase(0, start);
    }

    // 7. Nothing left: the fallback, unchanged.
    if (text.empty()) return std::string(fallbackName);

    return limitLength(text);
}

}  // namespace fennow
