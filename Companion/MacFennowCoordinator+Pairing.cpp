/*
 * Opens, counts down and closes the pairing window, and refreshes the device list when a pairing
 * stored its record but then failed. Opening sets a payload, rebuilds the listener so that it
 * accepts that payload's key, then publishes the payload again with the addresses and port to
 * reach. Each opening, expiry or close raises pairingEpoch_, and a coroutine that resumes with an
 * older epoch stops without touching the newer window.
 */
#include "Companion/MacFennowCoordinator+Private.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "FennowProtocol/FennowConstants.h"

namespace fennow {

// MARK: - Pairing window

void MacFennowCoordinator::generatePairingPayload() {
    const auto epoch = ++pairingEpoch_;
    auto payload = PairingQRCodePayload::generate(*identity_, serverName(), now(), FennowConstants::defaultPairingTTLSeconds);
    // Must come before the preparation: the listener rebuild takes the window's key from
    // activePairing_.
    setActivePairing(payload);
    setIsPreparingPairing(true);
    setPairingErrorMessage({});
    setPairingSecondsRemaining(static_cast<int>(FennowConstants::defaultPairingTTLSeconds));
    pairingPreparation(std::move(payload), epoch);
}

namespace {
// Whole seconds left, rounded down: 59.9 gives 59, while 0.9, a past time or a non-finite value
// gives 0. The cap at 1'000'000 keeps the cast to int in range.
int secondsUntil(double expiresAtEpoch, std::chrono::system_clock::time_point time) {
    const double nowEpoch = std::chrono::duration<double>(time.time_since_epoch()).count();
    const double remaining = std::trunc(expiresAtEpoch - nowEpoch);
    if (!std::isfinite(remaining) || remaining < 1) return 0;
    return remaining > 1e6 ? 1'000'000 : static_cast<int>(remaining);
}
}  // namespace

QCoro::Task<void> MacFennowCoordinator::pairingPreparation(PairingQRCodePayload payload, std::uint64_t epoch) {
    // This copy outlives the coordinator, so after each wait it tells whether members may still be
    // touched.
    auto alive = alive_;
    const auto port = co_await reloadPairedDevicesAndRestartNWServer();
    if (!*alive || pairingEpoch_ != epoch) co_return;
    // Publish only while this window is still the open one.
    if (!activePairing_ || activePairing_->pairingNonce != payload.pairingNonce) {
        setIsPreparingPairing(false);
        co_return;
    }
    const auto hosts = currentLANAddresses();
    PairingQRCodePayload published(payload.version, payload.deviceID, payload.displayName, payload.publicKeyFingerprint,
                                   payload.pairingSecret, payload.pairingNonce, payload.bleServiceUUID,
                                   payload.issuedAtEpoch, payload.expiresAtEpoch, hosts,
                                   port ? std::optional<std::uint16_t>(*port) : std::nullopt);
    // Secret and nonce are unchanged, so the key the listener just took still fits. If the
    // listener did not start, the payload goes out without a port.
    setActivePairing(published);
    setAdvertisedLANHosts(hosts);
    setIsPreparingPairing(false);
    setPairingSecondsRemaining(secondsUntil(published.expiresAtEpoch, now()));
    pairingCountdown(epoch);
}

QCoro::Task<void> MacFennowCoordinator::pairingCountdown(std::uint64_t epoch) {
    auto alive = alive_;
    for (;;) {
        co_await sleepers_->sleep(timings_.pairingTick);
        if (!*alive || pairingEpoch_ != epoch || !activePairing_) co_return;
        const int remaining = secondsUntil(activePairing_->expiresAtEpoch, now());
        setPairingSecondsRemaining(remaining);
        if (remaining < 1) {
            ++pairingEpoch_;
            // Cleared before the rebuild, which would otherwise add the expired window's key
            // again.
            setActivePairing(std::nullopt);
            co_await reloadPairedDevicesAndRestartNWServer();
            co_return;
        }
    }
}

void MacFennowCoordinator::closePairingWindow() {
    const bool wasOpen = activePairing_.has_value() || isPreparingPairing_;
    // Raised even with no window open, so a preparation or countdown still waiting ends when it
    // resumes.
    ++pairingEpoch_;
    if (!wasOpen) return;
    setActivePairing(std::nullopt);
    setPairingSecondsRemaining(0);
    setIsPreparingPairing(false);
    reloadPairedDevicesAndRestartNWServer();
}

// MARK: - A pairing that stored its record and then failed

QCoro::Task<void> MacFennowCoordinator::showPairingThatFailed(PairedDeviceRecord paired) {
    // No window open: the listener must take the new record's key. With one open, it is rebuilt when
    // that window closes (now it would move to another port than the window's code shows).
    if (!activePairing_) {
        // The rebuild also reads the store and updates the device list, so nothing is left to do
        // here.
        co_await reloadPairedDevicesAndRestartNWServer();
        co_return;
    }
    auto alive = alive_;
    auto store = pairedStore_;
    std::vector<PairedDeviceRecord> records;
    try {
        // Runs off the loop, so it holds the store itself and not the coordinator.
        auto job = [store] { return store->allDevices(); };
        records = co_await offLoop(std::move(job));
    } catch (...) {
        co_return;
    }
    if (!*alive) co_return;
    if (std::none_of(records.begin(), records.end(), [&](const auto& r) { return r.deviceID == paired.deviceID; })) {
        co_return;  // forgotten meanwhile
    }
    // Updates the list only; the listener keeps its port and keys.
    setPairedDevices(records);
}

}  // namespace fennow
