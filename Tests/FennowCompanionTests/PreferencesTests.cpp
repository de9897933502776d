/*
 * Checks how MacPreferences loads, changes and saves its JSON file, with real files in a temporary
 * folder for each case. Loading clamps numbers, falls back to defaults for unusable values and
 * leaves the file alone; the first change writes it, after an unreadable file has been moved aside
 * under a free name. Most tests write a file, construct the object, call setters, then look at the
 * disk or load a second object to see what was really stored. The remaining tests call the static
 * helpers for splitting, unit conversion and the file's location.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "Companion/MacPreferences.h"
#include "CompanionTestSupport.h"

namespace fennow::test {
namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(MacPreferencesTest, OutOfRangeAndMalformedValuesLoadClampedAndTheFileStaysUntilAChange) {
    struct Case {
        std::string json;
        double delay;
        qint64 days;
        double gb;
        bool unreadable;
    };
    // A number out of range moves to the nearest limit and the file still counts as readable: a
    // delay of 0.5 loads as 2, 1e9 as 30, and 1e30 days as 3650. A wrong type or broken JSON gives
    // the defaults 8, 7 and 2 and marks the file unreadable. A key that is absent, as in the
    // fourth case, gives its default without that mark.
    const Case cases[] = {
        {R"({"tx.mac.autoRestoreDelaySeconds": 0.5, "tx.mac.cacheMaxDays": 0, "tx.mac.cacheMaxGB": 0.1})", 2.0, 1, 0.25, false},
        {R"({"tx.mac.autoRestoreDelaySeconds": 1e9, "tx.mac.cacheMaxDays": -4, "tx.mac.cacheMaxGB": 1e300})", 30.0, 1, 10.0, false},
        {R"({"tx.mac.autoRestoreDelaySeconds": null, "tx.mac.cacheMaxDays": "7", "tx.mac.cacheMaxGB": true})", 8.0, 7, 2.0, true},
        {R"({"tx.mac.cacheMaxDays": 1e30})", 8.0, 3650, 2.0, false},
        {"not json {", 8.0, 7, 2.0, true},
        {"[1, 2]", 8.0, 7, 2.0, true},
    };
    for (const auto& c : cases) {
        TempFolder folder;
        const auto file = folder.path / "TalvixFennow" / "preferences.json";
        writeFile(file, c.json);
        MacPreferences preferences(file);
        EXPECT_EQ(preferences.autoRestoreDelaySeconds(), c.delay) << c.json;
        EXPECT_EQ(preferences.cacheMaxDays(), c.days) << c.json;
        EXPECT_EQ(preferences.cacheMaxGB(), c.gb) << c.json;
        EXPECT_EQ(preferences.fileIsUnreadable(), c.unreadable) << c.json;
        EXPECT_EQ(readFile(file), c.json) << "loading must not rewrite the file";
    }
}

TEST(MacPreferencesTest, AChangeIsWrittenAtomicallyPrivateAndReadBack) {
    TempFolder folder;
    const auto file = folder.path / "TalvixFennow" / "preferences.json";
    // Starts from an unreadable file, so the first setter also takes the path that keeps the old
    // file aside. That is why two names are allowed in the folder below.
    writeFile(file, "garbage");
    {
        MacPreferences preferences(file);
        QString delivered;
        QObject::connect(&preferences, &MacPreferences::customTerminalBundleIDsRawChanged,
                         [&](const QString& value) { delivered = value; });
        // The raw text is stored and signalled exactly as typed; only the parsed set drops blanks
        // and empty pieces.
        preferences.setCustomTerminalBundleIDsRaw(" org.example.term ,\tcom.other.Shell\t,\n,  ");
        preferences.setCacheMaxDays(0);  // stored as given; clamped on the next load
        preferences.setAutoTakeoverEnabled(false);
        EXPECT_EQ(delivered, " org.example.term ,\tcom.other.Shell\t,\n,  ");
        EXPECT_TRUE(preferences.lastWriteSucceeded());
        EXPECT_EQ(preferences.customTerminalBundleIDs(),
                  (std::unordered_set<std::string>{"org.example.term", "com.other.Shell"}));
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask leaves just the permission bits. writeFile made the file and its folder with the
    // default modes, so 0600 and 0700 must come from the preferences' own write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "preferences.json" || name == "preferences.json.unreadable") << "no temp file is left behind";
    }
    MacPreferences reloaded(file);
    EXPECT_FALSE(reloaded.autoTakeoverEnabled());
    // The 0 stored above comes back as 1, the lower limit, because clamping happens at load.
    EXPECT_EQ(reloaded.cacheMaxDays(), 1);
    EXPECT_EQ(reloaded.customTerminalBundleIDs().size(), 2u);
}

TEST(MacPreferencesTest, AnUnreadableFileIsKeptAsideWithANumberedBackupBeforeTheFirstWrite) {
    TempFolder folder;
    const auto file = folder.path / "TalvixFennow" / "preferences.json";
    const std::string unreadable[] = {
        R"({"tx.mac.autoTakeoverEnabled": false, "tx.mac.cacheMaxDays": 3)",  // truncated
        "\x01\x02garbage",
        R"({"tx.mac.autoTakeoverEnabled": "no", "tx.mac.cacheMaxDays": 30})",  // a wrong type
        R"([{"tx.mac.cacheMaxDays": 30}])",
    };
    // All rounds share one folder, so the backups of earlier rounds are still there and each new
    // one needs the next free name: ".unreadable" for i = 0, then ".unreadable.1" up to
    // ".unreadable.3".
    for (std::size_t i = 0; i < std::size(unreadable); ++i) {
        writeFile(file, unreadable[i]);
        const auto aside = file.string() + ".unreadable" + (i == 0 ? std::string() : "." + std::to_string(i));
        ::testing::internal::CaptureStderr();
        {
            // What the preferences window tells the user: the file found, then where it was kept.
            MacPreferences preferences(file);
            EXPECT_EQ(preferences.unreadableFileFound(), file.string());
            // Empty until the first write: loading alone moves nothing.
            EXPECT_EQ(preferences.unreadableFileKeptAs(), "");
            int keptAside = 0;
            QObject::connect(&preferences, &MacPreferences::unreadableFileKeptAside, [&] { ++keptAside; });
            // Which setter is called does not matter; the first change is what triggers the backup
            // and the new file.
            preferences.setRestoreClipboardAfterPaste(true);
            EXPECT_TRUE(preferences.lastWriteSucceeded());
            EXPECT_EQ(keptAside, 1);
            EXPECT_EQ(preferences.unreadableFileKeptAs(), aside);
            EXPECT_EQ(preferences.unreadableFileFound(), file.string());
        }
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(readFile(aside), unreadable[i]) << "the unreadable file was not kept as " << aside;
        EXPECT_NE(said.find("unreadable"), std::string::npos) << said;
        EXPECT_NE(said.find(aside), std::string::npos) << said;
        // The new file must be valid JSON of its own, otherwise this load would report it as
        // unreadable again.
        MacPreferences reloaded(file);
        EXPECT_FALSE(reloaded.fileIsUnreadable());
        EXPECT_EQ(reloaded.unreadableFileFound(), "");
        EXPECT_TRUE(reloaded.restoreClipboardAfterPaste());
    }
}

TEST(MacPreferencesTest, TerminalListSplitsOnlyAtCommaLineFeedAndSpace) {
    EXPECT_TRUE(MacPreferences::splitTerminalList("").empty());
    EXPECT_TRUE(MacPreferences::splitTerminalList(" ,\n, ").empty());
    // The tab inside "a\tb" does not split it, while the no-break space at the end of "c" is
    // trimmed away. Splitting and trimming thus use different sets of characters.
    EXPECT_EQ(MacPreferences::splitTerminalList("a\tb,C c\u00a0"),
              (std::unordered_set<std::string>{"a\tb", "C", "c"}));
}

TEST(MacPreferencesTest, CacheLimitsConvertWithoutOverflow) {
    // A GB here is 2^30 bytes, so 2.0 gives 2 * 1,073,741,824 = 2,147,483,648.
    EXPECT_EQ(MacPreferences::bytesFromGB(2.0), 2'147'483'648ULL);
    EXPECT_EQ(MacPreferences::bytesFromGB(-1.0), 0u);
    // Converting a double beyond the range of uint64_t is undefined behaviour in C++, so values
    // too large have to saturate before the cast.
    EXPECT_EQ(MacPreferences::bytesFromGB(1e300), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(MacPreferences::bytesFromGB(std::numeric_limits<double>::infinity()), std::numeric_limits<std::uint64_t>::max());
    // NaN compares false with everything and would slip through plain range checks; it gives the
    // same bytes as the default of 2 GB.
    EXPECT_EQ(MacPreferences::bytesFromGB(std::nan("")), 2'147'483'648ULL);
}

TEST(MacPreferencesTest, StandardFileFollowsAnAbsoluteConfigHomeOnly) {
    EXPECT_EQ(MacPreferences::standardFile(std::string("/x/conf"), "/home/u"), "/x/conf/TalvixFennow/preferences.json");
    // A relative path would depend on the working directory, so it is ignored just like an unset
    // value.
    EXPECT_EQ(MacPreferences::standardFile(std::string("rel"), "/home/u"),
              "/home/u/.config/TalvixFennow/preferences.json");
    EXPECT_EQ(MacPreferences::standardFile(std::nullopt, "/home/u"), "/home/u/.config/TalvixFennow/preferences.json");
}

}  // namespace
}  // namespace fennow::test
