/*
 * Keeps the set of usable transports and derives the active one from it after each change, so the
 * two can't drift apart. Media routing then reads that choice and the file's size.
 */
#include "FennowTransport/TransportArbitrator.h"

#include "FennowProtocol/FennowConstants.h"

namespace fennow {

std::optional<TransportKind> transportKindFromRawValue(int rawValue) {
    for (TransportKind kind : allTransportKinds) {
        if (static_cast<int>(kind) == rawValue) return kind;
    }
    return std::nullopt;
}

TransportArbitrator::TransportArbitrator(std::set<TransportKind> availableTransports)
    : availableTransports_(std::move(availableTransports)) {
    recomputeActiveTransport();
}

// Repeating a kind changes nothing. With only bleL2CAP present, adding lanWiFi makes lanWiFi
// active, and removing it again falls back to bleL2CAP.
std::optional<TransportKind> TransportArbitrator::markAvailable(TransportKind kind) {
    availableTransports_.insert(kind);
    recomputeActiveTransport();
    return activeTransport_;
}

std::optional<TransportKind> TransportArbitrator::markUnavailable(TransportKind kind) {
    availableTransports_.erase(kind);
    recomputeActiveTransport();
    return activeTransport_;
}

std::optional<MediaTransferRouteDecision> TransportArbitrator::mediaTransferDecision(std::uint64_t byteCount) const {
    if (!activeTransport_) return std::nullopt;
    // A file of exactly the threshold size still goes direct. The upgrade target can't be in the
    // set here: awdlPeerToPeer has the lower raw value and would be active instead of bleL2CAP.
    if (*activeTransport_ == TransportKind::bleL2CAP && byteCount > FennowConstants::largeMediaUpgradeThresholdBytes) {
        return MediaTransferRouteDecision::attemptHighBandwidthUpgradeThenFallback(TransportKind::awdlPeerToPeer,
                                                                                   TransportKind::bleL2CAP);
    }
    return MediaTransferRouteDecision::direct(*activeTransport_);
}

void TransportArbitrator::recomputeActiveTransport() {
    // The set is ordered by raw value, so its first member is the preferred one.
    activeTransport_ = availableTransports_.empty() ? std::nullopt : std::optional(*availableTransports_.begin());
}

} // namespace fennow
