/*
 * Publishes a Bluetooth LE service with an L2CAP channel and turns channels that have begun to
 * send into framed connections. Delegate moves stack callbacks onto one serial queue: power-on
 * builds the service, the publish result stores the PSM and starts advertising, reads return PSM
 * or device id, and an opened channel enters the pool and the gate's list. The gate thread polls
 * that list and passes readable channels to admitSpokenChannel, which yields connections to the
 * stream. Each WaitingChannel's mutex guards who owns its descriptors. Stopping is final: a later
 * start creates neither stack nor gate thread.
 */
#include "FennowTransport/BLEL2CAPPeripheralServer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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

// Both directions may share one descriptor, which must be closed once: a second close could hit an
// unrelated descriptor that has since been given the same number.
void closeChannel(const BluetoothL2CAPChannel& channel) {
    closeIfValid(channel.inputFD);
    if (channel.outputFD != channel.inputFD) closeIfValid(channel.outputFD);
}

}  // namespace

// The channels waiting for their first bytes, watched by the gate thread, and the descriptor that
// wakes it.
struct BLEL2CAPPeripheralServer::Gate {
    Gate() : wakeFD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Gate() { closeIfValid(wakeFD); }

    // Adds one to the eventfd counter, which makes it readable and ends the gate's untimed poll.
    // Wakes that arrive before the gate reads the counter merge into one pass, which is enough
    // because a pass looks at the whole list again.
    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFD, &one, sizeof one);
    }
    void stop() {
        std::vector<std::shared_ptr<WaitingChannel>> dropped;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            // Swapped into a local so that entries whose last reference is here close their
            // descriptors after the mutex is released. The gate thread may still hold references
            // from its current pass; the wake makes it see `stopped` and let go of them.
            dropped.swap(waiting);
        }
        wake();
    }

    const int wakeFD;
    std::mutex mutex;
    std::vector<std::shared_ptr<WaitingChannel>> waiting;  // in opening order
    bool stopped = false;
};

// One opened channel. Its descriptors belong to it until it is handed to a connection; whoever
// lets go of it last closes them (never while the gate polls them: the gate's list holds it then).
struct BLEL2CAPPeripheralServer::WaitingChannel {
    explicit WaitingChannel(BluetoothL2CAPChannel c) : channel(c) {}
    ~WaitingChannel() {
        if (!handedOver) closeChannel(channel);
    }

    const BluetoothL2CAPChannel channel;
    UnauthenticatedPeerPool::Ticket ticket = 0;  // set before the gate sees it

    std::mutex mutex;
    bool dropped = false;     // closed before it spoke
    bool handedOver = false;  // the descriptors belong to `connection`
    std::weak_ptr<StreamFrameConnection> connection;
};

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
        // Does not go through post(), because the channel brings open descriptors that must not be
        // lost. They are closed here when the server is already gone, and in the queued job when
        // it goes before the job runs.
        auto server = server_.lock();
        if (!server) {
            if (channel) closeChannel(*channel);
            return;
        }
        server->queue_.post([weak = server_, channel = std::move(channel), error = std::move(error)]() mutable {
            if (auto s = weak.lock()) {
                s->handleOpened(std::move(channel), error);
            } else if (channel) {
                closeChannel(*channel);
            }
        });
    }

private:
    template <typename F>
    void post(F&& handler) {
        auto server = server_.lock();
        if (!server) return;
        // The job captures the weak pointer, not the locked one, so queued callbacks do not keep
        // the server alive; it is locked again when the job runs.
        server->queue_.post([weak = server_, handler = std::forward<F>(handler)] {
            if (auto s = weak.lock()) handler(*s);
        });
    }

    std::weak_ptr<BLEL2CAPPeripheralServer> server_;
};

// Walks the five groups with one running position and checks the bound before each character, so
// short text fails early: "180D" ends at position 4, inside the first group of 8. A match uses
// exactly 36 characters. Upper-casing lets handleRead compare UUIDs as plain strings.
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
                                                                           BluetoothPeripheralStackFactory stackFactory,
                                                                           BLEL2CAPPeripheralServerOptions options) {
    auto uuid = canonicalUUID(serviceUUIDString);
    if (!uuid) throw std::invalid_argument("not a UUID: " + std::string(serviceUUIDString));
    auto server = std::make_shared<BLEL2CAPPeripheralServer>(PrivateTag{}, std::move(deviceID), std::move(*uuid),
                                                             std::move(stackFactory), options);
    // Set after construction because the delegate needs a weak pointer to the shared object, which
    // does not exist yet inside the constructor.
    server->delegate_ = std::make_shared<Delegate>(server);
    return server;
}

BLEL2CAPPeripheralServer::BLEL2CAPPeripheralServer(PrivateTag, std::string deviceID, std::string serviceUUID,
                                                   BluetoothPeripheralStackFactory stackFactory,
                                                   BLEL2CAPPeripheralServerOptions options)
    : deviceID_(std::move(deviceID)),
      serviceUUID_(std::move(serviceUUID)),
      psmCharacteristicUUID_(*canonicalUUID(FennowConstants::blePSMCharacteristicUUID)),
      deviceIDCharacteristicUUID_(*canonicalUUID(FennowConstants::bleDeviceIDCharacteristicUUID)),
      stackFactory_(std::move(stackFactory)),
      // No address comes with a channel: every channel counts against one common source.
      unauthenticated_(UnauthenticatedPeerPool::create({options.maxUnauthenticatedChannels,
                                                        options.maxUnauthenticatedChannels,
                                                        options.firstBytesTimeLimit,
                                                        options.unauthenticatedTimeLimit})),
      gate_(std::make_shared<Gate>()),
      queue_(queueLabel(".fennow.ble.peripheral")) {}

BLEL2CAPPeripheralServer::~BLEL2CAPPeripheralServer() {
    // The gate thread holds only a weak pointer to the server, so it would stay in poll after the
    // server is gone; stopping the gate wakes it.
    unauthenticated_->stop();
    gate_->stop();
    acceptedChannels_.finish();
}

std::size_t BLEL2CAPPeripheralServer::unauthenticatedChannelCount() const { return unauthenticated_->count(); }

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
    startGate();
    // The stack is created on the queue, outside the lock: whatever it reports while coming up is
    // posted behind this job and so always finds the stack stored.
    queue_.sync([this] {
        {
            std::lock_guard lock(lock_);
            if (peripheralManager_ || stopped_) return;
        }
        auto stack = stackFactory_ ? stackFactory_(delegate_) : nullptr;
        std::lock_guard lock(lock_);
        // The lock was free while the factory ran, so a stop() may have come in between and found
        // no stack to tear down. The new stack is then not stored and is released with the local
        // variable.
        if (!peripheralManager_ && !stopped_) peripheralManager_ = std::move(stack);
    });
}

void BLEL2CAPPeripheralServer::stop() {
    std::shared_ptr<BluetoothPeripheralStack> stack;
    std::uint16_t psm = 0;
    {
        std::lock_guard lock(lock_);
        stopped_ = true;
        // With the handle taken under the lock, state, publish and read jobs still queued find no
        // stack and return early. The local pointer keeps the stack alive for the teardown below.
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
    unauthenticated_->stop();
    gate_->stop();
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
        // Cleared together with the PSM: handlePublished() starts advertising only while this is
        // false, so leaving it set would keep the rebuilt service unadvertised.
        isAdvertising_ = false;
    }
    // A rebuild replaces the listening channel; the old one must not keep accepting.
    if (oldPSM != 0) stack->unpublishL2CAPChannel(oldPSM);

    BluetoothServiceDescription service;
    service.uuid = serviceUUID_;
    service.primary = true;
    service.characteristics.push_back(
        {deviceIDCharacteristicUUID_, true, std::vector<std::uint8_t>(deviceID_.begin(), deviceID_.end())});
    // Has no fixed value because the PSM is unknown until the publish below reports back;
    // handleRead() answers with the current one.
    service.characteristics.push_back({psmCharacteristicUUID_, true, std::nullopt});
    stack->addService(service);
    stack->publishL2CAPChannel(false);
}

// Advertising starts here rather than in buildService(), so that a phone that finds the service
// can read a PSM already stored. A further result while advertising only replaces the PSM, which
// is not part of the advertisement.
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
        // High byte first: PSM 0x0081 is sent as 00 81. With no channel published the phone reads
        // 00 00.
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
    // An offset equal to the size is valid and gives an empty success. For the two-byte PSM,
    // offset 1 returns the low byte, 2 returns nothing and 3 was refused above.
    value.erase(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(request.offset));
    stack->respond(request.requestID, BluetoothATTResult::success, std::move(value));
}

void BLEL2CAPPeripheralServer::handleOpened(std::optional<BluetoothL2CAPChannel> channel,
                                            const std::optional<std::string>& error) {
    if (!channel) return;
    if (error || channel->inputFD < 0 || channel->outputFD < 0) {
        closeChannel(*channel);
        return;
    }
    auto waiting = std::make_shared<WaitingChannel>(*channel);
    UnauthenticatedPeerPool::Peer peer;
    // Before the hand-over this only marks the entry and wakes the gate, because the gate may be
    // polling the descriptors at that moment. Afterwards it closes the connection, once the
    // entry's mutex is released. The gate is held weakly, so a pool entry does not prolong its
    // life.
    peer.close = [waiting, gate = std::weak_ptr<Gate>(gate_)] {
        std::shared_ptr<StreamFrameConnection> connection;
        {
            std::lock_guard lock(waiting->mutex);
            if (waiting->handedOver) {
                connection = waiting->connection.lock();
            } else {
                waiting->dropped = true;
            }
        }
        if (connection) {
            connection->close();
        } else if (auto g = gate.lock()) {
            g->wake();  // the gate lets go of it, which closes its descriptors
        }
    };
    // An entry is settled once it was dropped, or once its connection is gone, closed or
    // authenticated. One still waiting for its first bytes is not.
    peer.isSettled = [waiting] {
        std::lock_guard lock(waiting->mutex);
        if (waiting->dropped) return true;
        if (!waiting->handedOver) return false;
        auto connection = waiting->connection.lock();
        return !connection || connection->isClosed() || connection->isAuthenticated();
    };
    waiting->ticket = unauthenticated_->admit({}, std::move(peer));
    if (waiting->ticket == 0) return;  // stopped: dropped already
    {
        // The pool may have closed the entry since its admission. It is queued all the same, and
        // the gate removes dropped entries before it polls.
        std::lock_guard lock(gate_->mutex);
        if (gate_->stopped) return;
        gate_->waiting.push_back(waiting);
    }
    // poll() works on a snapshot of the list, so without this wake the new channel would stay
    // unwatched until some other event.
    gate_->wake();
}

void BLEL2CAPPeripheralServer::startGate() {
    std::lock_guard lock(lock_);
    if (gateTask_.isActive() || stopped_) return;
    gateTask_ = Task([weak = weak_from_this(), gate = gate_](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "ble.gate");
        // The gate holds the server only while it hands a channel over.
        while (!stop.stop_requested()) {
            std::vector<std::shared_ptr<WaitingChannel>> watched;
            {
                std::lock_guard lock(gate->mutex);
                if (gate->stopped) return;
                auto& list = gate->waiting;
                // Takes an entry's mutex while holding the gate's. Code that needs both must keep
                // this order, or two threads can deadlock; the pool's close callback avoids it by
                // releasing the entry before it wakes the gate.
                list.erase(std::remove_if(list.begin(), list.end(),
                                          [](const std::shared_ptr<WaitingChannel>& w) {
                                              std::lock_guard entry(w->mutex);
                                              return w->dropped;
                                          }),
                           list.end());
                // The copied references keep the descriptors open during poll(), which runs
                // without the mutex so that new channels can be queued meanwhile. An entry dropped
                // during the poll is let go when this pass ends.
                watched = list;
            }
            std::vector<pollfd> fds;
            fds.reserve(watched.size() + 1);
            // The wake descriptor takes slot 0, so watched[i] is found at fds[i + 1]: with two
            // channels, watched[1] is fds[2].
            fds.push_back({gate->wakeFD, POLLIN, 0});
            for (const auto& w : watched) fds.push_back({w->channel.inputFD, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
            if (fds[0].revents != 0) {
                // Reading resets the counter to zero. Left unread, the descriptor would stay
                // readable and each poll() would return at once.
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(gate->wakeFD, &count, sizeof count);
            }
            for (std::size_t i = 0; i < watched.size(); ++i) {
                const short events = fds[i + 1].revents;
                if (events == 0) continue;
                const auto& w = watched[i];
                {
                    std::lock_guard lock(gate->mutex);
                    // Off the list before the hand-over, so the next pass does not poll a
                    // descriptor the connection is reading. `watched` keeps the entry alive for
                    // the rest of this pass; if stop() has emptied the list, nothing is erased.
                    std::erase(gate->waiting, w);
                }
                // Readable data wins over a hang-up reported with it, so bytes sent just before
                // the phone closed still reach a connection.
                if ((events & POLLIN) != 0) {
                    if (auto server = weak.lock()) server->admitSpokenChannel(w);
                } else {
                    std::lock_guard entry(w->mutex);  // hung up before saying anything
                    w->dropped = true;
                }
            }
        }
    });
}

void BLEL2CAPPeripheralServer::admitSpokenChannel(const std::shared_ptr<WaitingChannel>& waiting) {
    std::shared_ptr<StreamFrameConnection> connection;
    // A connection needs threads and descriptors of its own: when they run out the channel is dropped,
    // and nothing thrown leaves the gate's thread.
    try {
        // Held across the creation, so the pool's close callback sees either a waiting entry or a
        // finished hand-over, never something in between.
        std::lock_guard lock(waiting->mutex);
        if (waiting->dropped) return;
        const auto& channel = waiting->channel;
        connection = StreamFrameConnection::create(channel.inputFD, channel.outputFD, TransportMode::ble,
                                                   queueLabel(".fennow.ble.mac"), channel.outgoingMTU);
        waiting->handedOver = true;
        waiting->connection = connection;
    } catch (...) {
        // Can be locked again here: the guard inside the try block was released when the exception
        // left it.
        std::lock_guard lock(waiting->mutex);
        waiting->dropped = true;  // its descriptors close with it (not handed over)
        return;
    }
    try {
        connection->start();
    } catch (...) {
        // The descriptors belong to the connection by now, so it is the connection that must be
        // closed, not the entry.
        connection->close();
        return;
    }
    // Reports the first bytes under the ticket from admission, before the connection reaches a
    // reader.
    unauthenticated_->markReady(waiting->ticket);
    // Nobody will ever read a connection that cannot be delivered: close it rather than leak it.
    if (!acceptedChannels_.yield(connection)) connection->close();
}

}  // namespace fennow
