/*
 * Carries out the companion's user actions: reading system status, setting up the input method,
 * forgetting a phone, and pinning, clearing, totalling and evicting cached media. Store and cache
 * calls in the coroutines run on a worker through offLoop, with shared pointers copied beforehand
 * so the job never touches the coordinator. The coordinator may be destroyed during a wait, so its
 * members are used again only after the copied alive flag has been checked. Most changes to the
 * cache end in refreshRecentMedia, which publishes the new list.
 */
#include "Companion/MacFennowCoordinator+Private.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Companion/Localization.h"
#include "FennowSync/MediaCacheManager.h"

namespace fennow {

namespace {
constexpr std::size_t recentMediaLimit = 25;
}  // namespace

// MARK: - System status and user actions

void MacFennowCoordinator::refreshSystemStatus() {
    setAccessibilityTrusted(host_.system->isAccessibilityTrusted());
    setInputMethodInstalled(host_.inputMethod->isInputMethodInstalled());
    setInputMethodEnabled(host_.inputMethod->isFennowInputMethodEnabled());
}

bool MacFennowCoordinator::installInputMethodBundle() {
    const auto outcome = host_.inputMethod->installInputMethodBundle();
    switch (outcome.kind) {
    case InputMethodInstallOutcome::Kind::bundleMissing:
        setStatusBannerMessage(localizedText("onboarding.im_bundle_missing"));
        return false;
    case InputMethodInstallOutcome::Kind::failed:
        setStatusBannerMessage(QString::fromStdString(outcome.errorDescription));
        return false;
    case InputMethodInstallOutcome::Kind::installed:
        break;
    }
    // From here the result is true even if enabling fails: it says the bundle is installed, and
    // the banner tells the two outcomes apart.
    const bool enabled = host_.inputMethod->registerAndEnableInputMethod();
    refreshSystemStatus();
    setStatusBannerMessage(localizedText(enabled ? "onboarding.im_enabled_success" : "onboarding.im_installed_success"));
    return true;
}

bool MacFennowCoordinator::enableInstalledInputMethod() {
    const bool enabled = host_.inputMethod->registerAndEnableInputMethod();
    // Read after the attempt, so the published state includes what it changed.
    refreshSystemStatus();
    setStatusBannerMessage(localizedText(enabled ? "onboarding.im_enabled_success" : "onboarding.im_installed_success"));
    return enabled;
}

void MacFennowCoordinator::openInputSourcesSettings() { host_.inputMethod->openInputSourcesSettings(); }

void MacFennowCoordinator::openPrivacySettings() { host_.inputMethod->openPrivacySettings(); }

void MacFennowCoordinator::forgetPairedDevice(const PairedDeviceRecord& record) {
    forgetDeviceTask(record.deviceID);
}

void MacFennowCoordinator::forgetPairedDevice(const QString& deviceID) { forgetDeviceTask(deviceID.toStdString()); }

// Takes the id by value: the caller's record or string may be gone once the coroutine first
// suspends.
QCoro::Task<void> MacFennowCoordinator::forgetDeviceTask(std::string deviceID) {
    auto alive = alive_;
    auto store = pairedStore_;
    // From here on a handshake of this phone that finishes gets no session (see handleIncomingConnection).
    const auto forgetting = forgetting_.insert(deviceID);
    try {
        auto job17 = [store, deviceID] { store->remove(deviceID); };
        co_await offLoop(std::move(job17));
    } catch (...) {
    }
    // A removal that threw also gets here, so the session is still closed and the list reloaded.
    if (!*alive) co_return;
    // Erasing by iterator takes out this call's entry alone; an overlapping forget of the same id
    // keeps its own.
    forgetting_.erase(forgetting);
    ++forgetEpoch_;
    // A forgotten phone keeps no session.
    if (activeSession_ && activeSession_->deviceID == deviceID) {
        activeSession_->stop.request_stop();
        activeSession_->channel->close();
    }
    co_await reloadPairedDevicesAndRestartNWServer();
}

QCoro::Task<void> MacFennowCoordinator::refreshRecentMedia() {
    auto alive = alive_;
    auto cache = cacheManager_;
    std::vector<CachedMediaRecord> records;
    try {
        auto job18 = [cache] { return cache->recentRecords(recentMediaLimit); };
        records = co_await offLoop(std::move(job18));
    } catch (...) {
        // A failed read leaves the list published earlier in place.
        co_return;
    }
    if (!*alive) co_return;
    setRecentMedia(records);
}

void MacFennowCoordinator::togglePin(const QString& mediaID) { togglePinTask(mediaID.toStdString()); }

QCoro::Task<void> MacFennowCoordinator::togglePinTask(std::string mediaID) {
    auto alive = alive_;
    auto cache = cacheManager_;
    try {
        auto job19 = [cache, mediaID] { cache->togglePin(mediaID); };
        co_await offLoop(std::move(job19));
    } catch (...) {
    }
    if (!*alive) co_return;
    co_await refreshRecentMedia();
}

void MacFennowCoordinator::clearUnpinnedCache() { clearUnpinnedTask(); }

QCoro::Task<void> MacFennowCoordinator::clearUnpinnedTask() {
    auto alive = alive_;
    auto cache = cacheManager_;
    try {
        auto job20 = [cache] { cache->clearUnpinned(); };
        co_await offLoop(std::move(job20));
    } catch (...) {
    }
    if (!*alive) co_return;
    co_await refreshRecentMedia();
}

// `done` runs on the main loop, with zeros if the cache could not be read. It is not called once
// the coordinator is gone.
void MacFennowCoordinator::summarizeUnpinnedCache(std::function<void(std::size_t, std::uint64_t)> done) {
    summarizeUnpinnedTask(std::move(done));
}

QCoro::Task<void> MacFennowCoordinator::summarizeUnpinnedTask(std::function<void(std::size_t, std::uint64_t)> done) {
    auto alive = alive_;
    auto cache = cacheManager_;
    std::pair<std::size_t, std::uint64_t> summary{0, 0};
    try {
        // The same files clearUnpinned() deletes: every unpinned record whose file is still there.
        auto job = [cache] {
            std::pair<std::size_t, std::uint64_t> unpinned{0, 0};
            // Asks without the limit of the recent list, which would leave older files out of the
            // totals.
            for (const auto& record : cache->recentRecords(std::numeric_limits<std::size_t>::max())) {
                if (record.isPinned) continue;
                ++unpinned.first;
                // The sum stops at the maximum instead of wrapping: with 10 left below it, a
                // record of 50 bytes adds 10.
                unpinned.second += std::min(record.byteSize, std::numeric_limits<std::uint64_t>::max() - unpinned.second);
            }
            return unpinned;
        };
        summary = co_await offLoop(std::move(job));
    } catch (...) {
    }
    if (!*alive) co_return;
    done(summary.first, summary.second);
}

// Each start outdates the loop before it: raising the epoch from 3 to 4 makes loop 3 return at its
// next check, so two loops don't keep sweeping side by side.
void MacFennowCoordinator::startCacheMaintenanceLoop() { cacheMaintenanceLoop(++cacheSweepEpoch_); }

QCoro::Task<void> MacFennowCoordinator::cacheMaintenanceLoop(std::uint64_t epoch) {
    auto alive = alive_;
    for (;;) {
        // Also the check after the sleep below. The flag comes first, as the epoch is a member and
        // can't be read after destruction.
        if (!*alive || cacheSweepEpoch_ != epoch) co_return;
        auto cache = cacheManager_;
        // Time and limits are read anew each round, so changed preferences count from the next
        // sweep, and are passed to the worker as values.
        const auto time = now();
        const double ttl = preferences_->cacheTTLSeconds();
        const std::uint64_t maxBytes = preferences_->cacheMaxBytes();
        try {
            auto job21 = [cache, time, ttl, maxBytes] { cache->evictIfNeeded(time, ttl, maxBytes); };
            co_await offLoop(std::move(job21));
        } catch (...) {
        }
        if (!*alive || cacheSweepEpoch_ != epoch) co_return;
        co_await refreshRecentMedia();
        // refreshRecentMedia also returns normally when the coordinator has died, so this must be
        // checked before sleepers_ is used.
        if (!*alive || cacheSweepEpoch_ != epoch) co_return;
        co_await sleepers_->sleep(timings_.cacheSweepInterval);
    }
}

}  // namespace fennow
