#pragma once
// The companion's BLE peripheral: one GATT service from which the phone reads the desktop's device id
// and the PSM of an L2CAP channel, advertised by service UUID and local name, plus the published
// L2CAP channel itself. Every channel the phone opens becomes a started StreamFrameConnection with
// transport mode `ble`, delivered on acceptedChannels().
//
// Threads: every stack callback is re-posted onto the server's serial queue and handled there;
// start() and stop() are called from the owner's thread. One lock guards the stack handle, the
// published PSM and the advertising flag; stack calls and stream yields happen outside it.
//
// Bounds on channels that never authenticate (UnauthenticatedPeerPool.h, one common source): a
// newly opened channel first waits, as its bare descriptor, on one gate thread shared by all
// channels until the phone's first bytes arrive; only then does it become a StreamFrameConnection
// (its reader and write threads) and reach acceptedChannels(), so a silent channel costs one
// descriptor and never holds up the reader's handshakes. A channel must send within
// `firstBytesTimeLimit` and be authenticated within `unauthenticatedTimeLimit` of its opening, or
// it is closed; at most `maxUnauthenticatedChannels` are held, and a new channel closes the
// oldest (silent ones first) instead of being refused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>

#include "FennowConcurrency/AsyncStream.h"
#include "FennowConcurrency/SerialQueue.h"
#include "FennowConcurrency/Task.h"
#include "FennowPlatform/BluetoothPeripheralStack.h"
#include "FennowTransport/StreamFrameConnection.h"
#include "FennowTransport/UnauthenticatedPeerPool.h"

namespace fennow {

struct BLEL2CAPPeripheralServerOptions {
    /// From a channel's opening to its first bytes.
    std::chrono::steady_clock::duration firstBytesTimeLimit = std::chrono::seconds(5);
    /// From a channel's opening to the session handshake's success.
    std::chrono::steady_clock::duration unauthenticatedTimeLimit = std::chrono::seconds(20);
    std::size_t maxUnauthenticatedChannels = 8;
};

class BLEL2CAPPeripheralServer : public std::enable_shared_from_this<BLEL2CAPPeripheralServer> {
public:
    /// Local name in the advertising data.
    static constexpr std::string_view advertisedLocalName = "TalvixFennow";

    /// `serviceUUIDString` must be a UUID text (8-4-4-4-12 hexadecimal digits); throws
    /// std::invalid_argument otherwise. Starts nothing.
    static std::shared_ptr<BLEL2CAPPeripheralServer> create(std::string deviceID, std::string_view serviceUUIDString,
                                                            BluetoothPeripheralStackFactory stackFactory,
                                                            BLEL2CAPPeripheralServerOptions options = {});
    /// Finishes acceptedChannels() if stop() never ran, so no reader waits forever.
    ~BLEL2CAPPeripheralServer();

    /// Creates the accepted-channel stream and the stack (once). The stack reports its power state;
    /// each transition into powered on (re)builds the service and publishes a channel.
    void start();
    /// Unpublishes the channel (if any), stops advertising, removes the service, releases the stack
    /// and finishes acceptedChannels(). Channels still waiting for their first bytes are closed;
    /// connections already delivered stay open.
    void stop();

    /// One started connection per opened channel that has sent its first bytes, in that order;
    /// created on first access, finished by stop().
    std::shared_ptr<AsyncStream<std::shared_ptr<StreamFrameConnection>>> acceptedChannels();

    const std::string& deviceID() const { return deviceID_; }
    const std::string& serviceUUID() const { return serviceUUID_; }
    const std::string& psmCharacteristicUUID() const { return psmCharacteristicUUID_; }
    const std::string& deviceIDCharacteristicUUID() const { return deviceIDCharacteristicUUID_; }
    /// The PSM of the published channel, 0 when none.
    std::uint16_t publishedPSM() const;

    /// Upper-case canonical form of a UUID text, or std::nullopt when it is not one.
    static std::optional<std::string> canonicalUUID(std::string_view text);

    /// Channels opened and not yet authenticated, closed or timed out (for diagnostics and tests).
    std::size_t unauthenticatedChannelCount() const;

private:
    class Delegate;
    struct Gate;
    struct WaitingChannel;
    struct PrivateTag {};

public:
    BLEL2CAPPeripheralServer(PrivateTag, std::string deviceID, std::string serviceUUID,
                             BluetoothPeripheralStackFactory stackFactory, BLEL2CAPPeripheralServerOptions options);

private:
    void handleState(BluetoothManagerState state);
    void buildService();
    void handlePublished(std::uint16_t psm, const std::optional<std::string>& error);
    void handleRead(const BluetoothReadRequest& request);
    void handleOpened(std::optional<BluetoothL2CAPChannel> channel, const std::optional<std::string>& error);
    std::shared_ptr<BluetoothPeripheralStack> currentStack() const;
    void startGate();
    void runGate(std::stop_token stop);
    void admitSpokenChannel(const std::shared_ptr<WaitingChannel>& waiting);

    const std::string deviceID_;
    const std::string serviceUUID_;
    const std::string psmCharacteristicUUID_;
    const std::string deviceIDCharacteristicUUID_;
    const BluetoothPeripheralStackFactory stackFactory_;
    std::shared_ptr<Delegate> delegate_;
    const std::shared_ptr<UnauthenticatedPeerPool> unauthenticated_;
    const std::shared_ptr<Gate> gate_;
    SerialQueue queue_;
    Task gateTask_;  // started by start(); ends with stop()

    mutable std::mutex lock_;
    std::shared_ptr<BluetoothPeripheralStack> peripheralManager_;
    std::uint16_t publishedPSM_ = 0;
    bool isAdvertising_ = false;
    bool stopped_ = false;
    LazyAsyncStream<std::shared_ptr<StreamFrameConnection>> acceptedChannels_;
};

}  // namespace fennow
