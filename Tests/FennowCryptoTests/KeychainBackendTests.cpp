/*
 * Runs one set of item rules and one restart scenario over the in-memory, file and Secret Service
 * keychains, then tests how a backend is selected and remembered. The helpers at the top hold the
 * shared checks, and each backend test passes its keychain to them. Selection tests use a
 * temporary folder and a fake service, while the tests of the real service run only when
 * environment variables ask for them. The recurring rule is that a failed read must stay distinct
 * from a missing item, since a missing identity is replaced by a new one. The test that locks the
 * real collection has to come after the others that use it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/CryptoPrimitives.h"
#include "FennowCrypto/KeychainDeviceIdentityStore.h"
#include "FennowCrypto/KeychainPairedDeviceStore.h"
#include "FennowPlatform/KeychainFileStore.h"
#include "FennowPlatform/KeychainInMemory.h"
#include "FennowPlatform/KeychainSecretService.h"
#include "FennowPlatform/KeychainSelection.h"
#include "TestSupport.h"

namespace fennow {
namespace {

namespace fs = std::filesystem;
using testing_support::bytesOf;

// Owns a fresh directory for the length of a test and deletes it with its contents on destruction,
// also when an assertion ends the test early.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "fennow-keychain-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer, and path_ is taken only afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

mode_t modeOf(const fs::path& path) {
    struct stat st {};
    // lstat looks at a symbolic link itself and not its target. A failure gives 0, which matches
    // none of the expected modes, so a missing file fails the comparison.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // Drops the file type and keeps the permission bits plus setuid, setgid and sticky, so a stray
    // special bit is noticed too.
    return st.st_mode & 07777;
}

bool envFlag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

/// The Secret Service tests run only where a test Secret Service was started for them (never against the
/// user's own keyring). FENNOW_REQUIRE_SECRET_SERVICE=1 turns a missing service into a failure.
bool secretServiceUsable(std::string& why) {
    // Checked before anything contacts the session bus, so without the opt-in the service is not
    // even probed.
    if (!envFlag("FENNOW_TEST_SECRET_SERVICE")) {
        why = "FENNOW_TEST_SECRET_SERVICE is not 1 (run run-secret-service-tests.sh)";
        return false;
    }
    if (!SecretServiceKeychain::serviceAnswers()) {
        why = "no Secret Service answers on the session bus";
        return false;
    }
    return true;
}

// FAIL and GTEST_SKIP return from the enclosing function, so this must be expanded in the test
// body itself, ahead of any keychain use. In a helper it would leave only the helper and the test
// would carry on. FAIL comes first because its return keeps a required run from being marked as
// skipped.
#define REQUIRE_SECRET_SERVICE()                                                   \
    do {                                                                           \
        std::string why;                                                           \
        if (!secretServiceUsable(why)) {                                           \
            if (envFlag("FENNOW_REQUIRE_SECRET_SERVICE")) FAIL() << why;           \
            GTEST_SKIP() << why;                                                   \
        }                                                                          \
    } while (false)

/// Unique per run so repeated runs never meet old items.
std::string uniqueService(const char* what) {
    // Six random bytes add twelve hex digits to the name.
    return std::string("test.fennow.") + what + "." + CryptoEncoding::hexLower(CryptoPrimitives::randomBytes(6));
}

/// The item semantics every backend must keep.
void checkItemContract(Keychain& keychain) {
    // The two keys differ only in the group, so a backend that leaves the group out of its lookup
    // mixes them up. Both items are removed by the end; the file store test relies on that when it
    // counts files.
    const KeychainItemKey key{uniqueService("contract"), "account", std::nullopt};
    const KeychainItemKey grouped{key.service, key.account, "group.x"};
    // Starts with a zero byte and holds another inside, so a backend that treats data as a C
    // string would lose content.
    const Bytes binary{0x00, 0xFF, 0x10, 0x00, 'a'};

    EXPECT_TRUE(keychain.read(key).isNotFound());
    // Updating a missing item must report that and create nothing, or the add on the next line
    // would not meet an empty slot.
    EXPECT_EQ(keychain.update(key, binary), KeychainStatus::itemNotFound);
    EXPECT_EQ(keychain.add(key, binary), KeychainStatus::success);
    auto read = keychain.read(key);
    // Ends this helper only, not the calling test, but the failure is still recorded.
    ASSERT_TRUE(read.isFound());
    EXPECT_EQ(read.data, binary);

    EXPECT_TRUE(keychain.read(grouped).isNotFound()) << "a grouped key must not match the ungrouped item";
    EXPECT_EQ(keychain.add(grouped, bytesOf("grouped")), KeychainStatus::success);
    EXPECT_EQ(keychain.update(key, bytesOf("second")), KeychainStatus::success);
    EXPECT_EQ(keychain.read(key).data, bytesOf("second"));
    // The ungrouped item has just been changed, so this shows that the update did not spill over
    // into the grouped one.
    EXPECT_EQ(keychain.read(grouped).data, bytesOf("grouped"));

    EXPECT_EQ(keychain.remove(key), KeychainStatus::success);
    EXPECT_TRUE(keychain.read(key).isNotFound());
    EXPECT_TRUE(keychain.read(grouped).isFound());
    EXPECT_EQ(keychain.remove(grouped), KeychainStatus::success);
}

/// The two stores of the companion over a backend, across "restarts" (new store objects).
void checkStoresSurviveRestart(const std::shared_ptr<Keychain>& keychain) {
    const std::string identityService = uniqueService("identity");
    const std::string pairedService = uniqueService("paired");
    // The first call finds nothing and creates an identity. The second uses the same service and
    // account and must load an equal one, which shows that the first call stored it.
    const auto created = KeychainDeviceIdentityStore::loadOrCreateWithSource(*keychain, identityService,
                                                                               "device-identity-p256");
    EXPECT_EQ(created.source, KeychainDeviceIdentityStore::Source::created);
    const auto loaded = KeychainDeviceIdentityStore::loadOrCreateWithSource(*keychain, identityService,
                                                                              "device-identity-p256");
    EXPECT_EQ(loaded.source, KeychainDeviceIdentityStore::Source::loaded);
    EXPECT_EQ(loaded.identity, created.identity);

    PairedDeviceRecord record;
    record.deviceID = "phone-1";
    record.displayName = "Phone ☎";
    record.platform = DevicePlatform::android;
    record.publicKeyRaw = created.identity.publicKeyRaw();
    record.pairingSecret = CryptoPrimitives::randomBytes(32);
    record.lastKnownPort = 4242;
    // The fraction .125 is 1/8, which binary floating point holds exactly, so the whole record can
    // be compared for equality after the round trip.
    record.lastConnectedAt = 800000000.125;
    {
        // The inner scope destroys this store before the next one opens, so the record can only
        // arrive through the keychain and not from memory held by the object.
        KeychainPairedDeviceStore store(keychain, pairedService, "paired-devices-v1");
        store.upsert(record);
    }
    KeychainPairedDeviceStore reopened(keychain, pairedService, "paired-devices-v1");
    EXPECT_EQ(reopened.allDevices(), std::vector<PairedDeviceRecord>{record});
}

TEST(KeychainBackends, InMemoryKeepsTheItemContract) {
    InMemoryKeychain keychain;
    checkItemContract(keychain);
}

TEST(KeychainBackends, FileStoreKeepsTheItemContractAndPrivateModes) {
    TempFolder temp;
    // The umask belongs to the whole process, so the old value is put back once the files exist.
    // With 0 nothing is masked out, and the modes seen below are the ones the store asked for.
    const mode_t previous = ::umask(0);  // modes must not depend on a lax umask
    // None of the three levels exists yet, so the store must create them, and the parent is
    // checked for mode 0700 as well.
    const fs::path folder = temp.path() / "data" / "TalvixFennow" / "keychain";
    auto keychain = std::make_shared<FileKeychain>(folder);
    checkItemContract(*keychain);
    checkStoresSurviveRestart(keychain);
    ::umask(previous);

    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder.parent_path()), 0700u);
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        ++files;
        // A leading dot counts as the mark of a temporary file here, so no finished item may have
        // such a name.
        EXPECT_NE(entry.path().filename().string().front(), '.') << "temporary file left behind";
        EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
    }
    // The contract check removed its own items, so only what the restart check stored is left.
    EXPECT_EQ(files, 2u);  // the identity item and the paired list
}

TEST(KeychainBackends, FileStoreTellsAFailedReadFromAMissingItem) {
    TempFolder temp;
    FileKeychain keychain(temp.path());
    const KeychainItemKey key{"svc/with:odd chars", "acc~1", std::nullopt};
    ASSERT_TRUE(keychain.read(key).isNotFound());
    // A directory under the item's name makes reading fail even for root, whom permission bits
    // would not stop. Reporting this as not found would lead the identity store to create a new
    // identity in place of the existing one.
    fs::create_directory(temp.path() / *FileKeychain::fileName(key));  // present but not readable as a file
    const auto read = keychain.read(key);
    EXPECT_TRUE(read.isFailed());
    EXPECT_NE(read.status, KeychainStatus::itemNotFound);
}

TEST(KeychainBackends, FileNamesKeepKeysApart) {
    // Joined with a plain ~ and no escaping, all three keys would become a~b~c and share one file.
    const auto a = FileKeychain::fileName({"a~b", "c", std::nullopt});
    const auto b = FileKeychain::fileName({"a", "b~c", std::nullopt});
    const auto c = FileKeychain::fileName({"a", "b", "c"});
    const auto hidden = FileKeychain::fileName({".x", "../y", std::nullopt});
    // fileName returns an optional, so all four results are checked before they are dereferenced.
    ASSERT_TRUE(a && b && c && hidden);
    EXPECT_NE(*a, *b);
    EXPECT_NE(*b, *c);
    // A leading dot would look like a temporary file, and a slash would let "../y" point outside
    // the store's folder.
    EXPECT_NE(hidden->front(), '.');
    EXPECT_EQ(hidden->find('/'), std::string::npos);
    // Common Linux file systems limit a name to 255 bytes. A key that is too long gets no name at
    // all, since a shortened one could collide with another key.
    EXPECT_FALSE(FileKeychain::fileName({std::string(300, 'x'), "a", std::nullopt}).has_value());
}

class KeychainSelectionTest : public ::testing::Test {
protected:
    // Each call builds a new environment over the same folder, so a choice file written by one
    // selection is found by the next. The argument sets only what the service probe will report.
    KeychainSelectionEnvironment environment(bool answers) {
        KeychainSelectionEnvironment env;
        env.choiceFile = temp.path() / "config" / "TalvixFennow" / "keychain-backend";
        env.fileStoreFolder = temp.path() / "data" / "TalvixFennow" / "keychain";
        env.secretServiceAnswers = [answers] { return answers; };
        // Hands out the fixture's own object, so tests can recognise the chosen keychain by
        // pointer.
        env.makeSecretService = [this] { return fakeSecretService; };
        return env;
    }
    void SetUp() override {
        // The handler captures this fixture, so TearDown has to clear it before the object goes
        // away. Messages arrive as views and are copied into strings.
        setKeychainDiagnosticHandler([this](std::string_view m) { diagnostics.emplace_back(m); });
    }
    void TearDown() override { setKeychainDiagnosticHandler(nullptr); }

    TempFolder temp;
    std::shared_ptr<InMemoryKeychain> fakeSecretService = std::make_shared<InMemoryKeychain>();
    std::vector<std::string> diagnostics;
};

TEST_F(KeychainSelectionTest, ChoiceIsMadeOnceAndRemembered) {
    auto first = selectKeychain(environment(false));
    EXPECT_EQ(first.kind, KeychainBackendKind::fileStore);
    EXPECT_FALSE(first.remembered);
    EXPECT_EQ(first.keychain->backendName(), "file");
    // The first selection must write the choice file, readable by its owner only.
    EXPECT_EQ(modeOf(environment(false).choiceFile), 0600u);

    // The Secret Service answering later does not switch the backend silently.
    auto later = selectKeychain(environment(true));
    EXPECT_EQ(later.kind, KeychainBackendKind::fileStore);
    EXPECT_TRUE(later.remembered);
    ASSERT_FALSE(diagnostics.empty());
    // The latest message has to name the backend in use, which tells the user why the service was
    // passed over.
    EXPECT_NE(diagnostics.back().find("file"), std::string::npos);
}

TEST_F(KeychainSelectionTest, SecretServiceIsPreferredWhenItAnswersFirst) {
    auto first = selectKeychain(environment(true));
    EXPECT_EQ(first.kind, KeychainBackendKind::secretService);
    EXPECT_EQ(first.keychain, fakeSecretService);
    // The service no longer answers, yet the remembered choice stands. Falling back to files would
    // open an empty store and lose sight of the identity kept in the service.
    auto later = selectKeychain(environment(false));
    EXPECT_EQ(later.kind, KeychainBackendKind::secretService);
    EXPECT_EQ(later.keychain, fakeSecretService);
}

TEST_F(KeychainSelectionTest, UnreadableChoiceMakesEveryCallFail) {
    const auto env = environment(true);
    // The folder is made by hand because the choice file is written here before any selection has
    // run.
    fs::create_directories(env.choiceFile.parent_path());
    { std::ofstream(env.choiceFile) << "something-else\n"; }
    auto selection = selectKeychain(env);
    EXPECT_FALSE(selection.kind.has_value());
    // The keychain pointer is still usable although kind is empty: every call on it reports
    // failure, not absence, so callers need no separate null case.
    EXPECT_TRUE(selection.keychain->read({"s", "a", std::nullopt}).isFailed());
    EXPECT_NE(selection.keychain->add({"s", "a", std::nullopt}, bytesOf("x")), KeychainStatus::success);
    // The identity store then runs with a temporary identity and writes nothing.
    const auto result = KeychainDeviceIdentityStore::loadOrCreateWithSource(*selection.keychain, "s", "a");
    EXPECT_EQ(result.source, KeychainDeviceIdentityStore::Source::temporary);
}

// MARK: - Against a real Secret Service (started by run-secret-service-tests.sh)

TEST(SecretServiceKeychain, KeepsTheItemContract) {
    REQUIRE_SECRET_SERVICE();
    SecretServiceKeychain keychain;
    checkItemContract(keychain);
}

TEST(SecretServiceKeychain, StoresSurviveRestart) {
    REQUIRE_SECRET_SERVICE();
    checkStoresSurviveRestart(std::make_shared<SecretServiceKeychain>());
}

TEST(SecretServiceKeychain, DefaultSelectionPicksItAndRemembersIt) {
    REQUIRE_SECRET_SERVICE();
    // The script points XDG_CONFIG_HOME and XDG_DATA_HOME at its own temporary folders.
    auto environment = KeychainSelectionEnvironment::standard();
    ASSERT_TRUE(environment.has_value());
    std::error_code ignored;
    // Clears a choice left by an earlier run, so that selection really decides afresh. A file that
    // is not there is fine.
    fs::remove(environment->choiceFile, ignored);
    auto selection = selectDefaultKeychain();
    EXPECT_EQ(selection.kind, KeychainBackendKind::secretService);
    EXPECT_EQ(selection.keychain->backendName(), "secret-service");
    auto again = selectDefaultKeychain();
    // The second call must take its answer from the choice file written by the first.
    EXPECT_TRUE(again.remembered);
    EXPECT_EQ(again.kind, KeychainBackendKind::secretService);
}

// Locks the default collection for the rest of the daemon's life (it cannot be unlocked without a prompt): keep
// this the last test of the suite.
TEST(SecretServiceKeychain, LockedItemIsAFailedReadNeverAbsent) {
    REQUIRE_SECRET_SERVICE();
    SecretServiceKeychain keychain;
    const KeychainItemKey key{uniqueService("locked"), "device-identity-p256", std::nullopt};
    const Bytes stored = bytesOf("stored");
    // Must succeed before the lock below; otherwise a failed read would prove nothing about locked
    // items.
    ASSERT_EQ(keychain.add(key, stored), KeychainStatus::success);
    ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets"
                          " --method org.freedesktop.Secret.Service.Lock \"['/org/freedesktop/secrets/aliases/default']\""
                          " >/dev/null"),
              0);
    // The unlock prompt cannot be shown here, so the item stays locked.
    EXPECT_TRUE(keychain.read(key).isFailed());
    // Even with the collection locked, a key that was never stored must be told apart from one
    // that is merely out of reach.
    EXPECT_TRUE(keychain.read({uniqueService("never-stored"), "account", std::nullopt}).isNotFound());
    // The identity store then runs with a temporary identity and writes nothing over the item.
    const auto result = KeychainDeviceIdentityStore::loadOrCreateWithSource(keychain, key.service, key.account);
    EXPECT_EQ(result.source, KeychainDeviceIdentityStore::Source::temporary);
}

// MARK: - With a Secret Service that cannot serve (run-secret-service-tests.sh: a daemon whose keyring was never
// unlocked, then no session bus at all)

std::string unavailableMode() {
    const char* mode = std::getenv("FENNOW_TEST_SECRET_SERVICE_UNAVAILABLE");
    // An unset variable becomes an empty string, which matches neither mode.
    return mode ? mode : "";
}

// Accepts just the two named modes. Like the macro above, it returns from the test and so belongs
// at its start.
#define REQUIRE_UNAVAILABLE_MODE()                                                               \
    do {                                                                                         \
        if (unavailableMode() != "locked" && unavailableMode() != "unreachable") {               \
            const char* why = "FENNOW_TEST_SECRET_SERVICE_UNAVAILABLE is not locked/unreachable"; \
            if (envFlag("FENNOW_REQUIRE_SECRET_SERVICE")) FAIL() << why;                          \
            GTEST_SKIP() << why;                                                                 \
        }                                                                                        \
    } while (false)

TEST(SecretServiceUnavailable, FirstUseFallsBackToTheFileStore) {
    REQUIRE_UNAVAILABLE_MODE();
    // This holds in both modes: a daemon that is on the bus but whose keyring was never unlocked
    // does not count as answering.
    EXPECT_FALSE(SecretServiceKeychain::serviceAnswers());
    auto environment = KeychainSelectionEnvironment::standard();
    ASSERT_TRUE(environment.has_value());
    std::error_code ignored;
    // With a remembered choice this would not be a first use, and the fallback would not be tried.
    fs::remove(environment->choiceFile, ignored);
    auto selection = selectDefaultKeychain();
    EXPECT_EQ(selection.kind, KeychainBackendKind::fileStore);
    const auto result = KeychainDeviceIdentityStore::loadOrCreateWithSource(*selection.keychain, uniqueService("id"),
                                                                              "device-identity-p256");
    // Created, and not temporary, means that the file store accepted the new identity.
    EXPECT_EQ(result.source, KeychainDeviceIdentityStore::Source::created);
    EXPECT_EQ(modeOf(environment->fileStoreFolder), 0700u);
    // Removes the file choice this selection has just recorded, so later runs start without it.
    fs::remove(environment->choiceFile, ignored);
}

TEST(SecretServiceUnavailable, RememberedSecretServiceIsNeverReplacedSilently) {
    REQUIRE_UNAVAILABLE_MODE();
    auto environment = KeychainSelectionEnvironment::standard();
    ASSERT_TRUE(environment.has_value());
    // The folder may not exist yet, and opening the output stream would not create it.
    fs::create_directories(environment->choiceFile.parent_path());
    { std::ofstream(environment->choiceFile) << "secret-service\n"; }
    auto selection = selectDefaultKeychain();
    EXPECT_EQ(selection.kind, KeychainBackendKind::secretService);
    EXPECT_TRUE(selection.remembered);
    const KeychainItemKey key{uniqueService("id"), "device-identity-p256", std::nullopt};
    // Without a bus a read has to fail. In locked mode the outcome of this read is left open, so
    // it is asserted for the unreachable case alone.
    if (unavailableMode() == "unreachable") {
        EXPECT_TRUE(selection.keychain->read(key).isFailed());
    }
    const auto result = KeychainDeviceIdentityStore::loadOrCreateWithSource(*selection.keychain, key.service, key.account);
    // The exact source may vary with the way the service fails. What matters is that the identity
    // is neither reported as loaded nor as safely stored.
    EXPECT_TRUE(result.source == KeychainDeviceIdentityStore::Source::temporary ||
                result.source == KeychainDeviceIdentityStore::Source::createdNotStored);
    std::error_code ignored;
    fs::remove(environment->choiceFile, ignored);
}

}  // namespace
}  // namespace fennow
