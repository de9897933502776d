#pragma once
// The seam between the BLE peripheral server and a Bluetooth LE stack.
//
// It holds what the server needs of any stack: the peripheral role with a GATT server that answers
// reads on request, advertising with a service UUID and a local name, and a listening L2CAP
// connection-oriented channel whose PSM the stack assigns and which yields one pair of byte
// streams per accepted connection.
//
// Backends: SimulatedBluetoothPeripheralStack (tests). A BlueZ backend (GATT application and LE
// advertisement registered over D-Bus, an L2CAP LE credit-based SOCK_SEQPACKET socket) fits the same
// interface; the machines this is built on have no Bluetooth in the kernel.
//
// Callbacks: a stack calls its delegate from any thread, possibly from inside one of its own
// operations. The delegate must therefore not take a lock that a caller of the stack may hold; the
// server re-posts every callback onto its own serial queue.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fennow {

enum class BluetoothManagerState { unknown, resetting, unsupported, unauthorized, poweredOff, poweredOn };

/// ATT results the server answers reads with.
enum class BluetoothATTResult : std::uint8_t {
    success = 0x00,
    invalidOffset = 0x07,
    attributeNotFound = 0x0A,
};

struct BluetoothCharacteristicDescription {
    std::string uuid;
    bool readable = true;
    /// A fixed value the stack may serve by itself; without one every read goes to the delegate.
    std::optional<std::vector<std::uint8_t>> fixedValue;

    bool operator==(const BluetoothCharacteristicDescription&) const = default;
};

struct BluetoothServiceDescription {
    std::string uuid;
    bool primary = true;
    std::vector<BluetoothCharacteristicDescription> characteristics;

    bool operator==(const BluetoothServiceDescription&) const = default;
};

struct BluetoothAdvertisement {
    std::vector<std::string> serviceUUIDs;
    std::string localName;

    bool operator==(const BluetoothAdvertisement&) const = default;
};

struct BluetoothReadRequest {
    std::uint64_t requestID = 0;
    std::string characteristicUUID;
    std::size_t offset = 0;
};

/// One accepted L2CAP channel. The receiver owns both descriptors (they may be the same one, for a
/// bidirectional socket such as an L2CAP LE socket); -1 marks a missing stream.
struct BluetoothL2CAPChannel {
    int inputFD = -1;
    int outputFD = -1;
    std::size_t outgoingMTU = 0;  // 0: no per-write limit
};

class BluetoothPeripheralDelegate {
public:
    virtual ~BluetoothPeripheralDelegate() = default;
    virtual void peripheralDidUpdateState(BluetoothManagerState state) = 0;
    virtual void peripheralDidPublishL2CAPChannel(std::uint16_t psm, std::optional<std::string> error) = 0;
    virtual void peripheralDidReceiveRead(const BluetoothReadRequest& request) = 0;
    virtual void peripheralDidOpenL2CAPChannel(std::optional<BluetoothL2CAPChannel> channel,
                                               std::optional<std::string> error) = 0;
};

/// Destroying a stack withdraws everything it still has: its published channels, its services
/// and its advertisement.
class BluetoothPeripheralStack {
public:
    virtual ~BluetoothPeripheralStack() = default;
    virtual BluetoothManagerState state() const = 0;
    virtual void addService(const BluetoothServiceDescription& service) = 0;
    virtual void removeAllServices() = 0;
    virtual void publishL2CAPChannel(bool withEncryption) = 0;
    virtual void unpublishL2CAPChannel(std::uint16_t psm) = 0;
    virtual void startAdvertising(const BluetoothAdvertisement& advertisement) = 0;
    virtual void stopAdvertising() = 0;
    virtual void respond(std::uint64_t requestID, BluetoothATTResult result,
                         std::optional<std::vector<std::uint8_t>> value) = 0;
};

/// Creates a stack that reports to `delegate` (held weakly). A new stack reports its state once
/// after creation, as a real stack does when it comes up.
using BluetoothPeripheralStackFactory =
    std::function<std::shared_ptr<BluetoothPeripheralStack>(std::weak_ptr<BluetoothPeripheralDelegate> delegate)>;

}  // namespace fennow
