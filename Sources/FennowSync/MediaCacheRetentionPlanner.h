#pragma once
// The pure eviction plan of the media cache: which files to delete for an age and a size limit.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace fennow {

/// One cached file as the planner sees it.
struct CachedMediaEntry {
    std::string path;  // absolute file path
    std::uint64_t byteSize = 0;
    std::chrono::system_clock::time_point createdAt{};
    bool isPinned = false;
    bool operator==(const CachedMediaEntry&) const = default;
};

class MediaCacheRetentionPlanner {
public:
    MediaCacheRetentionPlanner() = delete;

    /// The paths to delete, age-evicted first (in entry order), then size-evicted (oldest first).
    ///
    /// Pinned entries always stay and count towards the size. An unpinned entry older than
    /// `ttlSeconds` (strictly) is evicted. While the surviving total exceeds `maxTotalBytes`
    /// (strictly), unpinned survivors are evicted oldest first (a stable order for equal times).
    /// A non-finite or NaN age limit evicts nothing by age; totals saturate instead of wrapping.
    ///
    /// Entries created less than `keepYoungerThan` before `now` (or after it) are never evicted, but
    /// count towards the size like pinned ones: a file just received, and perhaps still being pasted
    /// or typed as a path, is not deleted to make room. Zero keeps nothing this way.
    static std::vector<std::string> pathsToEvict(const std::vector<CachedMediaEntry>& entries,
                                                 std::chrono::system_clock::time_point now, double ttlSeconds,
                                                 std::uint64_t maxTotalBytes,
                                                 std::chrono::system_clock::duration keepYoungerThan = {});
};

}  // namespace fennow
