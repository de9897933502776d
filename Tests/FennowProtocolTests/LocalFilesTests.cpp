/*
 * Exercises the LocalFiles helpers on a real file system and checks both their errno results and
 * what is left on disk. The fixture gives each of its tests a fresh temporary folder, and
 * entryCount reveals leftover temporaries there. Several tests change state of the whole process,
 * such as the umask, environment variables, a signal handler or a resource limit, and put it back
 * before they end, because later tests run in the same process.
 */
#include "FennowProtocol/LocalFiles.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "FennowProtocol/Bytes.h"
#include "FennowProtocol/FennowConstants.h"
#define FENNOW_DEFINE_INJECTED_SYSCALLS
#include "InjectedSyscallFailures.h"

namespace fennow {
namespace {

namespace fs = std::filesystem;

class LocalFilesTest : public ::testing::Test {
protected:
    LocalFilesTest() {
        // mkdtemp replaces the X characters in place, so it needs a writable string, which holds
        // the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "fennow-files-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir = pattern;
    }
    ~LocalFilesTest() override {
        // With an error_code, remove_all reports failure without throwing; an exception leaving a
        // destructor would end the test program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::size_t entryCount() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    static std::string read(const fs::path& file) { return LocalFiles::readWholeFile(file).data.value_or("<none>"); }

    fs::path dir;
};

// Sets an environment variable for the scope of a test.
class ScopedEnvironment {
public:
    // Passing null removes the variable. The old value is copied because setenv may invalidate the
    // pointer from getenv. The name is kept as a bare pointer and must outlive this object, as
    // string literals do.
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        if (value != nullptr) ::setenv(name, value, 1); else ::unsetenv(name);
    }
    // A variable that was unset before is removed again, not left as an empty string, which
    // programs can tell apart.
    ~ScopedEnvironment() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1); else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(LocalFiles, HomeFolderComesFromThePasswordDatabaseNeverFromHOME) {
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const ScopedEnvironment home("HOME", "/somewhere/else");
    // A relative path here must be ignored, so the lookups below fall back to .local/share under
    // the home folder of the password entry.
    const ScopedEnvironment data("XDG_DATA_HOME", "relative/is/ignored");
    EXPECT_EQ(LocalFiles::homeFolder(), fs::path(entry->pw_dir));
    EXPECT_EQ(FennowConstants::applicationSupportDirectory(), (fs::path(entry->pw_dir) / ".local/share").string());
    EXPECT_EQ(LocalFiles::xdgFolder("XDG_DATA_HOME", ".local/share"), fs::path(entry->pw_dir) / ".local/share");
}

TEST(Bytes, HexIsLowerCaseTwoDigitsPerByte) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hexLower(bytes), "000fa0ff");
    EXPECT_EQ(hexLower(ByteView()), "");
}

TEST_F(LocalFilesTest, AtomicWriteReplacesOrKeepsWithTheModeFromCreation) {
    // Pins the mask so that the expected modes do not depend on the caller's shell. 022 clears
    // group and other write, so 0640 passes unchanged, while a mask of 077 would turn it into
    // 0600.
    const mode_t savedMask = ::umask(022);
    const fs::path file = dir / "item";
    EXPECT_EQ(LocalFiles::writeFileAtomically(file, "first", 0640), 0);
    EXPECT_EQ(read(file), "first");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // With keep, an existing file is reported as EEXIST and its content stays.
    EXPECT_EQ(LocalFiles::writeFileAtomically(file, "second", 0600, LocalFiles::ExistingFile::keep), EEXIST);
    EXPECT_EQ(read(file), "first");
    // Replacing does not carry over the old mode: the file had 0640 and ends up readable and
    // writable by its owner only.
    EXPECT_EQ(LocalFiles::writeFileAtomically(file, "third"), 0);
    EXPECT_EQ(read(file), "third");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entryCount(), 1u) << "no temporary file is left";
    ::umask(savedMask);

    EXPECT_EQ(LocalFiles::writeFileAtomically(dir / "missing" / "item", "x"), ENOENT);
    // The link points at a file that exists and can be read, so ELOOP can only come from the link
    // itself.
    fs::create_symlink(dir / "item", dir / "link");
    EXPECT_EQ(LocalFiles::readWholeFile(dir / "link").error, ELOOP) << "a link is never read through";
}

TEST_F(LocalFilesTest, MovingNeverReplacesAlsoWhereTheFileSystemRefusesRenameFlags) {
    // NFS, ecryptfs and 9p answer EINVAL to RENAME_NOREPLACE: the move still happens, and still
    // never over an existing file.
    for (const int refused : {0, EINVAL}) {
        SCOPED_TRACE(refused == 0 ? "flags taken" : "flags refused");
        // Declared inside the loop body, so each pass has its own setting and the first does not
        // affect the second.
        test::injected::Injection injection(test::injected::renameFlagsErrno, refused);
        std::ofstream(dir / "from") << "new";
        std::ofstream(dir / "taken") << "old";
        EXPECT_EQ(LocalFiles::moveWithoutReplacing(dir / "from", dir / "taken"), EEXIST);
        EXPECT_EQ(read(dir / "from"), "new");
        EXPECT_EQ(read(dir / "taken"), "old");
        EXPECT_EQ(LocalFiles::moveWithoutReplacing(dir / "from", dir / "free"), 0);
        EXPECT_FALSE(fs::exists(dir / "from"));
        EXPECT_EQ(read(dir / "free"), "new");
        EXPECT_EQ(LocalFiles::moveWithoutReplacing(dir / "gone", dir / "other"), ENOENT);
        // The two entries are "free" and "taken", so neither the refused move nor the failed one
        // left anything extra.
        EXPECT_EQ(entryCount(), 2u);
        // The next pass needs an empty folder: if "free" were still there, the move to it would
        // give EEXIST instead of 0.
        fs::remove(dir / "free");
        fs::remove(dir / "taken");
    }
}

TEST_F(LocalFilesTest, FailedAtomicWriteLeavesTheOldFileAndNoTemporary) {
    const fs::path file = dir / "index";
    ASSERT_EQ(LocalFiles::writeFileAtomically(file, "old"), 0);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ kills the process when a write passes the size limit. Ignored, it lets
    // the write fail with EFBIG.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Just the soft limit is lowered, so it can be raised again without privileges. The 10,000
    // bytes written below exceed 4,096, so the write fails partway, after the old file was stored
    // in full.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The result is kept and checked after the limit and the handler are restored, so a failed
    // check cannot leave the process restricted.
    const int error = LocalFiles::writeFileAtomically(file, std::string(10'000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(read(file), "old");
    EXPECT_EQ(entryCount(), 1u);
}

TEST_F(LocalFilesTest, PrivateFoldersAreMadeWith0700AndAFileInTheWayIsReported) {
    const fs::path folder = dir / "a" / "b";
    EXPECT_EQ(LocalFiles::makePrivateFolders(folder), 0);
    // The second call finds the folder in place, which counts as success.
    EXPECT_EQ(LocalFiles::makePrivateFolders(folder), 0);
    // The parent made on the way gets the same private mode as the last folder.
    EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(LocalFiles::makePrivateFolders(dir / "file"), ENOTDIR);
}

}  // namespace
}  // namespace fennow
