/*
 * Measures, lower-cases and compares UTF-8 text. Cluster counting and prefix stripping share one
 * list of byte boundaries, in which cluster k runs from entry k to entry k + 1, so there is one
 * cluster fewer than entries. Prefixes match by canonical equivalence, but the offsets stay those
 * of the original bytes, so the remainder comes back unnormalised. The UTF-16 length is built on
 * the strict scalar decoder instead.
 */
#include "FennowSync/SyncText.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace fennow::SyncText {
namespace {

// Byte offsets of the grapheme cluster boundaries of `text`, starting with 0 and ending with its size.
std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    // Empty text keeps just this entry, which makes its cluster count 0.
    std::vector<std::size_t> boundaries{0};
    if (text.empty()) return boundaries;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // ICU calls do nothing once status holds a failure, so the single test below covers opening
    // the text, creating the iterator and attaching the text.
    if (U_SUCCESS(status)) iterator->setText(utext, status);
    if (U_FAILURE(status)) {
        utext_close(utext);
        // Without ICU's break data, fall back to code points so the measure stays defined.
        for (std::size_t i = 1; i < text.size(); ++i) {
            // Bytes of the form 10xxxxxx continue a scalar, so C3 A9 61 gives the boundaries 0, 2
            // and 3.
            if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) boundaries.push_back(i);
        }
        boundaries.push_back(text.size());
        return boundaries;
    }
    for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next()) {
        boundaries.push_back(static_cast<std::size_t>(b));
    }
    utext_close(utext);
    return boundaries;
}

icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// Compares in NFC, so C3 A9 equals 65 CC 81, both "é". An ICU error counts as a mismatch unless
// the bytes are identical.
bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    const icu::UnicodeString na = nfc->normalize(toUnicode(a), status);
    const icu::UnicodeString nb = nfc->normalize(toUnicode(b), status);
    return U_SUCCESS(status) && na == nb;
}

} // namespace

// The offset must be below the text's size, because the lead byte is read unchecked. E2 82 AC
// builds up as 0x2, 0x82, 0x20AC.
std::optional<DecodedScalar> decodeScalar(std::string_view text, std::size_t offset) {
    const unsigned char b0 = static_cast<unsigned char>(text[offset]);
    if (b0 < 0x80) return DecodedScalar{b0, 1};
    std::size_t length = 0;
    std::uint32_t cp = 0;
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
    if (offset + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char b = static_cast<unsigned char>(text[offset + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Two-byte overlong forms never get here, as leads C0 and C1 are refused above. E0 80 80 fails
    // as overlong, F4 90 80 80 as 0x110000.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF) return std::nullopt;
    return DecodedScalar{cp, length};
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto scalar = decodeScalar(text, i);
        if (!scalar) {
            units += 1;  // one U+FFFD per ill-formed byte
            i += 1;
            continue;
        }
        // Scalars from U+10000 up need a surrogate pair, so "a" followed by U+1F600 counts 3.
        units += scalar->codePoint >= 0x10000 ? 2 : 1;
        i += scalar->length;
    }
    return units;
}

std::string lowercased(std::string_view text) {
    icu::UnicodeString s = toUnicode(text);
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless i.
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::size_t graphemeClusterCount(std::string_view text) { return graphemeBoundaries(text).size() - 1; }

std::optional<std::string> remainderAfterCharacterPrefix(std::string_view text, std::string_view prefix) {
    const std::vector<std::size_t> prefixBounds = graphemeBoundaries(prefix);
    const std::vector<std::size_t> textBounds = graphemeBoundaries(text);
    const std::size_t n = prefixBounds.size() - 1;
    // This check also keeps the textBounds lookups in the loop within range.
    if (textBounds.size() - 1 < n) return std::nullopt;
    for (std::size_t k = 0; k < n; ++k) {
        const std::string_view p = prefix.substr(prefixBounds[k], prefixBounds[k + 1] - prefixBounds[k]);
        const std::string_view t = text.substr(textBounds[k], textBounds[k + 1] - textBounds[k]);
        if (!canonicallyEquivalent(p, t)) return std::nullopt;
    }
    // Cuts at the text's own boundary, since equivalent clusters can differ in byte length. An
    // empty prefix returns the whole text.
    return std::string(text.substr(textBounds[n]));
}

} // namespace fennow::SyncText
