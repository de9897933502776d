/*
 * Carries frames over one carrier connection in both directions and tracks its state. Starting
 * installs the handlers on connection_; once that is ready, the receive loop feeds bytes to
 * decoder_ and yields whole frames to frames_, asking for more when the stream has room. send()
 * encodes a frame, waits for space in a byte window and queues it, and sendCompleted() gives the
 * space back. lock_ guards the state these paths share, and the carrier's callbacks hold weak
 * references so that they don't keep the connection alive. closeStream() ends the frames, while
 * shutDown() also cancels the carrier.
 */
#include "FennowTransport/NWFennowConnection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "FennowConcurrency/OnceContinuation.h"

namespace fennow {

namespace {

constexpr std::size_t kMaximumReceiveLength = 65'536;
constexpr double kMinimumClientTimeoutSeconds = 0.1;
constexpr double kLongestWaitSeconds = 1e7;  // keeps the conversion to a duration finite

std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Matches by prefix, whatever the case: "awdl0" and "LLW0" count, "en0" does not.
bool isPeerToPeerInterface(const std::string& name) {
    const std::string lower = lowercased(name);
    return lower.rfind("awdl", 0) == 0 || lower.rfind("llw", 0) == 0;
}

// Clamps to the range from minimum to kLongestWaitSeconds. With a minimum of 0.1, both 0 and NaN
// give 0.1 s, and 1e9 gives 1e7 s.
std::chrono::steady_clock::duration waitDuration(double seconds, double minimum) {
    if (!(seconds >= minimum)) seconds = minimum;  // also catches NaN
    seconds = std::min(seconds, kLongestWaitSeconds);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// The outcome of a wait: nothing for success, else the error to throw. Errors travel as values and
// are thrown afresh on the waiting thread, so no exception object is shared between threads.
using WaitOutcome = std::optional<FennowTransportError>;
using OutcomeSlot = OnceContinuation<WaitOutcome>;

WaitOutcome failure(FennowTransportError error) { return WaitOutcome(std::move(error)); }

void waitAndRethrow(OutcomeSlot& slot) {
    if (auto error = slot.wait()) throw *error;
}

// Ends a task without ever joining it: the task may be the caller's own thread, and close() must
// not wait for anybody.
void letGo(Task task) {
    task.cancel();
    task.detach();
}

}  // namespace

std::shared_ptr<NWFennowConnection> NWFennowConnection::create(std::shared_ptr<NWConnection> connection,
                                                               TransportMode transportMode, std::string queueLabel) {
    return std::shared_ptr<NWFennowConnection>(
        new NWFennowConnection(std::move(connection), transportMode, std::move(queueLabel)));
}

NWFennowConnection::NWFennowConnection(std::shared_ptr<NWConnection> connection, TransportMode transportMode,
                                       std::string queueLabel)
    : connection_(std::move(connection)), queueLabel_(std::move(queueLabel)), transportMode_(transportMode) {}

// Members are used without lock_ here: callbacks reach the object through weak references, which
// can no longer be locked once destruction has begun.
NWFennowConnection::~NWFennowConnection() {
    letGo(std::move(timeoutTask_));
    // An abandoned connection still writes what its sends queued, like close().
    connection_->cancelAfterPendingSends(closeFlushLimit);
    frames_.finish();
}

// --- starting ----------------------------------------------------------------------------------

void NWFennowConnection::startAndWaitUntilReady(double timeoutSeconds) {
    if (isClosed()) throw FennowTransportError::connectionClosed();
    auto once = std::make_shared<OutcomeSlot>();
    std::weak_ptr<NWFennowConnection> weak = weak_from_this();

    // The task owns the outcome slot but not the connection, so the waiter is still answered if
    // the connection has gone. When cancelled, sleepFor returns false and the task leaves the slot
    // alone.
    Task timeout([weak, once, delay = waitDuration(timeoutSeconds, kMinimumClientTimeoutSeconds)](std::stop_token stop) {
        if (!sleepFor(stop, delay)) return;
        auto self = weak.lock();
        std::optional<std::string> description;
        if (self) description = self->consumeLastWaitingErrorDescription();
        // Resumed before close(), because cancelling the carrier can report the cancelled state,
        // whose handler offers connectionClosed to the same slot. The waiter should get the
        // timeout text.
        once->resume(failure(FennowTransportError::connectionFailed(timeoutMessage(description))));
        if (self) self->close();
    });
    Task previous;
    {
        std::lock_guard lock(lock_);
        // The older deadline is moved out and let go after the lock is released. Clearing the
        // waiting error keeps an earlier attempt's text out of this one's timeout message.
        previous = std::move(timeoutTask_);
        timeoutTask_ = std::move(timeout);
        lastWaitingError_.reset();
    }
    letGo(std::move(previous));

    // Both handlers are in place before start(), so the first state changes are not missed.
    installPathHandler();
    connection_->setStateUpdateHandler([weak, once](const NWConnectionState& state) {
        auto self = weak.lock();
        if (!self) return;
        switch (state.kind) {
        case NWConnectionState::Kind::ready:
            // The deadline goes first, so that it does not close a connection that has just become
            // ready. The mode is stored before the waiter wakes and may ask for it.
            self->cancelTimeoutTask();
            self->storeModeFromCurrentPath();
            once->resume(WaitOutcome());
            self->startReceiveLoop();
            break;
        case NWConnectionState::Kind::waiting: {
            // A waiting state without an error counts as EAGAIN, which is not terminal, so the
            // wait goes on until the deadline.
            const NWError error = state.error.value_or(NWError::posix(EAGAIN));
            if (isTerminalWaitingError(error, self->connection_->endpoint())) {
                self->cancelTimeoutTask();
                once->resume(failure(FennowTransportError::connectionFailed(error.localizedDescription())));
                self->close();
            } else {
                std::lock_guard lock(self->lock_);
                // Kept for the timeout task, which puts this text into its message if the deadline
                // passes.
                self->lastWaitingError_ = error;
            }
            break;
        }
        case NWConnectionState::Kind::failed: {
            const NWError error = state.error.value_or(NWError::posix(EIO));
            self->cancelTimeoutTask();
            once->resume(failure(FennowTransportError::connectionFailed(error.localizedDescription())));
            // The failure is recorded before the stream ends: send() checks carrierFailure_ first,
            // so later sends report this reason instead of a plain connectionClosed.
            self->recordCarrierFailure(error);
            self->closeStream();
            break;
        }
        case NWConnectionState::Kind::cancelled:
            self->cancelTimeoutTask();
            once->resume(failure(FennowTransportError::connectionClosed()));
            self->closeStream();
            break;
        case NWConnectionState::Kind::setup:
        case NWConnectionState::Kind::preparing:
            break;
        }
    });

    bool wasStarted = false;
    {
        std::lock_guard lock(lock_);
        // Only the first start reaches the carrier. A later call installs a new handler and
        // deadline but does not start it again.
        wasStarted = isStarted_;
        isStarted_ = true;
    }
    if (!wasStarted) {
        incomingFrames();
        connection_->start(queueLabel_);
    }
    waitAndRethrow(*once);
}

// Returns at once and sets no deadline. A second call, or one after startAndWaitUntilReady(),
// changes nothing, and its onReady is dropped. onReady runs inside the state handler, after the
// first receive has been requested.
void NWFennowConnection::startAccepting(std::function<void()> onReady) {
    {
        std::lock_guard lock(lock_);
        if (isStarted_) return;
        isStarted_ = true;
    }
    incomingFrames();
    installPathHandler();
    std::weak_ptr<NWFennowConnection> weak = weak_from_this();
    connection_->setStateUpdateHandler([weak, onReady = std::move(onReady)](const NWConnectionState& state) {
        auto self = weak.lock();
        if (!self) return;
        switch (state.kind) {
        case NWConnectionState::Kind::ready:
            self->storeModeFromCurrentPath();
            self->startReceiveLoop();
            if (onReady) onReady();
            break;
        case NWConnectionState::Kind::failed:
            // Nothing more can come: let go of the carrier's thread and the deadline now rather
            // than when the owner gets round to it (a flood of failing peers must not pile up).
            self->recordCarrierFailure(state.error.value_or(NWError::posix(EIO)));
            self->shutDown(false);
            break;
        case NWConnectionState::Kind::cancelled:
            self->closeStream();
            break;
        case NWConnectionState::Kind::setup:
        case NWConnectionState::Kind::preparing:
        case NWConnectionState::Kind::waiting:
            break;
        }
    });
    connection_->start(queueLabel_);
}

void NWFennowConnection::installPathHandler() {
    std::weak_ptr<NWFennowConnection> weak = weak_from_this();
    connection_->setPathUpdateHandler([weak](const NWPath& path) {
        auto self = weak.lock();
        if (!self) return;
        const TransportMode mode = inferTransportMode(path);
        std::lock_guard lock(self->lock_);
        self->transportMode_ = mode;
    });
}

void NWFennowConnection::storeModeFromCurrentPath() {
    auto path = connection_->currentPath();
    // Without a current path the stored mode stays as it was.
    if (!path) return;
    const TransportMode mode = inferTransportMode(path);
    std::lock_guard lock(lock_);
    transportMode_ = mode;
}

void NWFennowConnection::cancelTimeoutTask() {
    Task task;
    {
        std::lock_guard lock(lock_);
        task = std::move(timeoutTask_);
    }
    letGo(std::move(task));
}

std::optional<std::string> NWFennowConnection::consumeLastWaitingErrorDescription() {
    std::lock_guard lock(lock_);
    std::optional<NWError> error;
    // The swap empties the field, so each remembered error is reported at most once.
    error.swap(lastWaitingError_);
    if (!error) return std::nullopt;
    return error->localizedDescription();
}

// No text, or an empty one, gives the plain handshake message. "Permission denied" contains
// "denied" and so gives the Settings hint, while "Network is unreachable" gives "Connection timed
// out (Network is unreachable)."
std::string NWFennowConnection::timeoutMessage(const std::optional<std::string>& description) {
    if (!description || description->empty()) return "Connection handshake timed out.";
    const std::string lower = lowercased(*description);
    if (lower.find("policy") != std::string::npos || lower.find("-65570") != std::string::npos ||
        lower.find("denied") != std::string::npos) {
        return "Connection blocked or waiting (" + *description +
               "). Allow Local Network access for Talvix Fennow in Settings.";
    }
    return "Connection timed out (" + *description + ").";
}

// Tells which waiting errors end the attempt at once. A TLS error always does; a refused
// connection does for a host and port, but for a service endpoint the wait continues until the
// deadline.
bool NWFennowConnection::isTerminalWaitingError(const NWError& error, const NWEndpoint& endpoint) {
    if (error.domain == NWError::Domain::tls) return true;
    return error.isPOSIX(ECONNREFUSED) && endpoint.isHostPort();
}

// --- transport mode ----------------------------------------------------------------------------

TransportMode NWFennowConnection::transportMode() const {
    // The carrier is asked before lock_ is taken, so its code does not run under our lock. If it
    // has no path, the last stored mode is returned.
    auto path = connection_->currentPath();
    std::lock_guard lock(lock_);
    if (path) transportMode_ = inferTransportMode(path);
    return transportMode_;
}

TransportMode NWFennowConnection::inferTransportMode(const std::optional<NWPath>& path) {
    if (!path) return TransportMode::lan;
    // The local interface takes precedence over the remote one; the remote name counts only when
    // the local one is missing.
    const std::optional<std::string> name = path->localInterfaceName ? path->localInterfaceName : path->remoteInterfaceName;
    return inferTransportMode(name, path->availableInterfaceNames);
}

TransportMode NWFennowConnection::inferTransportMode(const std::optional<std::string>& endpointInterfaceName,
                                                     const std::vector<std::string>& availableInterfaceNames) {
    // A known interface decides alone: "en0" gives lan even if "awdl0" is also up. Without a name,
    // one peer-to-peer interface in the list is enough for awdl.
    if (endpointInterfaceName) return isPeerToPeerInterface(*endpointInterfaceName) ? TransportMode::awdl : TransportMode::lan;
    for (const auto& name : availableInterfaceNames) {
        if (isPeerToPeerInterface(name)) return TransportMode::awdl;
    }
    return TransportMode::lan;
}

// --- frames ------------------------------------------------------------------------------------

std::shared_ptr<AsyncStream<FennowFrame>> NWFennowConnection::incomingFrames() { return frames_.stream(); }

void NWFennowConnection::startReceiveLoop() {
    std::weak_ptr<NWFennowConnection> weak = weak_from_this();
    // Each call requests one receive. The callback asks for the next after handing on its frames,
    // so chunks are decoded in order.
    connection_->receive(kMaximumReceiveLength, [weak](Bytes content, bool isComplete, std::optional<NWError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (!content.empty()) {
            std::vector<FennowFrame> frames;
            bool broken = false;
            {
                std::lock_guard lock(self->lock_);
                try {
                    // The decoder keeps state between chunks, so a frame may span several
                    // receives. If append throws, frames stays empty and nothing from this chunk
                    // is delivered.
                    frames = self->decoder_.append(content);
                } catch (const FrameCodecError&) {
                    broken = true;
                }
            }
            if (broken) {
                self->shutDown(false);
                return;
            }
            for (auto& frame : frames) {
                // Refused: closed meanwhile, or a peer not yet authenticated sent more than the
                // stream holds unread (FennowFrame.h). Either way nothing more is read.
                if (!self->frames_.yield(std::move(frame))) {
                    self->shutDown(false);
                    return;
                }
            }
        }
        // Checked after the content, so frames that arrive together with the end or an error are
        // still delivered.
        if (isComplete || error) {
            self->closeStream();
            return;
        }
        // While the reader of the frames is behind (its read-ahead), nothing more is asked of the
        // carrier: the socket's buffers fill and TCP slows the peer. Its next read asks again.
        self->frames_.stream()->whenRoom([weak] {
            if (auto again = weak.lock()) again->startReceiveLoop();
        });
    });
}

void NWFennowConnection::send(const FennowFrame& frame) {
    Bytes bytes = FrameCodec::encode(frame);
    const std::size_t size = bytes.size();
    // One sender at a time from its turn in the window until its bytes are queued: frames reach
    // the carrier in the order the send calls were made.
    std::lock_guard order(sendOrder_);
    std::optional<FennowTransportError> stalled;
    {
        std::unique_lock lock(lock_);
        const auto roomOrEnd = [&] {
            // An empty window admits a frame of any size; otherwise one larger than
            // sendWindowBytes would never fit. If the window were 100 bytes with 60 in flight, 40
            // more would go out and 41 would wait.
            return closed_ || streamEnded_ || carrierFailure_ || bytesInFlight_ == 0 ||
                   bytesInFlight_ + size <= sendWindowBytes;
        };
        // The window is full only while bytes wait unwritten: the wait is bounded by the carrier's
        // progress, not by the peer's speed (any write starts the bound again).
        while (!roomOrEnd()) {
            if (windowOpened_.wait_until(lock, lastWriteProgress_ + sendStallLimit_, roomOrEnd)) break;
            // Progress may have moved while we slept. With a limit of 5000 ms and the last write
            // at 0, a write at 3000 that leaves the window full means waking at 5000 and waiting
            // on until 8000.
            if (std::chrono::steady_clock::now() < lastWriteProgress_ + sendStallLimit_) continue;
            carrierFailure_ = FennowTransportError::connectionFailed(
                "The peer stopped reading: nothing could be written for " + std::to_string(sendStallLimit_.count()) +
                " ms");
            stalled = carrierFailure_;
            break;
        }
        if (!stalled) {
            // The recorded failure comes before the closed check, so the caller learns the cause
            // where one is known.
            if (carrierFailure_) throw *carrierFailure_;
            if (closed_ || streamEnded_) throw FennowTransportError::connectionClosed();
            // After an idle period the old stamp could lie further back than the limit, and the
            // next full window would count as stalled at once.
            if (bytesInFlight_ == 0) lastWriteProgress_ = std::chrono::steady_clock::now();
            // Reserved before the bytes are queued, and given back by sendCompleted() with the
            // same size.
            bytesInFlight_ += size;
        }
    }
    if (stalled) {
        // What is queued may never be written: nothing after it may go out either.
        windowOpened_.notify_all();
        // Called after lock_ has been released, since shutDown() takes it again.
        shutDown(false);
        throw *stalled;
    }
    std::weak_ptr<NWFennowConnection> weak = weak_from_this();
    connection_->send(std::move(bytes), [weak, size](std::optional<NWError> error) {
        if (auto self = weak.lock()) self->sendCompleted(size, error);
    });
}

void NWFennowConnection::sendCompleted(std::size_t size, const std::optional<NWError>& error) {
    bool failed = false;
    {
        std::lock_guard lock(lock_);
        // Failed and cancelled sends give their bytes back too, so the count returns to zero and
        // waiting senders can move on.
        bytesInFlight_ -= size;
        lastWriteProgress_ = std::chrono::steady_clock::now();
        // ECANCELED: the connection was cancelled (by close(), or after a failure already noted).
        if (error && !error->isPOSIX(ECANCELED) && !closed_ && !carrierFailure_) {
            carrierFailure_ = FennowTransportError::connectionFailed(error->localizedDescription());
            failed = true;
        }
    }
    windowOpened_.notify_all();
    // A frame whose send already returned was lost: the byte stream has a hole, so nothing after
    // it may go out. The next send reports the failure; the frame stream ends.
    if (failed) shutDown(false);
}

void NWFennowConnection::recordCarrierFailure(const NWError& error) {
    {
        std::lock_guard lock(lock_);
        // The first failure is kept, and none is recorded once the connection has been closed
        // here.
        if (closed_ || carrierFailure_) return;
        carrierFailure_ = FennowTransportError::connectionFailed(error.localizedDescription());
    }
    windowOpened_.notify_all();
}

// Ends the frames and wakes blocked senders, which then throw, but leaves the carrier and the
// deadline alone. It may run more than once, for example from shutDown() and again from the
// cancelled state.
void NWFennowConnection::closeStream() {
    {
        std::lock_guard lock(lock_);
        streamEnded_ = true;
    }
    windowOpened_.notify_all();
    frames_.finish();
}

// Frames already queued may still be written, within closeFlushLimit; a send still waiting for
// room throws instead.
void NWFennowConnection::close() { shutDown(true); }

void NWFennowConnection::setSendStallLimit(std::chrono::milliseconds limit) {
    {
        std::lock_guard lock(lock_);
        sendStallLimit_ = limit;
    }
    windowOpened_.notify_all();
}

void NWFennowConnection::shutDown(bool flushQueuedSends) {
    Task timeout;
    bool flush = flushQueuedSends;
    {
        std::lock_guard lock(lock_);
        // Set before the carrier is cancelled, so that errors its sends report afterwards are not
        // recorded as a new failure.
        closed_ = true;
        timeout = std::move(timeoutTask_);
        // After a failure or a stall the byte stream may have a gap, so queued bytes are dropped
        // even when close() asked for a flush.
        if (carrierFailure_) flush = false;
    }
    windowOpened_.notify_all();
    letGo(std::move(timeout));
    if (flush) {
        connection_->cancelAfterPendingSends(closeFlushLimit);
    } else {
        connection_->cancel();
    }
    closeStream();
}

// Also true when the stream ended from the peer's side or by a carrier failure, without close()
// having been called.
bool NWFennowConnection::isClosed() const {
    std::lock_guard lock(lock_);
    return closed_ || streamEnded_;
}

}  // namespace fennow
