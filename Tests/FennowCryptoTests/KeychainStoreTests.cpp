/*
 * Runs the identity functions and the paired-device store against an in-memory keychain and then
 * looks at the raw items, so the checks cover what was written as well as what was returned. The
 * tests plant bytes with put, switch failures on or off, act through a store, and compare items by
 * peek. Several stores may share one keychain, which is how a second process is imitated. The rule
 * behind the failure tests is that an item which cannot be read, or cannot be backed up, must not
 * be overwritten, while the caller still gets a usable identity or list. A failure stays switched
 * on until it is cleared, so its place relative to construction and reload matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "FennowCrypto/CryptoEncoding.h"
#include "FennowCrypto/KeychainDeviceIdentityStore.h"
#include "FennowCrypto/KeychainPairedDeviceStore.h"
#include "FennowPlatform/KeychainInMemory.h"
#include "TestSupport.h"

namespace fennow {
namespace {

using testing_support::bytesOf;
using Source = KeychainDeviceIdentityStore::Source;

// The tests spell out backup accounts as literals: the account name plus ".unreadable", then
// ".unreadable.1", ".unreadable.2" and so on. Changing an account name here means changing those
// literals too.
const std::string identityService = "test.fennow.identity";
const std::string identityAccount = "device-identity-p256";
const std::string pairedService = "test.fennow.paired";
const std::string pairedAccount = "paired-devices-v1";

// Builds the exact bytes an identity item should hold. They are compared byte for byte, so the key
// order and the absence of spaces matter. The device id is not escaped, so it must not contain a
// quote or a backslash.
Bytes storedIdentity(const DeviceIdentity& identity) {
    return bytesOf("{\"deviceID\":\"" + identity.deviceID() + "\",\"privateKeyRaw\":\"" +
                   CryptoEncoding::base64Encode(identity.rawPrivateKeyRepresentation()) + "\"}");
}

// The optional fields stay unset and the key bytes are fixed, so two calls with the same arguments
// compare equal and a test can rebuild the record it expects.
PairedDeviceRecord record(std::string id, double time, std::string name = "Phone") {
    PairedDeviceRecord r;
    r.deviceID = std::move(id);
    r.displayName = std::move(name);
    r.platform = DevicePlatform::ios;
    r.publicKeyRaw = Bytes(64, 1);
    r.pairingSecret = Bytes(32, 2);
    r.lastConnectedAt = time;
    return r;
}

class KeychainStoreTest : public ::testing::Test {
protected:
    // The handler captures this fixture and collects the messages in order. It is registered
    // outside the object, which is why TearDown has to undo it.
    void SetUp() override {
        setKeychainDiagnosticHandler([this](std::string_view message) { diagnostics.emplace_back(message); });
    }
    // Without this, a message reported after the test would be appended to the diagnostics of a
    // destroyed fixture.
    void TearDown() override { setKeychainDiagnosticHandler(nullptr); }

    // With no group the key names the ungrouped item. The same service and account with a group is
    // a separate item, so both can exist side by side.
    KeychainItemKey identityKey(std::optional<std::string> group = std::nullopt) const {
        return {identityService, identityAccount, std::move(group)};
    }
    KeychainItemKey pairedKey(std::optional<std::string> group = std::nullopt) const {
        return {pairedService, pairedAccount, std::move(group)};
    }
    // Reads the list from the keychain item, bypassing what a store holds in memory. A missing
    // item and a stored empty list both give an empty result, and undecodable bytes make
    // decodeList throw.
    std::vector<PairedDeviceRecord> storedList(std::optional<std::string> group = std::nullopt) {
        auto data = keychain->peek(pairedKey(std::move(group)));
        if (!data) return {};
        return PairedDeviceRecord::decodeList(*data);
    }

    // Paired-device stores take this shared pointer, so two of them can work on the same items;
    // the identity functions are given a plain reference to it.
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    std::vector<std::string> diagnostics;
};

TEST_F(KeychainStoreTest, FirstStartCreatesAndLaterStartsLoadTheSameIdentity) {
    const auto first = KeychainDeviceIdentityStore::loadOrCreateWithSource(*keychain, identityService, identityAccount);
    EXPECT_EQ(first.source, Source::created);
    // The pattern is a lower-case version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(first.identity.deviceID(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    const auto second = KeychainDeviceIdentityStore::loadOrCreateWithSource(*keychain, identityService, identityAccount);
    EXPECT_EQ(second.source, Source::loaded);
    EXPECT_EQ(second.identity, first.identity);
    // The item holds the documented JSON.
    EXPECT_EQ(keychain->peek(identityKey()), storedIdentity(first.identity));
    // Whatever was reported, no message may contain the private key as Base64. With no messages at
    // all the loop has nothing to check.
    for (const auto& message : diagnostics) {
        EXPECT_EQ(message.find(CryptoEncoding::base64Encode(first.identity.rawPrivateKeyRepresentation())),
                  std::string::npos);
    }
}

// Each unusable item is kept under the next free backup account before it is replaced.
TEST_F(KeychainStoreTest, UnusableIdentityItemIsBackedUpThenReplaced) {
    // The key has 31 bytes where P-256 needs 32. Its JSON is well formed with both fields present,
    // so the key length alone makes the item unusable.
    const DeviceIdentity shortKey = DeviceIdentity::unchecked("old", Bytes(31, 7));
    // Four ways to be unusable: missing fields, a short key, text that is not JSON, and JSON of
    // the wrong type. They differ in their bytes so that each backup can be told from the others.
    const Bytes unusable[] = {bytesOf("{}"), storedIdentity(shortKey), bytesOf("not json"), bytesOf("[]")};
    const std::string backups[] = {"device-identity-p256.unreadable", "device-identity-p256.unreadable.1",
                                   "device-identity-p256.unreadable.2", "device-identity-p256.unreadable.3"};
    // Each round overwrites the identity created by the round before. At i = 2 the accounts
    // ".unreadable" and ".unreadable.1" are taken, so "not json" must land in ".unreadable.2". The
    // inner loop checks the older backups again to show that none was reused.
    for (std::size_t i = 0; i < std::size(unusable); ++i) {
        keychain->put(identityKey(), unusable[i]);
        const auto result = KeychainDeviceIdentityStore::loadOrCreateWithSource(*keychain, identityService, identityAccount);
        EXPECT_EQ(result.source, Source::created);
        // Loading again shows that the new identity reached the keychain and was not just
        // returned.
        EXPECT_EQ(KeychainDeviceIdentityStore::load(*keychain, identityService, identityAccount), result.identity);
        for (std::size_t k = 0; k <= i; ++k) {
            EXPECT_EQ(keychain->peek({identityService, backups[k], std::nullopt}), unusable[k]) << i << " " << k;
        }
    }

    // No backup, no replacement: the item stays as it is and the identity is for this run only.
    keychain->put(identityKey(), bytesOf("garbage"));
    // The loop has filled the first four backup accounts, so ".unreadable.4" is the next free one.
    // Only that account refuses writes; the identity account would still accept one, so the
    // unchanged garbage shows that the replacement was held back.
    keychain->setWriteFailureForAccount("device-identity-p256.unreadable.4");
    const auto result = KeychainDeviceIdentityStore::loadOrCreateWithSource(*keychain, identityService, identityAccount);
    EXPECT_EQ(result.source, Source::temporary);
    EXPECT_EQ(keychain->peek(identityKey()), bytesOf("garbage"));
}

TEST_F(KeychainStoreTest, UnreadableIdentityItemIsNeverOverwritten) {
    const DeviceIdentity stored("stored");
    keychain->put(identityKey(), storedIdentity(stored));
    // The item exists but cannot be read, which must not be treated like an absent item: creating
    // and storing a new identity here would destroy the good one.
    keychain->setReadFailure(KeychainStatus::interactionNotAllowed);
    const auto result = KeychainDeviceIdentityStore::loadOrCreateWithSource(*keychain, identityService, identityAccount);
    EXPECT_EQ(result.source, Source::temporary);
    EXPECT_NE(result.identity, stored);
    // Planting the item with put does not add to this count, so zero means that the load attempted
    // no write.
    EXPECT_EQ(keychain->writeCount(), 0u);
    keychain->setReadFailure(std::nullopt);
    EXPECT_EQ(KeychainDeviceIdentityStore::load(*keychain, identityService, identityAccount), stored);
    EXPECT_FALSE(diagnostics.empty());
}

TEST_F(KeychainStoreTest, FailedIdentityWriteGivesAnIdentityForThisRunOnly) {
    // The keychain is empty, so a new identity is made and only storing it fails. That gives
    // createdNotStored, while temporary is the result when an existing item stands in the way.
    keychain->setWriteFailure(KeychainStatus::ioError);
    const auto result = KeychainDeviceIdentityStore::loadOrCreateWithSource(*keychain, identityService, identityAccount);
    EXPECT_EQ(result.source, Source::createdNotStored);
    EXPECT_EQ(keychain->itemCount(), 0u);
}

TEST_F(KeychainStoreTest, AccessGroupFallsBackToTheUngroupedItem) {
    const DeviceIdentity plain("plain");
    keychain->put(identityKey(), storedIdentity(plain));
    // There is no grouped item yet, so the lookup goes on to the ungrouped one.
    EXPECT_EQ(KeychainDeviceIdentityStore::load(*keychain, identityService, identityAccount, "group.x"), plain);
    // A grouped item that is present but cannot be decoded does not end the lookup either. The
    // paired list behaves differently, as GroupedListWithoutFallbackOnceFound shows.
    keychain->put(identityKey("group.x"), bytesOf("{}"));
    EXPECT_EQ(KeychainDeviceIdentityStore::load(*keychain, identityService, identityAccount, "group.x"), plain);

    // save writes with the group; when that fails, once more without it.
    const DeviceIdentity next("next");
    KeychainDeviceIdentityStore::save(*keychain, next, identityService, identityAccount, "group.x");
    EXPECT_EQ(keychain->peek(identityKey("group.x")), storedIdentity(next));
    // A grouped save that succeeds leaves the ungrouped item as it was, so the two items now hold
    // different identities.
    EXPECT_EQ(keychain->peek(identityKey()), storedIdentity(plain));
}

TEST_F(KeychainStoreTest, PairedListRoundTripsThroughTheItem) {
    {
        // The inner scope destroys this store before the next one opens, so the second can only
        // know what was written to the item.
        KeychainPairedDeviceStore store(keychain, pairedService, pairedAccount);
        EXPECT_TRUE(store.allDevices().empty());
        store.upsert(record("b", 10));
        store.upsert(record("a", 30));
        store.upsert(record("c", 20));
        // Replaces "b" as a whole, including its time, which drops from 10 to 5. With "a" at 30
        // and "c" at 20, newest first gives a, c, b.
        store.upsert(record("b", 5, "renamed"));
    }
    KeychainPairedDeviceStore reopened(keychain, pairedService, pairedAccount);
    const auto all = reopened.allDevices();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].deviceID, "a");
    EXPECT_EQ(all[1].deviceID, "c");
    EXPECT_EQ(all[2], record("b", 5, "renamed"));

    // Removing an unknown id still writes the list once, with the same three records in it.
    const std::size_t writes = keychain->writeCount();
    reopened.remove("unknown");
    EXPECT_EQ(keychain->writeCount(), writes + 1);
    EXPECT_EQ(storedList().size(), 3u);
    reopened.remove("a");
    EXPECT_EQ(storedList().size(), 2u);
}

TEST_F(KeychainStoreTest, DuplicateIdsLoadAsTheLaterRecord) {
    // The position in the list decides, not the time: "second" wins although its time is 0 and
    // that of "first" is 1.
    keychain->put(pairedKey(), bytesOf(PairedDeviceRecord::encodeList({record("A", 1, "first"), record("B", 2),
                                                                       record("A", 0, "second")})));
    KeychainPairedDeviceStore store(keychain, pairedService, pairedAccount);
    EXPECT_EQ(store.allDevices().size(), 2u);
    EXPECT_EQ(store.device("A")->displayName, "second");
}

TEST_F(KeychainStoreTest, ReloadSeesWritesOfAnotherStore) {
    // Both stores load the empty keychain when they are constructed and then answer from memory,
    // so the first one does not notice the write of the second until reload.
    KeychainPairedDeviceStore first(keychain, pairedService, pairedAccount);
    KeychainPairedDeviceStore second(keychain, pairedService, pairedAccount);
    second.upsert(record("z", 1));
    EXPECT_FALSE(first.device("z").has_value());
    first.reload();
    EXPECT_TRUE(first.device("z").has_value());
}

TEST_F(KeychainStoreTest, UndecodableListIsBackedUpBeforeItIsReplaced) {
    // Valid JSON, but the id is a number. One bad record makes the whole list undecodable; the
    // store does not keep a part of it.
    const Bytes garbage = bytesOf("[{\"deviceID\": 1}]");
    keychain->put(pairedKey(), garbage);
    KeychainPairedDeviceStore store(keychain, pairedService, pairedAccount);
    EXPECT_TRUE(store.allDevices().empty());
    // The backup already exists before the first change, so it is made while loading. That is what
    // allows the upsert below to replace the item.
    EXPECT_EQ(keychain->peek({pairedService, "paired-devices-v1.unreadable", std::nullopt}), garbage);
    store.upsert(record("n", 1));
    EXPECT_EQ(storedList(), std::vector<PairedDeviceRecord>{record("n", 1)});
}

// A second corruption gets its own backup; the same corruption seen again is not copied twice.
TEST_F(KeychainStoreTest, EachUndecodableListKeepsItsOwnBackup) {
    const Bytes first = bytesOf("first garbage");
    const Bytes second = bytesOf("[1]");
    keychain->put(pairedKey(), first);
    KeychainPairedDeviceStore store(keychain, pairedService, pairedAccount);
    store.reload();  // still the same bytes: no second copy
    store.upsert(record("n", 1));
    // By now the upsert has stored a valid list, so this is a new corruption with other bytes.
    keychain->put(pairedKey(), second);
    store.reload();
    EXPECT_TRUE(store.isLoaded());
    EXPECT_EQ(keychain->peek({pairedService, "paired-devices-v1.unreadable", std::nullopt}), first);
    EXPECT_EQ(keychain->peek({pairedService, "paired-devices-v1.unreadable.1", std::nullopt}), second);
    // Had the first reload copied the same bytes again, they would sit in ".unreadable.1" and the
    // second garbage would have moved on to ".unreadable.2".
    EXPECT_FALSE(keychain->peek({pairedService, "paired-devices-v1.unreadable.2", std::nullopt}).has_value());
}

// A pairing whose write failed is neither lost nor replaced by a reload; it is written once the keychain works,
// merged with what another process stored meanwhile.
TEST_F(KeychainStoreTest, FailedWriteStaysUnsavedAcrossReloadsUntilWritten) {
    KeychainPairedDeviceStore store(keychain, pairedService, pairedAccount);
    store.upsert(record("kept", 1));
    // Opened while the item holds just "kept", so this store goes on believing in that record
    // whatever the first store does.
    KeychainPairedDeviceStore other(keychain, pairedService, pairedAccount);
    keychain->setWriteFailure(KeychainStatus::ioError);
    store.upsert(record("new", 2));
    store.remove("kept");
    EXPECT_TRUE(store.hasUnsavedChanges());
    // The read works and still returns "kept" alone. The two unsaved changes have to be applied
    // over it, or the new pairing would vanish and the removed one would come back.
    store.reload();
    EXPECT_TRUE(store.device("new").has_value());
    EXPECT_FALSE(store.device("kept").has_value());

    keychain->setWriteFailure(std::nullopt);
    other.upsert(record("elsewhere", 3));  // written with "kept" still in it
    // The item now holds "kept" and "elsewhere". Applying the pending upsert of "new" and the
    // pending removal of "kept" leaves "elsewhere" and "new". A plain union of both lists would
    // bring "kept" back, so removals have to be remembered as well.
    store.reload();
    EXPECT_FALSE(store.hasUnsavedChanges());
    std::vector<std::string> ids;
    for (const auto& r : storedList()) ids.push_back(r.deviceID);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"elsewhere", "new"}));
    EXPECT_EQ(KeychainPairedDeviceStore(keychain, pairedService, pairedAccount).allDevices().size(), 2u);
}

TEST_F(KeychainStoreTest, UndecodableListIsLeftAloneWhenTheBackupFails) {
    const Bytes garbage = bytesOf("garbage");
    keychain->put(pairedKey(), garbage);
    // Only the backup account fails. Writing the list itself would succeed, so the garbage staying
    // in place is the store's own decision.
    keychain->setWriteFailureForAccount("paired-devices-v1.unreadable");
    KeychainPairedDeviceStore store(keychain, pairedService, pairedAccount);
    EXPECT_FALSE(store.isLoaded());
    // The change lives in memory only, where it is visible through allDevices.
    store.upsert(record("n", 1));
    EXPECT_EQ(store.allDevices().size(), 1u);
    EXPECT_EQ(keychain->peek(pairedKey()), garbage);
}

TEST_F(KeychainStoreTest, UnreadableListIsMergedOnceItCanBeRead) {
    keychain->put(pairedKey(), bytesOf(PairedDeviceRecord::encodeList({record("old1", 1), record("old2", 2)})));
    keychain->setReadFailure(KeychainStatus::notAvailable);
    KeychainPairedDeviceStore store(keychain, pairedService, pairedAccount);
    EXPECT_FALSE(store.isLoaded());
    store.upsert(record("new", 3));
    // The store has not seen "old1", since its list could not be read. The removal must be
    // recorded all the same, so that the later merge can apply it.
    store.remove("old1");
    EXPECT_EQ(keychain->writeCount(), 0u);  // nothing written over what could not be read

    keychain->setReadFailure(std::nullopt);
    // The merge takes old1 and old2 from the item, adds "new" and drops "old1", then writes the
    // result.
    store.reload();
    EXPECT_TRUE(store.isLoaded());
    // Sorted because the check is about which ids were stored, not about their order in the item.
    const auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& r : storedList()) out.push_back(r.deviceID);
        std::sort(out.begin(), out.end());
        return out;
    }();
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "old2"}));
    EXPECT_EQ(store.allDevices().size(), 2u);
}

TEST_F(KeychainStoreTest, ReloadThatCannotReadTheListNeverLetsAWriteReplaceIt) {
    KeychainPairedDeviceStore store(keychain, pairedService, pairedAccount);
    store.upsert(record("a", 1));
    ASSERT_TRUE(store.isLoaded());

    // The item turns undecodable behind the store's back and cannot be backed up.
    const Bytes garbage = bytesOf("garbage");
    keychain->put(pairedKey(), garbage);
    keychain->setWriteFailureForAccount("paired-devices-v1.unreadable");
    // The store was loaded before and loses that state here, while "a" stays in memory. From now
    // on changes must not be written, or they would replace bytes of which no copy exists.
    store.reload();
    EXPECT_FALSE(store.isLoaded());
    store.upsert(record("b", 2));
    EXPECT_EQ(keychain->peek(pairedKey()), garbage);
    EXPECT_EQ(store.allDevices().size(), 2u);

    // A reload whose read fails keeps the list in memory and writes nothing either.
    keychain->put(pairedKey(), bytesOf(PairedDeviceRecord::encodeList({record("a", 1)})));
    KeychainPairedDeviceStore other(keychain, pairedService, pairedAccount);
    ASSERT_TRUE(other.isLoaded());
    keychain->setReadFailure(KeychainStatus::notAvailable);
    // Taken after the setup, so the comparison covers just the reload and the upsert. Memory then
    // holds "a" and "c" while the item still holds "a".
    const auto writes = keychain->writeCount();
    other.reload();
    other.upsert(record("c", 3));
    EXPECT_EQ(keychain->writeCount(), writes);
    EXPECT_EQ(other.allDevices().size(), 2u);
}

TEST_F(KeychainStoreTest, GroupedListWithoutFallbackOnceFound) {
    keychain->put(pairedKey(), bytesOf(PairedDeviceRecord::encodeList({record("plain", 1)})));
    {
        // No grouped item exists yet, so the list comes from the ungrouped one.
        KeychainPairedDeviceStore onlyPlain(keychain, pairedService, pairedAccount, "group.x");
        EXPECT_EQ(onlyPlain.allDevices().size(), 1u);
    }
    // Once a grouped item exists it decides the result, even if it cannot be decoded. The list is
    // then empty instead of showing "plain" from the ungrouped item.
    keychain->put(pairedKey("group.x"), bytesOf("{}"));
    KeychainPairedDeviceStore grouped(keychain, pairedService, pairedAccount, "group.x");
    EXPECT_TRUE(grouped.allDevices().empty());
    // The undecodable grouped item was kept in the grouped backup account.
    EXPECT_EQ(keychain->peek({pairedService, "paired-devices-v1.unreadable", "group.x"}), bytesOf("{}"));
}

// Four threads add 25 records each under ids such as "2-17", which do not collide, so exactly 100
// must remain. A lost update would leave fewer.
TEST_F(KeychainStoreTest, ConcurrentOperationsAreSerialised) {
    KeychainPairedDeviceStore store(keychain, pairedService, pairedAccount);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. The store is captured by reference and outlives them, as all are joined
        // below.
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 25; ++i) {
                std::string id = std::to_string(t);
                id += '-';
                id += std::to_string(i);
                store.upsert(record(id, i));
                (void)store.allDevices();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store.allDevices().size(), 100u);
    // The item must hold all 100 records as well, so an older snapshot may not be written after a
    // newer one.
    EXPECT_EQ(storedList().size(), 100u);
}

}  // namespace
}  // namespace fennow
