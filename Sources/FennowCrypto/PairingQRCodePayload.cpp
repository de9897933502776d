/*
 * Builds the pairing payload, writes it as a URI, reads it back from scanned text and derives a
 * short PIN from it. A payload starts in generate with fresh random bytes, leaves through toURI,
 * and is rebuilt on the other side by parse, which runs parseURI and reports failures as one error
 * type. The PIN depends only on the secret and nonce, both of which the URI carries, so both sides
 * compute the same digits. Every construction path ends in the constructor that takes epoch
 * seconds, which normalises the fingerprint. Parsing does not look at the expiry, so callers have
 * to ask isExpired separately.
 */
#include "FennowCrypto/PairingQRCodePayload.h"

#include <charconv>
#include <cmath>
#include <map>

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/CryptoPrimitives.h"
#include "FennowCrypto/FennowCryptoError.h"
#include "FennowCrypto/FennowCryptoLabels.h"
#include "FennowProtocol/FennowConstants.h"
#include "FennowProtocol/UnicodeText.h"

namespace fennow {
namespace {

constexpr std::string_view scheme = "talvix-fennow";
constexpr std::string_view host = "pair";

// Changes only the bytes A to Z, whatever the locale, and leaves the bytes of multi-byte UTF-8
// characters alone.
std::string lowerASCII(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Counts from 1970, unlike secondsSince2001, which the paired-device records use. The two scales
// must not be mixed.
double epochSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte, so one non-ASCII character gives several escapes: the UTF-8 bytes C3 A9
// become "%C3%A9". A space becomes "%20", not "+", because percentDecode leaves "+" as it is.
std::string percentEncode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would index outside the hex
        // table without this cast.
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

// Casting a double that does not fit is undefined behaviour, so the range is tested first. The
// upper test is >= 2^63 because the largest 64-bit integer, 2^63 - 1, has no exact double.
std::optional<std::int64_t> truncatedInt64(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double truncated = std::trunc(value);
    if (truncated < -9223372036854775808.0 || truncated >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(truncated);
}

// Marked noreturn so that code after a failed check may rely on the value being present.
[[noreturn]] void invalid() { throw FennowCryptoError::invalidPairingURI(); }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Characters a URI may hold literally (RFC 3986 unreserved, reserved and "%").
bool isURICharacter(unsigned char c) {
    if (isUnreserved(c)) return true;
    constexpr std::string_view other = ":/?#[]@!$&'()*+,;=%";
    return other.find(static_cast<char>(c)) != std::string_view::npos;
}

/// Percent-decodes a query component ("+" stays "+"); the result must be UTF-8.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both hex digits must lie inside the text: "%4" has size 2 and fails here, while "%41"
        // has size 3 and gives 4 * 16 + 1 = 65, the letter A.
        if (i + 2 >= text.size()) invalid();
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) invalid();
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked once at the end because one character may be spread over several escapes, and a
    // single decoded byte need not be valid alone.
    if (!unicode::isValidUTF8(out)) invalid();
    return out;
}

/// A leading "+" is accepted before digits; the rest must be consumed entirely by `from_chars`.
template <class T>
std::optional<T> parseNumber(std::string_view text) {
    // std::from_chars rejects a leading "+", so it is removed here. The test of the next character
    // keeps "+-5" from being read as -5.
    if (text.size() >= 2 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Fails on overflow as well as on leftover text, so "12x" yields nothing rather than 12.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Checks the shape without the sign but hands over the full text, so "-3" stays negative. A value
// such as 9223372036854775808, one above the largest 64-bit integer, gives nullopt.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return parseNumber<std::int64_t>(text);
}

PairingQRCodePayload parseURI(std::string_view uri) {
    // Looks at the raw text before any decoding: spaces, control characters and non-ASCII bytes
    // have to arrive percent-encoded.
    for (char c : uri) {
        if (!isURICharacter(static_cast<unsigned char>(c))) invalid();
    }
    const auto colon = uri.find(':');
    // Scheme and host are compared exactly, including letter case.
    if (colon == std::string_view::npos || uri.substr(0, colon) != scheme) invalid();
    std::string_view rest = uri.substr(colon + 1);
    if (rest.substr(0, 2) != "//") invalid();
    rest.remove_prefix(2);
    // The authority ends at the first slash, question mark or hash, so "pair:80" is rejected as a
    // different host. A path before the query is skipped: "pair/x?v=1" is read like "pair?v=1".
    const auto authorityEnd = rest.find_first_of("/?#");
    if (rest.substr(0, authorityEnd) != host) invalid();
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // The fragment is cut before the question mark is searched for, so one inside the fragment
    // cannot start a query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    const auto question = rest.find('?');
    if (question == std::string_view::npos) invalid();
    std::string_view query = rest.substr(question + 1);

    // The query is split before decoding, so an escaped "&" or "=" stays part of its value. A
    // repeated name keeps the last value, and a piece without "=" is skipped. Unknown names are
    // stored and then ignored, yet a broken escape in one still rejects the whole URI.
    std::map<std::string, std::string, std::less<>> items;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // Splits at the first "=" only, so later ones remain in the value.
        if (const auto eq = piece.find('='); eq != std::string_view::npos) {
            items.insert_or_assign(percentDecode(piece.substr(0, eq)), percentDecode(piece.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    auto item = [&](std::string_view name) -> const std::string* {
        auto it = items.find(name);
        return it == items.end() ? nullptr : &it->second;
    };
    // Returns a reference into items. The map must not change while the references taken below are
    // in use.
    auto nonEmpty = [&](std::string_view name) -> const std::string& {
        const std::string* value = item(name);
        if (value == nullptr || value->empty()) invalid();
        return *value;
    };

    // Any signed 64-bit decimal passes, and the number is carried into the payload for the caller
    // to judge.
    const std::string* v = item("v");
    if (v == nullptr) invalid();
    const auto version = parseDecimalInt64(*v);
    if (!version) invalid();
    const std::string& id = nonEmpty("id");
    const std::string& name = nonEmpty("name");
    const std::string& fp = nonEmpty("fp");

    const std::string* sec = item("sec");
    if (sec == nullptr) invalid();
    auto secret = CryptoEncoding::base64URLDecode(*sec);
    // The secret must be exactly 32 bytes, the size generate makes. The nonce below may have any
    // length above zero.
    if (!secret || secret->size() != 32) invalid();
    const std::string* nonceText = item("nonce");
    if (nonceText == nullptr) invalid();
    auto nonce = CryptoEncoding::base64URLDecode(*nonceText);
    if (!nonce || nonce->empty()) invalid();

    const std::string& ble = nonEmpty("ble");
    const std::string* iatText = item("iat");
    const std::string* expText = item("exp");
    if (iatText == nullptr || expText == nullptr) invalid();
    // Read as doubles, so fractions and exponents are accepted, although toURI writes whole
    // seconds.
    const auto iat = parseNumber<double>(*iatText);
    const auto exp = parseNumber<double>(*expText);
    if (!iat || !exp) invalid();

    std::vector<std::string> hosts;
    if (const std::string* hostsText = item("hosts")) {
        std::string_view remaining = *hostsText;
        // Splits the decoded text, since toURI escapes the joining commas as "%2C". Blank pieces
        // do not count towards the limit of four: "a,,b,c,d,e" gives a, b, c and d.
        while (hosts.size() < 4) {
            const auto comma = remaining.find(',');
            const std::string_view piece = unicode::trimmedWhiteSpace(remaining.substr(0, comma));
            if (!piece.empty()) hosts.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            remaining.remove_prefix(comma + 1);
        }
    }
    // A missing or unusable port leaves the field empty instead of rejecting the URI, unlike the
    // required fields above. "0", "70000" and "abc" all end this way, while "+80" gives 80.
    std::optional<std::uint16_t> port;
    if (const std::string* portText = item("port")) {
        std::string_view digits = *portText;
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        bool digitsOnly = !digits.empty();
        for (char c : digits) digitsOnly = digitsOnly && c >= '0' && c <= '9';
        if (digitsOnly) {
            if (auto value = parseNumber<std::uint32_t>(*portText); value && *value >= 1 && *value <= 65535) {
                port = static_cast<std::uint16_t>(*value);
            }
        }
    }
    return PairingQRCodePayload(*version, id, name, fp, std::move(*secret), std::move(*nonce), ble, *iat, *exp,
                                std::move(hosts), port);
}

}  // namespace

// Turns the clock time into seconds and hands everything to the constructor below. A negative
// lifetime gives a payload that ends before it was issued.
PairingQRCodePayload::PairingQRCodePayload(std::int64_t version, std::string deviceID, std::string displayName,
                                           std::string publicKeyFingerprint, Bytes pairingSecret, Bytes pairingNonce,
                                           std::string bleServiceUUID, std::chrono::system_clock::time_point issuedAt,
                                           double ttlSeconds, std::vector<std::string> directHosts,
                                           std::optional<std::uint16_t> directPort)
    : PairingQRCodePayload(version, std::move(deviceID), std::move(displayName), std::move(publicKeyFingerprint),
                           std::move(pairingSecret), std::move(pairingNonce), std::move(bleServiceUUID),
                           epochSeconds(issuedAt), epochSeconds(issuedAt) + ttlSeconds, std::move(directHosts),
                           directPort) {}

// Inside the parentheses each name means the parameter, not the member, so every argument is moved
// into its field. Lower-casing the fingerprint here makes "AB12" and "ab12" equal payloads,
// whichever way they were built.
PairingQRCodePayload::PairingQRCodePayload(std::int64_t version, std::string deviceID, std::string displayName,
                                           std::string publicKeyFingerprint, Bytes pairingSecret, Bytes pairingNonce,
                                           std::string bleServiceUUID, double issuedAtEpoch, double expiresAtEpoch,
                                           std::vector<std::string> directHosts,
                                           std::optional<std::uint16_t> directPort)
    : version(version),
      deviceID(std::move(deviceID)),
      displayName(std::move(displayName)),
      publicKeyFingerprint(lowerASCII(std::move(publicKeyFingerprint))),
      pairingSecret(std::move(pairingSecret)),
      pairingNonce(std::move(pairingNonce)),
      bleServiceUUID(std::move(bleServiceUUID)),
      issuedAtEpoch(issuedAtEpoch),
      expiresAtEpoch(expiresAtEpoch),
      directHosts(std::move(directHosts)),
      directPort(directPort) {}

PairingQRCodePayload PairingQRCodePayload::generate(const DeviceIdentity& identity, std::string displayName,
                                                    std::chrono::system_clock::time_point now, double ttlSeconds,
                                                    std::vector<std::string> directHosts,
                                                    std::optional<std::uint16_t> directPort) {
    // Secret and nonce are drawn anew on every call, so two codes from the same identity differ
    // and their PINs are unrelated.
    return PairingQRCodePayload(1, identity.deviceID(), std::move(displayName), identity.fingerprintSHA256(),
                                CryptoPrimitives::randomBytes(32), CryptoPrimitives::randomBytes(16),
                                std::string(FennowConstants::bleDefaultServiceUUID), now, ttlSeconds,
                                std::move(directHosts), directPort);
}

bool PairingQRCodePayload::isExpired(std::chrono::system_clock::time_point time) const {
    // Compares with the fraction kept. The URI drops it, so a parsed copy can expire up to a
    // second sooner: an end of 1700000300.7 is read back as 1700000300.
    return epochSeconds(time) > expiresAtEpoch;
}

std::string PairingQRCodePayload::deriveSixDigitPIN() const {
    const auto label = FennowCryptoLabels::pairingPIN;
    const Bytes derived = CryptoPrimitives::hkdfSHA256(
        pairingSecret, pairingNonce, ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), 4);
    // Puts the bytes together with the highest first, so the PIN does not depend on the machine's
    // byte order. The cast to 32 bits comes before the shift because a byte of 0x80 or more,
    // promoted to int, would be shifted into the sign bit.
    std::uint32_t value = (std::uint32_t{derived[0]} << 24) | (std::uint32_t{derived[1]} << 16) |
                          (std::uint32_t{derived[2]} << 8) | std::uint32_t{derived[3]};
    value %= 1000000;
    std::string pin(6, '0');
    // Fills all six places from the right, which keeps leading zeros. The bytes 00 0F 42 47 make
    // 1000007, the remainder is 7, and the PIN is "000007".
    for (int i = 5; i >= 0; --i) {
        pin[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return pin;
}

std::string PairingQRCodePayload::toURI() const {
    const auto iat = truncatedInt64(issuedAtEpoch);
    const auto exp = truncatedInt64(expiresAtEpoch);
    // Tested before anything is written, so the caller gets an empty string and never a partial
    // URI.
    if (!iat || !exp) return "";
    std::string uri(scheme);
    uri += "://";
    uri += host;
    // The flag lives inside the lambda and survives between calls, hence mutable: the first pair
    // is introduced by "?", the later ones by "&". Encoding the values keeps an "&" or "#" in a
    // display name from ending its field.
    auto add = [&uri, first = true](std::string_view name, std::string_view value) mutable {
        uri += first ? '?' : '&';
        first = false;
        uri += percentEncode(name);
        uri += '=';
        uri += percentEncode(value);
    };
    add("v", std::to_string(version));
    add("id", deviceID);
    add("name", displayName);
    add("fp", publicKeyFingerprint);
    add("sec", CryptoEncoding::base64URLEncode(pairingSecret));
    add("nonce", CryptoEncoding::base64URLEncode(pairingNonce));
    add("ble", bleServiceUUID);
    add("iat", std::to_string(*iat));
    add("exp", std::to_string(*exp));
    // Hosts and port are written together or not at all. All hosts go into the list, of which
    // parseURI keeps the first four that are not blank.
    if (!directHosts.empty() && directPort && *directPort != 0) {
        std::string joined;
        for (std::size_t i = 0; i < directHosts.size(); ++i) {
            if (i > 0) joined += ',';
            joined += directHosts[i];
        }
        add("hosts", joined);
        add("port", std::to_string(*directPort));
    }
    return uri;
}

PairingQRCodePayload PairingQRCodePayload::parse(std::string_view uri) {
    // Library exceptions such as std::bad_alloc also come out as invalidPairingURI, so callers
    // need only one handler.
    try {
        return parseURI(uri);
    } catch (const FennowCryptoError&) {
        throw;
    } catch (...) {
        // Outside input never surfaces any other error.
        throw FennowCryptoError::invalidPairingURI();
    }
}

}  // namespace fennow
