/*
 * Plays a Bluetooth radio in memory. A test drives the radio, while the code under test works
 * through a stack made by the factory; both meet in one snapshot guarded by the radio's mutex, and
 * a condition variable wakes whoever waits for a change. Events travel back through the delegate
 * of the newest stack. Delegate calls are made with the mutex released, because a delegate may
 * call straight back into its stack, which takes the mutex again. Stacks and radio refer to each
 * other weakly, so neither keeps the other alive.
 */
#include "FennowPlatform/SimulatedBluetoothPeripheralStack.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace fennow {

// Holds nothing but two weak links and acts on the radio's state. Once the radio is gone, its
// calls do nothing and state() answers unknown.
class SimulatedBluetoothRadio::Stack final : public BluetoothPeripheralStack {
public:
    Stack(std::weak_ptr<SimulatedBluetoothRadio> radio, std::weak_ptr<BluetoothPeripheralDelegate> delegate)
        : radio_(std::move(radio)), delegate_(std::move(delegate)) {}

    // Like a real stack going away: the newest stack's channels, services and advertisement vanish.
    ~Stack() override {
        auto radio = radio_.lock();
        if (!radio) return;
        {
            std::lock_guard lock(radio->mutex_);
            // A weak pointer to this stack has already expired when its destructor runs, so a live
            // current_ can only be another stack, whose state must stay.
            if (!radio->current_.expired()) return;  // a newer stack owns the radio now
            radio->snapshot_.publishedPSMs.clear();
            radio->snapshot_.services.clear();
            radio->snapshot_.advertisement.reset();
        }
        radio->changed();
    }

    std::shared_ptr<BluetoothPeripheralDelegate> delegate() const { return delegate_.lock(); }

    BluetoothManagerState state() const override {
        auto radio = radio_.lock();
        if (!radio) return BluetoothManagerState::unknown;
        std::lock_guard lock(radio->mutex_);
        return radio->snapshot_.state;
    }

    void addService(const BluetoothServiceDescription& service) override {
        withRadio([&](Snapshot& s) { s.services.push_back(service); });
    }

    void removeAllServices() override {
        withRadio([&](Snapshot& s) { s.services.clear(); });
    }

    void publishL2CAPChannel(bool withEncryption) override {
        auto radio = radio_.lock();
        if (!radio) return;
        std::uint16_t psm = 0;
        std::optional<std::string> error;
        {
            std::lock_guard lock(radio->mutex_);
            auto& s = radio->snapshot_;
            ++s.publishRequests;
            s.lastPublishEncrypted = withEncryption;
            if (s.state != BluetoothManagerState::poweredOn) {
                // Power is checked first, so this error wins over a failure set by the test. With
                // either error the PSM stays 0; with publishZeroPSM_ alone it is 0 without an
                // error.
                error = "Bluetooth is not powered on";
            } else if (radio->publishFails_) {
                error = "publishing the channel failed";
            } else if (!radio->publishZeroPSM_) {
                // Counts up per successful publish: starting from 0x0081, two publishes get 0x0081
                // and 0x0082.
                psm = radio->nextPSM_++;
                s.publishedPSMs.push_back(psm);
            }
        }
        radio->changed();
        // The delegate is captured weakly, so a held result does not keep it alive and is dropped
        // if it has gone by the time of release.
        auto deliver = [delegate = delegate_, psm, error] {
            if (auto d = delegate.lock()) d->peripheralDidPublishL2CAPChannel(psm, error);
        };
        {
            std::lock_guard lock(radio->mutex_);
            if (radio->holdPublishCallbacks_) {
                radio->heldPublishCallbacks_.push_back(std::move(deliver));
                return;
            }
        }
        deliver();
    }

    void unpublishL2CAPChannel(std::uint16_t psm) override {
        withRadio([&](Snapshot& s) {
            std::erase(s.publishedPSMs, psm);
            // Recorded even if the PSM was not published, so a test sees every request.
            s.unpublishedPSMs.push_back(psm);
        });
    }

    void startAdvertising(const BluetoothAdvertisement& advertisement) override {
        withRadio([&](Snapshot& s) { s.advertisement = advertisement; });
    }

    void stopAdvertising() override {
        withRadio([&](Snapshot& s) { s.advertisement.reset(); });
    }

    void respond(std::uint64_t requestID, BluetoothATTResult result,
                 std::optional<std::vector<std::uint8_t>> value) override {
        auto radio = radio_.lock();
        if (!radio) return;
        {
            std::lock_guard lock(radio->mutex_);
            auto it = radio->answers_.find(requestID);
            // Only the first answer to a pending request counts. An unknown number, a request that
            // read() has already erased and a second answer are all ignored.
            if (it == radio->answers_.end() || it->second) return;
            it->second = ReadAnswer{result, std::move(value)};
        }
        radio->changed();
    }

private:
    // Runs `change` on the snapshot under the lock and wakes the waiters after releasing it.
    // `change` must not call anything that locks the radio, since the mutex is not recursive.
    template <typename F>
    void withRadio(F&& change) {
        auto radio = radio_.lock();
        if (!radio) return;
        {
            std::lock_guard lock(radio->mutex_);
            change(radio->snapshot_);
        }
        radio->changed();
    }

    std::weak_ptr<SimulatedBluetoothRadio> radio_;
    std::weak_ptr<BluetoothPeripheralDelegate> delegate_;
};

SimulatedBluetoothRadio::SimulatedBluetoothRadio(BluetoothManagerState initialState) {
    snapshot_.state = initialState;
}

std::shared_ptr<SimulatedBluetoothRadio> SimulatedBluetoothRadio::create(BluetoothManagerState initialState) {
    // The constructor is private, which rules out make_shared. The radio must be owned by a
    // shared_ptr, or weak_from_this() in factory() would give an empty pointer.
    return std::shared_ptr<SimulatedBluetoothRadio>(new SimulatedBluetoothRadio(initialState));
}

BluetoothPeripheralStackFactory SimulatedBluetoothRadio::factory() {
    std::weak_ptr<SimulatedBluetoothRadio> weakRadio = weak_from_this();
    return [weakRadio](std::weak_ptr<BluetoothPeripheralDelegate> delegate) -> std::shared_ptr<BluetoothPeripheralStack> {
        auto radio = weakRadio.lock();
        if (!radio) return nullptr;
        auto stack = std::make_shared<Stack>(weakRadio, delegate);
        BluetoothManagerState state;
        {
            std::lock_guard lock(radio->mutex_);
            // Registered before the state is reported, so events raised from here on already go to
            // this stack's delegate.
            radio->current_ = stack;
            ++radio->snapshot_.stacksCreated;
            state = radio->snapshot_.state;
        }
        radio->changed();
        // The delegate hears its first state before the factory's caller holds the stack.
        if (auto d = delegate.lock()) d->peripheralDidUpdateState(state);
        return stack;
    };
}

std::shared_ptr<BluetoothPeripheralDelegate> SimulatedBluetoothRadio::currentDelegate() const {
    // Declared outside the locked block on purpose: if this turns out to be the last reference,
    // the stack's destructor runs here and takes the same mutex, which would deadlock under the
    // lock.
    std::shared_ptr<Stack> stack;
    {
        std::lock_guard lock(mutex_);
        stack = current_.lock();
    }
    return stack ? stack->delegate() : nullptr;
}

void SimulatedBluetoothRadio::changed() { changed_.notify_all(); }

void SimulatedBluetoothRadio::setState(BluetoothManagerState state) {
    {
        std::lock_guard lock(mutex_);
        snapshot_.state = state;
        // Every state other than poweredOn counts as off. nextPSM_ and the counters stay, so a
        // channel published after power returns gets a fresh number.
        if (state != BluetoothManagerState::poweredOn) {
            snapshot_.publishedPSMs.clear();
            snapshot_.services.clear();
            snapshot_.advertisement.reset();
        }
    }
    changed();
    if (auto d = currentDelegate()) d->peripheralDidUpdateState(state);
}

void SimulatedBluetoothRadio::setNextPSM(std::uint16_t psm) {
    std::lock_guard lock(mutex_);
    nextPSM_ = psm;
}

void SimulatedBluetoothRadio::setPublishFailure(bool fail, bool zeroPSM) {
    std::lock_guard lock(mutex_);
    publishFails_ = fail;
    publishZeroPSM_ = zeroPSM;
}

void SimulatedBluetoothRadio::holdPublishCallbacks() {
    std::lock_guard lock(mutex_);
    holdPublishCallbacks_ = true;
}

void SimulatedBluetoothRadio::releasePublishCallbacks() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mutex_);
        holdPublishCallbacks_ = false;
        // Taken out under the lock and run without it. As holding is already off, a publish made
        // from inside one of these callbacks is delivered directly.
        held.swap(heldPublishCallbacks_);
    }
    for (auto& deliver : held) deliver();
}

SimulatedBluetoothRadio::Snapshot SimulatedBluetoothRadio::snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
}

bool SimulatedBluetoothRadio::waitUntil(const std::function<bool(const Snapshot&)>& predicate,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, so it must look only at the snapshot passed in and
    // not call the radio's locking methods.
    return changed_.wait_for(lock, timeout, [&] { return predicate(snapshot_); });
}

std::optional<SimulatedBluetoothRadio::ReadAnswer> SimulatedBluetoothRadio::read(const std::string& characteristicUUID,
                                                                                 std::size_t offset,
                                                                                 std::chrono::milliseconds timeout) {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = nextRequestID_++;
        // The empty slot must exist before the delegate is asked: it may answer within the
        // callback, and respond() ignores numbers it does not find.
        answers_[id] = std::nullopt;
    }
    auto delegate = currentDelegate();
    if (!delegate) return std::nullopt;
    delegate->peripheralDidReceiveRead(BluetoothReadRequest{id, characteristicUUID, offset});
    std::unique_lock lock(mutex_);
    // The condition is tested before any waiting, so an answer given during the callback returns
    // at once.
    changed_.wait_for(lock, timeout, [&] { return answers_[id].has_value(); });
    auto answer = answers_[id];
    answers_.erase(id);
    return answer;
}

int SimulatedBluetoothRadio::openChannel(std::size_t outgoingMTU) {
    {
        std::lock_guard lock(mutex_);
        if (snapshot_.publishedPSMs.empty()) return -1;
    }
    auto delegate = currentDelegate();
    if (!delegate) return -1;
    int fds[2];
    // A stream socket carries bytes both ways, so one descriptor fills both places in the
    // delegate's channel. Write boundaries are not kept, so a reader may get data split or joined.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
    delegate->peripheralDidOpenL2CAPChannel(BluetoothL2CAPChannel{fds[0], fds[0], outgoingMTU}, std::nullopt);
    return fds[1];
}

// Needs no published channel, unlike openChannel(); without a live stack and delegate nothing
// happens.
void SimulatedBluetoothRadio::openFailedChannel(std::optional<std::string> error) {
    if (auto delegate = currentDelegate()) {
        if (error) {
            delegate->peripheralDidOpenL2CAPChannel(std::nullopt, error);
        } else {
            // A channel without streams.
            delegate->peripheralDidOpenL2CAPChannel(BluetoothL2CAPChannel{-1, -1, 0}, std::nullopt);
        }
    }
}

}  // namespace fennow
