#pragma once
// Value types the coordinator publishes, registered with Qt's meta-type system so that views can
// hold them in QVariants and connect to the change signals that carry them.

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>

#include "Companion/HostServices.h"
#include "FennowCrypto/PairedDeviceRecord.h"
#include "FennowCrypto/PairingQRCodePayload.h"
#include "FennowProtocol/FennowDiagnosticLog.h"
#include "FennowProtocol/FennowMessage.h"
#include "FennowSync/MediaCacheManager.h"

namespace fennow {

/// Whether a phone session is active, and with whom over which carrier.
struct MacConnectionStatus {
    enum class Kind { connected, idle };
    Kind kind = Kind::idle;
    std::string deviceName;                      // connected: the peer record's display name
    TransportMode transport = TransportMode::lan;  // connected: the carrier
    std::optional<int> rttMs;                    // never measured; always absent

    static MacConnectionStatus idle() { return {}; }
    static MacConnectionStatus connected(std::string deviceName, TransportMode transport) {
        return {Kind::connected, std::move(deviceName), transport, std::nullopt};
    }
    bool isConnected() const noexcept { return kind == Kind::connected; }
    /// Equal when the cases and, for connected, all fields are equal.
    bool operator==(const MacConnectionStatus& other) const {
        if (kind != other.kind) return false;
        return kind == Kind::idle ||
               (deviceName == other.deviceName && transport == other.transport && rttMs == other.rttMs);
    }
};

using CachedMediaRecordList = QList<CachedMediaRecord>;
using PairedDeviceRecordList = QList<PairedDeviceRecord>;
using OptionalPairingPayload = std::optional<PairingQRCodePayload>;
using OptionalPort = std::optional<quint16>;

}  // namespace fennow

Q_DECLARE_METATYPE(fennow::MacConnectionStatus)
Q_DECLARE_METATYPE(fennow::MacHostSnapshot)
Q_DECLARE_METATYPE(fennow::CachedMediaRecord)
Q_DECLARE_METATYPE(fennow::PairedDeviceRecord)
Q_DECLARE_METATYPE(fennow::OptionalPairingPayload)
Q_DECLARE_METATYPE(fennow::OptionalPort)
Q_DECLARE_METATYPE(fennow::FennowDiagnosticEvent)
