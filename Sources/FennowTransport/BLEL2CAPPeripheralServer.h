#pragma once
// The companion's BLE peripheral: one GATT service from which the phone reads the desktop's device id
// and the PSM of an L2CAP channel, advertised by service UUID and local name, plus the published
// L2CAP channel itself. Every channel the phone opens becomes a started StreamFrameConnection with
// transport mode `ble`, delivered on acceptedChannels().
//
// Threads: every stack callback is re-posted onto the server's serial queue and handled there;
// start() and stop() are called from the owner's thread. One lock guards the stack handle, the
// published PSM and the advertising flag; stack calls and stream yields happen outside it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowConcurrency/SerialQueue.h"
#include "FennowPlatform/BluetoothPeripheralStack.h"
#include "FennowTransport/StreamFrameConnection.h"

namespace fennow {

class BLEL2CAPPeripheralServer : public std::enable_shared_from_this<BLEL2CAPPeripheralServer> {
public:
    /// Local name in the advertising data.
    static constexpr std::string_view advertisedLocalName = "TalvixFennow";

    /// `serviceUUIDString` must be a UUID text (8-4-4-4-12 hexadecimal digits); throws
    /// std::invalid_argument otherwise. Starts nothing.
    static std::shared_ptr<BLEL2CAPPeripheralServer> create(std::string deviceID, std::string_view serviceUUIDString,
                                                            BluetoothPeripheralStackFactory stackFactory);
    /// Finishes acceptedChannels() if stop() never ran, so no reader waits forever.
    ~BLEL2CAPPeripheralServer();

    /// Creates the accepted-channel stream and the stack (once). The stack reports its power state;
    /// each transition into powered on (re)builds the service and publishes a channel.
    void start();
    /// Unpublishes the channel (if any), stops advertising, removes the service, releases the stack
    /// and finishes acceptedChannels(). Connections already delivered stay open.
    void stop();

    /// One started connection per opened channel; created on first access, finished by stop().
    std::shared_ptr<AsyncStream<std::shared_ptr<StreamFrameConnection>>> acceptedChannels();

    const std::string& deviceID() const { return deviceID_; }
    const std::string& serviceUUID() const { return serviceUUID_; }
    const std::string& psmCharacteristicUUID() const { return psmCharacteristicUUID_; }
    const std::string& deviceIDCharacteristicUUID() const { return deviceIDCharacteristicUUID_; }
    /// The PSM of the published channel, 0 when none.
    std::uint16_t publishedPSM() const;

    /// Upper-case canonical form of a UUID text, or std::nullopt when it is not one.
    static std::optional<std::string> canonicalUUID(std::string_view text);

private:
    class Delegate;
    struct PrivateTag {};

public:
    BLEL2CAPPeripheralServer(PrivateTag, std::string deviceID, std::string serviceUUID,
                             BluetoothPeripheralStackFactory stackFactory);

private:
    void handleState(BluetoothManagerState state);
    void buildService();
    void handlePublished(std::uint16_t psm, const std::optional<std::string>& error);
    void handleRead(const BluetoothReadRequest& request);
    void handleOpened(std::optional<BluetoothL2CAPChannel> channel, const std::optional<std::string>& error);
    std::shared_ptr<BluetoothPeripheralStack> currentStack() const;

    const std::string deviceID_;
    const std::string serviceUUID_;
    const std::string psmCharacteristicUUID_;
    const std::string deviceIDCharacteristicUUID_;
    const BluetoothPeripheralStackFactory stackFactory_;
    std::shared_ptr<Delegate> delegate_;
    SerialQueue queue_;

    mutable std::mutex lock_;
    std::shared_ptr<BluetoothPeripheralStack> peripheralManager_;
    std::uint16_t publishedPSM_ = 0;
    bool isAdvertising_ = false;
    bool stopped_ = false;
    LazyAsyncStream<std::shared_ptr<StreamFrameConnection>> acceptedChannels_;
};

}  // namespace fennow
