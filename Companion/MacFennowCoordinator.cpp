/*
 * Builds, starts and stops the companion's services, and publishes its state by storing a value
 * and then emitting the matching signal. The constructor first settles whether another companion
 * holds the socket, and only then creates the stores, identity and Bluetooth server that start()
 * puts to work. Host changes travel from the monitor through the event loop to
 * handleHostSnapshotChanged(), which passes them to the views, the receiver and the phone;
 * refreshFieldSecurity() does the same when an input method's field changes the picture. stop()
 * and the destructor share shutdownQuietly(), which ends background work by bumping epochs,
 * requesting stops and waking sleepers.
 */
#include "Companion/MacFennowCoordinator.h"

#include "Companion/MacFennowCoordinator+Private.h"

#include <QTimer>

#include <algorithm>
#include <utility>

#include "Companion/HostServiceDoubles.h"
#include "FennowCrypto/KeychainDeviceIdentityStore.h"
#include "FennowCrypto/KeychainPairedDeviceStore.h"
#include "FennowPlatform/KeychainSelection.h"
#include "FennowProtocol/FennowConstants.h"
#include "FennowSync/MediaCacheManager.h"
#include "FennowTransport/BLEL2CAPPeripheralServer.h"
#include "FennowTransport/FennowSessionHandshake.h"
#include "FennowTransport/LocalNetworkAddressDiscovery.h"
#include "FennowTransport/NWFennowServer.h"
#include "FennowTransport/UnixSocketIPCError.h"

namespace fennow {

using coordinator_detail::hostContextPayload;
using coordinator_detail::systemHostName;

namespace {
// Used both as the limit asked of the address source and as the cap on what an injected source
// returns.
constexpr int lanAddressLimit = 3;
}  // namespace

// MARK: - Construction

MacFennowCoordinator::MacFennowCoordinator(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), timings_(environment_.timings),
      alive_(std::make_shared<bool>(true)) {
    LoopDispatcher::install();
    sleepers_ = std::make_unique<TaskGroup>();
    handshakeSlots_ = std::make_unique<TaskGroup>();

    // From here on host_ is used instead of environment_.host: the lines below fill its null
    // members, so the rest of the class can call these services without null checks.
    host_ = environment_.host;
    if (!host_.system) host_.system = std::make_shared<FakeHostSystemState>();
    if (!host_.inputMethod) host_.inputMethod = std::make_shared<FakeInputMethodSystem>();
    if (!host_.autoTakeover) host_.autoTakeover = std::make_shared<RecordingAutoTakeover>();
    if (!host_.hostMonitor) host_.hostMonitor = std::make_shared<FakeHostContextMonitor>();
    if (!host_.mediaInjector) host_.mediaInjector = std::make_shared<RecordingMediaInjector>();
    if (!host_.keyPoster) host_.keyPoster = std::make_shared<RecordingKeyEventPoster>();

    // 0. One companion per user: the input method's socket path is locked before anything such a
    // companion owns is touched (the media cache deletes the partial files it finds, the keychain's
    // choice and the identity are written on first use). While another companion holds it, this one
    // touches none of them, and start() starts nothing.
    ipcServer_ = UnixSocketIPCServer::create(
        environment_.ipcSocketPath.empty() ? FennowConstants::macIPCSocketPath() : environment_.ipcSocketPath,
        UnixSocketIPCServer::currentProcessTeamIdentifier());
    try {
        // An unavailable lock is not a conflict: construction goes on as usual and only the
        // missing check is remembered.
        singleInstanceCheckOff_ = ipcServer_->lockPath() == UnixSocketIPCServer::PathLock::unavailable;
    } catch (const UnixSocketIPCError& error) {
        // Only inUse means another companion. Any other kind leaves the flag false, so
        // construction continues and start() gets its own attempt at the socket.
        anotherCompanionRunning_ = error.kind() == UnixSocketIPCError::Kind::inUse;
    } catch (...) {
        // The folder or the lock file cannot be made: start() tries again and reports it.
    }

    // 1. Published state; Accessibility trust as the process has it now.
    accessibilityTrusted_ = host_.system->isAccessibilityTrusted();

    // 2. Preferences.
    preferences_ = environment_.preferencesFile.empty() ? new MacPreferences(this)
                                                        : new MacPreferences(environment_.preferencesFile, this);

    // Past this return the paired store, media cache, identity and Bluetooth server stay null, and
    // the monitor has no change handler. Preferences exist already, so the views can still read
    // them, and helpers such as deviceID() answer with an empty string instead of dereferencing
    // null.
    if (anotherCompanionRunning_) return;

    // 3, 9. Keychain items: the paired-device list and the device identity.
    auto keychain = environment_.keychain;
    // The default keychain is chosen only when none was injected, and the same one then serves
    // both the paired-device list and the identity.
    if (!keychain) keychain = selectDefaultKeychain().keychain;
    const std::string vendor(FennowConstants::vendorPrefix);
    if (environment_.pairedStore) {
        pairedStore_ = environment_.pairedStore;
    } else {
        pairedStore_ = std::make_shared<KeychainPairedDeviceStore>(keychain, vendor + ".fennow.paired",
                                                                   "paired-devices-v1");
    }

    // 4. Media cache.
    cacheManager_ = std::make_shared<MediaCacheManager>(environment_.mediaCacheRoot.empty()
                                                            ? MediaCacheManager::defaultRootDirectory()
                                                            : environment_.mediaCacheRoot);

    // 7. Auto-takeover starts from its defaults; the subscriptions below replace them at once.
    host_.autoTakeover->setEnabled(true);
    host_.autoTakeover->setRestoreDelaySeconds(8.0);
    host_.autoTakeover->setRestoreOnPhysicalKey(false);

    // 9. Identity.
    identity_ = std::make_shared<const DeviceIdentity>(
        KeychainDeviceIdentityStore::loadOrCreate(*keychain, vendor + ".fennow.identity", "device-identity-p256"));
    handshakeGuard_ = std::make_shared<ServerHandshakeGuard>();
    // Stays in step with activePairing_ through setActivePairing(), the writer that stores both.
    openWindow_ = std::make_shared<OpenPairingWindow>();

    // 10. BLE, when a stack can be made.
    if (environment_.bluetoothStackFactory) {
        // A stack that cannot be made is not fatal: the exception ends here, bluetoothAvailable_
        // stays false, and the last statement of the constructor records it.
        try {
            bleServer_ = BLEL2CAPPeripheralServer::create(identity_->deviceID(), FennowConstants::bleDefaultServiceUUID,
                                                          environment_.bluetoothStackFactory);
            bluetoothAvailable_ = true;
        } catch (...) {
            bleServer_.reset();
        }
    }

    // 11, 12. Host snapshot and monitor.
    hostSnapshot_ = MacHostSnapshot{};
    hostSnapshot_.secureInputEnabled = host_.system->isSecureInputEnabled();
    // Two snapshots are kept: this one holds what the monitor reported, while hostSnapshot_ may
    // also have a secure field folded in. withFieldSecurity() needs the unmixed one to start from.
    monitorSnapshot_ = hostSnapshot_;
    host_.hostMonitor->setClassifier(makeClassifier());
    {
        std::weak_ptr<bool> weakAlive = alive_;
        QPointer<MacFennowCoordinator> self(this);
        host_.hostMonitor->setChangeHandler([weakAlive, self](const MacHostSnapshot& snapshot) {
            // Handling is put off to the next turn of the loop, so a change reported during
            // pollNow() does not re-enter the caller halfway through its own update. The snapshot
            // is captured by value because the reference may be gone by then.
            QTimer::singleShot(0, self.data(), [weakAlive, self, snapshot] {
                // The coordinator can be destroyed between queuing and running. The destructor
                // clears the flag before it tears anything down, so a late call finds it false or
                // expired and does nothing.
                auto alive = weakAlive.lock();
                if (alive && *alive && self) self->handleHostSnapshotChanged(snapshot);
            });
        });
    }

    // 13. Preference subscriptions: the current value at once, then every change.
    host_.autoTakeover->setEnabled(preferences_->autoTakeoverEnabled());
    // Only later changes arrive through the signal, which is why each setting is also applied once
    // directly beside its connection.
    connect(preferences_, &MacPreferences::autoTakeoverEnabledChanged, this,
            [this](bool value) { host_.autoTakeover->setEnabled(value); });
    host_.autoTakeover->setRestoreDelaySeconds(preferences_->autoRestoreDelaySeconds());
    connect(preferences_, &MacPreferences::autoRestoreDelaySecondsChanged, this,
            [this](double value) { host_.autoTakeover->setRestoreDelaySeconds(value); });
    host_.autoTakeover->setRestoreOnPhysicalKey(preferences_->restoreInputSourceOnPhysicalKey());
    connect(preferences_, &MacPreferences::restoreInputSourceOnPhysicalKeyChanged, this,
            [this](bool value) { host_.autoTakeover->setRestoreOnPhysicalKey(value); });
    // This also polls the monitor, so a first snapshot may be reported during construction; its
    // handling waits until the event loop runs.
    applyTerminalList(preferences_->customTerminalBundleIDsRaw());
    connect(preferences_, &MacPreferences::customTerminalBundleIDsRawChanged, this,
            [this](const QString& value) { applyTerminalList(value); });

    if (!bluetoothAvailable_) record(DiagnosticCategory::transport, std::nullopt, std::nullopt, std::nullopt,
                                     std::string("ble_unavailable"));
}

// The flag goes down first: coroutines and queued callbacks that wake during the teardown below
// test it before they touch a member.
MacFennowCoordinator::~MacFennowCoordinator() {
    *alive_ = false;
    shutdownQuietly();
    // Dropped transfers delete their partial files.
    activeTransfers_.clear();
    // Released only after shutdownQuietly() has woken everything that waits in these groups.
    sleepers_.reset();
    handshakeSlots_.reset();
}

// Changes no published state and emits no signal itself, which lets the destructor use it. It may
// run twice, from stop() and then from the destructor, and also on a coordinator whose constructor
// returned early, hence the null checks and the cleared lists.
void MacFennowCoordinator::shutdownQuietly() {
    // The counters move before anything is woken or closed, so a loop that resumes because of the
    // steps below already sees that its epoch is out of date.
    ++ipcEpoch_;
    ++bleEpoch_;
    ++nwAcceptEpoch_;
    ++pairingEpoch_;
    ++cacheSweepEpoch_;
    // A LAN reload still under way is no longer the newest after this and must not install its
    // server.
    ++nwServerGeneration_;
    for (auto& stopSource : loopStops_) stopSource.request_stop();
    nwAcceptStop_.request_stop();
    loopStops_.clear();
    for (auto& peer : inputMethodPeers_) peer->stop.request_stop();
    if (activeSession_) activeSession_->stop.request_stop();
    // Connections in the middle of a handshake belong to no session yet, so they are closed here.
    // The list holds weak pointers, and those whose connection has already gone are skipped.
    for (auto& weak : handshaking_) {
        if (auto connection = weak.lock()) connection->close();
    }
    handshaking_.clear();
    // LAN servers that are still starting are not in nwServer_ yet and have to be stopped
    // separately.
    for (auto& weak : startingServers_) {
        if (auto server = weak.lock()) server->stop();
    }
    startingServers_.clear();
    if (nwServer_) nwServer_->stop();
    nwServer_.reset();
    if (bleServer_) bleServer_->stop();
    // The IPC server is stopped but kept, so ipcSocketPath() still answers after stop().
    if (ipcServer_) ipcServer_->stop();
    // Sleeping coroutines are woken last, to find their epochs outdated and finish now instead of
    // at the end of their delay.
    if (sleepers_) sleepers_->wakeAll();
    if (handshakeSlots_) handshakeSlots_->wakeAll();
}

// MARK: - Small helpers

std::string MacFennowCoordinator::deviceID() const { return identity_ ? identity_->deviceID() : std::string(); }

std::string MacFennowCoordinator::ipcSocketPath() const { return ipcServer_ ? ipcServer_->socketPath() : std::string(); }

QString MacFennowCoordinator::pairingURI() const {
    return activePairing_ ? QString::fromStdString(activePairing_->toURI()) : QString();
}

QString MacFennowCoordinator::pairingPIN() const {
    return activePairing_ ? QString::fromStdString(activePairing_->deriveSixDigitPIN()) : QString();
}

std::chrono::system_clock::time_point MacFennowCoordinator::now() const {
    return environment_.clock ? environment_.clock() : std::chrono::system_clock::now();
}

std::vector<std::string> MacFennowCoordinator::currentLANAddresses() const {
    if (environment_.lanAddresses) {
        auto hosts = environment_.lanAddresses(lanAddressLimit);
        // An injected source may ignore the limit: with 5 addresses returned, the first 3 are
        // kept, which are the best ones as the list is ordered best first.
        if (hosts.size() > static_cast<std::size_t>(lanAddressLimit)) hosts.resize(lanAddressLimit);
        return hosts;
    }
    return LocalNetworkAddressDiscovery::candidateLANIPv4Addresses(lanAddressLimit);
}

std::string MacFennowCoordinator::serverName() const {
    // An empty configured name counts as absent, so the host name is used, and "Mac" when the
    // system gives none.
    if (environment_.hostName && !environment_.hostName->empty()) return *environment_.hostName;
    return systemHostName().value_or("Mac");
}

void MacFennowCoordinator::record(DiagnosticCategory category, std::optional<MessageType> messageType,
                                  std::optional<std::int64_t> byteCount, std::optional<TransportMode> transportMode,
                                  std::optional<std::string> statusCode) {
    // The time is read once, and the log entry below reuses it, so the stored event and the
    // emitted one carry the same timestamp.
    FennowDiagnosticEvent event{now(), category, messageType, byteCount, std::nullopt, transportMode, statusCode};
    diagnosticLog_.record(category, messageType, byteCount, std::nullopt, transportMode, statusCode, event.timestamp);
    emit diagnosticEventRecorded(event);
}

TargetAppClassifier MacFennowCoordinator::makeClassifier() const {
    return TargetAppClassifier(preferences_->customTerminalBundleIDs(), {});
}

void MacFennowCoordinator::applyTerminalList(const QString& raw) {
    // Parses the text it is given rather than reading the preferences back, so the classifier
    // matches exactly the value that was announced.
    host_.hostMonitor->setClassifier(TargetAppClassifier(MacPreferences::splitTerminalList(raw.toStdString()), {}));
    // The frontmost application is judged again at once; otherwise the new list would count only
    // from the monitor's next sample.
    host_.hostMonitor->pollNow();
}

bool MacFennowCoordinator::focusedFieldIsSecure() const {
    return std::any_of(inputMethodPeers_.begin(), inputMethodPeers_.end(), [](const auto& peer) {
        // All three conditions are needed: a peer that lost focus or whose connection closed may
        // still have secureField set from its last report, and that must not keep Secure Input on.
        return peer->focus == InputMethodPeer::Focus::active && peer->secureField && !peer->connection->isClosed();
    });
}

bool MacFennowCoordinator::isSecureInputOn() const {
    return host_.system->isSecureInputEnabled() || focusedFieldIsSecure();
}

bool MacFennowCoordinator::secureInputNow() {
    const bool secure = isSecureInputOn();
    // The receiver's flag serves as the last known state, so the refresh, with its poll and
    // possible message to the phone, runs only on a change. Callers can therefore ask before each
    // piece of text at little cost.
    if (secure != receiver_.secureInputEnabled()) {
        receiver_.setSecureInputEnabled(secure);
        refreshFieldSecurity();
    }
    return secure;
}

MacHostSnapshot MacFennowCoordinator::withFieldSecurity(MacHostSnapshot snapshot) const {
    // The field can only add security: a snapshot that is already secure stays so, whatever the
    // input methods report.
    snapshot.secureInputEnabled = snapshot.secureInputEnabled || focusedFieldIsSecure();
    return snapshot;
}

void MacFennowCoordinator::refreshFieldSecurity() {
    // The key poster, the injector and the host monitor ask the system state; it learns about the field
    // from here, before the poll (a changed snapshot comes through handleHostSnapshotChanged).
    host_.system->setFocusedFieldIsSecure(focusedFieldIsSecure());
    host_.hostMonitor->pollNow();
    // Built from the monitor's own snapshot, not from hostSnapshot_. The latter may hold the flag
    // of a password field just left, and combining it again would keep Secure Input on for good.
    const auto snapshot = withFieldSecurity(monitorSnapshot_);
    // The system is asked directly as well, because the monitor's snapshot can be older than this
    // moment.
    receiver_.setSecureInputEnabled(snapshot.secureInputEnabled || host_.system->isSecureInputEnabled());
    // The receiver is updated before this return, since the live system state may differ even when
    // the snapshot does not.
    if (snapshot == hostSnapshot_) return;
    setHostSnapshot(snapshot);
    if (activeSession_) sendToPhone(activeSession_, FennowMessage::hostContextUpdate(hostContextPayload(snapshot)));
}

bool MacFennowCoordinator::inputMethodInField() const {
    return std::any_of(inputMethodPeers_.begin(), inputMethodPeers_.end(), [](const auto& peer) {
        return peer->focus == InputMethodPeer::Focus::active && !peer->connection->isClosed();
    });
}

// Answers whether text sent now has an input method to go to. This is wider than
// inputMethodInField(): a peer counts unless it has reported itself inactive.
bool MacFennowCoordinator::inputMethodAvailable() const {
    if (!ipcServer_ || ipcServer_->clientCount() == 0) return false;
    std::size_t open = 0;
    for (const auto& peer : inputMethodPeers_) {
        // A closed peer may linger in the list until its loop removes it; counting it would hide a
        // new client in the comparison below.
        if (peer->connection->isClosed()) continue;
        ++open;
        if (peer->focus != InputMethodPeer::Focus::inactive) return true;
    }
    // Peers not yet taken from the accept stream count as able to take text.
    return open < ipcServer_->clientCount();
}

bool MacFennowCoordinator::inputMethodConnected() const {
    // Peers not yet taken from the accept stream count too.
    return ipcServer_ && ipcServer_->clientCount() > 0;
}

bool MacFennowCoordinator::inputMethodStillComing() const {
    // None connected: one may come with the switch to ours, unless there is nothing to switch with.
    if (!inputMethodAvailable()) return host_.autoTakeover->canBringInputMethod();
    // An input method is available here, but while a switch is running it may not have reached the
    // field. The wait ends as soon as one reports itself active there or the switch is over.
    return host_.autoTakeover->isEnabled() && host_.autoTakeover->isSwitching() && !inputMethodInField();
}

bool MacFennowCoordinator::isActive(const std::shared_ptr<Session>& session) const {
    // Sessions are compared by token, and null is never active. Coroutines ask this after each
    // wait, because a newer session may have replaced theirs meanwhile.
    return session && activeSession_ && activeSession_->token == session->token;
}

// MARK: - Published-state writers

void MacFennowCoordinator::setConnectionStatus(const MacConnectionStatus& value) {
    // The member is set before the signal, so a slot that reads the property back sees the new
    // value. The other writers keep this order.
    connectionStatus_ = value;
    emit connectionStatusChanged(value);
}

void MacFennowCoordinator::setIsStreamingInput(bool value) {
    // Unlike most of the writers here, this one stays silent when the value is unchanged.
    if (isStreamingInput_ == value) return;
    isStreamingInput_ = value;
    emit isStreamingInputChanged(value);
}

void MacFennowCoordinator::setHostSnapshot(const MacHostSnapshot& value) {
    hostSnapshot_ = value;
    emit hostSnapshotChanged(value);
}

void MacFennowCoordinator::setRecentMedia(const std::vector<CachedMediaRecord>& value) {
    recentMedia_ = CachedMediaRecordList(value.begin(), value.end());
    emit recentMediaChanged(recentMedia_);
}

void MacFennowCoordinator::setPairedDevices(const std::vector<PairedDeviceRecord>& value) {
    pairedDevices_ = PairedDeviceRecordList(value.begin(), value.end());
    emit pairedDevicesChanged(pairedDevices_);
}

void MacFennowCoordinator::setActivePairing(const OptionalPairingPayload& value) {
    activePairing_ = value;
    // The handshakes' copy is updated before the signal, so by the time a view reacts, worker
    // threads already judge by the same window. It is null when another companion was found at
    // construction.
    if (openWindow_) openWindow_->set(value);
    emit activePairingChanged(value);
}

void MacFennowCoordinator::setPairingSecondsRemaining(int value) {
    pairingSecondsRemaining_ = value;
    emit pairingSecondsRemainingChanged(value);
}

void MacFennowCoordinator::setIsPreparingPairing(bool value) {
    isPreparingPairing_ = value;
    emit isPreparingPairingChanged(value);
}

void MacFennowCoordinator::setPairingErrorMessage(const QString& value) {
    pairingErrorMessage_ = value;
    emit pairingErrorMessageChanged(value);
}

void MacFennowCoordinator::setListeningPort(const OptionalPort& value) {
    listeningPort_ = value;
    emit listeningPortChanged(value);
}

void MacFennowCoordinator::setAdvertisedLANHosts(const std::vector<std::string>& hosts) {
    QStringList list;
    for (const auto& host : hosts) list.append(QString::fromStdString(host));
    advertisedLANHosts_ = list;
    emit advertisedLANHostsChanged(list);
}

void MacFennowCoordinator::setAccessibilityTrusted(bool value) {
    accessibilityTrusted_ = value;
    emit accessibilityTrustedChanged(value);
}

void MacFennowCoordinator::setInputMethodInstalled(bool value) {
    inputMethodInstalled_ = value;
    emit inputMethodInstalledChanged(value);
}

void MacFennowCoordinator::setInputMethodEnabled(bool value) {
    inputMethodEnabled_ = value;
    emit inputMethodEnabledChanged(value);
}

void MacFennowCoordinator::setStatusBannerMessage(const QString& message) {
    statusBannerMessage_ = message;
    emit statusBannerMessageChanged(message);
}

// MARK: - Start and stop

void MacFennowCoordinator::start() {
    if (started_) return;
    // Set before the early returns, so a second call never retries, not even after another
    // companion was found.
    started_ = true;
    // The input method's socket first: one companion per user. While another one serves it, this one
    // starts nothing that would compete with it (phones, the input source, the socket).
    if (anotherCompanionRunning_) return;
    startIPCServer();
    // Tested again because startIPCServer() can itself discover that another companion has the
    // socket, for instance one launched since construction.
    if (anotherCompanionRunning_) return;
    // Registration comes before refreshSystemStatus(), so the state published next already
    // reflects it.
    if (host_.inputMethod->isInputMethodInstalled()) host_.inputMethod->registerAndEnableInputMethod();
    refreshSystemStatus();
    host_.hostMonitor->start();
    startBLEServer();
    startCacheMaintenanceLoop();
    // Not awaited: start() returns while the LAN listener and the media list are still being
    // prepared.
    startTask();
}

QCoro::Task<void> MacFennowCoordinator::startTask() {
    // The local copy keeps the flag itself in existence. After the wait the coordinator may be
    // destroyed, and then even reading alive_ through it would be invalid.
    auto alive = alive_;
    co_await reloadPairedDevicesAndRestartNWServer();
    if (!*alive) co_return;
    co_await refreshRecentMedia();
}

void MacFennowCoordinator::stop() {
    // Works once and only after start(). Since started_ stays true, a stopped coordinator cannot
    // be started again.
    if (!started_ || stopped_) return;
    stopped_ = true;
    // The user's own source comes back now rather than after a delay that will not run any more.
    if (host_.autoTakeover->hasTakenOver()) host_.autoTakeover->restoreBeforeStop();
    // The monitor stops before the servers, so it reports no further changes while they go down.
    host_.hostMonitor->stop();
    shutdownQuietly();
    discardOpenTransfers();
    setListeningPort(std::nullopt);
}

// MARK: - Host snapshot

void MacFennowCoordinator::handleHostSnapshotChanged(const MacHostSnapshot& reported) {
    // Stored as reported, before the field's security is added, for later use by
    // refreshFieldSecurity().
    monitorSnapshot_ = reported;
    // A password field our input method is in counts as Secure Input, whatever the monitor sampled.
    const auto snapshot = withFieldSecurity(reported);
    setHostSnapshot(snapshot);
    // If the monitor sampled Secure Input as off while an input method is active in a password
    // field, the receiver still gets true, because it is given the combined snapshot.
    receiver_.setSecureInputEnabled(snapshot.secureInputEnabled);
    // Host changes double as the occasion to read Accessibility trust and the input method's state
    // again, so the views follow changes made in the system settings.
    refreshSystemStatus();
    // The phone gets the combined snapshot too, so it sees the same Secure Input state as the
    // views. The send is not awaited.
    if (activeSession_) sendToPhone(activeSession_, FennowMessage::hostContextUpdate(hostContextPayload(snapshot)));
}

}  // namespace fennow
