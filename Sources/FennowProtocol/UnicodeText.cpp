/*
 * Decodes, measures, trims, splits, folds and compares UTF-8 text. The character-level functions
 * build on graphemes, which splits ASCII by itself and takes other text through clusterBoundaries
 * and a per-thread ICU iterator. Prefix matching adds nfc on top, so that different encodings of
 * the same character compare equal. The views returned by trimmedWhiteSpace, graphemes and
 * firstGrapheme point into the caller's text, which must outlive them.
 */
#include "FennowProtocol/UnicodeText.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <cmath>
#include <memory>

namespace fennow::unicode {

namespace {

struct BreakIteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

/// One character break iterator per thread, created on first use.
UBreakIterator* characterIterator() {
    // Kept per thread because an iterator holds the text it is walking and its position, so two
    // threads must not share one. If ICU cannot open it, the null pointer is kept for the thread's
    // lifetime and clusterBoundaries uses its fallback.
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(U_SUCCESS(status) ? it : nullptr);
    }();
    return iterator.get();
}

/// Boundaries of the grapheme clusters of non-ASCII text (byte offsets, starting with 0).
std::vector<std::size_t> clusterBoundaries(std::string_view text) {
    std::vector<std::size_t> bounds;
    UBreakIterator* it = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    // A UText over UTF-8 reports native indexes, which are byte offsets. The boundaries can
    // therefore cut the string_view directly, with no mapping back from UTF-16.
    UText* ut = it ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status) : nullptr;
    if (ut != nullptr && U_SUCCESS(status)) {
        ubrk_setUText(it, ut, &status);
    }
    if (ut == nullptr || U_FAILURE(status)) {
        // Without ICU's help: one cluster per code point (or per invalid byte).
        if (ut != nullptr) {
            utext_close(ut);
        }
        for (std::size_t i = 0; i < text.size();) {
            bounds.push_back(i);
            int32_t pos = static_cast<int32_t>(i);
            UChar32 c = 0;
            U8_NEXT(text.data(), pos, static_cast<int32_t>(text.size()), c);
            (void)c;
            i = static_cast<std::size_t>(pos);
        }
        // The end of the text closes the list, so n clusters have n + 1 boundaries. graphemes
        // relies on this when it pairs neighbours.
        bounds.push_back(text.size());
        return bounds;
    }
    for (int32_t b = ubrk_first(it); b != UBRK_DONE; b = ubrk_next(it)) {
        bounds.push_back(static_cast<std::size_t>(b));
    }
    // Detach the iterator from the text before the text goes away.
    UErrorCode ignored = U_ZERO_ERROR;
    ubrk_setText(it, nullptr, 0, &ignored);
    utext_close(ut);
    if (bounds.empty() || bounds.back() != text.size()) {
        bounds.push_back(text.size());
    }
    return bounds;
}

std::u16string toUTF16(std::string_view text) {
    // UTF-16 never needs more units than UTF-8 has bytes: sequences of one to three bytes give one
    // unit and four bytes give two. The extra unit leaves room for the terminator.
    std::u16string out(text.size() + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                         text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) {
        return {};
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string toUTF8(std::u16string_view text) {
    // One UTF-16 unit becomes at most three bytes, and a surrogate pair becomes four bytes from
    // two units, so three per unit is enough. An unpaired surrogate is replaced by U+FFFD, which
    // also takes three bytes.
    std::string out(text.size() * 3 + 1, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
    if (U_FAILURE(status)) {
        return {};
    }
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

bool isASCII(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) {
            return false;
        }
    }
    return true;
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto scalar = decodeScalar(text, i);
        if (!scalar) {
            return false;
        }
        i += scalar->length;
    }
    return true;
}

std::optional<DecodedScalar> decodeScalar(std::string_view text, std::size_t offset) {
    const auto b0 = static_cast<unsigned char>(text[offset]);
    if (b0 < 0x80) {
        return DecodedScalar{b0, 1};
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // Leads 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms. That
    // is why the overlong test further down covers just lengths 3 and 4.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07u;
    } else {
        return std::nullopt;  // a continuation byte without a lead, or a byte never used in UTF-8
    }
    if (offset + length > text.size()) {
        return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[offset + k]);
        if ((b & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits. For C3 A9 the lead gives 0x03, and (0x03 << 6) |
        // 0x29 is 0xE9.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // The lead and continuation checks alone still let some bad sequences through. E0 80 80
    // decodes to 0, which is below 0x800 and so overlong, and F4 90 80 80 decodes to 0x110000,
    // past the last code point.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF) {
        return std::nullopt;
    }
    return DecodedScalar{cp, length};
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto scalar = decodeScalar(text, i);
        if (!scalar) {
            units += 1;  // one U+FFFD per ill-formed byte
            i += 1;
            continue;
        }
        // Code points from 0x10000 up take a surrogate pair, so U+1F600 counts as 2 although it is
        // one character.
        units += scalar->codePoint >= 0x10000 ? 2 : 1;
        i += scalar->length;
    }
    return units;
}

bool isWhiteSpaceOrLineBreak(char32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) {
        return true;
    }
    // The separator categories include the no-break space U+00A0 but not the zero width space
    // U+200B, which is a format character.
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string_view trimmedWhiteSpace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto scalar = decodeScalar(text, start);
        if (!scalar || !isWhiteSpaceOrLineBreak(scalar->codePoint)) {
            break;
        }
        start += scalar->length;
    }
    // Trailing: step back to the lead byte of the last sequence.
    std::size_t end = text.size();
    while (end > start) {
        std::size_t lead = end - 1;
        // Walks back over at most three continuation bytes, since a sequence has no more than four
        // bytes, and never past start. For a trailing E3 80 80 (U+3000) it moves from the last
        // byte to E3.
        while (lead > start && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
            --lead;
        }
        const auto scalar = decodeScalar(text, lead);
        // The decoded sequence must end exactly at end. With a space followed by a stray 0x80, the
        // walk lands on the space, whose length of 1 falls short of end, so trimming stops and
        // both bytes stay.
        if (!scalar || lead + scalar->length != end || !isWhiteSpaceOrLineBreak(scalar->codePoint)) {
            break;
        }
        end = lead;
    }
    return text.substr(start, end - start);
}

std::vector<std::string_view> graphemes(std::string_view text) {
    std::vector<std::string_view> out;
    if (isASCII(text)) {
        out.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            // CR LF is one cluster.
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                out.push_back(text.substr(i, 2));
                ++i;
            } else {
                out.push_back(text.substr(i, 1));
            }
        }
        return out;
    }
    const auto bounds = clusterBoundaries(text);
    // Neighbouring boundaries delimit one cluster. Boundaries 0, 2, 3 give a two-byte cluster and
    // a one-byte cluster.
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        out.push_back(text.substr(bounds[k], bounds[k + 1] - bounds[k]));
    }
    return out;
}

std::size_t graphemeCount(std::string_view text) {
    return graphemes(text).size();
}

std::optional<std::string_view> firstGrapheme(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    auto c = static_cast<unsigned char>(text[0]);
    // An ASCII character followed by ASCII or by the end is a whole cluster, except for CR, which
    // may join an LF. The second byte matters because a combining mark may follow: "e" plus U+0301
    // takes the slow path and yields three bytes.
    if (c < 0x80 && c != '\r' && (text.size() == 1 || static_cast<unsigned char>(text[1]) < 0x80)) {
        return text.substr(0, 1);
    }
    return graphemes(text).front();
}

void dropLastGrapheme(std::string& text) {
    if (text.empty()) {
        return;
    }
    const auto parts = graphemes(text);
    // Only the size of the last view is used, and it is read before the resize, so shortening the
    // string that the views point into does no harm here.
    text.resize(text.size() - parts.back().size());
}

std::string lowercased(std::string_view text) {
    if (isASCII(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language. The length can change:
    // U+0130 takes two bytes and becomes "i" plus U+0307, which take three.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string nfc(std::string_view text) {
    if (isASCII(text)) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it must not be closed here.
    const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    const std::u16string source = toUTF16(text);
    // NFC can grow UTF-16 text to at most three times its length, so the buffer is sized for that
    // in advance. If ICU reports an error, the input is returned unnormalized.
    std::u16string out(source.size() * 3 + 4, u'\0');
    status = U_ZERO_ERROR;
    int32_t length = unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(source.data()),
                                      static_cast<int32_t>(source.size()), reinterpret_cast<UChar*>(out.data()),
                                      static_cast<int32_t>(out.size()), &status);
    if (U_FAILURE(status)) {
        return std::string(text);
    }
    out.resize(static_cast<std::size_t>(length));
    return toUTF8(out);
}

std::optional<long long> wholeNumberValue(std::string_view character) {
    if (character.empty() || character.size() > 4) {
        return std::nullopt;
    }
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(character.data(), i, static_cast<int32_t>(character.size()), c);
    // U8_NEXT sets c negative for an ill-formed sequence. Stopping short of the end means more
    // text follows: "12" stops at 1 of 2 bytes and gives none.
    if (c < 0 || static_cast<std::size_t>(i) != character.size()) {
        return std::nullopt;  // invalid, or more than one scalar
    }
    const double value = u_getNumericValue(c);
    // The floor comparison refuses fractions such as U+00BD, whose value is 0.5. The 9.0e15 limit
    // lies below 2^53, so an accepted value is exact as a double and fits long long.
    if (value == U_NO_NUMERIC_VALUE || !std::isfinite(value) || value != std::floor(value) ||
        std::fabs(value) > 9.0e15) {
        return std::nullopt;
    }
    return static_cast<long long>(value);
}

std::optional<std::string> remainderAfterCharacterPrefix(std::string_view text, std::string_view prefix) {
    const auto prefixClusters = graphemes(prefix);
    const auto textClusters = graphemes(text);
    if (textClusters.size() < prefixClusters.size()) {
        return std::nullopt;
    }
    std::size_t consumed = 0;
    for (std::size_t k = 0; k < prefixClusters.size(); ++k) {
        const std::string_view p = prefixClusters[k];
        const std::string_view t = textClusters[k];
        // Equal bytes skip the cost of normalizing. Whole clusters are compared, so the prefix "e"
        // does not match a text starting with "e" plus U+0301, while a precomposed U+00E9 does.
        if (p != t && nfc(p) != nfc(t)) {
            return std::nullopt;
        }
        // Counts the bytes of the text's cluster, not the prefix's, because the cut is made in the
        // text. A two-byte U+00E9 in the prefix can match three bytes here. An empty prefix
        // consumes nothing and returns the whole text.
        consumed += t.size();
    }
    return std::string(text.substr(consumed));
}

}  // namespace fennow::unicode
