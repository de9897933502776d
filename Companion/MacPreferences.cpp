/*
 * Holds a group of settings in memory and mirrors them to one JSON file in the user's
 * configuration folder. Construction loads that file over the defaults; after that each setter
 * goes through one helper that changes the field, rewrites the whole file and then signals. When
 * loading meets a file it cannot fully use, it sets a flag, and the next save moves that file
 * aside before putting a new one in its place. Numbers are brought into range while loading but
 * stored by the setters as given, so the derived cache limits guard their own input.
 */
#include "Companion/MacPreferences.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "FennowProtocol/LocalFiles.h"

namespace fennow {

namespace {

// Uses the account entry of the real user ID, so the HOME variable has no influence. Gives an
// empty string when the lookup fails.
std::string homeFromPasswordDatabase() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    // A return of 0 with a null result means that no such user exists, so both are tested. pw_dir
    // points into the local buffer and must be copied into the returned string before that buffer
    // goes away.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
        return result->pw_dir;
    }
    return {};
}

bool isSplitCharacter(char c) { return c == ',' || c == '\n' || c == ' '; }

// White space and line breaks: the Z* categories plus U+0009-U+000D and U+0085. Returns the byte
// length of such a character at `pos` (or ending at `end` when `backwards`), 0 when there is none.
std::size_t whitespaceLengthAt(const std::string& s, std::size_t pos) {
    // char may be signed, and a byte such as 0xC2 would then compare as negative and match none of
    // the constants below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (pos >= s.size()) return 0;
    const unsigned char c = byte(pos);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // U+0085 and U+00A0.
    if (c == 0xC2 && pos + 1 < s.size() && (byte(pos + 1) == 0x85 || byte(pos + 1) == 0xA0)) return 2;
    if (c == 0xE1 && pos + 2 < s.size() && byte(pos + 1) == 0x9A && byte(pos + 2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && pos + 2 < s.size()) {
        const unsigned char b1 = byte(pos + 1), b2 = byte(pos + 2);
        // U+2000 to U+200A, U+2028, U+2029 and U+202F. The zero-width space U+200B (E2 80 8B)
        // falls just outside the range and is kept.
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
        if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    }
    if (c == 0xE3 && pos + 2 < s.size() && byte(pos + 1) == 0x80 && byte(pos + 2) == 0x80) return 3;  // U+3000
    return 0;
}

// Removes whole UTF-8 characters from both ends. For "a" followed by C2 A0, end is 3; the step
// back passes the continuation byte A0 and stops at C2 (start 1), the length 2 reaches end again,
// and end becomes 1.
std::string trimWhitespace(const std::string& s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto n = whitespaceLengthAt(s, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back over one character: find its first byte.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const auto n = whitespaceLengthAt(s, start);
        // The character must end exactly at end. In E3 80 80 80 the first three bytes are a space
        // but the fourth is a stray continuation byte, so trimming stops instead of cutting it
        // off.
        if (n == 0 || start + n != end) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Gives nullopt for a missing key or a value that is not a number, which lets the caller keep its
// default. Integer targets saturate at their limits instead of wrapping.
template <class T>
std::optional<T> readNumber(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    if constexpr (std::is_same_v<T, double>) {
        const double value = it->get<double>();
        if (!std::isfinite(value)) return std::nullopt;
        return value;
    } else {
        if (it->is_number_integer()) {
            // The parser stores non-negative integers as unsigned, so a value above the signed
            // maximum arrives here: 18446744073709551615 read as int64 becomes
            // 9223372036854775807.
            if (it->is_number_unsigned()) {
                const auto v = it->get<std::uint64_t>();
                return v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()) ? std::numeric_limits<T>::max()
                                                                                      : static_cast<T>(v);
            }
            return it->get<T>();
        }
        const double value = it->get<double>();
        if (!std::isfinite(value)) return std::nullopt;
        // The int64 maximum rounds up to 2^63 as a double, hence >= and not >: casting 2^63 itself
        // would be undefined. Values inside the limits lose their fraction, so 7.9 gives 7.
        if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
        if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
        return static_cast<T>(value);
    }
}

std::optional<bool> readBool(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace

// Loading assigns the fields directly, so no change signal is emitted for values that come from
// the file.
MacPreferences::MacPreferences(std::filesystem::path file, QObject* parent)
    : QObject(parent), file_(std::move(file)) {
    load();
}

MacPreferences::MacPreferences(QObject* parent) : MacPreferences(standardFile(), parent) {}

MacPreferences::~MacPreferences() = default;

std::filesystem::path MacPreferences::standardFile() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    return standardFile(xdg ? std::optional<std::string>(xdg) : std::nullopt, homeFromPasswordDatabase());
}

// An unset, empty or relative xdgConfigHome is ignored. With "conf" and home "/home/u" the result
// is /home/u/.config/TalvixFennow/preferences.json.
std::filesystem::path MacPreferences::standardFile(std::optional<std::string> xdgConfigHome, const std::string& home) {
    std::filesystem::path config;
    if (xdgConfigHome && !xdgConfigHome->empty() && (*xdgConfigHome)[0] == '/') {
        config = *xdgConfigHome;
    } else {
        config = std::filesystem::path(home) / ".config";
    }
    return config / "TalvixFennow" / "preferences.json";
}

// Only records and reports the problem. The file stays where it is until save() has something to
// write.
void MacPreferences::markUnreadable(const std::string& reason) {
    unreadable_ = true;
    unreadableFileFound_ = file_.string();
    std::fprintf(stderr,
                 "TalvixFennow: preferences: %s is unreadable (%s); defaults stand in for what it does not give, "
                 "and it is kept aside as %s.unreadable before the next change is written\n",
                 file_.c_str(), reason.c_str(), file_.filename().c_str());
    std::fflush(stderr);
}

// True means that file_ may now be written; false makes save() give up. Names are tried in order,
// so if preferences.json.unreadable is taken the next is preferences.json.unreadable.1, up to
// .999, and earlier kept files are not overwritten.
bool MacPreferences::keepUnreadableFileAside() {
    for (int number = 0; number < 1000; ++number) {
        std::string aside = file_.string() + ".unreadable";
        if (number > 0) aside += "." + std::to_string(number);
        const int error = LocalFiles::moveWithoutReplacing(file_, aside);
        if (error == 0) {
            std::fprintf(stderr, "TalvixFennow: preferences: the unreadable file is kept as %s\n", aside.c_str());
            std::fflush(stderr);
            unreadableFileKeptAs_ = aside;
            emit unreadableFileKeptAside();
            return true;
        }
        if (error == ENOENT) return true;  // gone meanwhile: nothing to keep
        if (error != EEXIST) return false;
    }
    return false;
}

void MacPreferences::load() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // A missing file is a normal start with defaults. symlink_status does not follow links, so
        // a link with a missing target counts as a file that cannot be opened.
        if (std::filesystem::exists(std::filesystem::symlink_status(file_, ec))) markUnreadable("it cannot be opened");
        return;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) {
        markUnreadable("it cannot be read");
        return;
    }
    // With exceptions switched off, a syntax error, including an empty file, comes back as a
    // discarded value.
    const auto object = nlohmann::json::parse(buffer.str(), nullptr, false);
    if (object.is_discarded()) {
        markUnreadable("it is not JSON");
        return;
    }
    if (!object.is_object()) {
        markUnreadable("it is not a JSON object");
        return;
    }
    // A key of ours with a value of the wrong type: the file is not what this program wrote.
    const std::pair<const char*, bool (nlohmann::json::*)() const noexcept> expected[] = {
        {autoTakeoverEnabledKey, &nlohmann::json::is_boolean},
        {autoRestoreDelaySecondsKey, &nlohmann::json::is_number},
        {restoreInputSourceOnPhysicalKeyKey, &nlohmann::json::is_boolean},
        {restoreClipboardAfterPasteKey, &nlohmann::json::is_boolean},
        {cacheMaxDaysKey, &nlohmann::json::is_number},
        {cacheMaxGBKey, &nlohmann::json::is_number},
        {customTerminalBundleIDsRawKey, &nlohmann::json::is_string},
    };
    // Absent keys are fine. One wrong type marks the file, yet loading goes on below, so the
    // well-typed keys still take effect.
    for (const auto& [key, hasType] : expected) {
        auto it = object.find(key);
        if (it != object.end() && !((*it).*hasType)()) {
            markUnreadable(std::string("\"") + key + "\" has a value of the wrong type");
            break;
        }
    }

    if (auto v = readBool(object, autoTakeoverEnabledKey)) autoTakeoverEnabled_ = *v;
    if (auto v = readNumber<double>(object, autoRestoreDelaySecondsKey)) {
        autoRestoreDelaySeconds_ = std::clamp(*v, minAutoRestoreDelaySeconds, maxAutoRestoreDelaySeconds);
    }
    if (auto v = readBool(object, restoreInputSourceOnPhysicalKeyKey)) restoreInputSourceOnPhysicalKey_ = *v;
    if (auto v = readBool(object, restoreClipboardAfterPasteKey)) restoreClipboardAfterPaste_ = *v;
    if (auto v = readNumber<std::int64_t>(object, cacheMaxDaysKey)) {
        cacheMaxDays_ = std::clamp<std::int64_t>(*v, minCacheMaxDays, maxCacheMaxDays);
    }
    if (auto v = readNumber<double>(object, cacheMaxGBKey)) cacheMaxGB_ = std::clamp(*v, minCacheMaxGB, maxCacheMaxGB);
    auto it = object.find(customTerminalBundleIDsRawKey);
    // The type is tested again because a mismatch above does not end the load, and
    // get<std::string>() throws on other types.
    if (it != object.end() && it->is_string()) {
        customTerminalBundleIDsRaw_ = QString::fromStdString(it->get<std::string>());
    }
}

// Writes a temporary file and renames it over the old one, so a reader finds either the old
// content or the new, not a half-written mix. The object is built afresh, so unknown keys in the
// old file are not carried over.
void MacPreferences::save() {
    nlohmann::json object = nlohmann::json::object();
    object[autoTakeoverEnabledKey] = autoTakeoverEnabled_;
    object[autoRestoreDelaySecondsKey] = autoRestoreDelaySeconds_;  // a non-finite value is written as null
    object[restoreInputSourceOnPhysicalKeyKey] = restoreInputSourceOnPhysicalKey_;
    object[restoreClipboardAfterPasteKey] = restoreClipboardAfterPaste_;
    object[cacheMaxDaysKey] = static_cast<std::int64_t>(cacheMaxDays_);
    object[cacheMaxGBKey] = cacheMaxGB_;
    object[customTerminalBundleIDsRawKey] = customTerminalBundleIDsRaw_.toStdString();
    // The replace handler substitutes invalid UTF-8, where the default one would throw.
    const std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    // Cleared first so that each early return below reports failure.
    lastWriteSucceeded_ = false;
    const auto folder = file_.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return;
    ::chmod(folder.c_str(), 0700);
    // Never write over a file that could not be read: the user's settings may be in it.
    if (unreadable_) {
        // On failure the flag stays set, and the next save tries the move again.
        if (!keepUnreadableFileAside()) return;
        unreadable_ = false;
    }

    // The temporary file lies in the same folder because rename() cannot cross file systems.
    // mkostemp() fills in the X characters in place.
    std::string tmpl = (folder / ".preferences.json.XXXXXX").string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return;
    bool ok = true;
    std::size_t written = 0;
    // write() may take only part of the data, so the loop continues from what has been written.
    while (ok && written < text.size()) {
        const auto n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else {
            written += static_cast<std::size_t>(n);
        }
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (ok && ::fsync(fd) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmpl.c_str(), file_.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(tmpl.c_str());
        return;
    }
    // Syncing the folder makes the rename itself durable. The new file is already in place, so a
    // failure here does not count against the write.
    const int dirFD = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFD >= 0) {
        ::fsync(dirFD);
        ::close(dirFD);
    }
    lastWriteSucceeded_ = true;
}

// Receivers run after the field is set and the write attempted, so they can read the new value and
// lastWriteSucceeded_. The signal is emitted even when the value is unchanged or the write failed.
template <class T, class Signal>
void MacPreferences::store(T& field, const T& value, Signal changed) {
    field = value;
    save();
    emit (this->*changed)(value);
}

void MacPreferences::setAutoTakeoverEnabled(bool value) {
    store(autoTakeoverEnabled_, value, &MacPreferences::autoTakeoverEnabledChanged);
}

void MacPreferences::setAutoRestoreDelaySeconds(double value) {
    store(autoRestoreDelaySeconds_, value, &MacPreferences::autoRestoreDelaySecondsChanged);
}

void MacPreferences::setRestoreInputSourceOnPhysicalKey(bool value) {
    store(restoreInputSourceOnPhysicalKey_, value, &MacPreferences::restoreInputSourceOnPhysicalKeyChanged);
}

void MacPreferences::setRestoreClipboardAfterPaste(bool value) {
    store(restoreClipboardAfterPaste_, value, &MacPreferences::restoreClipboardAfterPasteChanged);
}

void MacPreferences::setCacheMaxDays(qint64 value) {
    store(cacheMaxDays_, value, &MacPreferences::cacheMaxDaysChanged);
}

void MacPreferences::setCacheMaxGB(double value) {
    store(cacheMaxGB_, value, &MacPreferences::cacheMaxGBChanged);
}

void MacPreferences::setCustomTerminalBundleIDsRaw(const QString& value) {
    store(customTerminalBundleIDsRaw_, value, &MacPreferences::customTerminalBundleIDsRawChanged);
}

std::unordered_set<std::string> MacPreferences::customTerminalBundleIDs() const {
    return splitTerminalList(customTerminalBundleIDsRaw_.toStdString());
}

std::unordered_set<std::string> MacPreferences::splitTerminalList(const std::string& raw) {
    std::unordered_set<std::string> result;
    std::size_t start = 0;
    // i runs one past the last character so that the final piece is handled without a trailing
    // separator. "a, b\na" gives a and b: the empty piece between comma and space is skipped and
    // the set drops the repeat.
    for (std::size_t i = 0; i <= raw.size(); ++i) {
        if (i == raw.size() || isSplitCharacter(raw[i])) {
            if (i > start) {
                // Trimming still matters after the split, since tabs, carriage returns and
                // non-ASCII spaces are not separators: "x\r\ny" yields "x\r" first.
                auto piece = trimWhitespace(raw.substr(start, i - start));
                if (!piece.empty()) result.insert(std::move(piece));
            }
            start = i + 1;
        }
    }
    return result;
}

double MacPreferences::cacheTTLSeconds() const {
    // The lower bound is applied again because the setter accepts any number. Thirty days give
    // 2,592,000 seconds.
    const auto days = std::max<qint64>(cacheMaxDays_, minCacheMaxDays);
    return static_cast<double>(days) * 86'400.0;
}

std::uint64_t MacPreferences::cacheMaxBytes() const { return bytesFromGB(cacheMaxGB_); }

// One gigabyte counts as 2^30 bytes, so 1.5 gives 1610612736. NaN falls back to the default, and
// negative values give 0. The limits are checked before the cast, which is undefined for a double
// outside the target's range.
std::uint64_t MacPreferences::bytesFromGB(double gigabytes) {
    if (std::isnan(gigabytes)) gigabytes = defaultCacheMaxGB;
    const double bytes = gigabytes * 1073741824.0;
    if (bytes <= 0) return 0;
    // 2^64 is exactly representable; anything at or above it saturates.
    if (bytes >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace fennow
