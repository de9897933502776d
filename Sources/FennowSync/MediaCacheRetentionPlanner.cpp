/*
 * A first pass sorts entries into those past the age limit, those that must stay and those that
 * may still go, summing the bytes of the last two groups. Only if that sum exceeds the size limit
 * does a second pass evict survivors by age. The survivor list holds pointers into the caller's
 * vector, and no files are touched.
 */
#include "FennowSync/MediaCacheRetentionPlanner.h"

#include <algorithm>
#include <limits>

namespace fennow {
namespace {

// Tests the room left before adding, since a wrapped sum would look small and skip size eviction.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::vector<std::string> MediaCacheRetentionPlanner::pathsToEvict(const std::vector<CachedMediaEntry>& entries,
                                                                  std::chrono::system_clock::time_point now,
                                                                  double ttlSeconds, std::uint64_t maxTotalBytes,
                                                                  std::chrono::system_clock::duration keepYoungerThan) {
    std::vector<std::string> result;
    std::vector<const CachedMediaEntry*> survivors;
    std::uint64_t total = 0;

    const bool keepsYoung = keepYoungerThan > std::chrono::system_clock::duration::zero();
    for (const CachedMediaEntry& entry : entries) {
        if (entry.isPinned || (keepsYoung && now - entry.createdAt < keepYoungerThan)) {
            total = saturatingAdd(total, entry.byteSize);
            continue;
        }
        const double age = std::chrono::duration<double>(now - entry.createdAt).count();
        if (age > ttlSeconds) {
            result.push_back(entry.path);
            continue;
        }
        total = saturatingAdd(total, entry.byteSize);
        survivors.push_back(&entry);
    }

    if (total > maxTotalBytes) {
        std::stable_sort(survivors.begin(), survivors.end(),
                         [](const CachedMediaEntry* a, const CachedMediaEntry* b) { return a->createdAt < b->createdAt; });
        for (const CachedMediaEntry* entry : survivors) {
            // With a limit of 100 and survivors of 60, 50 and 40 bytes, oldest first, the total
            // falls from 150 to 90 and only the first goes.
            if (total <= maxTotalBytes) break;
            result.push_back(entry->path);
            // A saturated total can be smaller than the true sum, so the subtraction stops at 0.
            total = entry->byteSize >= total ? 0 : total - entry->byteSize;
        }
    }
    return result;
}

}  // namespace fennow
