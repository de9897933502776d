#include "FennowSync/MediaCacheRetentionPlanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fennow {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point t0 = Clock::time_point(seconds(1'800'000'000));

std::vector<std::string> plan(const std::vector<CachedMediaEntry>& entries, Clock::time_point now, double ttl,
                              std::uint64_t maxBytes) {
    return MediaCacheRetentionPlanner::pathsToEvict(entries, now, ttl, maxBytes);
}

TEST(MediaCacheRetentionPlanner, SizeLimitEvictsOldestUnpinnedFirst) {
    const std::vector<CachedMediaEntry> entries = {
        {"/c/newer", 600, t0 + seconds(1), false},
        {"/c/pinned", 500, t0 - seconds(100), true},
        {"/c/older", 600, t0, false},
    };
    // 1,700 bytes against 1,000: older goes (1,100), then newer (500). The pinned oldest stays.
    EXPECT_EQ(plan(entries, t0 + seconds(10), 3600, 1000), (std::vector<std::string>{"/c/older", "/c/newer"}));
    EXPECT_EQ(plan(entries, t0 + seconds(10), 3600, 1700), std::vector<std::string>{});  // equal is allowed
    EXPECT_EQ(plan(entries, t0 + seconds(10), 3600, 1699), std::vector<std::string>{"/c/older"});
}

TEST(MediaCacheRetentionPlanner, PinnedEntriesAreNeverEvicted) {
    EXPECT_TRUE(plan({{"/c/big", 2000, t0 - seconds(1'000'000), true}}, t0, 10, 1000).empty());
    // Pinned bytes alone over the limit: every unpinned survivor goes, the pinned one stays.
    EXPECT_EQ(plan({{"/c/big", 2000, t0, true}, {"/c/small", 1, t0, false}}, t0, 10, 1000),
              std::vector<std::string>{"/c/small"});
}

TEST(MediaCacheRetentionPlanner, RecentEntriesAreKeptAndCountLikePinnedOnes) {
    using std::chrono::minutes;
    const std::vector<CachedMediaEntry> entries = {
        {"/c/pinned", 1900, t0 - minutes(600), true},
        {"/c/old", 100, t0 - minutes(60), false},
        {"/c/recent", 100, t0 - minutes(4), false},
        {"/c/new", 300, t0, false},  // the file just registered
    };
    // 2,400 bytes against 2,000: without a grace the new file goes too (oldest first until it fits).
    EXPECT_EQ(plan(entries, t0, 86'400, 2000), (std::vector<std::string>{"/c/old", "/c/recent", "/c/new"}));
    // With five minutes, only the old one may go; the total stays over the limit.
    EXPECT_EQ(MediaCacheRetentionPlanner::pathsToEvict(entries, t0, 86'400, 2000, minutes(5)),
              std::vector<std::string>{"/c/old"});
    // Exactly as old as the grace: no longer kept by it.
    EXPECT_EQ(MediaCacheRetentionPlanner::pathsToEvict(entries, t0, 86'400, 2000, minutes(4)),
              (std::vector<std::string>{"/c/old", "/c/recent"}));
    // Entries dated after `now` (a clock set back) count as recent.
    EXPECT_TRUE(MediaCacheRetentionPlanner::pathsToEvict({{"/c/future", 5000, t0 + minutes(60), false}}, t0, 10, 1000,
                                                         minutes(5))
                    .empty());
}

TEST(MediaCacheRetentionPlanner, AgeLimitIsExclusive) {
    const double ttl = 60;
    const std::vector<CachedMediaEntry> entries = {
        {"/c/exact", 1, t0 - seconds(60), false},
        {"/c/older", 1, t0 - seconds(60) - milliseconds(1), false},
        {"/c/pinned-old", 1, t0 - seconds(1000), true},
    };
    EXPECT_EQ(plan(entries, t0, ttl, 1'000'000), std::vector<std::string>{"/c/older"});
    EXPECT_TRUE(plan(entries, t0, std::numeric_limits<double>::infinity(), 1'000'000).empty());
    EXPECT_TRUE(plan(entries, t0, std::nan(""), 1'000'000).empty());
}

TEST(MediaCacheRetentionPlanner, AgeEvictionsComeFirstAndDoNotCountTowardsSize) {
    const std::vector<CachedMediaEntry> entries = {
        {"/c/b", 400, t0 - seconds(5), false},
        {"/c/expired", 10'000, t0 - seconds(500), false},
        {"/c/a", 400, t0 - seconds(5), false},  // same moment as /c/b: list order decides
        {"/c/c", 400, t0 - seconds(1), false},
    };
    EXPECT_EQ(plan(entries, t0, 100, 500), (std::vector<std::string>{"/c/expired", "/c/b", "/c/a"}));
}

TEST(MediaCacheRetentionPlanner, HugeSizesSaturate) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<CachedMediaEntry> entries = {
        {"/c/x", max, t0, true},
        {"/c/y", max, t0 + seconds(1), false},
    };
    EXPECT_EQ(plan(entries, t0, 100, max - 1), std::vector<std::string>{"/c/y"});
}

}  // namespace
}  // namespace fennow
