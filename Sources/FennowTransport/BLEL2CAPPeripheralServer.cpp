#include "FennowTransport/BLEL2CAPPeripheralServer.h"

#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <utility>
#include <vector>

#include "FennowProtocol/FennowConstants.h"

namespace fennow {

namespace {

std::string queueLabel(std::string_view suffix) { return std::string(FennowConstants::vendorPrefix) + std::string(suffix); }

void closeIfValid(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

// Receives the stack's callbacks on whatever thread the stack uses and re-posts each one onto the
// server's queue. Holds the server weakly: a callback arriving after the server is gone is dropped.
class BLEL2CAPPeripheralServer::Delegate final : public BluetoothPeripheralDelegate {
public:
    explicit Delegate(std::weak_ptr<BLEL2CAPPeripheralServer> server) : server_(std::move(server)) {}

    void peripheralDidUpdateState(BluetoothManagerState state) override {
        post([state](BLEL2CAPPeripheralServer& s) { s.handleState(state); });
    }
    void peripheralDidPublishL2CAPChannel(std::uint16_t psm, std::optional<std::string> error) override {
        post([psm, error = std::move(error)](BLEL2CAPPeripheralServer& s) { s.handlePublished(psm, error); });
    }
    void peripheralDidReceiveRead(const BluetoothReadRequest& request) override {
        post([request](BLEL2CAPPeripheralServer& s) { s.handleRead(request); });
    }
    void peripheralDidOpenL2CAPChannel(std::optional<BluetoothL2CAPChannel> channel,
                                       std::optional<std::string> error) override {
        auto server = server_.lock();
        if (!server) {
            if (channel) {
                closeIfValid(channel->inputFD);
                if (channel->outputFD != channel->inputFD) closeIfValid(channel->outputFD);
            }
            return;
        }
        server->queue_.post([weak = server_, channel = std::move(channel), error = std::move(error)]() mutable {
            if (auto s = weak.lock()) {
                s->handleOpened(std::move(channel), error);
            } else if (channel) {
                closeIfValid(channel->inputFD);
                if (channel->outputFD != channel->inputFD) closeIfValid(channel->outputFD);
            }
        });
    }

private:
    template <typename F>
    void post(F&& handler) {
        auto server = server_.lock();
        if (!server) return;
        server->queue_.post([weak = server_, handler = std::forward<F>(handler)] {
            if (auto s = weak.lock()) handler(*s);
        });
    }

    std::weak_ptr<BLEL2CAPPeripheralServer> server_;
};

std::optional<std::string> BLEL2CAPPeripheralServer::canonicalUUID(std::string_view text) {
    static constexpr std::size_t groups[] = {8, 4, 4, 4, 12};
    std::string out;
    std::size_t pos = 0;
    for (std::size_t g = 0; g < 5; ++g) {
        if (g > 0) {
            if (pos >= text.size() || text[pos] != '-') return std::nullopt;
            out.push_back('-');
            ++pos;
        }
        for (std::size_t i = 0; i < groups[g]; ++i, ++pos) {
            if (pos >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[pos]))) return std::nullopt;
            out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[pos]))));
        }
    }
    if (pos != text.size()) return std::nullopt;
    return out;
}

std::shared_ptr<BLEL2CAPPeripheralServer> BLEL2CAPPeripheralServer::create(std::string deviceID,
                                                                           std::string_view serviceUUIDString,
                                                                           BluetoothPeripheralStackFactory stackFactory) {
    auto uuid = canonicalUUID(serviceUUIDString);
    if (!uuid) throw std::invalid_argument("not a UUID: " + std::string(serviceUUIDString));
    auto server = std::make_shared<BLEL2CAPPeripheralServer>(PrivateTag{}, std::move(deviceID), std::move(*uuid),
                                                             std::move(stackFactory));
    server->delegate_ = std::make_shared<Delegate>(server);
    return server;
}

BLEL2CAPPeripheralServer::BLEL2CAPPeripheralServer(PrivateTag, std::string deviceID, std::string serviceUUID,
                                                   BluetoothPeripheralStackFactory stackFactory)
    : deviceID_(std::move(deviceID)),
      serviceUUID_(std::move(serviceUUID)),
      psmCharacteristicUUID_(*canonicalUUID(FennowConstants::blePSMCharacteristicUUID)),
      deviceIDCharacteristicUUID_(*canonicalUUID(FennowConstants::bleDeviceIDCharacteristicUUID)),
      stackFactory_(std::move(stackFactory)),
      queue_(queueLabel(".fennow.ble.peripheral")) {}

BLEL2CAPPeripheralServer::~BLEL2CAPPeripheralServer() { acceptedChannels_.finish(); }

std::shared_ptr<AsyncStream<std::shared_ptr<StreamFrameConnection>>> BLEL2CAPPeripheralServer::acceptedChannels() {
    return acceptedChannels_.stream();
}

std::uint16_t BLEL2CAPPeripheralServer::publishedPSM() const {
    std::lock_guard lock(lock_);
    return publishedPSM_;
}

std::shared_ptr<BluetoothPeripheralStack> BLEL2CAPPeripheralServer::currentStack() const {
    std::lock_guard lock(lock_);
    return peripheralManager_;
}

void BLEL2CAPPeripheralServer::start() {
    acceptedChannels();
    // The stack is created on the queue, outside the lock: whatever it reports while coming up is
    // posted behind this job and so always finds the stack stored.
    queue_.sync([this] {
        {
            std::lock_guard lock(lock_);
            if (peripheralManager_ || stopped_) return;
        }
        auto stack = stackFactory_ ? stackFactory_(delegate_) : nullptr;
        std::lock_guard lock(lock_);
        if (!peripheralManager_ && !stopped_) peripheralManager_ = std::move(stack);
    });
}

void BLEL2CAPPeripheralServer::stop() {
    std::shared_ptr<BluetoothPeripheralStack> stack;
    std::uint16_t psm = 0;
    {
        std::lock_guard lock(lock_);
        stopped_ = true;
        stack = std::move(peripheralManager_);
        peripheralManager_.reset();
        psm = std::exchange(publishedPSM_, 0);
        isAdvertising_ = false;
    }
    if (stack) {
        // On the queue, so a service rebuild already running there finishes before the teardown
        // instead of adding its service to the released stack afterwards.
        queue_.sync([&] {
            if (psm != 0) stack->unpublishL2CAPChannel(psm);
            stack->stopAdvertising();
            stack->removeAllServices();
        });
    }
    acceptedChannels_.finish();
}

void BLEL2CAPPeripheralServer::handleState(BluetoothManagerState state) {
    if (state == BluetoothManagerState::poweredOn) buildService();
}

void BLEL2CAPPeripheralServer::buildService() {
    auto stack = currentStack();
    if (!stack || stack->state() != BluetoothManagerState::poweredOn) return;
    stack->stopAdvertising();
    stack->removeAllServices();
    std::uint16_t oldPSM;
    {
        std::lock_guard lock(lock_);
        oldPSM = std::exchange(publishedPSM_, 0);
        isAdvertising_ = false;
    }
    // A rebuild replaces the listening channel; the old one must not keep accepting.
    if (oldPSM != 0) stack->unpublishL2CAPChannel(oldPSM);

    BluetoothServiceDescription service;
    service.uuid = serviceUUID_;
    service.primary = true;
    service.characteristics.push_back(
        {deviceIDCharacteristicUUID_, true, std::vector<std::uint8_t>(deviceID_.begin(), deviceID_.end())});
    service.characteristics.push_back({psmCharacteristicUUID_, true, std::nullopt});
    stack->addService(service);
    stack->publishL2CAPChannel(false);
}

void BLEL2CAPPeripheralServer::handlePublished(std::uint16_t psm, const std::optional<std::string>& error) {
    if (error || psm == 0) return;
    std::shared_ptr<BluetoothPeripheralStack> stack;
    {
        std::lock_guard lock(lock_);
        // After stop() the stack is released; releasing it drops what it published.
        if (!peripheralManager_) return;
        publishedPSM_ = psm;
        if (isAdvertising_) return;
        isAdvertising_ = true;
        stack = peripheralManager_;
    }
    stack->startAdvertising(BluetoothAdvertisement{{serviceUUID_}, std::string(advertisedLocalName)});
}

void BLEL2CAPPeripheralServer::handleRead(const BluetoothReadRequest& request) {
    auto stack = currentStack();
    if (!stack) return;
    auto uuid = canonicalUUID(request.characteristicUUID);
    std::vector<std::uint8_t> value;
    if (uuid == psmCharacteristicUUID_) {
        const std::uint16_t psm = publishedPSM();
        value = {static_cast<std::uint8_t>(psm >> 8), static_cast<std::uint8_t>(psm & 0xFF)};
    } else if (uuid == deviceIDCharacteristicUUID_) {
        value.assign(deviceID_.begin(), deviceID_.end());
    } else {
        stack->respond(request.requestID, BluetoothATTResult::attributeNotFound, std::nullopt);
        return;
    }
    // Long reads continue at an offset: answer the rest of the value from there.
    if (request.offset > value.size()) {
        stack->respond(request.requestID, BluetoothATTResult::invalidOffset, std::nullopt);
        return;
    }
    value.erase(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(request.offset));
    stack->respond(request.requestID, BluetoothATTResult::success, std::move(value));
}

void BLEL2CAPPeripheralServer::handleOpened(std::optional<BluetoothL2CAPChannel> channel,
                                            const std::optional<std::string>& error) {
    if (!channel) return;
    const bool sameFD = channel->inputFD == channel->outputFD;
    if (error || channel->inputFD < 0 || channel->outputFD < 0) {
        closeIfValid(channel->inputFD);
        if (!sameFD) closeIfValid(channel->outputFD);
        return;
    }
    auto connection = StreamFrameConnection::create(channel->inputFD, channel->outputFD, TransportMode::ble,
                                                    queueLabel(".fennow.ble.mac"), channel->outgoingMTU);
    connection->start();
    // Nobody will ever read a connection that cannot be delivered: close it rather than leak it.
    if (!acceptedChannels_.yield(connection)) connection->close();
}

}  // namespace fennow
