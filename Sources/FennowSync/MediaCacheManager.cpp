// MediaCacheManager: day folders, "index.json", pinning and eviction.

#include "FennowSync/MediaCacheManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "FennowProtocol/Bytes.h"
#include "FennowProtocol/FennowConstants.h"
#include "FennowProtocol/LocalFiles.h"
#include "FennowProtocol/MediaTransferAssembler.h"

namespace fennow {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::string_view kIndexName = "index.json";
// Appended to the index name when an unreadable index is kept aside. removeStrayFiles builds the
// same name to detect such a copy, so both uses have to stay in step.
constexpr std::string_view kUnreadableSuffix = ".unreadable";

// Takes the error number as an argument, so that building the message cannot change errno before
// it is used.
[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// An owned descriptor.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    // The source is left at -1, so only one object closes the descriptor.
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        // Without this check, moving an object onto itself would close its descriptor and then
        // lose the number. Closing the old descriptor here lets the path walks replace a parent
        // folder with its child in one assignment.
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Creates every missing folder of `folder` with mode 0700; existing ones are left alone.
void createFolders(const fs::path& folder) {
    // A nonzero result is the error number. allocate does not catch the exception, while saveIndex
    // catches it and skips the write.
    if (const int error = LocalFiles::makePrivateFolders(folder)) throwErrno(error, "create folder " + folder.string());
}

// MARK: - Dates

// "yyyy-MM-ddTHH:mm:ssZ" in UTC, whole seconds (rounded down).
std::string formatISO8601(Clock::time_point date) {
    using namespace std::chrono;
    // floor rounds towards the past even before 1970: half a second before the epoch gives
    // 1969-12-31T23:59:59Z, where a plain cast would give 1970-01-01T00:00:00Z. The fraction is
    // lost, so a record read back from the index can have a createdAt slightly earlier than the
    // one registered.
    const auto seconds = floor<std::chrono::seconds>(date);
    const auto day = floor<days>(seconds);
    const year_month_day ymd{day};
    const hh_mm_ss time{seconds - day};
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

bool parseDigits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    // The digits are checked first because from_chars accepts a leading minus for an int, so "-5"
    // would otherwise pass as a two-digit field.
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    const auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + at + count, out);
    return ec == std::errc() && ptr == text.data() + at + count;
}

// An internet date-time: "yyyy-MM-ddTHH:mm:ss" then "Z" or "+HH:MM"/"-HH:MM".
std::optional<Clock::time_point> parseISO8601(std::string_view text) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The shortest valid text is 20 characters, 19 for date and time plus "Z", so the fixed
    // positions and substr(19) below stay inside it.
    if (text.size() < 20 || !parseDigits(text, 0, 4, y) || text[4] != '-' || !parseDigits(text, 5, 2, mo) ||
        text[7] != '-' || !parseDigits(text, 8, 2, d) || text[10] != 'T' || !parseDigits(text, 11, 2, h) ||
        text[13] != ':' || !parseDigits(text, 14, 2, mi) || text[16] != ':' || !parseDigits(text, 17, 2, s)) {
        return std::nullopt;
    }
    int offsetMinutes = 0;
    // Everything after the seconds has to be the zone, so fractional seconds such as ".5Z" make
    // the whole text invalid.
    const std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetMinutes = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh = 0, om = 0;
        if (!parseDigits(zone, 1, 2, oh) || !parseDigits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offsetMinutes = (zone[0] == '+' ? 1 : -1) * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() rejects dates the calendar lacks, such as 2023-02-29. A leap second written as 60 is
    // rejected as well.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    const sys_seconds local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
    // The offset is subtracted to reach UTC: "2024-03-01T01:30:00+02:00" has an offset of 120
    // minutes and becomes 2024-02-29T23:30:00Z.
    return time_point_cast<Clock::duration>(local - minutes{offsetMinutes});
}

// MARK: - Index coding

template <class E>
E enumValue(const nlohmann::json& value) {
    // A wrong type or an unknown word throws instead of falling back to a default; loadIndex then
    // treats the index as unreadable.
    if (!value.is_string()) throw std::runtime_error("enumeration is not a string");
    const auto parsed = fromString<E>(value.get_ref<const std::string&>());
    if (!parsed) throw std::runtime_error("unknown enumeration value");
    return *parsed;
}

const std::string& stringValue(const nlohmann::json& value) {
    if (!value.is_string()) throw std::runtime_error("not a string");
    return value.get_ref<const std::string&>();
}

// at() throws for a missing key and the other checks throw too, so a record is decoded completely
// or not at all. Keys not read here are ignored. Requiring a new key would make every index
// written without it unreadable.
CachedMediaRecord decodeRecord(const nlohmann::json& object) {
    if (!object.is_object()) throw std::runtime_error("record is not an object");
    CachedMediaRecord record;
    record.id = stringValue(object.at("id"));
    record.path = stringValue(object.at("path"));
    record.filename = stringValue(object.at("filename"));
    record.kind = enumValue<MediaKind>(object.at("kind"));
    const nlohmann::json& size = object.at("byteSize");
    // The parser stores a whole number without a minus sign as unsigned, so -1 and 12.0 both fail
    // here instead of being converted.
    if (!size.is_number_unsigned()) throw std::runtime_error("byteSize is not an unsigned integer");
    record.byteSize = size.get<std::uint64_t>();
    const auto created = parseISO8601(stringValue(object.at("createdAt")));
    if (!created) throw std::runtime_error("createdAt is not an internet date-time");
    record.createdAt = *created;
    const nlohmann::json& pinned = object.at("isPinned");
    if (!pinned.is_boolean()) throw std::runtime_error("isPinned is not a boolean");
    record.isPinned = pinned.get<bool>();
    record.injectAction = enumValue<MediaInjectAction>(object.at("injectAction"));
    return record;
}

nlohmann::json encodeRecord(const CachedMediaRecord& record) {
    // nlohmann objects keep their keys sorted, which is the order the index is written in.
    return nlohmann::json{{"id", record.id},
                          {"path", record.path},
                          {"filename", record.filename},
                          {"kind", std::string(toString(record.kind))},
                          {"byteSize", record.byteSize},
                          {"createdAt", formatISO8601(record.createdAt)},
                          {"isPinned", record.isPinned},
                          {"injectAction", std::string(toString(record.injectAction))}};
}

// A directory stream over a close-on-exec duplicate of `fd` (the caller keeps `fd`); null on failure.
DIR* openDirectoryStream(int fd) {
    // closedir closes the descriptor its stream owns. With a duplicate, the caller's fd stays open
    // for the fstatat and unlinkat calls that follow the listing. Both share one read position, so
    // a second stream over the same fd would start where the first stopped; callers open one
    // stream per descriptor.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) ::close(copy);
    return stream;
}

// A day folder's name: "dddd-dd-dd".
bool isDayFolderName(std::string_view name) {
    // Only the shape is checked, so "2024-99-99" passes. The sweeps rely on this to leave other
    // entries in the root alone.
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

// A partial file's name: "." + 8 lower-case hex digits + ".partial".
constexpr std::string_view kPartialSuffix = ".partial";

// isPartialName recognises these names after a restart, so the two have to change together.
std::string partialName(const std::string& id) { return "." + id + std::string(kPartialSuffix); }

bool isPartialName(std::string_view name) {
    // A match is 1 + 8 + 8 = 17 characters long. Checking the length first keeps begin() + 9
    // inside the name.
    if (name.size() != 1 + 8 + kPartialSuffix.size() || name.front() != '.' || !name.ends_with(kPartialSuffix)) {
        return false;
    }
    return std::all_of(name.begin() + 1, name.begin() + 9,
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A temporary index of an atomic write: ".index.json.tmp-" + 12 lower-case hex digits.
bool isIndexTemporaryName(std::string_view name) {
    // The prefix has 16 characters, so a match is 28 long. The index itself and its kept-aside
    // copies do not begin with a dot and therefore cannot match.
    const std::string prefix = "." + std::string(kIndexName) + ".tmp-";
    if (name.size() != prefix.size() + 12 || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True when some entry of `folder` has a name `matches` accepts; false when there is none or the
// folder cannot be listed.
template <class Match>
bool anyEntryNamed(const fs::path& folder, Match&& matches) {
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    DIR* stream = openDirectoryStream(fd.get());
    if (stream == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(stream)) {
        if (matches(std::string_view(entry->d_name))) {
            found = true;
            break;
        }
    }
    ::closedir(stream);
    return found;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    // The test is written as a subtraction because a + b could already have wrapped. With a at
    // UINT64_MAX - 1 and b at 2, 2 > 1 holds and the result is UINT64_MAX.
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// An absolute, lexically normal folder path without a trailing separator.
fs::path normalizedFolder(const fs::path& folder) {
    std::error_code ec;
    fs::path result = fs::absolute(folder, ec);
    if (ec) result = folder;
    result = result.lexically_normal();
    // "/a/b/" has no filename part, so its parent "/a/b" is taken. "/" has no relative path either
    // and is left as it is.
    if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
    return result;
}

}  // namespace

// MARK: - Construction and folders

MediaCacheManager::MediaCacheManager(fs::path rootDirectory)
    : rootDirectory_(normalizedFolder(rootDirectory)),
      indexURL_(rootDirectory_ / kIndexName),
      queue_(std::string(FennowConstants::vendorPrefix) + ".media-cache") {
    loadIndex();  // before the queue runs anything
    removeLeftoverPartialFiles();
}

fs::path MediaCacheManager::defaultRootDirectory(std::optional<std::string_view> xdgCacheHome, std::string_view home) {
    fs::path caches;
    // An empty or relative value is ignored in favour of the home folder. With home "/home/u" the
    // caches folder is "/home/u/.cache".
    if (xdgCacheHome && !xdgCacheHome->empty() && xdgCacheHome->front() == '/') {
        caches = fs::path(*xdgCacheHome);
    } else {
        caches = fs::path(home) / ".cache";
    }
    return caches / std::string(FennowConstants::macAppBundleID) / "media";
}

fs::path MediaCacheManager::defaultRootDirectory() {
    std::optional<std::string_view> xdg;
    // The view points into the environment's own storage, so it is used up within this call and
    // not kept.
    if (const char* value = std::getenv("XDG_CACHE_HOME")) xdg = value;
    const auto home = LocalFiles::homeFolder();
    return defaultRootDirectory(xdg, home ? home->string() : std::string("/"));
}

std::string MediaCacheManager::dayString(Clock::time_point date) {
    // The day is in local time, while the index writes createdAt in UTC, so the two dates can
    // differ. In a zone two hours ahead of UTC, 01:00 on 2024-05-01 is filed under 2024-05-01 but
    // written as 2024-04-30T23:00:00Z.
    const std::time_t t = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    ::tzset();  // follow the current time zone, as set now
    struct tm local{};
    // The fallback has the shape of a day folder too, so the sweeps still find files placed under
    // it.
    if (::localtime_r(&t, &local) == nullptr) return "1970-01-01";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return buffer;
}

// MARK: - Index

void MediaCacheManager::loadIndex() {
    // Starts from an empty list marked incomplete. Only two outcomes mark it complete: an index
    // that decodes fully, or neither an index nor a day folder. Otherwise the flag stays false for
    // the life of the object, which keeps removeStrayFiles from deleting anything.
    records_.clear();
    recordsAreComplete_ = false;
    auto read = LocalFiles::readWholeFile(indexURL_);
    if (!read.data) {
        // ENOENT is the normal first start. Another error, such as denied permission, means an
        // index may well exist, so the flag makes saveIndex move it aside before writing a new
        // one.
        indexUnreadable_ = read.error != ENOENT;
        // No index and no day folder: a new cache, whose records will name everything it files.
        // Day folders without an index: what they hold is unknown (the index was deleted).
        if (!indexUnreadable_) recordsAreComplete_ = !anyEntryNamed(rootDirectory_, isDayFolderName);
        return;
    }
    const std::string& bytes = *read.data;
    try {
        const nlohmann::json document = nlohmann::json::parse(bytes);
        if (!document.is_array()) throw std::runtime_error("index is not an array");
        // Decoding fills a local list, so a bad record halfway through leaves records_ empty
        // instead of partly filled.
        std::vector<CachedMediaRecord> loaded;
        loaded.reserve(document.size());
        for (const nlohmann::json& item : document) loaded.push_back(decodeRecord(item));
        records_ = std::move(loaded);
        recordsAreComplete_ = true;
    } catch (const std::exception&) {
        indexUnreadable_ = true;  // one bad record spoils the whole file
    }
}

bool MediaCacheManager::moveUnreadableIndexAside() {
    // Tries "index.json.unreadable", then "index.json.unreadable.1" and so on up to ".999", so
    // earlier kept copies are not replaced.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string aside = indexURL_.string();
        aside.append(kUnreadableSuffix);
        if (attempt > 0) {
            aside.push_back('.');
            aside.append(std::to_string(attempt));
        }
        const int error = LocalFiles::moveWithoutReplacing(indexURL_, aside);
        if (error == 0 || error == ENOENT) return true;  // ENOENT: nothing left to keep
        // EEXIST only means the name is taken, so the next one is tried. Another error gives up;
        // saveIndex then writes nothing and leaves indexUnreadable_ set, so the next save tries
        // the move again.
        if (error != EEXIST) return false;
    }
    return false;
}

void MediaCacheManager::saveIndex() {
    // Failures end here without an exception, so the callers' changes to records_ stand even when
    // nothing reached the disk.
    try {
        createFolders(rootDirectory_);
    } catch (const std::system_error&) {
        return;  // the write below fails too; the list in memory stays the truth
    }
    if (indexUnreadable_) {
        if (!moveUnreadableIndexAside()) return;  // never write over an index we could not read
        indexUnreadable_ = false;
    }
    // The whole list is written on every save, in the order of records_, so the order survives a
    // restart.
    nlohmann::json document = nlohmann::json::array();
    for (const CachedMediaRecord& record : records_) document.push_back(encodeRecord(record));
    // Invalid UTF-8 (a name from an odd root folder) is written as U+FFFD rather than failing.
    const std::string bytes = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    (void)LocalFiles::writeFileAtomically(indexURL_, bytes);  // on failure the previous index stays
}

// MARK: - Safe file access under the root

// Walks from the root to `path` one component at a time without following symbolic links below
// the root; `remove` then unlinks the regular file found.
MediaCacheManager::FileState MediaCacheManager::fileState(const std::string& path) const {
    const fs::path root = rootDirectory_.lexically_normal();
    const fs::path target(path);
    // Paths come from the index, so their form is checked before the disk is touched.
    // "/root/day/../x" differs from its normal form "/root/x" and is turned away.
    if (!target.is_absolute() || target.lexically_normal() != target) return FileState::other;
    const fs::path relative = target.lexically_relative(root);
    // Under root "/c/media", the path "/c/media/2024-05-01/a.jpg" gives "2024-05-01/a.jpg", the
    // root itself gives ".", and "/c/other" gives "../other". Only the first goes on.
    if (relative.empty() || relative == "." || *relative.begin() == "..") return FileState::other;

    // Symbolic links are followed for the root path alone, so the cache folder may itself be
    // reached through a link.
    FileDescriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno == ENOENT ? FileState::missing : FileState::unknown;
    const std::vector<fs::path> parts(relative.begin(), relative.end());
    // Opens each part except the last. For "2024-05-01/a.jpg" the loop runs once, and the file
    // name is then looked up relative to the day folder's descriptor.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        FileDescriptor next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            if (errno == ENOENT) return FileState::missing;
            // ELOOP and ENOTDIR mean a link or a non-folder stands in the way, which is a definite
            // answer. Other errors, such as denied permission, say nothing about the file; evict
            // keeps the record for unknown but drops it for missing and other.
            return errno == ELOOP || errno == ENOTDIR ? FileState::other : FileState::unknown;
        }
        dir = std::move(next);
    }
    struct stat st{};
    if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? FileState::missing : FileState::unknown;
    }
    return S_ISREG(st.st_mode) ? FileState::regular : FileState::other;
}

// Repeats the walk of fileState instead of calling it, because unlinkat needs the descriptor of
// the folder the walk reached. The check and the deletion then use the same folder, even if a part
// of the path is renamed in between.
MediaCacheManager::RemoveOutcome MediaCacheManager::removeFile(const std::string& path) const {
    const fs::path root = rootDirectory_.lexically_normal();
    const fs::path target(path);
    if (!target.is_absolute() || target.lexically_normal() != target) return RemoveOutcome::refused;
    const fs::path relative = target.lexically_relative(root);
    if (relative.empty() || relative == "." || *relative.begin() == "..") return RemoveOutcome::refused;

    FileDescriptor dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return errno == ENOENT ? RemoveOutcome::missing : RemoveOutcome::failed;
    const std::vector<fs::path> parts(relative.begin(), relative.end());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        FileDescriptor next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            if (errno == ENOENT) return RemoveOutcome::missing;
            // The callers keep a record only on failed. refused means the path does not lead to a
            // regular file of the cache, so trying again later would not help.
            if (errno == ELOOP || errno == ENOTDIR) return RemoveOutcome::refused;
            return RemoveOutcome::failed;
        }
        dir = std::move(next);
    }
    struct stat st{};
    if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? RemoveOutcome::missing : RemoveOutcome::failed;
    }
    if (!S_ISREG(st.st_mode)) return RemoveOutcome::refused;
    if (::unlinkat(dir.get(), parts.back().c_str(), 0) != 0) {
        // The entry can vanish between the fstatat above and this call, which counts as missing
        // and not as an error.
        return errno == ENOENT ? RemoveOutcome::missing : RemoveOutcome::failed;
    }
    return RemoveOutcome::removed;
}

void MediaCacheManager::removeStrayFiles(Clock::time_point now, double ttlSeconds) {
    // A file no record names is a stray only when the records are known to be complete: with the
    // index lost or kept aside, the files in the day folders may be the pinned ones it named.
    const std::string keptAside = std::string(kIndexName) + std::string(kUnreadableSuffix);
    // Both conditions are needed. After a failed load the flag stops this run, but the next save
    // writes a fresh index that loads as complete at the next start. From then on, only the
    // kept-aside copy in the root shows that files may be missing from the records.
    if (!recordsAreComplete_ ||
        anyEntryNamed(rootDirectory_, [&](std::string_view name) { return name.starts_with(keptAside); })) {
        return;
    }
    std::set<std::string> known;
    // Normalised so that the strings compare equal to root / day / name built below.
    for (const CachedMediaRecord& record : records_) known.insert(fs::path(record.path).lexically_normal().string());
    const fs::path root = rootDirectory_.lexically_normal();
    const auto isOld = [&](const struct stat& st) {
        const auto modified = Clock::from_time_t(st.st_mtim.tv_sec) + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        // The comparison is strict: with a limit of 3600 seconds, a file exactly 3600 seconds old
        // stays. A modification time in the future gives a negative age, which is not old for a
        // limit of zero or more.
        return std::chrono::duration<double>(now - modified).count() > ttlSeconds;
    };

    FileDescriptor rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid()) return;
    DIR* rootDir = openDirectoryStream(rootFd.get());
    if (rootDir == nullptr) return;
    std::vector<std::string> dayFolders;
    while (const dirent* entry = ::readdir(rootDir)) {
        if (isDayFolderName(entry->d_name)) dayFolders.emplace_back(entry->d_name);
    }
    ::closedir(rootDir);

    for (const std::string& day : dayFolders) {
        FileDescriptor dayFd(::openat(rootFd.get(), day.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dayFd.valid()) continue;  // not a real folder (a link, a file): left alone
        DIR* dayDir = openDirectoryStream(dayFd.get());
        if (dayDir == nullptr) continue;
        // The names are collected before anything is deleted, because a listing that runs during
        // deletions may or may not show the changed entries. The full list also gives the starting
        // value of remaining.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(dayDir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(dayDir);

        std::size_t remaining = names.size();
        for (const std::string& name : names) {
            struct stat st{};
            // An entry that cannot be examined still counts in remaining, so its folder is not
            // treated as empty.
            if (::fstatat(dayFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // A partial file of a running transfer has no record, so only its recent modification
            // time protects it here.
            if (!S_ISREG(st.st_mode) || known.count((root / day / name).string()) != 0 || !isOld(st)) continue;
            if (::unlinkat(dayFd.get(), name.c_str(), 0) == 0) --remaining;
        }
        struct stat dayStat{};
        // Deleting an entry renews the folder's modification time, so a folder emptied in this
        // pass normally goes only in a later sweep, once it has been empty for longer than the
        // limit. The age check also spares a folder that allocate has just created and nobody has
        // filled yet.
        if (remaining == 0 && ::fstat(dayFd.get(), &dayStat) == 0 && isOld(dayStat)) {
            ::unlinkat(rootFd.get(), day.c_str(), AT_REMOVEDIR);  // fails harmlessly if something arrived
        }
    }
}

void MediaCacheManager::removeLeftoverPartialFiles() {
    // Only this manager writes into the root, and it has not handed out anything yet: every partial
    // file there belongs to a transfer an earlier run never finished.
    FileDescriptor rootFd(::open(rootDirectory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootFd.valid()) return;
    DIR* rootDir = openDirectoryStream(rootFd.get());
    if (rootDir == nullptr) return;
    std::vector<std::string> dayFolders;
    std::vector<std::string> indexTemporaries;  // an index write cut off the same way
    while (const dirent* entry = ::readdir(rootDir)) {
        if (isDayFolderName(entry->d_name)) dayFolders.emplace_back(entry->d_name);
        // Collected during the listing and deleted after it, so the root is not changed while it
        // is being read.
        if (isIndexTemporaryName(entry->d_name)) indexTemporaries.emplace_back(entry->d_name);
    }
    ::closedir(rootDir);
    for (const std::string& name : indexTemporaries) {
        struct stat st{};
        // The name alone is not enough: a folder or link that happens to have a matching name is
        // left alone.
        if (::fstatat(rootFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            ::unlinkat(rootFd.get(), name.c_str(), 0);
        }
    }
    for (const std::string& day : dayFolders) {
        FileDescriptor dayFd(::openat(rootFd.get(), day.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dayFd.valid()) continue;  // not a real folder: left alone
        DIR* dayDir = openDirectoryStream(dayFd.get());
        if (dayDir == nullptr) continue;
        std::vector<std::string> partials;
        while (const dirent* entry = ::readdir(dayDir)) {
            // Only names with the exact partial pattern are taken. Finished files without a record
            // are left to removeStrayFiles, which checks their age and whether the records are
            // complete.
            if (isPartialName(entry->d_name)) partials.emplace_back(entry->d_name);
        }
        ::closedir(dayDir);
        for (const std::string& name : partials) {
            struct stat st{};
            if (::fstatat(dayFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            ::unlinkat(dayFd.get(), name.c_str(), 0);  // errors ignored: tried again at the next start
        }
    }
}

// MARK: - Operations

MediaCacheAllocation MediaCacheManager::allocateDestinationURL(const std::string& filename, Clock::time_point date) {
    // The public operations run their work through queue_.sync, and the private bodies use
    // records_ and the index without a lock. New code that touches either has to go through the
    // queue as well. The private bodies call one another directly and not through these wrappers.
    return queue_.sync([&] { return allocate(filename, date); });
}

CachedMediaRecord MediaCacheManager::registerCompleted(const std::string& id, const fs::path& url,
                                                       const std::string& filename, MediaKind kind,
                                                       MediaInjectAction injectAction, Clock::time_point date) {
    return queue_.sync([&] { return registerRecord(id, url, filename, kind, injectAction, date); });
}

std::vector<CachedMediaRecord> MediaCacheManager::recentRecords(std::size_t limit) {
    return queue_.sync([&] { return recent(limit); });
}

std::optional<CachedMediaRecord> MediaCacheManager::togglePin(const std::string& id) {
    return queue_.sync([&] { return toggle(id); });
}

std::vector<std::string> MediaCacheManager::evictIfNeeded(Clock::time_point now, double ttlSeconds,
                                                          std::uint64_t maxTotalBytes, Clock::duration keepYoungerThan) {
    return queue_.sync([&] { return evict(now, ttlSeconds, maxTotalBytes, keepYoungerThan); });
}

std::size_t MediaCacheManager::clearUnpinned() {
    return queue_.sync([&] { return clear(); });
}

std::uint64_t MediaCacheManager::totalCachedBytes() {
    // Adds up the sizes noted at registration and does not look at the disk, so partial files are
    // not counted, and a file deleted by other means still counts until evict drops its record.
    return queue_.sync([&] {
        std::uint64_t total = 0;
        for (const CachedMediaRecord& r : records_) total = saturatingAdd(total, r.byteSize);
        return total;
    });
}

std::uint64_t MediaCacheManager::pinnedCachedBytes() {
    return queue_.sync([&] {
        std::uint64_t total = 0;
        for (const CachedMediaRecord& r : records_) {
            if (r.isPinned) total = saturatingAdd(total, r.byteSize);
        }
        return total;
    });
}

std::vector<CachedMediaRecord> MediaCacheManager::records() {
    // The copy is made on the queue, so the caller's list does not change with later operations.
    return queue_.sync([&] { return records_; });
}

// MARK: - The operations, on the queue

MediaCacheAllocation MediaCacheManager::allocate(const std::string& filename, Clock::time_point date) {
    const fs::path dayFolder = rootDirectory_ / dayString(date);
    // The folder has to exist before the caller can create the partial file in it. If it cannot be
    // created, the exception leaves this method before any name is chosen.
    createFolders(dayFolder);

    const std::string sanitized =
        MediaTransferAssembler::sanitizeFilename(filename, MediaTransferAssembler::defaultFallbackName);
    std::random_device random;
    MediaCacheAllocation allocation;
    // An id no record uses and a path nothing occupies; the assembler's exclusive create catches
    // whatever this cannot see.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // The 32 bits are split into four bytes, highest first, and written as eight hex digits.
        // Bits 0x0a1b2c3d with the name "photo.jpg" give the id "0a1b2c3d", the file
        // "0a1b2c3d_photo.jpg" and the partial file ".0a1b2c3d.partial", both in the same day
        // folder.
        const std::uint32_t bits = random();
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                                       static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
        const std::string id = hexLower(bytes);
        allocation = MediaCacheAllocation{id, dayFolder / (id + "_" + sanitized), sanitized, dayFolder / partialName(id)};
        struct stat st{};
        // lstat also finds a link whose target is gone, which occupies the name just as a file
        // does. Nothing is reserved here: the id enters records_ only through registerRecord.
        const bool taken = std::any_of(records_.begin(), records_.end(), [&](const auto& r) { return r.id == id; }) ||
                           ::lstat(allocation.url.c_str(), &st) == 0 || ::lstat(allocation.partialURL.c_str(), &st) == 0;
        if (!taken) break;
    }
    return allocation;
}

CachedMediaRecord MediaCacheManager::registerRecord(const std::string& id, const fs::path& url,
                                                    const std::string& filename, MediaKind kind,
                                                    MediaInjectAction injectAction, Clock::time_point date) {
    struct stat st{};
    // The size is read from the disk and not taken from the caller. A file that is missing or not
    // regular is recorded with size 0, so registration itself does not fail.
    const std::uint64_t size =
        ::stat(url.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    CachedMediaRecord record{id, url.string(), filename, kind, size, date, false, injectAction};
    // Registering the same id or path again replaces the earlier record, so ids and paths stay
    // unique among records added here. The new record starts unpinned even if the old one was
    // pinned.
    std::erase_if(records_, [&](const CachedMediaRecord& r) { return r.id == record.id || r.path == record.path; });
    // Placed in front, so among records with the same createdAt the latest registration comes
    // first; the stable sort in recent keeps that order.
    records_.insert(records_.begin(), record);
    saveIndex();
    return record;
}

std::vector<CachedMediaRecord> MediaCacheManager::recent(std::size_t limit) const {
    std::vector<CachedMediaRecord> existing;
    for (const CachedMediaRecord& record : records_) {
        // Records whose file is gone or cannot be examined are only left out of the result.
        // Dropping them from the list is the work of evict.
        if (fileState(record.path) == FileState::regular) existing.push_back(record);
    }
    std::stable_sort(existing.begin(), existing.end(),
                     [](const CachedMediaRecord& a, const CachedMediaRecord& b) { return a.createdAt > b.createdAt; });
    // The cut comes after filtering and sorting, so missing files do not use up places within the
    // limit.
    if (existing.size() > limit) existing.resize(limit);
    return existing;
}

std::optional<CachedMediaRecord> MediaCacheManager::toggle(const std::string& id) {
    const auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) { return r.id == id; });
    // An unknown id returns before saveIndex, so the index is not rewritten.
    if (it == records_.end()) return std::nullopt;
    it->isPinned = !it->isPinned;
    const CachedMediaRecord changed = *it;
    saveIndex();
    return changed;
}

std::vector<std::string> MediaCacheManager::evict(Clock::time_point now, double ttlSeconds, std::uint64_t maxTotalBytes,
                                                  Clock::duration keepYoungerThan) {
    // Records whose file is gone, or is not a regular file under the root, are dropped (nothing is
    // deleted for them). A file that cannot be looked at just now keeps its record.
    std::erase_if(records_, [&](const CachedMediaRecord& r) {
        const FileState state = fileState(r.path);
        // Done before planning, so the size of a file that no longer exists does not count towards
        // maxTotalBytes and push out files that do.
        return state == FileState::missing || state == FileState::other;
    });

    std::vector<CachedMediaEntry> entries;
    entries.reserve(records_.size());
    for (const CachedMediaRecord& r : records_) entries.push_back({r.path, r.byteSize, r.createdAt, r.isPinned});
    const std::vector<std::string> plan = MediaCacheRetentionPlanner::pathsToEvict(entries, now, ttlSeconds, maxTotalBytes, keepYoungerThan);

    std::set<std::string> dropped;
    // The set removes repeated paths, so each file is deleted at most once.
    for (const std::string& path : std::set<std::string>(plan.begin(), plan.end())) {
        // A file that could not be deleted keeps its record for the next sweep.
        if (removeFile(path) != RemoveOutcome::failed) dropped.insert(path);
    }
    // Matches by path, because the plan holds paths and not ids.
    std::erase_if(records_, [&](const CachedMediaRecord& r) { return dropped.count(r.path) != 0; });

    // A file whose deletion just failed still has its record, so the stray sweep passes over it.
    // The index is saved last, after all changes to the list.
    removeStrayFiles(now, ttlSeconds);
    saveIndex();
    return plan;
}

std::size_t MediaCacheManager::clear() {
    std::size_t count = 0;
    // The predicate also deletes the file. erase_if calls it once per record, so each unpinned
    // file gets one attempt.
    std::erase_if(records_, [&](const CachedMediaRecord& r) {
        if (r.isPinned) return false;
        ++count;
        // Returning false keeps the record of a file that could not be deleted, so a later clear
        // or eviction can try again.
        return removeFile(r.path) != RemoveOutcome::failed;
    });
    saveIndex();
    return count;
}

}  // namespace fennow
