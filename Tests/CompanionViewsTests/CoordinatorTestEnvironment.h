#pragma once
// A coordinator built for tests: keychain in memory, preferences, media cache and socket under one temp folder,
// no DNS-SD advertising, a fixed LAN address and host name. Optionally one paired phone and one cached file.

#include <filesystem>
#include <fstream>
#include <memory>

#include <QTemporaryDir>

#include "Companion/MacFennowCoordinator.h"
#include "FennowCrypto/InMemoryPairedDeviceStore.h"
#include "FennowPlatform/KeychainInMemory.h"
#include "FennowSync/MediaCacheManager.h"

namespace fennow::test {

struct UICoordinatorFixture {
    QTemporaryDir folder;
    std::shared_ptr<InMemoryPairedDeviceStore> pairedStore = std::make_shared<InMemoryPairedDeviceStore>();

    MacFennowCoordinatorEnvironment environment() const {
        MacFennowCoordinatorEnvironment env;
        const std::filesystem::path root = folder.path().toStdString();
        env.keychain = std::make_shared<InMemoryKeychain>();
        env.pairedStore = pairedStore;
        env.preferencesFile = root / "preferences.json";
        env.mediaCacheRoot = root / "media";
        env.ipcSocketPath = (root / "ipc.sock").string();
        env.advertiseOnLAN = false;
        env.lanAddresses = [](int) { return std::vector<std::string>{"127.0.0.1"}; };
        env.hostName = "Desk";
        return env;
    }

    /// One paired phone named `name`.
    void addPairedDevice(const std::string& id, const std::string& name) {
        PairedDeviceRecord record;
        record.deviceID = id;
        record.displayName = name;
        record.publicKeyRaw = Bytes(64, 0x42);
        record.pairingSecret = Bytes(32, 0x17);
        pairedStore->upsert(record);
    }

    /// One finished file in the media cache, written before the coordinator loads the cache's index.
    void addCachedFile(const std::string& name) {
        MediaCacheManager cache(std::filesystem::path(folder.path().toStdString()) / "media");
        const MediaCacheAllocation allocation = cache.allocateDestinationURL(name, std::chrono::system_clock::now());
        std::ofstream(allocation.url) << "hello";
        cache.registerCompleted(allocation.id, allocation.url, name, MediaKind::file, MediaInjectAction::none,
                                std::chrono::system_clock::now());
    }
};

}  // namespace fennow::test
