#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <variant>

namespace fennow {

// The carriers a phone session can run on, by preference: a lower raw value is preferred.
enum class TransportKind : int {
    lanWiFi = 0,
    awdlPeerToPeer = 1,
    bleL2CAP = 2,
};

// Every kind, in raw-value order.
inline constexpr std::array<TransportKind, 3> allTransportKinds{TransportKind::lanWiFi, TransportKind::awdlPeerToPeer,
                                                                TransportKind::bleL2CAP};

// The kind with this raw value; none for anything but 0, 1 and 2.
std::optional<TransportKind> transportKindFromRawValue(int rawValue);

inline constexpr int rawValue(TransportKind kind) { return static_cast<int>(kind); }

// How one media file is sent.
struct MediaTransferRouteDecision {
    // Send over this transport.
    struct Direct {
        TransportKind transport;
        bool operator==(const Direct&) const = default;
    };
    // Try to bring up `primary` and send there; if that fails, send over `fallback`.
    struct AttemptHighBandwidthUpgradeThenFallback {
        TransportKind primary;
        TransportKind fallback;
        bool operator==(const AttemptHighBandwidthUpgradeThenFallback&) const = default;
    };

    std::variant<Direct, AttemptHighBandwidthUpgradeThenFallback> value;

    static MediaTransferRouteDecision direct(TransportKind transport) { return {Direct{transport}}; }
    static MediaTransferRouteDecision attemptHighBandwidthUpgradeThenFallback(TransportKind primary,
                                                                               TransportKind fallback) {
        return {AttemptHighBandwidthUpgradeThenFallback{primary, fallback}};
    }

    bool operator==(const MediaTransferRouteDecision&) const = default;
};

// The phone's choice of carrier: the best available transport is the active one.
class TransportArbitrator {
public:
    explicit TransportArbitrator(std::set<TransportKind> availableTransports = {});

    const std::set<TransportKind>& availableTransports() const { return availableTransports_; }
    // Always the most preferred available transport; none when nothing is available.
    std::optional<TransportKind> activeTransport() const { return activeTransport_; }

    // Adds the kind and returns the new active transport.
    std::optional<TransportKind> markAvailable(TransportKind kind);
    // Removes the kind and returns the new active transport.
    std::optional<TransportKind> markUnavailable(TransportKind kind);

    // Large media on BLE first try the peer-to-peer upgrade; everything else goes direct.
    // None without an active transport.
    std::optional<MediaTransferRouteDecision> mediaTransferDecision(std::uint64_t byteCount) const;

    bool operator==(const TransportArbitrator&) const = default;

private:
    void recomputeActiveTransport();

    std::set<TransportKind> availableTransports_;
    std::optional<TransportKind> activeTransport_;
};

} // namespace fennow
