/*
 * Runs MediaCacheManager against a real temporary folder: files are allocated in day folders,
 * written, registered, pinned, evicted and reloaded, and the checks look at both the returned
 * records and the disk. A new manager on the same root stands for a restart, so what it reports
 * has come from index.json. Dates are passed in as arguments, which lets ages of many hours be
 * tested without waiting; the modification times that the stray sweep goes by are set separately.
 * One test forks a child to make a deletion fail, and no manager may be alive in the parent at
 * that moment.
 */
#include "FennowSync/MediaCacheManager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "FennowProtocol/FennowConstants.h"

namespace fennow {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A whole second, so records dated from it compare equal after a reload; the index keeps no
// fractions.
const Clock::time_point t0 = Clock::time_point(seconds(1'800'000'000));  // 2027-01-15T08:00:00Z

// Joins the pieces (plain appends: GCC 12 warns wrongly about "literal" + std::string at -O3).
template <class... Pieces>
std::string cat(const Pieces&... pieces) {
    std::string out;
    ((out.append(pieces)), ...);
    return out;
}

// A file that is missing reads as empty text, so comparing with non-empty content also proves that
// the file exists.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Sets TZ for the scope of a test and restores it after.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The value is copied into a string at once, because the pointer from getenv may become
        // invalid when setenv changes the variable.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again and not set to "". tzset then makes the library read the change.
    ~ScopedTimeZone() {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1); else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

class MediaCacheTest : public ::testing::Test {
protected:
    MediaCacheTest() {
        // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer;
        // afterwards the string holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "fennow-cache-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        base = pattern;
        // Neither of these two folders is created here. Tests can so check when the manager makes
        // them, and a test that puts something in root beforehand has to create the folder first.
        root = base / "caches" / "media";
    }
    ~MediaCacheTest() override {
        std::error_code ec;
        // The overload with an error code is used because the throwing one could end the process
        // from inside a destructor.
        fs::remove_all(base, ec);
    }

    // Allocates, writes `size` bytes and registers one transfer.
    CachedMediaRecord add(MediaCacheManager& cache, const std::string& name, std::size_t size, Clock::time_point date,
                          MediaKind kind = MediaKind::image) {
        // The date serves twice: it selects the day folder here and becomes the record's createdAt
        // below.
        const auto allocation = cache.allocateDestinationURL(name, date);
        // The temporary stream closes at the end of this statement, so all bytes are on disk
        // before registerCompleted measures the file.
        std::ofstream(allocation.url, std::ios::binary) << std::string(size, 'x');
        return cache.registerCompleted(allocation.id, allocation.url, name, kind, MediaInjectAction::clipboardPaste, date);
    }

    static void setAge(const fs::path& path, Clock::time_point modified) {
        const auto secs = std::chrono::duration_cast<seconds>(modified.time_since_epoch()).count();
        const struct timespec times[2] = {{secs, 0}, {secs, 0}};
        // A failed ASSERT leaves only this helper and the calling test runs on. The flag makes a
        // link's own time change and not that of its target.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    // Keeps the order of the records, so comparing two id lists checks the order as well as the
    // membership.
    static std::vector<std::string> ids(const std::vector<CachedMediaRecord>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.id);
        return out;
    }

    fs::path base;
    fs::path root;
};

// XDG_CACHE_HOME counts only when it is an absolute path; a relative, empty or absent value falls
// back to .cache in the home folder.
TEST_F(MediaCacheTest, DefaultRootFollowsXdgCacheHome) {
    const std::string bundle(FennowConstants::macAppBundleID);
    EXPECT_EQ(MediaCacheManager::defaultRootDirectory("/x/cache", "/home/u"), fs::path("/x/cache") / bundle / "media");
    EXPECT_EQ(MediaCacheManager::defaultRootDirectory("relative", "/home/u"), fs::path("/home/u/.cache") / bundle / "media");
    EXPECT_EQ(MediaCacheManager::defaultRootDirectory("", "/home/u"), fs::path("/home/u/.cache") / bundle / "media");
    EXPECT_EQ(MediaCacheManager::defaultRootDirectory(std::nullopt, "/home/u"), fs::path("/home/u/.cache") / bundle / "media");
    EXPECT_TRUE(MediaCacheManager::defaultRootDirectory().is_absolute());
}

TEST_F(MediaCacheTest, AllocationFilesByLocalDayAndCreatesNothingElse) {
    // In POSIX zone strings a positive number lies west of Greenwich, so +5 means UTC minus five
    // hours.
    ScopedTimeZone zone("XYZ+5");  // five hours behind UTC
    MediaCacheManager cache(root);
    EXPECT_FALSE(fs::exists(root)) << "loading creates no folder";

    // 23:30 local on 28 Feb is 04:30 UTC on 1 Mar.
    const Clock::time_point lateEvening = Clock::time_point(seconds(1'803'875'400));
    // A conversion in UTC would give 2027-03-01. Asserting the day first separates a wrong date
    // from wrong filing in the path checks below.
    ASSERT_EQ(MediaCacheManager::dayString(lateEvening), "2027-02-28");
    const auto allocation = cache.allocateDestinationURL("../../etc/passwd", lateEvening);

    EXPECT_TRUE(std::regex_match(allocation.id, std::regex("[0-9a-f]{8}")));
    // Only the last component of the offered name survives, so the "../" parts cannot lead the
    // file out of its day folder.
    EXPECT_EQ(allocation.sanitizedFilename, "passwd");
    EXPECT_EQ(allocation.url, root / "2027-02-28" / (allocation.id + "_passwd"));
    EXPECT_EQ(fs::status(root / "2027-02-28").permissions() & fs::perms::all, fs::perms::owner_all);
    // Allocation only hands out a name. The caller writes the file, and the index appears when
    // something is registered.
    EXPECT_FALSE(fs::exists(allocation.url));
    EXPECT_FALSE(fs::exists(cache.indexURL()));

    EXPECT_NE(cache.allocateDestinationURL("", lateEvening).id, allocation.id);
    EXPECT_EQ(cache.allocateDestinationURL("", lateEvening).sanitizedFilename, "attachment.bin");
}

TEST_F(MediaCacheTest, PartialFilesOfAnEarlierRunAreRemovedAtTheNextStart) {
    const auto now = Clock::now();
    fs::path partial;
    fs::path finished;
    {
        MediaCacheManager cache(root);
        const auto allocation = cache.allocateDestinationURL("photo.jpg", now);
        // The leading dot and the bare id set a partial apart from a finished file, which is named
        // id, underscore, filename.
        EXPECT_EQ(allocation.partialURL, allocation.url.parent_path() / ("." + allocation.id + ".partial"));
        partial = allocation.partialURL;
        std::ofstream(partial) << "cut off by a crash";
        finished = add(cache, "kept.jpg", 10, now).path;
        // The pin exists only in the index, so finding it after the restart proves that the index
        // was loaded and the cleanup left it intact.
        cache.togglePin(cache.records().front().id);
    }
    // Things a partial name does not fit, or that are not regular files, stay.
    const fs::path day = partial.parent_path();
    // This name and the next fail the pattern: "g" is no hex digit, and the other lacks the
    // leading dot. The link and the folder after them have well-formed names and are spared for
    // their type alone.
    std::ofstream(day / ".0000000g.partial") << "not hex";
    std::ofstream(day / "0123abcd_.partial") << "a received file's name";
    fs::create_symlink(finished, day / ".89abcdef.partial");
    fs::create_directory(day / ".01234567.partial");
    // An index save cut off the same way.
    std::ofstream(root / ".index.json.tmp-0123456789ab") << "[";
    // The ending is neither hex nor twelve characters long, unlike that of the temporary index
    // above, which has to go.
    std::ofstream(root / ".index.json.tmp-notours") << "[";

    // The checks follow straight after construction, so the cleanup has to be finished when the
    // constructor returns.
    MediaCacheManager restarted(root);
    EXPECT_FALSE(fs::exists(root / ".index.json.tmp-0123456789ab"));
    EXPECT_TRUE(fs::exists(root / ".index.json.tmp-notours"));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_TRUE(fs::exists(finished));
    EXPECT_TRUE(fs::exists(day / ".0000000g.partial"));
    EXPECT_TRUE(fs::exists(day / "0123abcd_.partial"));
    EXPECT_TRUE(fs::is_symlink(day / ".89abcdef.partial"));
    EXPECT_TRUE(fs::is_directory(day / ".01234567.partial"));
    ASSERT_EQ(restarted.records().size(), 1u);
    EXPECT_TRUE(restarted.records().front().isPinned);
}

TEST_F(MediaCacheTest, AllocationFailsWhenTheDayFolderCannotBeMade) {
    fs::create_directories(root.parent_path());
    // No folder can be made beneath a regular file, not even by root, whereas withdrawn
    // permissions would not stop root.
    std::ofstream(root) << "a file where the root should be";
    // Constructing the manager on such a root must not throw; only the allocation reports the
    // problem.
    MediaCacheManager cache(root);
    EXPECT_THROW(cache.allocateDestinationURL("a.png", t0), std::system_error);
}

TEST_F(MediaCacheTest, IndexSurvivesARestart) {
    std::vector<CachedMediaRecord> before;
    {
        MediaCacheManager cache(root);
        add(cache, "one.png", 10, t0);
        add(cache, "two.txt", 20, t0 + seconds(5), MediaKind::file);
        const auto third = add(cache, "three.m4a", 30, t0 + seconds(9), MediaKind::audio);
        ASSERT_TRUE(cache.togglePin(third.id).has_value());
        // Copied after the pin, so the comparison with the reloaded records covers the pin, the
        // dates and the order together.
        before = cache.records();
    }
    ASSERT_EQ(before.size(), 3u);
    // The most recently registered record stands first, which is also why index[2] further down is
    // one.png.
    EXPECT_EQ(before.front().filename, "three.m4a");
    EXPECT_TRUE(before.front().isPinned);

    MediaCacheManager reloaded(root);
    EXPECT_EQ(reloaded.records(), before);
    EXPECT_EQ(reloaded.totalCachedBytes(), 60u);

    // The file: pretty-printed, sorted keys, UTC dates with whole seconds, owner-only, no temp left.
    const nlohmann::json index = nlohmann::json::parse(readText(root / "index.json"));
    ASSERT_TRUE(index.is_array());
    const std::vector<std::string> keys = {"byteSize", "createdAt", "filename", "id", "injectAction", "isPinned", "kind", "path"};
    std::vector<std::string> found;
    // Parsing into nlohmann::json sorts the keys by itself, so this loop shows which keys exist.
    // Their place in the file is tested on the raw text below, where byteSize has to open the
    // object.
    for (const auto& [key, value] : index[0].items()) found.push_back(key);
    EXPECT_EQ(found, keys);
    EXPECT_EQ(index[2]["createdAt"], "2027-01-15T08:00:00Z");
    EXPECT_EQ(index[0]["kind"], "audio");
    EXPECT_EQ(index[0]["injectAction"], "clipboard_paste");
    EXPECT_NE(readText(root / "index.json").find("\n  {\n    \"byteSize\": 30,"), std::string::npos);
    // The mask leaves the permission bits, which must be exactly 0600.
    EXPECT_EQ(fs::status(root / "index.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // An index temporary left in the root would show up here as a file with another name.
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_TRUE(entry.is_directory() || entry.path().filename() == "index.json") << entry.path();
    }
}

TEST_F(MediaCacheTest, SubSecondTimesAreLostOnReload) {
    {
        MediaCacheManager cache(root);
        // Rounding 999 ms would give the next second; reading t0 back shows that the fraction is
        // cut off.
        add(cache, "a.png", 1, t0 + milliseconds(999));
    }
    MediaCacheManager reloaded(root);
    EXPECT_EQ(reloaded.records().at(0).createdAt, t0);
}

TEST_F(MediaCacheTest, RegisteringTheSameIdOrPathReplacesTheRecord) {
    MediaCacheManager cache(root);
    const auto first = add(cache, "a.png", 5, t0);
    add(cache, "b.png", 6, t0 + seconds(1));
    // Opening the file again empties it, and the new text has 14 bytes. The record must show 14
    // and not the earlier 5, so the size is measured at each registration.
    std::ofstream(first.path) << "longer content";
    const auto again = cache.registerCompleted(first.id, first.path, "renamed.png", MediaKind::image, MediaInjectAction::none,
                                               t0 + seconds(2));
    EXPECT_EQ(again.byteSize, 14u);
    EXPECT_FALSE(again.isPinned);
    auto records = cache.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records.front(), again);

    // Another id for the same path replaces it too; a file that cannot be read has size 0.
    cache.registerCompleted("0000beef", first.path, "x", MediaKind::file, MediaInjectAction::none, t0);
    records = cache.records();
    ASSERT_EQ(records.size(), 2u);
    // It stands first although its date is older than that of b.png: the stored list follows the
    // order of registration, not createdAt.
    EXPECT_EQ(records.front().id, "0000beef");
    EXPECT_EQ(cache.registerCompleted("0000dead", root / "missing", "m", MediaKind::file, MediaInjectAction::none, t0).byteSize, 0u);
}

TEST_F(MediaCacheTest, RecentRecordsAreTheNewestExistingFiles) {
    MediaCacheManager cache(root);
    std::vector<CachedMediaRecord> added;
    for (int i = 0; i < 30; ++i) added.push_back(add(cache, cat("f", std::to_string(i)), 1, t0 + seconds(i)));
    // Re-register an old one with an old date: it moves to the front of the list, not of the listing.
    cache.registerCompleted(added[0].id, added[0].path, "f0", MediaKind::image, MediaInjectAction::none, t0 - hours(1));
    fs::remove(added[29].path);  // vanished files are hidden, not removed from the index

    const auto recent = cache.recentRecords(25);
    // The listing goes by createdAt. File 29 is hidden, so the 25 newest run from 28 down to 4,
    // and file 0, now dated an hour before t0, falls behind them.
    ASSERT_EQ(recent.size(), 25u);
    EXPECT_EQ(recent.front().id, added[28].id);
    EXPECT_EQ(recent.back().id, added[4].id);
    // Still 30: the second registration of file 0 replaced its record, and the vanished file 29
    // keeps its own.
    EXPECT_EQ(cache.records().size(), 30u);
    EXPECT_TRUE(cache.recentRecords(0).empty());
}

TEST_F(MediaCacheTest, TogglePinOfUnknownIdChangesNothing) {
    MediaCacheManager cache(root);
    EXPECT_FALSE(cache.togglePin("nothere0").has_value());
    // No index on disk shows that a failed toggle does not even save.
    EXPECT_FALSE(fs::exists(root / "index.json"));
    const auto r = add(cache, "a.png", 1, t0);
    EXPECT_TRUE(cache.togglePin(r.id)->isPinned);
    EXPECT_FALSE(cache.togglePin(r.id)->isPinned);
}

TEST_F(MediaCacheTest, EvictionKeepsPinnedAndRemovesOldestFirst) {
    MediaCacheManager cache(root);
    const auto pinnedOld = add(cache, "pinned.png", 500, t0 - hours(1000));
    cache.togglePin(pinnedOld.id);
    const auto expired = add(cache, "expired.png", 100, t0 - hours(200));
    const auto older = add(cache, "older.png", 600, t0);
    const auto newer = add(cache, "newer.png", 600, t0 + seconds(1));
    const auto newest = add(cache, "newest.png", 100, t0 + seconds(2));
    const auto vanished = add(cache, "vanished.png", 100, t0 - hours(500));
    fs::remove(vanished.path);

    // In seconds, which is 168 hours. "expired" at 200 hours is over it and goes by age in the
    // first call. "vanished" is older still, but its path is not in the plan because there is no
    // file left to delete. The first call leaves 1,800 bytes, above the limit of 1,000, since the
    // three other unpinned files are only seconds old.
    const double week = 7 * 86'400;
    EXPECT_EQ(cache.pinnedCachedBytes(), 500u);
    // Kept while recent: everything created in the last minute stays, counted like the pinned file.
    EXPECT_EQ(cache.evictIfNeeded(t0 + seconds(10), week, 1'000, std::chrono::minutes(1)),
              std::vector<std::string>{expired.path});
    // Without the minute of grace the size limit applies to the recent files too. Removing older
    // leaves 1,200, still too much; removing newer leaves 600, which fits, so newest is not
    // touched.
    const auto plan = cache.evictIfNeeded(t0 + seconds(10), week, 1'000);
    // Size: 500 + 600 + 600 + 100 = 1,800 > 1,000 -> older, newer (the expired one went just before).
    EXPECT_EQ(plan, (std::vector<std::string>{older.path, newer.path}));
    for (const auto& gone : {expired, older, newer}) EXPECT_FALSE(fs::exists(gone.path));
    EXPECT_TRUE(fs::exists(pinnedOld.path));
    EXPECT_TRUE(fs::exists(newest.path));
    // The record of the vanished file is gone as well, and the pinned one stays at 1,000 hours of
    // age.
    EXPECT_EQ(ids(cache.records()), (std::vector<std::string>{newest.id, pinnedOld.id}));
    EXPECT_EQ(ids(MediaCacheManager(root).records()), (std::vector<std::string>{newest.id, pinnedOld.id}));

    // Nothing to do still saves, and returns an empty plan.
    fs::remove(root / "index.json");
    EXPECT_TRUE(cache.evictIfNeeded(t0 + seconds(10), week, 1'000).empty());
    EXPECT_TRUE(fs::exists(root / "index.json"));
}

TEST_F(MediaCacheTest, EvictionDeletesOnlyRegularFilesUnderTheRoot) {
    const fs::path outside = base / "outside";
    fs::create_directories(outside / "day");
    std::ofstream(outside / "precious.txt") << "keep";
    std::ofstream(outside / "day" / "victim.txt") << "keep";

    MediaCacheManager cache(root);
    const auto real = add(cache, "real.png", 10, t0 - hours(1000));
    // A record that names a link to a file outside the cache.
    const auto link = cache.allocateDestinationURL("link.png", t0);
    // The name comes from a normal allocation, so the path itself looks right; only the file type
    // gives the link away.
    fs::create_symlink(outside / "precious.txt", link.url);
    cache.registerCompleted(link.id, link.url, "link.png", MediaKind::image, MediaInjectAction::none, t0 - hours(1000));
    // A record whose path leaves the root.
    cache.registerCompleted("0000aaaa", outside / "precious.txt", "p", MediaKind::file, MediaInjectAction::none, t0 - hours(1000));
    // A record in a day folder that was replaced by a link to an outside folder.
    fs::create_directory_symlink(outside / "day", root / "2000-01-01");
    // As text this path lies under the root. Resolving the day folder, which is a link, shows that
    // it leads outside.
    cache.registerCompleted("0000bbbb", root / "2000-01-01" / "victim.txt", "v", MediaKind::file, MediaInjectAction::none,
                            t0 - hours(1000));
    ASSERT_EQ(cache.records().size(), 4u);

    // The limit is one hour and all four records are dated 1,000 hours back, so age alone would
    // select every one of them.
    const auto plan = cache.evictIfNeeded(t0, 3600, 1'000'000);
    EXPECT_EQ(plan, std::vector<std::string>{real.path});
    EXPECT_FALSE(fs::exists(real.path));
    EXPECT_EQ(readText(outside / "precious.txt"), "keep");
    EXPECT_EQ(readText(outside / "day" / "victim.txt"), "keep");
    EXPECT_TRUE(fs::is_symlink(link.url)) << "a link is never followed nor counted";
    // The records go even where the file was left alone, so paths the manager refuses to delete do
    // not stay in the index.
    EXPECT_TRUE(cache.records().empty());
}

TEST_F(MediaCacheTest, SweepRemovesOldStrayFilesInDayFolders) {
    MediaCacheManager cache(root);
    const auto kept = add(cache, "kept.png", 10, t0);
    const fs::path day = fs::path(kept.path).parent_path();
    // The record itself is dated t0, so it does not expire; only the file on disk looks old.
    setAge(kept.path, t0 - hours(1000));  // named by a record: never a stray, whatever its age
    std::ofstream(day / "abandoned.part") << "partial";
    // 200 hours is beyond the limit of 168, while the five-second-old file below could still be in
    // use by a transfer.
    setAge(day / "abandoned.part", t0 - hours(200));
    std::ofstream(day / "in-progress.part") << "partial";
    setAge(day / "in-progress.part", t0 - seconds(5));
    fs::create_symlink(base / "nowhere", day / "stray-link");
    fs::create_directories(root / "2001-01-01");
    setAge(root / "2001-01-01", t0 - hours(200));
    fs::create_directories(root / "not-a-day");
    std::ofstream(root / "not-a-day" / "old") << "x";
    // Old enough to go, but the folder name is not a date, so the sweep does not look inside.
    setAge(root / "not-a-day" / "old", t0 - hours(200));

    cache.evictIfNeeded(t0, 7 * 86'400, 1'000'000);
    EXPECT_TRUE(fs::exists(kept.path));
    EXPECT_FALSE(fs::exists(day / "abandoned.part"));
    EXPECT_TRUE(fs::exists(day / "in-progress.part"));
    // The target does not exist, and fs::exists follows links and would return false here, so the
    // link itself has to be tested.
    EXPECT_TRUE(fs::is_symlink(day / "stray-link"));
    EXPECT_FALSE(fs::exists(root / "2001-01-01")) << "an old empty day folder goes";
    EXPECT_TRUE(fs::exists(root / "not-a-day" / "old"));
}

// Without a readable index the cache cannot tell a stray from a file the lost index named (a
// pinned one, say): nothing is swept as a stray then.
TEST_F(MediaCacheTest, NoStraySweepWithoutAReadableIndex) {
    for (const bool corrupt : {true, false}) {
        SCOPED_TRACE(corrupt ? "corrupt index" : "deleted index");
        fs::remove_all(root);
        std::string pinnedPath;
        {
            MediaCacheManager cache(root);
            const auto pinned = add(cache, "keep.png", 10, t0 - hours(24 * 30));
            cache.togglePin(pinned.id);
            pinnedPath = pinned.path;
            // With its modification time 30 days back the file would qualify as a stray as soon as
            // no record named it.
            setAge(pinnedPath, t0 - hours(24 * 30));
        }
        if (corrupt) {
            std::ofstream(root / "index.json", std::ios::trunc) << "{garbage";
        } else {
            fs::remove(root / "index.json");
        }
        MediaCacheManager cache(root);
        add(cache, "new.png", 3, t0);  // the index is written again
        // index.json is readable again by now but names only new.png. The manager therefore has to
        // remember that the index was unusable when it started, or keep.png would be swept.
        cache.evictIfNeeded(t0, 7 * 86'400, 1'000'000);
        EXPECT_TRUE(fs::exists(pinnedPath));
        // A deleted index leaves nothing that a second start could recognise, so the repeated
        // restart is tested for the corrupt one alone.
        if (corrupt) {
            // Across a restart too, while the kept-aside index may still name it.
            MediaCacheManager(root).evictIfNeeded(t0, 7 * 86'400, 1'000'000);
            EXPECT_TRUE(fs::exists(pinnedPath));
        }
    }
}

// Runs `body` in a forked child in which `folder` is a read-only bind mount of itself, inside a private
// mount namespace (a user namespace too when not root): deleting there fails with EROFS, even for
// root. The child's verdict: true when `body` returned true, none when the namespace was refused.
std::optional<bool> inReadOnlyFolder(const fs::path& folder, const std::function<bool()>& body) {
    // The child gets a copy of this process with only the calling thread in it, so a lock held by
    // any other thread would stay locked there for good.
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        // Read before unshare: inside a new user namespace without a map these calls return the
        // overflow ids and not the real ones.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        const auto writeFile = [](const char* path, const std::string& text) {
            const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
            // The kernel takes an id map in a single write, so a short write counts as failure and
            // is not continued.
            const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            if (fd >= 0) ::close(fd);
            return ok;
        };
        // Root needs only the mount namespace. If that is refused, or for an ordinary user, a user
        // namespace is added, which grants the right to mount within it.
        bool isolated = uid == 0 && ::unshare(CLONE_NEWNS) == 0;
        if (!isolated && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            // The order matters: an unprivileged process may write gid_map only after setgroups
            // has been denied. Each map holds one id mapped to itself, so the files keep their
            // owner in the child.
            isolated = writeFile("/proc/self/setgroups", "deny") &&
                       writeFile("/proc/self/uid_map", cat(std::to_string(uid), " ", std::to_string(uid), " 1")) &&
                       writeFile("/proc/self/gid_map", cat(std::to_string(gid), " ", std::to_string(gid), " 1"));
        }
        // Private propagation comes first, so the mounts do not spread to the parent's namespace.
        // A plain bind ignores the read-only flag, which is why a remount follows it.
        isolated = isolated && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                   ::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        // 77 is kept for "namespace refused". _exit skips destructors and exit handlers, so the
        // child neither removes the fixture's folder nor runs the test program's own shutdown.
        if (!isolated) ::_exit(77);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    // A signal can interrupt the wait; it is then repeated, so status is always filled in by a
    // finished child.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
    // A child that crashed counts as false and not as none, so the test fails instead of being
    // skipped.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(MediaCacheTest, UndeletableFileKeepsItsRecordForTheNextSweep) {
    CachedMediaRecord r;
    {
        MediaCacheManager cache(root);
        r = add(cache, "stuck.png", 10, t0 - hours(1000));
    }  // no queue thread while the child is forked
    const fs::path day = fs::path(r.path).parent_path();
    // What the child changes in memory is lost when it exits. The parent sees only the verdict and
    // whatever was saved to disk.
    const auto verdict = inReadOnlyFolder(day, [&] {
        // Only the day folder is read-only. index.json lies one level higher and can still be
        // rewritten, so a wrongly dropped record would reach the parent.
        MediaCacheManager cache(root);
        // The plan names the file although deleting it failed; the surviving record is what tells
        // the two outcomes apart.
        return cache.evictIfNeeded(t0, 3600, 1'000'000) == std::vector<std::string>{r.path} &&
               ids(cache.records()) == std::vector<std::string>{r.id} && fs::exists(r.path);
    });
    if (!verdict) GTEST_SKIP() << "needs a private mount namespace (unshare CLONE_NEWNS or CLONE_NEWUSER) to make a folder read-only";
    EXPECT_TRUE(*verdict) << "the record of the file that could not be deleted was dropped";
    MediaCacheManager cache(root);
    EXPECT_EQ(ids(cache.records()), std::vector<std::string>{r.id});
    // The read-only mount existed only in the child's namespace, so the same sweep now succeeds.
    cache.evictIfNeeded(t0, 3600, 1'000'000);
    EXPECT_TRUE(cache.records().empty());
    EXPECT_FALSE(fs::exists(r.path));
}

TEST_F(MediaCacheTest, ClearUnpinnedKeepsPinnedInOrder) {
    MediaCacheManager cache(root);
    std::vector<CachedMediaRecord> added;
    for (int i = 0; i < 5; ++i) added.push_back(add(cache, cat("f", std::to_string(i)), 1, t0 + seconds(i)));
    cache.togglePin(added[1].id);
    cache.togglePin(added[3].id);
    // The result is the number of removed records: five added less two pinned.
    EXPECT_EQ(cache.clearUnpinned(), 3u);
    // Read from a new manager, so the clearing must have been saved. File 3 was registered after
    // file 1 and stays ahead of it.
    EXPECT_EQ(ids(MediaCacheManager(root).records()), (std::vector<std::string>{added[3].id, added[1].id}));
    for (int i : {0, 2, 4}) EXPECT_FALSE(fs::exists(added[static_cast<std::size_t>(i)].path));
    for (int i : {1, 3}) EXPECT_TRUE(fs::exists(added[static_cast<std::size_t>(i)].path));
}

TEST_F(MediaCacheTest, UnreadableIndexIsMovedAsideNotOverwritten) {
    // The bad index is written before a manager exists, so the test has to make the root itself.
    fs::create_directories(root);
    // Apart from the first row, each entry is a complete record with one defect: a missing key, a
    // fractional size, an unknown kind or a date without a zone. One such defect rejects the whole
    // index.
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"not json", "{garbage"},
        {"missing injectAction",
         R"([{"byteSize":1,"createdAt":"2027-01-15T08:00:00Z","filename":"a","id":"00000001","isPinned":false,"kind":"image","path":"/x/a"}])"},
        {"float byteSize",
         R"([{"byteSize":1.5,"createdAt":"2027-01-15T08:00:00Z","filename":"a","id":"00000001","injectAction":"none","isPinned":false,"kind":"image","path":"/x/a"}])"},
        {"unknown kind",
         R"([{"byteSize":1,"createdAt":"2027-01-15T08:00:00Z","filename":"a","id":"00000001","injectAction":"none","isPinned":false,"kind":"video","path":"/x/a"}])"},
        {"local date",
         R"([{"byteSize":1,"createdAt":"2027-01-15 08:00:00","filename":"a","id":"00000001","injectAction":"none","isPinned":false,"kind":"image","path":"/x/a"}])"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(root / "index.json") << c.content;
        MediaCacheManager cache(root);
        EXPECT_TRUE(cache.records().empty());
        EXPECT_EQ(readText(root / "index.json"), c.content) << "loading never rewrites";
        // Registering causes the first save, and only then is the bad file moved aside.
        add(cache, "new.png", 3, t0);
        // Names from earlier rounds are not reused: the first copy has no number, the second ends
        // in .1 and the fifth in .4.
        const fs::path aside = root / (n == 0 ? std::string("index.json.unreadable") : cat("index.json.unreadable.", std::to_string(n)));
        EXPECT_EQ(readText(aside), c.content);
        // Just the file added in this round. Those of earlier rounds were named by an index that
        // has been replaced.
        EXPECT_EQ(MediaCacheManager(root).records().size(), 1u);
        ++n;
    }
}

TEST_F(MediaCacheTest, AcceptsOffsetDatesAndIgnoresUnknownKeys) {
    fs::create_directories(root);
    std::ofstream(root / "index.json")
        << R"([{"byteSize":7,"createdAt":"2027-01-15T09:30:00+01:30","extra":true,"filename":"a","id":"00000001",)"
           R"("injectAction":"terminal_path","isPinned":true,"kind":"file","path":"/x/a"}])";
    MediaCacheManager cache(root);
    // Nothing exists at /x/a, so loading does not drop a record whose file is absent.
    ASSERT_EQ(cache.records().size(), 1u);
    // 09:30 at an offset of +01:30 is 08:00 UTC, which is t0.
    EXPECT_EQ(cache.records()[0], (CachedMediaRecord{"00000001", "/x/a", "a", MediaKind::file, 7, t0, true,
                                                     MediaInjectAction::terminalPath}));
}

TEST_F(MediaCacheTest, FailedIndexWriteKeepsThePreviousIndex) {
    MediaCacheManager cache(root);
    add(cache, "a.png", 1, t0);
    const std::string before = readText(root / "index.json");

    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the file size limit raises SIGXFSZ, which by default kills the process. When it
    // is ignored, the write fails with an error the manager can handle.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 16;  // too small for any index
    // The limit holds for the whole process, so only the call under test runs before it is lifted
    // again.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The failed save does not surface as an exception: the record is still returned.
    const auto second = cache.registerCompleted("0000cafe", root / "none", "b", MediaKind::file, MediaInjectAction::none, t0);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    EXPECT_EQ(readText(root / "index.json"), before);
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_TRUE(entry.is_directory() || entry.path().filename() == "index.json") << entry.path();
    }
    EXPECT_EQ(cache.records().front(), second) << "memory stays the truth until the next save";
    cache.togglePin(second.id);
    // The pin change caused a save that worked, and it wrote the full list, including the record
    // whose own save had failed.
    EXPECT_EQ(MediaCacheManager(root).records().size(), 2u);
}

TEST_F(MediaCacheTest, ConcurrentCallsAreSerialised) {
    MediaCacheManager cache(root);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Allocation and registration are separate calls with the file write in between,
                // so the threads interleave inside add as well.
                const auto r = add(cache, cat("t", std::to_string(t), "-", std::to_string(i)), 2, t0 + seconds(i));
                if (i % 3 == 0) cache.togglePin(r.id);
                cache.recentRecords(5);
                cache.totalCachedBytes();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads add ten files of two bytes each; an update lost between threads would lower
    // either figure.
    EXPECT_EQ(cache.records().size(), 40u);
    EXPECT_EQ(cache.totalCachedBytes(), 80u);
    // The last save must hold the final state in the same order, not an earlier snapshot written
    // late.
    EXPECT_EQ(MediaCacheManager(root).records(), cache.records());
}

}  // namespace
}  // namespace fennow
