/*
 * Exercises a store that counts which word was picked for a typed key, turns the count into a
 * ranking boost and saves the counts as JSON in the background. Tests record selections, wait for
 * pending saves, and only then read the file, since before that the disk may lag behind memory.
 * Counts are keyed by the typed key, a tab and the word. Further tests cover pruning, malformed
 * files, unwritable paths and the default location.
 */
#include "FennowIME/UserFrequencyStore.h"

#include "ImeTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace fennow {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Parsing throws on an empty or missing file, so a save that never happened fails the calling test
// instead of reading as an empty object.
nlohmann::json readJson(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return nlohmann::json::parse(buffer.str());
}

// Masks off the file type bits and keeps the permission bits together with setuid, setgid and
// sticky. If stat fails, the check is recorded and the zeroed struct makes the result 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(UserFrequencyStore, BoostGrowsPerSelectionUpToTwoHundred) {
    // With no path given, the counts live in memory only for this test.
    UserFrequencyStore store(std::nullopt, 5000);
    EXPECT_EQ(store.boost("ni hao", "\u4f60\u597d"), 0);
    EXPECT_FALSE(store.hasSelections("ni hao"));
    store.recordSelection("ni hao", "\u4f60\u597d");
    EXPECT_EQ(store.boost("ni hao", "\u4f60\u597d"), 500'000);
    EXPECT_TRUE(store.hasSelections("ni hao"));
    // The key must match as a whole; a leading part of it earns nothing.
    EXPECT_EQ(store.boost("ni", "\u4f60\u597d"), 0);
    // One selection before the loop and 250 in it make 251. The boost stops at 200 times 500,000,
    // which is 100,000,000, while the stored count goes on to 251.
    for (int i = 0; i < 250; ++i) {
        store.recordSelection("ni hao", "\u4f60\u597d");
    }
    EXPECT_EQ(store.boost("ni hao", "\u4f60\u597d"), 100'000'000);
    EXPECT_EQ(store.counts().at("ni hao\t\u4f60\u597d"), 251);
}

TEST(UserFrequencyStore, SavesTheNewestCountsPrivatelyAndReloadsThem) {
    TempDir dir;
    const auto file = dir.path() / "data" / "TalvixFennow" / "ime_user_freq.json";
    {
        UserFrequencyStore store(file, 5000);
        // An empty key or an empty word is ignored. The missing file after the wait shows that no
        // save was even queued.
        store.recordSelection("", "x");   // nothing learned, nothing written
        store.recordSelection("x", "");
        store.waitForPendingSaves();
        EXPECT_FALSE(std::filesystem::exists(file));
        for (int i = 0; i < 20; ++i) {
            store.recordSelection("ni hao", "\u4f60\u597d");
        }
        store.recordSelection("xi an", "\u897f\u5b89");
        store.waitForPendingSaves();
        EXPECT_EQ(readJson(file), (nlohmann::json{{"ni hao\t\u4f60\u597d", 20}, {"xi an\t\u897f\u5b89", 1}}));
        // The file is readable and writable by its owner alone, and the folders the store had to
        // create are closed to others too.
        EXPECT_EQ(modeOf(file), 0600u);
        EXPECT_EQ(modeOf(file.parent_path()), 0700u);
        EXPECT_EQ(modeOf(file.parent_path().parent_path()), 0700u);
        // No wait follows, so this second "xi an" reaches the disk only if the destructor finishes
        // the pending write.
        store.recordSelection("xi an", "\u897f\u5b89");
    }  // the destructor writes what is still pending
    EXPECT_EQ(readJson(file)["xi an\t\u897f\u5b89"], 2);
    std::size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);  // no temporary files left behind

    // A second store on the same path must pick up the saved counts: 20 selections give a boost of
    // 10,000,000.
    UserFrequencyStore reloaded(file, 5000);
    EXPECT_EQ(reloaded.boost("ni hao", "\u4f60\u597d"), 20 * 500'000);
    EXPECT_TRUE(reloaded.hasSelections("xi an"));
}

TEST(UserFrequencyStore, ConcurrentSelectionsEndWithTheNewestCopyOnDisk) {
    // Copies handed to the writer out of order must not leave an older copy as the last write;
    // the window is narrow, so several rounds.
    for (int round = 0; round < 30; ++round) {
        TempDir dir;
        const auto file = dir.path() / "freq.json";
        UserFrequencyStore store(file, 5000);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            // The thread number is captured by value because the loop variable changes while
            // threads run; the store is shared by reference on purpose.
            threads.emplace_back([&store, t] {
                const std::string word(1, static_cast<char>('A' + t));
                for (int i = 0; i < 50; ++i) {
                    store.recordSelection("k", word);
                    // Only this thread records this word, so its own selection must already be
                    // visible, giving at least one step of boost.
                    EXPECT_GE(store.boost("k", word), 500'000);
                }
            });
        }
        // All threads must be joined before the wait, or selections could still arrive after it
        // and the file would not be final.
        for (auto& thread : threads) {
            thread.join();
        }
        store.waitForPendingSaves();
        nlohmann::json expected = nlohmann::json::object();
        for (int t = 0; t < 8; ++t) {
            // Eight threads with 50 selections each must leave eight keys at exactly 50; a stale
            // last write would show a lower number.
            expected[std::string("k\t") + static_cast<char>('A' + t)] = 50;
        }
        ASSERT_EQ(readJson(file), expected) << "round " << round;
    }
}

TEST(UserFrequencyStore, PrunesToMaxEntriesKeepingTheHighestCounts) {
    TempDir dir;
    const auto file = dir.path() / "freq.json";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // store loads it. In the raw string \t is a JSON escape, which parses to the tab between key
    // and word.
    std::ofstream(file) << R"({"a\tA": 5, "b\tB": 3})";
    UserFrequencyStore store(file, 2);
    // The new entry has count 1 against 5 and 3 with room for two, so it is pruned at once, both
    // in memory and on disk.
    store.recordSelection("c", "C");
    store.waitForPendingSaves();
    EXPECT_EQ(store.counts(), (UserFrequencyStore::Counts{{"a\tA", 5}, {"b\tB", 3}}));
    EXPECT_FALSE(store.hasSelections("c"));
    EXPECT_EQ(readJson(file), (nlohmann::json{{"a\tA", 5}, {"b\tB", 3}}));

    // Among equal counts the word just picked stays, so learning goes on once the store is full.
    UserFrequencyStore ties(std::nullopt, 2);
    ties.recordSelection("a", "A");
    ties.recordSelection("b", "B");
    ties.recordSelection("c", "C");
    // Three entries at count 1 compete for two places. The test fixes only that "c", the latest,
    // survives, not which of the other two goes.
    EXPECT_EQ(ties.counts().size(), 2u);
    EXPECT_EQ(ties.boost("c", "C"), 500'000);
}

TEST(UserFrequencyStore, MalformedFilesStartEmpty) {
    // Counts must be JSON integers that fit: 1.0, a string, a boolean, null and
    // 18446744073709551615 are all refused, as are broken JSON, a top-level array and invalid
    // UTF-8.
    const char* contents[] = {
        "", "not json", "[1,2]", "{\"a\\tA\": 1.0}", "{\"a\\tA\": \"3\"}", "{\"a\\tA\": true}",
        "{\"a\\tA\": 18446744073709551615}", "{\"a\\tA\": null}", "{\"a\\tA\": 1", "\xff\xfe",
    };
    for (const char* content : contents) {
        TempDir dir;
        const auto file = dir.path() / "freq.json";
        std::ofstream(file) << content;
        UserFrequencyStore store(file, 10);
        EXPECT_TRUE(store.counts().empty()) << content;
        store.recordSelection("a", "A");
        store.waitForPendingSaves();
        // A malformed file does not block saving; the next selection replaces it with valid JSON.
        EXPECT_EQ(readJson(file), (nlohmann::json{{"a\tA", 1}})) << content;
    }
    TempDir dir;
    UserFrequencyStore missing(dir.path() / "none.json", 10);
    EXPECT_TRUE(missing.counts().empty());
    {
        // A negative count must not push a word down the ranking, so its boost is 0.
        std::ofstream(dir.path() / "neg.json") << R"({"a\tA": -4})";
        UserFrequencyStore store(dir.path() / "neg.json", 10);
        EXPECT_EQ(store.boost("a", "A"), 0);
    }
}

TEST(UserFrequencyStore, UnwritableLocationKeepsLearningInMemory) {
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    // A folder cannot be created below a regular file, so the save has to fail. The failure must
    // not throw out of the store or lose the count in memory.
    const auto file = dir.path() / "file" / "sub" / "freq.json";  // parent is a regular file
    UserFrequencyStore store(file, 10);
    store.recordSelection("a", "A");
    store.waitForPendingSaves();
    EXPECT_EQ(store.boost("a", "A"), 500'000);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(UserFrequencyStore, FileNameWithoutFolderIsWrittenInTheWorkingFolder) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    // The working folder belongs to the whole process. The store lives in an inner scope so that
    // it is gone before the old folder is restored; a late write to the relative path would
    // otherwise land elsewhere.
    std::filesystem::current_path(dir.path());
    {
        UserFrequencyStore store(std::filesystem::path("freq.json"), 10);
        store.recordSelection("a", "A");
        store.waitForPendingSaves();
    }
    std::filesystem::current_path(previous);
    EXPECT_EQ(readJson(dir.path() / "freq.json"), (nlohmann::json{{"a\tA", 1}}));
}

TEST(UserFrequencyStore, DefaultLocationFollowsTheDataFolder) {
    {
        ScopedEnv env("XDG_DATA_HOME", "/tmp/fennow-data");
        EXPECT_EQ(UserFrequencyStore::defaultStorageURL(),
                  std::filesystem::path("/tmp/fennow-data/TalvixFennow/ime_user_freq.json"));
    }
    // A relative, an empty and an unset variable all fall back to .local/share under the home
    // folder.
    for (const std::optional<std::string>& value : {std::optional<std::string>("relative/path"),
                                                    std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv env("XDG_DATA_HOME", value);
        ScopedEnv home("HOME", "/somewhere/else");  // the password database wins over $HOME
        const auto url = UserFrequencyStore::defaultStorageURL();
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->filename(), "ime_user_freq.json");
        EXPECT_EQ(url->parent_path().filename(), "TalvixFennow");
        EXPECT_EQ(url->parent_path().parent_path().filename(), "share");
        EXPECT_EQ(url->parent_path().parent_path().parent_path().filename(), ".local");
        // The result must not begin with the fake home folder; a find result of 0 would mean that
        // it does.
        EXPECT_NE(url->string().find("/somewhere/else"), 0u);
    }
}

}  // namespace
}  // namespace fennow
