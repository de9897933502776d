#include "Companion/MacFennowCoordinator+Private.h"

#include <QTimer>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "FennowCrypto/FennowCryptoLabels.h"
#include "FennowCrypto/TLSPSKMaterial.h"
#include "FennowTransport/BLEL2CAPPeripheralServer.h"
#include "FennowTransport/FennowSessionHandshake.h"
#include "FennowTransport/NWFennowServer.h"
#include "FennowTransport/UnixSocketIPCError.h"

namespace fennow {

using coordinator_detail::hostContextPayload;
using coordinator_detail::systemHostName;

// MARK: - Servers

void MacFennowCoordinator::startIPCServer() {
    try {
        ipcServer_->start();
    } catch (const UnixSocketIPCError& error) {
        if (error.kind() == UnixSocketIPCError::Kind::inUse) {
            anotherCompanionRunning_ = true;
            return;
        }
        QTimer::singleShot(0, this, [this] { record(DiagnosticCategory::ipc, std::nullopt, std::nullopt, std::nullopt,
                                                    std::string("ipc_bind_failed")); });
        return;
    } catch (...) {
        QTimer::singleShot(0, this, [this] { record(DiagnosticCategory::ipc, std::nullopt, std::nullopt, std::nullopt,
                                                    std::string("ipc_bind_failed")); });
        return;
    }
    ipcAcceptLoop(ipcServer_, ++ipcEpoch_);
}

QCoro::Task<void> MacFennowCoordinator::ipcAcceptLoop(std::shared_ptr<UnixSocketIPCServer> server, std::uint64_t epoch) {
    auto alive = alive_;
    std::stop_source stop;
    loopStops_.push_back(stop);
    auto stream = server->acceptedPeers();
    for (;;) {
        // Waits on the loop: no thread is held while nobody connects.
        auto peer = co_await nextOnLoop(stream, stop.get_token());
        if (!*alive || ipcEpoch_ != epoch || !peer) co_return;
        auto entry = std::make_shared<InputMethodPeer>();
        entry->connection = *peer;
        inputMethodPeers_.push_back(entry);
        record(DiagnosticCategory::ipc, std::nullopt, std::nullopt, std::nullopt,
               std::string("input_method_connected"));
        // One that comes back while phone text is owed to the field, or live text is to be shown again
        // (the one before it went away mid-utterance), is made the input source again: nothing else may
        // ask before the text's limit.
        if (auto session = activeSession_;
            session && ((session->lostMarkedText && !session->lostMarkedText->owedText.empty()) ||
                        session->liveTextToShowAgain)) {
            host_.autoTakeover->ensureFennowInputSourceActiveIfEnabled();
        }
        inputMethodLoop(entry, epoch);
    }
}

QCoro::Task<void> MacFennowCoordinator::inputMethodLoop(std::shared_ptr<InputMethodPeer> peer, std::uint64_t) {
    auto alive = alive_;
    auto stop = peer->stop;
    const auto limit = timings_.maxPendingPeerMessages;
    auto stream = peer->connection->incomingMessages();
    for (;;) {
        // An input method that says nothing holds no thread while it is waited for.
        std::optional<LocalIPCMessage> message = co_await nextOnLoop(stream, stop.get_token());
        if (!*alive) co_return;
        if (!message) break;
        if (stream->bufferedCount() > limit) {
            peer->connection->close();
            peer->forgetShown();  // still running and showing its text: nothing was committed
            break;
        }
        try {
            auto current = std::move(*message);
            co_await handleInputMethodMessage(std::move(current), peer);
        } catch (...) {
        }
        if (!*alive) co_return;
    }
    std::erase(inputMethodPeers_, peer);
    if (peer->secureField) refreshFieldSecurity();
    // Stopping the companion leaves the input method running, its text still marked.
    if (stop.stop_requested()) co_return;
    co_await handleInputMethodGone(peer);
}

void MacFennowCoordinator::startBLEServer() {
    if (!bleServer_) return;
    bleServer_->start();
    bleAcceptLoop(bleServer_, ++bleEpoch_);
}

QCoro::Task<void> MacFennowCoordinator::bleAcceptLoop(std::shared_ptr<BLEL2CAPPeripheralServer> server,
                                                      std::uint64_t epoch) {
    auto alive = alive_;
    std::stop_source stop;
    loopStops_.push_back(stop);
    auto stream = server->acceptedChannels();
    auto inFlight = std::make_shared<std::size_t>(0);
    const std::function<bool()> current = [this, epoch] { return bleEpoch_ == epoch; };
    for (;;) {
        if (!co_await waitForHandshakeSlot(inFlight, current)) co_return;
        auto channel = co_await nextOnLoop(stream, stop.get_token());
        if (!*alive || bleEpoch_ != epoch || !channel) {
            if (channel && *channel) (*channel)->close();
            co_return;
        }
        std::shared_ptr<FennowFrameTransport> transport = *channel;
        handshakeInSlot(std::move(transport), true, inFlight);
    }
}

QCoro::Task<bool> MacFennowCoordinator::waitForHandshakeSlot(std::shared_ptr<std::size_t> inFlight,
                                                              std::function<bool()> current) {
    auto alive = alive_;
    while (*inFlight >= std::max<std::size_t>(timings_.parallelHandshakes, 1)) {
        co_await handshakeSlots_->sleep(timings_.handshakeTimeLimit);
        if (!*alive || !current()) co_return false;
    }
    co_return true;
}

QCoro::Task<void> MacFennowCoordinator::handshakeInSlot(std::shared_ptr<FennowFrameTransport> connection,
                                                        bool encryptAppFrames, std::shared_ptr<std::size_t> inFlight) {
    auto alive = alive_;
    ++*inFlight;
    co_await handleIncomingConnection(std::move(connection), encryptAppFrames);
    --*inFlight;
    if (*alive && handshakeSlots_) handshakeSlots_->wakeAll();
}

QCoro::Task<void> MacFennowCoordinator::nwAcceptLoop(std::shared_ptr<NWFennowServer> server, std::uint64_t epoch) {
    auto alive = alive_;
    auto stop = nwAcceptStop_;
    auto stream = server->acceptedConnections();
    auto inFlight = std::make_shared<std::size_t>(0);
    const std::function<bool()> current = [this, epoch] { return nwAcceptEpoch_ == epoch; };
    for (;;) {
        if (!co_await waitForHandshakeSlot(inFlight, current)) co_return;
        auto connection = co_await nextOnLoop(stream, stop.get_token());
        if (!*alive || nwAcceptEpoch_ != epoch || !connection) {
            if (connection && *connection) (*connection)->close();
            co_return;
        }
        std::shared_ptr<FennowFrameTransport> transport = *connection;
        handshakeInSlot(std::move(transport), false, inFlight);
    }
}

QCoro::Task<std::optional<quint16>> MacFennowCoordinator::reloadPairedDevicesAndRestartNWServer() {
    auto alive = alive_;
    const auto mine = ++nwServerGeneration_;
    auto store = pairedStore_;
    std::vector<PairedDeviceRecord> records;
    try {
        auto job5 = [store] { return store->allDevices(); };
        records = co_await offLoop(std::move(job5));
    } catch (...) {
    }
    if (!*alive || nwServerGeneration_ != mine) co_return std::nullopt;
    setPairedDevices(records);

    std::vector<TLSPSKMaterial> keys;
    for (const auto& record : records) keys.emplace_back(record.pairingSecret, FennowCryptoLabels::tlsPSKContext);
    if (activePairing_) keys.emplace_back(activePairing_->pairingSecret, FennowCryptoLabels::tlsPSKContext);

    ++nwAcceptEpoch_;
    nwAcceptStop_.request_stop();
    nwAcceptStop_ = std::stop_source();
    if (nwServer_) nwServer_->stop();
    nwServer_.reset();

    if (keys.empty()) {
        setListeningPort(std::nullopt);
        setAdvertisedLANHosts(currentLANAddresses());
        setPairingErrorMessage({});
        co_return std::nullopt;
    }

    std::string failure;
    std::shared_ptr<NWFennowServer> server;
    std::optional<std::uint16_t> port;
    try {
        NWFennowServerOptions options;
        options.dnsSd = environment_.dnsSd;
        std::optional<std::string> bonjourName;
        if (environment_.advertiseOnLAN) {
            bonjourName = environment_.hostName && !environment_.hostName->empty()
                              ? *environment_.hostName
                              : systemHostName().value_or("Talvix-Mac");
        }
        server = NWFennowServer::create(keys, 0, true, bonjourName, identity_->deviceID(), options);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (server) {
        startingServers_.push_back(server);
        const double timeout = timings_.lanStartTimeoutSeconds;
        try {
            auto job6 = [server, timeout] { return server->startAndWaitUntilReady(timeout); };
            port = co_await offLoop(std::move(job6));
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!*alive) {
            server->stop();
            co_return std::nullopt;
        }
        std::erase_if(startingServers_, [&](const auto& weak) { return weak.lock() == server || weak.expired(); });
    }

    if (port && nwServerGeneration_ == mine) {
        nwServer_ = server;
        setListeningPort(static_cast<quint16>(*port));
        setAdvertisedLANHosts(currentLANAddresses());
        setPairingErrorMessage({});
        record(DiagnosticCategory::transport, std::nullopt, std::nullopt, std::nullopt, std::string("nw_server_ready"));
        nwAcceptLoop(server, nwAcceptEpoch_);
        co_return static_cast<quint16>(*port);
    }
    if (server) server->stop();
    if (!port && nwServerGeneration_ == mine) {
        setListeningPort(std::nullopt);
        setAdvertisedLANHosts(currentLANAddresses());
        setPairingErrorMessage(QString::fromStdString(failure.empty() ? std::string("LAN listener failed") : failure));
        record(DiagnosticCategory::transport, std::nullopt, std::nullopt, std::nullopt, std::string("nw_server_error"));
    }
    co_return std::nullopt;
}

// MARK: - Sessions

namespace {
// The record a handshake's pairing stored, handed from the handshake's thread to the loop.
class StoredPairing {
public:
    void set(const PairedDeviceRecord& record) {
        std::lock_guard lock(mutex_);
        record_ = record;
    }
    std::optional<PairedDeviceRecord> get() const {
        std::lock_guard lock(mutex_);
        return record_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<PairedDeviceRecord> record_;
};
}  // namespace

QCoro::Task<void> MacFennowCoordinator::handleIncomingConnection(std::shared_ptr<FennowFrameTransport> connection,
                                                                 bool encryptAppFrames) {
    auto alive = alive_;
    const std::string name = serverName();
    auto identity = identity_;
    auto store = pairedStore_;
    auto guard = handshakeGuard_;
    const auto limit = timings_.handshakeTimeLimit;
    // The window is read when the phone asks to pair, not now: one closed or expired meanwhile refuses.
    auto stored = std::make_shared<StoredPairing>();
    ServerPairingWindow window{[open = openWindow_] { return open->get(); },
                               [clock = environment_.clock] { return clock ? clock() : std::chrono::system_clock::now(); },
                               [stored](const PairedDeviceRecord& record) { stored->set(record); }};
    handshaking_.push_back(connection);
    std::optional<AuthenticatedFennowSession> authenticated;
    try {
        auto job7 = [=] {
            return FennowSessionHandshake::handleServerHandshake(connection, *identity, name, window, store,
                                                                 encryptAppFrames, *guard, limit);
        };
        auto result = co_await offLoop(std::move(job7));
        authenticated.emplace(std::move(result));
    } catch (...) {
    }
    if (!*alive) {
        connection->close();
        co_return;
    }
    std::erase_if(handshaking_, [&](const auto& weak) { return weak.expired() || weak.lock() == connection; });
    const std::optional<PairedDeviceRecord> paired = stored->get();
    if (!authenticated) {
        connection->close();
        record(DiagnosticCategory::handshake, std::nullopt, std::nullopt, std::nullopt, std::string("handshake_failed"));
        // A pairing that lost its phone after storing the record still shows it; the phone may pair
        // again through the same window or come back as a known phone.
        if (paired) showPairingThatFailed(*paired);
        co_return;
    }
    const TransportMode mode = connection->transportMode();
    record(DiagnosticCategory::handshake, std::nullopt, std::nullopt, mode, std::string("auth_ok"));

    // Every pairing that stored a record is announced, also when its window closed or was replaced while
    // the phone finished, and closes the window that is open (the views close it on the announcement). So
    // does a phone whose pairing through the open window failed after storing its record and that comes
    // back as a known phone; any other known phone connecting meanwhile closes nothing. The listener is
    // then rebuilt, so the window's key is only accepted as that phone's.
    const bool pairedThroughWindow =
        paired || (activePairing_ && authenticated->peerRecord.pairingSecret == activePairing_->pairingSecret);
    if (pairedThroughWindow) {
        emit phonePaired(QString::fromStdString(authenticated->peerRecord.displayName));
        if (!*alive) {
            authenticated->channel->close();
            co_return;
        }
        if (activePairing_ || isPreparingPairing_) {
            ++pairingEpoch_;
            setActivePairing(std::nullopt);
            setPairingSecondsRemaining(0);
            setIsPreparingPairing(false);
        }
    }

    // The phone may be forgotten while this path waits: it is re-checked after every wait, and a forget
    // that finished while the store was read makes it read again (the read may predate the removal).
    const std::string deviceID = authenticated->peerRecord.deviceID;
    std::optional<std::vector<PairedDeviceRecord>> records;
    for (int reads = 0; reads < 8 && !isBeingForgotten(deviceID); ++reads) {
        const auto forgetsBefore = forgetEpoch_;
        try {
            auto job8 = [store] { return store->allDevices(); };
            records = co_await offLoop(std::move(job8));
        } catch (...) {
            records.reset();
        }
        if (!*alive) {
            authenticated->channel->close();
            co_return;
        }
        if (forgetEpoch_ == forgetsBefore) break;
    }
    const bool stillPaired =
        !isBeingForgotten(deviceID) &&
        (!records || std::any_of(records->begin(), records->end(),
                                 [&](const PairedDeviceRecord& record) { return record.deviceID == deviceID; }));
    if (records) setPairedDevices(*records);
    if (!stillPaired) {
        authenticated->channel->close();
        record(DiagnosticCategory::handshake, std::nullopt, std::nullopt, mode, std::string("device_forgotten"));
        co_return;
    }
    if (pairedThroughWindow) reloadPairedDevicesAndRestartNWServer();

    // Install the new session at once, so two handshakes that finish together cannot both win.
    auto session = std::make_shared<Session>();
    session->token = ++nextSessionToken_;
    session->deviceID = authenticated->peerRecord.deviceID;
    session->displayName = authenticated->peerRecord.displayName;
    session->transport = mode;
    session->channel = authenticated->channel;
    if (auto previous = activeSession_) {
        previous->stop.request_stop();
        abortTransfersOf(previous->token);
        closeReplacedSession(previous);
    }
    receiver_.resetSession();
    setIsStreamingInput(false);
    activeSession_ = session;
    setConnectionStatus(MacConnectionStatus::connected(session->displayName, mode));
    host_.hostMonitor->setPhoneConnected(true);

    // From here a forget finds the installed session and ends it; the loop below then ends at once.
    // Utterance ids start again with the new phone: the input method forgets the ones it knew.
    auto clear = LocalIPCMessage::clearMarkedText(session->token);
    co_await broadcast(std::move(clear));
    if (!*alive || !isActive(session)) co_return;
    auto context = FennowMessage::hostContextUpdate(hostContextPayload(hostSnapshot_));
    co_await sendToPhone(session, std::move(context));
    if (!*alive || !isActive(session)) co_return;
    sessionLoop(session);
}

QCoro::Task<void> MacFennowCoordinator::sessionLoop(std::shared_ptr<Session> session) {
    auto alive = alive_;
    auto stream = session->channel->incomingMessages();
    // Flow control, not a cut-off: while this loop is behind, the transport stops reading and the
    // phone's sends wait; a fast phone (a large file) is slowed down, never closed for it.
    stream->setReadAhead({timings_.sessionReadAheadMessages, timings_.sessionReadAheadBytes});
    for (;;) {
        // Waited for on the loop itself: the transport's yield rings the loop directly, no worker
        // thread in between (the phone's text goes on to the input method sooner).
        std::optional<FennowMessage> message = co_await nextOnLoop(stream, session->stop.get_token());
        if (!*alive) co_return;
        if (!message || session->stop.stop_requested()) break;
        try {
            auto current = std::move(*message);
            co_await handleClientMessage(std::move(current), session);
        } catch (...) {
            if (!*alive) co_return;
            session->channel->close();
            break;
        }
        if (!*alive) co_return;
    }
    handleSessionDisconnected(session);
}

QCoro::Task<void> MacFennowCoordinator::closeReplacedSession(std::shared_ptr<Session> replaced) {
    // The phone is told why before its channel closes (an orderly close: the message goes out first). The
    // protocol has no code for a session a newer one replaced; "internal", not to be retried, is the closest.
    auto error = FennowMessage::error({FennowErrorCode::internalError, coordinator_detail::replacedSessionMessage, false});
    co_await sendToPhone(replaced, std::move(error));
    replaced->channel->close();
}

void MacFennowCoordinator::handleSessionDisconnected(const std::shared_ptr<Session>& ended) {
    abortTransfersOf(ended->token);
    if (!isActive(ended)) return;
    activeSession_.reset();
    host_.hostMonitor->setPhoneConnected(false);
    setIsStreamingInput(false);
    setConnectionStatus(MacConnectionStatus::idle());
    receiver_.handleMacInterrupt(CommitReason::macInterrupt);
    receiver_.resetSession();
    broadcast(LocalIPCMessage::clearMarkedText(ended->token));
}

void MacFennowCoordinator::abortTransfersOf(std::uint64_t sessionToken) {
    std::erase_if(activeTransfers_, [&](const auto& entry) { return entry.first.first == sessionToken; });
}

QCoro::Task<bool> MacFennowCoordinator::sendToPhone(std::shared_ptr<Session> session, FennowMessage message) {
    auto channel = session->channel;
    try {
        auto job10 = [channel, message = std::move(message)] { channel->send(message); };
        co_await offLoop(std::move(job10));
        co_return true;
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> MacFennowCoordinator::broadcast(LocalIPCMessage message) {
    noteShownText(message);
    auto server = ipcServer_;
    if (!server || server->clientCount() == 0) co_return;
    // Queued on each input method's writer from here: no worker thread in between, and the loop
    // goes on once every write is done. Each writer records the number of this broadcast for its
    // input method once it went out whole.
    using Written = std::pair<std::shared_ptr<std::atomic<std::uint64_t>>, std::uint64_t>;
    auto numbers = std::make_shared<std::map<const UnixSocketPeerConnection*, Written>>();
    for (const auto& peer : inputMethodPeers_) (*numbers)[peer->connection.get()] = {peer->written, peer->queued};
    auto start = [server, message = std::move(message), numbers](std::function<void()> done) {
        server->broadcastAsync(message, std::move(done), [numbers](const UnixSocketPeerConnection* peer, bool written) {
            const auto entry = numbers->find(peer);
            if (written && entry != numbers->end()) entry->second.first->store(entry->second.second);
        });
    };
    co_await whenDone(std::move(start));
}

}  // namespace fennow
