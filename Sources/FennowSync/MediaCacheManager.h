#pragma once
// The on-disk media cache: one folder per local day, one file per transfer named "<id>_<name>", and
// "index.json" listing what is there. The manager allocates destinations for incoming transfers,
// records finished ones, lists, pins, evicts and clears them.
//
// Every operation runs on the manager's own serial queue, one at a time in call order, and blocks
// its caller until it is done (file-system work included). The in-memory list is the truth; "index.json" is rewritten
// atomically after every change.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FennowConcurrency/SerialQueue.h"
#include "FennowProtocol/FennowMessage.h"
#include "FennowSync/MediaCacheRetentionPlanner.h"

namespace fennow {

/// One cached file.
struct CachedMediaRecord {
    std::string id;        // 8 lower-case hexadecimal digits
    std::string path;      // absolute path of the cached file
    std::string filename;  // the name the caller gave (the file on disk carries the sanitised form)
    MediaKind kind = MediaKind::file;
    std::uint64_t byteSize = 0;  // size when registered, 0 when unreadable
    std::chrono::system_clock::time_point createdAt{};
    bool isPinned = false;
    MediaInjectAction injectAction = MediaInjectAction::none;
    bool operator==(const CachedMediaRecord&) const = default;
};

/// A destination handed out for one incoming transfer. The transfer is written to `partialURL`
/// (".<id>.partial" in the same day folder) and renamed to `url` once verified, so a transfer cut
/// off by a crash leaves only a partial file, which the next manager on this root removes.
struct MediaCacheAllocation {
    std::string id;
    std::filesystem::path url;
    std::string sanitizedFilename;
    std::filesystem::path partialURL;
    bool operator==(const MediaCacheAllocation&) const = default;
};

class MediaCacheManager {
public:
    /// Loads the index under `rootDirectory`; never fails and creates nothing. An index that exists
    /// but cannot be read or decoded counts as empty; it is moved aside to "index.json.unreadable"
    /// (or "index.json.unreadable.N") before the first save, never overwritten. Partial files of
    /// transfers an earlier run never finished (".<id>.partial" in the day folders, regular files
    /// only) are deleted, and so are temporary index files a cut-off save left in the root
    /// (".index.json.tmp-<12 hex digits>"); no record ever names one. One manager per root at a time.
    explicit MediaCacheManager(std::filesystem::path rootDirectory);
    virtual ~MediaCacheManager() = default;

    MediaCacheManager(const MediaCacheManager&) = delete;
    MediaCacheManager& operator=(const MediaCacheManager&) = delete;

    /// <caches>/<macAppBundleID>/media, where <caches> is $XDG_CACHE_HOME when it is absolute, else
    /// the home folder from the password database followed by ".cache" ($HOME is never read; without
    /// an entry, "/.cache", where nothing can be made).
    static std::filesystem::path defaultRootDirectory();
    /// The same for a given $XDG_CACHE_HOME (absent when unset) and home folder.
    static std::filesystem::path defaultRootDirectory(std::optional<std::string_view> xdgCacheHome, std::string_view home);

    const std::filesystem::path& rootDirectory() const noexcept { return rootDirectory_; }
    const std::filesystem::path& indexURL() const noexcept { return indexURL_; }

    /// Creates the day folder of `date` (local time, mode 0700) and returns a fresh id, the
    /// destination "<day>/<id>_<sanitised name>", the sanitised name and the partial file
    /// "<day>/.<id>.partial". No file is created. The folder's error is thrown as std::system_error.
    virtual MediaCacheAllocation allocateDestinationURL(const std::string& filename,
                                                        std::chrono::system_clock::time_point date);

    /// Records a finished file (replacing any record with the same id or path) at the front of the
    /// list, unpinned, with its current size, and saves the index.
    virtual CachedMediaRecord registerCompleted(const std::string& id, const std::filesystem::path& url,
                                                const std::string& filename, MediaKind kind,
                                                MediaInjectAction injectAction,
                                                std::chrono::system_clock::time_point date);

    /// At most `limit` records whose file still exists, newest `createdAt` first.
    virtual std::vector<CachedMediaRecord> recentRecords(std::size_t limit);

    /// Flips the pin of the first record with `id` and saves; none when no record has it.
    virtual std::optional<CachedMediaRecord> togglePin(const std::string& id);

    /// Drops records whose file is gone, deletes what the retention planner picks, removes stray
    /// files in the day folders older than the age limit, saves, and returns the planner's list.
    /// Only regular files under the root are ever deleted, never through a symbolic link. Records
    /// created less than `keepYoungerThan` before `now` are kept whatever the size (see the planner).
    virtual std::vector<std::string> evictIfNeeded(std::chrono::system_clock::time_point now, double ttlSeconds,
                                                   std::uint64_t maxTotalBytes,
                                                   std::chrono::system_clock::duration keepYoungerThan = {});

    /// Deletes every unpinned record's file, keeps the pinned records in order, saves, and returns
    /// the number of unpinned records.
    virtual std::size_t clearUnpinned();

    /// Sum of byteSize over all records.
    virtual std::uint64_t totalCachedBytes();

    /// Sum of byteSize over the pinned records: what no eviction can free.
    virtual std::uint64_t pinnedCachedBytes();

    /// A copy of the list, newest registration first.
    std::vector<CachedMediaRecord> records();

    /// "yyyy-MM-dd" of `date` in the current local time zone.
    static std::string dayString(std::chrono::system_clock::time_point date);

private:
    enum class FileState { regular, missing, other, unknown };
    enum class RemoveOutcome { removed, missing, refused, failed };

    MediaCacheAllocation allocate(const std::string& filename, std::chrono::system_clock::time_point date);
    CachedMediaRecord registerRecord(const std::string& id, const std::filesystem::path& url, const std::string& filename,
                                     MediaKind kind, MediaInjectAction injectAction,
                                     std::chrono::system_clock::time_point date);
    std::vector<CachedMediaRecord> recent(std::size_t limit) const;
    std::optional<CachedMediaRecord> toggle(const std::string& id);
    std::vector<std::string> evict(std::chrono::system_clock::time_point now, double ttlSeconds,
                                   std::uint64_t maxTotalBytes, std::chrono::system_clock::duration keepYoungerThan);
    std::size_t clear();
    void loadIndex();
    void saveIndex();
    bool moveUnreadableIndexAside();
    FileState fileState(const std::string& path) const;
    RemoveOutcome removeFile(const std::string& path) const;
    void removeStrayFiles(std::chrono::system_clock::time_point now, double ttlSeconds);
    void removeLeftoverPartialFiles();

    const std::filesystem::path rootDirectory_;
    const std::filesystem::path indexURL_;
    std::vector<CachedMediaRecord> records_;  // touched only on queue_
    bool indexUnreadable_ = false;
    // The records name every file this cache filed: the index was read, or there was neither an
    // index nor a day folder. Only then may files no record names be swept as strays.
    bool recordsAreComplete_ = false;
    SerialQueue queue_;  // last: destroyed first, while the state its jobs use is still there
};

}  // namespace fennow
