#pragma once
// A simulated Bluetooth LE peripheral stack for tests: a "radio" that plays both the local stack
// and the phone. It creates stacks through factory(), switches the power state, assigns PSMs when a
// channel is published, forwards the phone's GATT reads to the delegate and waits for the answer,
// and opens L2CAP channels as socketpairs whose far end the test keeps.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FennowPlatform/BluetoothPeripheralStack.h"

namespace fennow {

class SimulatedBluetoothRadio : public std::enable_shared_from_this<SimulatedBluetoothRadio> {
public:
    /// What the stacks have done so far, as the phone would see it.
    struct Snapshot {
        BluetoothManagerState state = BluetoothManagerState::unknown;
        int stacksCreated = 0;
        std::vector<BluetoothServiceDescription> services;    // of the newest stack
        std::optional<BluetoothAdvertisement> advertisement;  // while advertising
        std::vector<std::uint16_t> publishedPSMs;             // currently published
        std::vector<std::uint16_t> unpublishedPSMs;           // in the order they were unpublished
        int publishRequests = 0;
        bool lastPublishEncrypted = false;
    };

    struct ReadAnswer {
        BluetoothATTResult result = BluetoothATTResult::success;
        std::optional<std::vector<std::uint8_t>> value;
    };

    static std::shared_ptr<SimulatedBluetoothRadio> create(
        BluetoothManagerState initialState = BluetoothManagerState::poweredOn);

    /// The factory to hand to the server. Every stack it creates reports the radio's current
    /// state once, right away.
    BluetoothPeripheralStackFactory factory();

    /// Changes the power state and reports it to the newest stack. Powering off drops the
    /// published channels, the services and the advertisement, as a real stack does.
    void setState(BluetoothManagerState state);

    /// The PSM the next successful publish gets (then counts up). Default 0x0081.
    void setNextPSM(std::uint16_t psm);
    /// Makes every later publish fail with an error (true) or report PSM 0 (`zeroPSM`).
    void setPublishFailure(bool fail, bool zeroPSM = false);

    /// While held, publish results are kept back (the channel is published, the callback waits);
    /// releasing delivers them in order. Lets a test land a publish callback after another event.
    void holdPublishCallbacks();
    void releasePublishCallbacks();

    Snapshot snapshot() const;
    /// Waits until `predicate` holds for the snapshot; false on time-out.
    bool waitUntil(const std::function<bool(const Snapshot&)>& predicate,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    /// The phone reads a characteristic: the request goes to the newest stack's delegate and the
    /// call waits for its answer (std::nullopt when none comes in time).
    std::optional<ReadAnswer> read(const std::string& characteristicUUID, std::size_t offset = 0,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

    /// The phone opens the published channel: returns the phone's end of a connected socketpair
    /// (the caller closes it), or -1 when no channel is published.
    int openChannel(std::size_t outgoingMTU = 0);
    /// Reports a channel that failed to open, or one without streams.
    void openFailedChannel(std::optional<std::string> error);

private:
    class Stack;
    friend class Stack;

    SimulatedBluetoothRadio(BluetoothManagerState initialState);
    std::shared_ptr<BluetoothPeripheralDelegate> currentDelegate() const;
    void changed();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Snapshot snapshot_;
    std::weak_ptr<Stack> current_;
    std::uint16_t nextPSM_ = 0x0081;
    bool publishFails_ = false;
    bool publishZeroPSM_ = false;
    std::uint64_t nextRequestID_ = 1;
    std::map<std::uint64_t, std::optional<ReadAnswer>> answers_;
    bool holdPublishCallbacks_ = false;
    std::vector<std::function<void()>> heldPublishCallbacks_;
};

}  // namespace fennow
