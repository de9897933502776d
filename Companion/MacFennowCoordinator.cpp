#include "Companion/MacFennowCoordinator.h"

#include <QTimer>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "Companion/HostServiceDoubles.h"
#include "Companion/Localization.h"
#include "Companion/LoopAsync.h"
#include "FennowCrypto/FennowCryptoLabels.h"
#include "FennowCrypto/KeychainDeviceIdentityStore.h"
#include "FennowCrypto/KeychainPairedDeviceStore.h"
#include "FennowCrypto/TLSPSKMaterial.h"
#include "FennowPlatform/KeychainSelection.h"
#include "FennowProtocol/FennowConstants.h"
#include "FennowProtocol/MediaTransferAssembler.h"
#include "FennowSync/MediaCacheManager.h"
#include "FennowTransport/BLEL2CAPPeripheralServer.h"
#include "FennowTransport/EncryptedFennowChannel.h"
#include "FennowTransport/FennowSessionHandshake.h"
#include "FennowTransport/LocalNetworkAddressDiscovery.h"
#include "FennowTransport/NWFennowServer.h"
#include "FennowTransport/UnixSocketIPCServer.h"

namespace fennow {

namespace {

constexpr std::size_t recentMediaLimit = 25;
constexpr int lanAddressLimit = 3;
constexpr const char* secureInputMessage = "Mac is in Secure Input mode";
constexpr const char* noInputMethodMessage = "No input method is active on the desktop";

std::int64_t cappedByteCount(std::uint64_t bytes) {
    return bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(bytes);
}

std::int64_t utf8Length(const std::string& text) { return static_cast<std::int64_t>(text.size()); }

std::optional<std::string> systemHostName() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
    return std::string(buffer);
}

HostContextUpdatePayload hostContextPayload(const MacHostSnapshot& s) {
    return {s.frontmostBundleID, s.frontmostAppName, s.isTerminal, s.secureInputEnabled, s.imeActive};
}

ErrorPayload secureInputError() { return {FennowErrorCode::secureInput, secureInputMessage, true}; }

std::optional<std::uint64_t> freeBytesAt(const std::filesystem::path& path) {
    auto probe = path;
    std::error_code ec;
    while (!probe.empty() && !std::filesystem::exists(probe, ec)) {
        if (probe == probe.parent_path()) break;
        probe = probe.parent_path();
    }
    struct statvfs info {};
    if (::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
    const long double bytes = static_cast<long double>(info.f_bavail) * static_cast<long double>(info.f_frsize);
    if (bytes >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max())) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(bytes);
}

}  // namespace

// MARK: - Private types

struct MacFennowCoordinator::Session {
    std::uint64_t token = 0;
    std::string deviceID;
    std::string displayName;
    TransportMode transport = TransportMode::lan;
    std::shared_ptr<EncryptedFennowChannel> channel;
    std::stop_source stop;
    // The utterance for which the phone was last told that no input method can take text.
    std::optional<std::uint64_t> noInputMethodReportedFor;
    // An utterance whose live text the desktop committed when the input method showing it went away.
    // The phone may have sent newer text of it before it heard so; what that text adds is owed to
    // the field and typed once an input method is active again.
    struct LostMarkedText {
        std::uint64_t utteranceID = 0;
        std::string committedText;  // what the desktop side has committed of it, the owed rest included
        std::string owedText;       // not yet typed
    };
    std::optional<LostMarkedText> lostMarkedText;
};

struct MacFennowCoordinator::Transfer {
    std::shared_ptr<MediaTransferAssembler> assembler;
    std::string shortID;
};

struct MacFennowCoordinator::InputMethodPeer {
    enum class Focus { unknown, active, inactive };
    std::shared_ptr<UnixSocketPeerConnection> connection;
    std::stop_source stop;
    Focus focus = Focus::unknown;
    // The phone's live text this input method was last given while active: the text an input method
    // that goes away leaves committed in its field.
    struct Shown {
        std::uint64_t utteranceID = 0;
        std::string text;
    };
    std::optional<Shown> shown;
};

class MacFennowCoordinator::TaskGroup : public LoopSleepGroup {};

// MARK: - Construction

MacFennowCoordinator::MacFennowCoordinator(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), timings_(environment_.timings),
      alive_(std::make_shared<bool>(true)) {
    LoopDispatcher::install();
    sleepers_ = std::make_unique<TaskGroup>();

    host_ = environment_.host;
    if (!host_.system) host_.system = std::make_shared<FakeHostSystemState>();
    if (!host_.inputMethod) host_.inputMethod = std::make_shared<FakeInputMethodSystem>();
    if (!host_.autoTakeover) host_.autoTakeover = std::make_shared<RecordingAutoTakeover>();
    if (!host_.hostMonitor) host_.hostMonitor = std::make_shared<FakeHostContextMonitor>();
    if (!host_.mediaInjector) host_.mediaInjector = std::make_shared<RecordingMediaInjector>();
    if (!host_.keyPoster) host_.keyPoster = std::make_shared<RecordingKeyEventPoster>();

    // 1. Published state; Accessibility trust as the process has it now.
    accessibilityTrusted_ = host_.system->isAccessibilityTrusted();

    // 2. Preferences.
    preferences_ = environment_.preferencesFile.empty() ? new MacPreferences(this)
                                                        : new MacPreferences(environment_.preferencesFile, this);

    // 3, 9. Keychain items: the paired-device list and the device identity.
    auto keychain = environment_.keychain;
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

    // 6. The input method's socket.
    ipcServer_ = UnixSocketIPCServer::create(
        environment_.ipcSocketPath.empty() ? FennowConstants::macIPCSocketPath() : environment_.ipcSocketPath,
        UnixSocketIPCServer::currentProcessTeamIdentifier());

    // 7. Auto-takeover starts from its defaults; the subscriptions below replace them at once.
    host_.autoTakeover->setEnabled(true);
    host_.autoTakeover->setRestoreDelaySeconds(8.0);
    host_.autoTakeover->setRestoreOnPhysicalKey(false);

    // 9. Identity.
    identity_ = std::make_shared<const DeviceIdentity>(
        KeychainDeviceIdentityStore::loadOrCreate(*keychain, vendor + ".fennow.identity", "device-identity-p256"));
    handshakeGuard_ = std::make_shared<ServerHandshakeGuard>();

    // 10. BLE, when a stack can be made.
    if (environment_.bluetoothStackFactory) {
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
    host_.hostMonitor->setClassifier(makeClassifier());
    {
        std::weak_ptr<bool> weakAlive = alive_;
        QPointer<MacFennowCoordinator> self(this);
        host_.hostMonitor->setChangeHandler([weakAlive, self](const MacHostSnapshot& snapshot) {
            QTimer::singleShot(0, self.data(), [weakAlive, self, snapshot] {
                auto alive = weakAlive.lock();
                if (alive && *alive && self) self->handleHostSnapshotChanged(snapshot);
            });
        });
    }

    // 13. Preference subscriptions: the current value at once, then every change.
    host_.autoTakeover->setEnabled(preferences_->autoTakeoverEnabled());
    connect(preferences_, &MacPreferences::autoTakeoverEnabledChanged, this,
            [this](bool value) { host_.autoTakeover->setEnabled(value); });
    host_.autoTakeover->setRestoreDelaySeconds(preferences_->autoRestoreDelaySeconds());
    connect(preferences_, &MacPreferences::autoRestoreDelaySecondsChanged, this,
            [this](double value) { host_.autoTakeover->setRestoreDelaySeconds(value); });
    host_.autoTakeover->setRestoreOnPhysicalKey(preferences_->restoreInputSourceOnPhysicalKey());
    connect(preferences_, &MacPreferences::restoreInputSourceOnPhysicalKeyChanged, this,
            [this](bool value) { host_.autoTakeover->setRestoreOnPhysicalKey(value); });
    applyTerminalList(preferences_->customTerminalBundleIDsRaw());
    connect(preferences_, &MacPreferences::customTerminalBundleIDsRawChanged, this,
            [this](const QString& value) { applyTerminalList(value); });

    if (!bluetoothAvailable_) record(DiagnosticCategory::transport, std::nullopt, std::nullopt, std::nullopt,
                                     std::string("ble_unavailable"));
}

MacFennowCoordinator::~MacFennowCoordinator() {
    *alive_ = false;
    shutdownQuietly();
    // Dropped transfers delete their partial files.
    activeTransfers_.clear();
    sleepers_.reset();
}

void MacFennowCoordinator::shutdownQuietly() {
    ++ipcEpoch_;
    ++bleEpoch_;
    ++nwAcceptEpoch_;
    ++pairingEpoch_;
    ++cacheSweepEpoch_;
    ++nwServerGeneration_;
    for (auto& stopSource : loopStops_) stopSource.request_stop();
    nwAcceptStop_.request_stop();
    loopStops_.clear();
    for (auto& peer : inputMethodPeers_) peer->stop.request_stop();
    if (activeSession_) activeSession_->stop.request_stop();
    for (auto& weak : handshaking_) {
        if (auto connection = weak.lock()) connection->close();
    }
    handshaking_.clear();
    for (auto& weak : startingServers_) {
        if (auto server = weak.lock()) server->stop();
    }
    startingServers_.clear();
    if (nwServer_) nwServer_->stop();
    nwServer_.reset();
    if (bleServer_) bleServer_->stop();
    if (ipcServer_) ipcServer_->stop();
    if (sleepers_) sleepers_->wakeAll();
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
        if (hosts.size() > static_cast<std::size_t>(lanAddressLimit)) hosts.resize(lanAddressLimit);
        return hosts;
    }
    return LocalNetworkAddressDiscovery::candidateLANIPv4Addresses(lanAddressLimit);
}

std::string MacFennowCoordinator::serverName() const {
    if (environment_.hostName && !environment_.hostName->empty()) return *environment_.hostName;
    return systemHostName().value_or("Mac");
}

void MacFennowCoordinator::record(DiagnosticCategory category, std::optional<MessageType> messageType,
                                  std::optional<std::int64_t> byteCount, std::optional<TransportMode> transportMode,
                                  std::optional<std::string> statusCode) {
    FennowDiagnosticEvent event{now(), category, messageType, byteCount, std::nullopt, transportMode, statusCode};
    diagnosticLog_.record(category, messageType, byteCount, std::nullopt, transportMode, statusCode, event.timestamp);
    emit diagnosticEventRecorded(event);
}

TargetAppClassifier MacFennowCoordinator::makeClassifier() const {
    return TargetAppClassifier(preferences_->customTerminalBundleIDs(), {});
}

void MacFennowCoordinator::applyTerminalList(const QString& raw) {
    host_.hostMonitor->setClassifier(TargetAppClassifier(MacPreferences::splitTerminalList(raw.toStdString()), {}));
    host_.hostMonitor->pollNow();
}

bool MacFennowCoordinator::secureInputNow() {
    const bool secure = host_.system->isSecureInputEnabled();
    if (secure != receiver_.secureInputEnabled()) {
        receiver_.setSecureInputEnabled(secure);
        host_.hostMonitor->pollNow();
    }
    return secure;
}

bool MacFennowCoordinator::inputMethodInField() const {
    return std::any_of(inputMethodPeers_.begin(), inputMethodPeers_.end(), [](const auto& peer) {
        return peer->focus == InputMethodPeer::Focus::active && !peer->connection->isClosed();
    });
}

bool MacFennowCoordinator::inputMethodAvailable() const {
    if (!ipcServer_ || ipcServer_->clientCount() == 0) return false;
    std::size_t open = 0;
    for (const auto& peer : inputMethodPeers_) {
        if (peer->connection->isClosed()) continue;
        ++open;
        if (peer->focus != InputMethodPeer::Focus::inactive) return true;
    }
    // Peers not yet taken from the accept stream count as able to take text.
    return open < ipcServer_->clientCount();
}

bool MacFennowCoordinator::isActive(const std::shared_ptr<Session>& session) const {
    return session && activeSession_ && activeSession_->token == session->token;
}

// MARK: - Published-state writers

void MacFennowCoordinator::setConnectionStatus(const MacConnectionStatus& value) {
    connectionStatus_ = value;
    emit connectionStatusChanged(value);
}

void MacFennowCoordinator::setIsStreamingInput(bool value) {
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
    started_ = true;
    if (host_.inputMethod->isInputMethodInstalled()) host_.inputMethod->registerAndEnableInputMethod();
    refreshSystemStatus();
    host_.hostMonitor->start();
    startIPCServer();
    startBLEServer();
    startCacheMaintenanceLoop();
    startTask();
}

QCoro::Task<void> MacFennowCoordinator::startTask() {
    auto alive = alive_;
    co_await reloadPairedDevicesAndRestartNWServer();
    if (!*alive) co_return;
    co_await refreshRecentMedia();
}

void MacFennowCoordinator::stop() {
    if (!started_ || stopped_) return;
    stopped_ = true;
    host_.hostMonitor->stop();
    shutdownQuietly();
    setListeningPort(std::nullopt);
}

// MARK: - Host snapshot

void MacFennowCoordinator::handleHostSnapshotChanged(const MacHostSnapshot& snapshot) {
    setHostSnapshot(snapshot);
    receiver_.setSecureInputEnabled(snapshot.secureInputEnabled);
    refreshSystemStatus();
    if (activeSession_) sendToPhone(activeSession_, FennowMessage::hostContextUpdate(hostContextPayload(snapshot)));
}

// MARK: - Servers

void MacFennowCoordinator::startIPCServer() {
    try {
        ipcServer_->start();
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
        auto token = stop.get_token();
        auto job1 = [stream, token] { return stream->next(token); };
        auto peer = co_await offLoop(std::move(job1));
        if (!*alive || ipcEpoch_ != epoch || !peer) co_return;
        auto entry = std::make_shared<InputMethodPeer>();
        entry->connection = *peer;
        inputMethodPeers_.push_back(entry);
        record(DiagnosticCategory::ipc, std::nullopt, std::nullopt, std::nullopt,
               std::string("input_method_connected"));
        inputMethodLoop(entry, epoch);
    }
}

QCoro::Task<void> MacFennowCoordinator::inputMethodLoop(std::shared_ptr<InputMethodPeer> peer, std::uint64_t) {
    auto alive = alive_;
    auto stop = peer->stop;
    const auto limit = timings_.maxPendingPeerMessages;
    auto stream = peer->connection->incomingMessages();
    for (;;) {
        std::optional<LocalIPCMessage> message = stream->tryNext();
        if (!message) {
            auto token = stop.get_token();
            auto job2 = [stream, token] { return stream->next(token); };
            message = co_await offLoop(std::move(job2));
            if (!*alive) co_return;
        }
        if (!message) break;
        if (stream->bufferedCount() > limit) {
            peer->connection->close();
            peer->shown.reset();  // still running and showing its text: nothing was committed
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
    for (;;) {
        auto token = stop.get_token();
        auto job3 = [stream, token] { return stream->next(token); };
        auto channel = co_await offLoop(std::move(job3));
        if (!*alive || bleEpoch_ != epoch || !channel) {
            if (channel && *channel) (*channel)->close();
            co_return;
        }
        std::shared_ptr<FennowFrameTransport> transport = *channel;
        co_await handleIncomingConnection(std::move(transport), true);
        if (!*alive) co_return;
    }
}

QCoro::Task<void> MacFennowCoordinator::nwAcceptLoop(std::shared_ptr<NWFennowServer> server, std::uint64_t epoch) {
    auto alive = alive_;
    auto stop = nwAcceptStop_;
    auto stream = server->acceptedConnections();
    for (;;) {
        auto token = stop.get_token();
        auto job4 = [stream, token] { return stream->next(token); };
        auto connection = co_await offLoop(std::move(job4));
        if (!*alive || nwAcceptEpoch_ != epoch || !connection) {
            if (connection && *connection) (*connection)->close();
            co_return;
        }
        std::shared_ptr<FennowFrameTransport> transport = *connection;
        co_await handleIncomingConnection(std::move(transport), false);
        if (!*alive) co_return;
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

QCoro::Task<void> MacFennowCoordinator::handleIncomingConnection(std::shared_ptr<FennowFrameTransport> connection,
                                                                 bool encryptAppFrames) {
    auto alive = alive_;
    const std::string name = serverName();
    const auto pairing = activePairing_;
    const auto time = now();
    auto identity = identity_;
    auto store = pairedStore_;
    auto guard = handshakeGuard_;
    const auto limit = timings_.handshakeTimeLimit;
    handshaking_.push_back(connection);
    std::optional<AuthenticatedFennowSession> authenticated;
    try {
        auto job7 = [=] {
            return FennowSessionHandshake::handleServerHandshake(connection, *identity, name, pairing, store, time,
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
    if (!authenticated) {
        connection->close();
        record(DiagnosticCategory::handshake, std::nullopt, std::nullopt, std::nullopt, std::string("handshake_failed"));
        co_return;
    }
    const TransportMode mode = connection->transportMode();
    record(DiagnosticCategory::handshake, std::nullopt, std::nullopt, mode, std::string("auth_ok"));

    // Only a phone that paired through the open window closes it (a known phone connecting meanwhile
    // does not); the listener is then rebuilt, so the window's key is only accepted as that phone's.
    const bool pairedThroughWindow =
        activePairing_ && authenticated->peerRecord.pairingSecret == activePairing_->pairingSecret;
    if (pairedThroughWindow) {
        ++pairingEpoch_;
        setActivePairing(std::nullopt);
        setPairingSecondsRemaining(0);
        setIsPreparingPairing(false);
    }

    try {
        auto job8 = [store] { return store->allDevices(); };
        auto records = co_await offLoop(std::move(job8));
        if (!*alive) {
            authenticated->channel->close();
            co_return;
        }
        setPairedDevices(records);
    } catch (...) {
    }
    if (!*alive) {
        authenticated->channel->close();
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
        previous->channel->close();
        abortTransfersOf(previous->token);
    }
    receiver_.resetSession();
    setIsStreamingInput(false);
    activeSession_ = session;
    setConnectionStatus(MacConnectionStatus::connected(session->displayName, mode));

    auto clear = LocalIPCMessage::clearMarkedText();
    co_await broadcast(std::move(clear));
    if (!*alive || !isActive(session)) co_return;
    auto context = FennowMessage::hostContextUpdate(hostContextPayload(hostSnapshot_));
    co_await sendToPhone(session, std::move(context));
    if (!*alive || !isActive(session)) co_return;
    sessionLoop(session);
}

QCoro::Task<void> MacFennowCoordinator::sessionLoop(std::shared_ptr<Session> session) {
    auto alive = alive_;
    const auto limit = timings_.maxPendingPeerMessages;
    auto stream = session->channel->incomingMessages();
    for (;;) {
        std::optional<FennowMessage> message = stream->tryNext();
        if (!message) {
            auto token = session->stop.get_token();
            auto job9 = [stream, token] { return stream->next(token); };
            message = co_await offLoop(std::move(job9));
            if (!*alive) co_return;
        }
        if (!message || session->stop.stop_requested()) break;
        if (stream->bufferedCount() > limit) {
            session->channel->close();
            break;
        }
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

void MacFennowCoordinator::handleSessionDisconnected(const std::shared_ptr<Session>& ended) {
    abortTransfersOf(ended->token);
    if (!isActive(ended)) return;
    activeSession_.reset();
    setIsStreamingInput(false);
    setConnectionStatus(MacConnectionStatus::idle());
    receiver_.handleMacInterrupt(CommitReason::macInterrupt);
    receiver_.resetSession();
    broadcast(LocalIPCMessage::clearMarkedText());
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

void MacFennowCoordinator::noteShownText(const LocalIPCMessage& message) {
    using Focus = InputMethodPeer::Focus;
    if (const auto* marked = message.getIf<LocalIPCMessage::SetMarkedText>()) {
        // Only an active input method puts the text into a field. A closed one never gets this text:
        // what it showed before stays what it left behind.
        for (auto& peer : inputMethodPeers_) {
            if (peer->connection->isClosed()) continue;
            if (peer->focus == Focus::active && !marked->text.empty()) {
                peer->shown = InputMethodPeer::Shown{marked->utteranceID, marked->text};
            } else {
                peer->shown.reset();
            }
        }
    } else if (const auto* commit = message.getIf<LocalIPCMessage::CommitText>()) {
        // A commit without an id ends whatever phone text the input method holds.
        for (auto& peer : inputMethodPeers_) {
            if (peer->shown && (commit->utteranceID == 0 || peer->shown->utteranceID == commit->utteranceID)) {
                peer->shown.reset();
            }
        }
    } else if (message.is<LocalIPCMessage::ClearMarkedText>() || message.is<LocalIPCMessage::InsertEscapedPath>()) {
        for (auto& peer : inputMethodPeers_) peer->shown.reset();
    }
}

QCoro::Task<void> MacFennowCoordinator::broadcast(LocalIPCMessage message) {
    noteShownText(message);
    auto server = ipcServer_;
    if (!server || server->clientCount() == 0) co_return;
    try {
        auto job11 = [server, message = std::move(message)] { server->broadcast(message); };
        co_await offLoop(std::move(job11));
    } catch (...) {
    }
}

// MARK: - Phone messages

QCoro::Task<void> MacFennowCoordinator::handleClientMessage(FennowMessage message, std::shared_ptr<Session> session) {
    auto alive = alive_;
    if (!isActive(session)) co_return;
    secureInputNow();

    if (message.is<HeartbeatPayload>()) {
        co_await sendToPhone(session, message);
    } else if (const auto* p = message.getIf<TextPreeditUpdatePayload>()) {
        const TextPreeditUpdatePayload preedit = *p;
        ensureOurInputSourceForText();
        if (!receiver_.secureInputEnabled()) {
            co_await takeLateTextOfLostMarkedText(session, preedit.utteranceID, preedit.text, false);
            if (!*alive || !isActive(session)) co_return;
        }
        const auto prior = receiver_.activeUtteranceID();
        auto effects = receiver_.receivePreedit(preedit);
        co_await applyReceiverEffects(std::move(effects), session, prior);
        if (!*alive) co_return;
        record(DiagnosticCategory::sync, MessageType::textPreeditUpdate, utf8Length(preedit.text), session->transport);
    } else if (const auto* c = message.getIf<TextCommitPayload>()) {
        const TextCommitPayload commit = *c;
        ensureOurInputSourceForText();
        if (!receiver_.secureInputEnabled()) {
            co_await takeLateTextOfLostMarkedText(session, commit.utteranceID, commit.text, commit.appendNewline);
            if (!*alive || !isActive(session)) co_return;
        }
        auto effects = receiver_.receiveCommit(commit);
        co_await applyReceiverEffects(std::move(effects), session, commit.utteranceID);
        if (!*alive || !isActive(session)) co_return;
        setIsStreamingInput(false);
        if (host_.autoTakeover->isEnabled()) host_.autoTakeover->scheduleAutoRestore();
        record(DiagnosticCategory::sync, MessageType::textCommit, utf8Length(commit.text), session->transport);
    } else if (const auto* k = message.getIf<KeyEventPayload>()) {
        auto effects = receiver_.receiveKeyEvent(*k);
        co_await applyReceiverEffects(std::move(effects), session, std::nullopt);
        if (!*alive || !isActive(session)) co_return;
        if (host_.autoTakeover->isEnabled()) host_.autoTakeover->scheduleAutoRestore();
    } else if (const auto* b = message.getIf<MediaBeginPayload>()) {
        co_await handleMediaBegin(*b, session);
    } else if (auto* chunk = std::get_if<MediaChunkPayload>(&message.payload())) {
        auto data = std::move(chunk->data);
        co_await handleMediaChunk(chunk->transferID, std::move(data), session);
    } else if (const auto* e = message.getIf<MediaEndPayload>()) {
        co_await handleMediaEnd(*e, session);
    } else if (const auto* push = message.getIf<ClipboardPushPayload>()) {
        co_await handleClipboardPush(*push, session);
    }
    // Everything else (handshake messages, host context, commit notices, acks, errors) is ignored.
}

QCoro::Task<void> MacFennowCoordinator::applyReceiverEffects(std::vector<MacReceiverEffect> effects,
                                                             std::shared_ptr<Session> session,
                                                             std::optional<std::uint64_t> commitUtteranceID) {
    auto alive = alive_;
    for (auto& effect : effects) {
        if (!*alive || !isActive(session)) co_return;
        if (const auto* marked = effect.getIf<MacReceiverEffect::UpdateMarkedText>()) {
            const auto id = receiver_.activeUtteranceID().value_or(0);
            if (!inputMethodAvailable()) {
                setIsStreamingInput(false);
                co_await reportNoInputMethod(session, id);
                continue;
            }
            setIsStreamingInput(!marked->text.empty());
            auto update = LocalIPCMessage::setMarkedText(id, marked->text, marked->cursorUTF16Offset);
            co_await broadcast(std::move(update));
        } else if (const auto* commit = effect.getIf<MacReceiverEffect::CommitText>()) {
            setIsStreamingInput(false);
            const auto id = commitUtteranceID ? *commitUtteranceID : receiver_.activeUtteranceID().value_or(0);
            // Right after the takeover switched to our input source, its engine reports itself active
            // a moment later: committed text waits for it (bounded) rather than being dropped.
            if (!inputMethodAvailable()) {
                if (!co_await waitForInputMethodAfterTakeover()) co_return;
                if (!isActive(session)) co_return;
            }
            if (!inputMethodAvailable()) {
                co_await reportNoInputMethod(session, id);
                continue;
            }
            auto text = LocalIPCMessage::commitText(id, commit->text, commit->appendNewline);
            co_await broadcast(std::move(text));
            if (!*alive) co_return;
            lastCommitBroadcastAt_ = std::chrono::steady_clock::now();
        } else if (const auto* key = effect.getIf<MacReceiverEffect::DispatchKeyEvent>()) {
            co_await postKey(key->keyEvent.key, session);
        } else if (const auto* notify = effect.getIf<MacReceiverEffect::NotifyClientCommitted>()) {
            auto notice = FennowMessage::utteranceCommitted(notify->payload);
            co_await sendToPhone(session, std::move(notice));
        } else if (effect.getIf<MacReceiverEffect::BlockedBySecureInput>()) {
            setIsStreamingInput(false);
            auto error = FennowMessage::error(secureInputError());
            co_await sendToPhone(session, std::move(error));
        }
    }
}

void MacFennowCoordinator::ensureOurInputSourceForText() {
    // While our engine reports itself in the focused field, ours is the input source: asking IBus again
    // on every update of a dictation only costs time. Only the restore is pushed back then.
    if (!inputMethodInField()) {
        host_.autoTakeover->ensureFennowInputSourceActiveIfEnabled();
    } else if (host_.autoTakeover->isEnabled()) {
        host_.autoTakeover->scheduleAutoRestore();
    }
}

QCoro::Task<bool> MacFennowCoordinator::waitWhile(std::function<bool()> busy, std::chrono::milliseconds limit,
                                                  std::chrono::milliseconds poll) {
    auto alive = alive_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (busy() && std::chrono::steady_clock::now() < deadline) {
        co_await sleepers_->sleep(poll);
        if (!*alive) co_return false;
    }
    co_return true;
}

QCoro::Task<bool> MacFennowCoordinator::waitForInputMethodAfterTakeover() {
    const std::function<bool()> switching = [this] {
        return !inputMethodAvailable() && host_.autoTakeover->isEnabled();
    };
    co_return co_await waitWhile(switching, timings_.inputMethodAfterTakeoverWait, std::chrono::milliseconds(25));
}

QCoro::Task<void> MacFennowCoordinator::reportNoInputMethod(std::shared_ptr<Session> session, std::uint64_t utteranceID) {
    if (session->noInputMethodReportedFor == utteranceID) co_return;
    session->noInputMethodReportedFor = utteranceID;
    const ErrorPayload payload{FennowErrorCode::internalError, noInputMethodMessage, true};
    auto error = FennowMessage::error(payload);
    co_await sendToPhone(session, std::move(error));
}

QCoro::Task<void> MacFennowCoordinator::postKey(FennowKeyCode key, std::shared_ptr<Session> session) {
    auto alive = alive_;
    if (lastCommitBroadcastAt_ &&
        std::chrono::steady_clock::now() - *lastCommitBroadcastAt_ < timings_.keyAfterCommitWindow) {
        co_await sleepers_->sleep(timings_.keyAfterCommitDelay);
        if (!*alive || !isActive(session)) co_return;
    }
    bool secure = host_.system->isSecureInputEnabled();
    bool trusted = host_.system->isAccessibilityTrusted();
    if (!secure && trusted) {
        switch (host_.keyPoster->postKeyStroke(key)) {
        case KeyPostResult::posted:
            lastSyntheticKeyAt_ = std::chrono::steady_clock::now();
            co_return;
        case KeyPostResult::blockedSecureInput:
            secure = true;
            break;
        case KeyPostResult::notTrusted:
            trusted = false;
            break;
        case KeyPostResult::failed:
            break;
        }
    }
    if (key == FennowKeyCode::return_) {
        auto lineFeed = LocalIPCMessage::commitText(0, "\n", false);
        co_await broadcast(std::move(lineFeed));
    } else if (!trusted) {
        setStatusBannerMessage(localizedText("banner.accessibility_needed"));
    }
    // Otherwise Secure Input is on (or the events could not be made): the key is dropped.
}

// MARK: - Input method messages

QCoro::Task<void> MacFennowCoordinator::handleInputMethodMessage(LocalIPCMessage message,
                                                                 std::shared_ptr<InputMethodPeer> peer) {
    auto alive = alive_;
    if (const auto* activated = message.getIf<LocalIPCMessage::ImActivated>()) {
        peer->focus = InputMethodPeer::Focus::active;
        // A password or PIN field in focus turns Secure Input on until a field is left.
        host_.system->setFocusedFieldIsSecure(activated->secureInput);
        host_.hostMonitor->pollNow();
        if (auto session = activeSession_) co_await deliverLostMarkedText(session);
    } else if (message.is<LocalIPCMessage::ImDeactivated>()) {
        peer->focus = InputMethodPeer::Focus::inactive;
        peer->shown.reset();  // leaving the field hands its phone text over (reported just before)
        host_.system->setFocusedFieldIsSecure(false);
        host_.hostMonitor->pollNow();
    } else if (const auto* interrupt = message.getIf<LocalIPCMessage::MacInterruptCommitted>()) {
        if (peer->shown && peer->shown->utteranceID == interrupt->utteranceID) peer->shown.reset();
        co_await closeUtteranceCommittedOnDesktop(interrupt->utteranceID, interrupt->reason);
    } else if (message.is<LocalIPCMessage::PhysicalKeyPressed>()) {
        // Our own keys and pastes come back as "physical" key presses: ignore them for a moment.
        if (lastSyntheticKeyAt_ &&
            std::chrono::steady_clock::now() - *lastSyntheticKeyAt_ < timings_.syntheticKeyEchoWindow) {
            co_return;
        }
        if (host_.autoTakeover->restoreOnPhysicalKey()) {
            host_.autoTakeover->restorePreviousInputSourceIfNeeded();
        } else {
            host_.autoTakeover->cancelPendingRestore();
        }
    }
}

QCoro::Task<void> MacFennowCoordinator::closeUtteranceCommittedOnDesktop(std::uint64_t id, CommitReason reason) {
    auto alive = alive_;
    // The phone hears about an utterance closed on the desktop once; an id that is already closed
    // changes nothing.
    if (receiver_.isRememberedAsCommitted(id) && receiver_.activeUtteranceID() != id) co_return;
    auto effects = receiver_.handleMacInterrupt(reason, id);
    if (!receiver_.activeUtteranceID()) setIsStreamingInput(false);
    auto session = activeSession_;
    if (!session) co_return;
    if (effects.empty()) {
        const UtteranceCommittedPayload payload{id, reason};
        auto notice = FennowMessage::utteranceCommitted(payload);
        co_await sendToPhone(session, std::move(notice));
        co_return;
    }
    // The text itself is in the field already; only the phone is told.
    for (const auto& effect : effects) {
        if (const auto* notify = effect.getIf<MacReceiverEffect::NotifyClientCommitted>()) {
            auto notice = FennowMessage::utteranceCommitted(notify->payload);
            co_await sendToPhone(session, std::move(notice));
            if (!*alive || !isActive(session)) co_return;
        }
    }
}

QCoro::Task<void> MacFennowCoordinator::handleInputMethodGone(std::shared_ptr<InputMethodPeer> peer) {
    auto alive = alive_;
    auto shown = std::exchange(peer->shown, std::nullopt);
    // ibus-daemon commits the preedit of an engine that goes away: the live text this input method
    // showed is in the field now, committed on the desktop's side as if the client had done it.
    // An input method that showed nothing (inactive, or its text already committed) leaves nothing.
    if (!shown || receiver_.activeUtteranceID() != shown->utteranceID) co_return;
    const std::string latest = receiver_.activeText();
    auto session = activeSession_;
    if (session) session->lostMarkedText = Session::LostMarkedText{shown->utteranceID, shown->text, {}};
    co_await closeUtteranceCommittedOnDesktop(shown->utteranceID, CommitReason::macInterrupt);
    if (!*alive || !session || !isActive(session)) co_return;
    // A newer revision that reached the companion but never the field is owed to it.
    co_await takeLateTextOfLostMarkedText(session, shown->utteranceID, latest, false);
}

QCoro::Task<void> MacFennowCoordinator::takeLateTextOfLostMarkedText(std::shared_ptr<Session> session,
                                                                      std::uint64_t utteranceID, std::string text,
                                                                      bool appendNewline) {
    auto& lost = session->lostMarkedText;
    if (!lost || lost->utteranceID != utteranceID) co_return;
    // The phone folds the text it had when it heard of the commit; a later revision sent before
    // that is what it folded. Only what such text adds after the committed text can be typed.
    const std::string& done = lost->committedText;
    if (text.size() < done.size() || text.compare(0, done.size(), done) != 0) co_return;
    lost->owedText += text.substr(done.size());
    lost->committedText = std::move(text);
    if (appendNewline) lost->owedText += "\n";
    co_await deliverLostMarkedText(session);
}

QCoro::Task<void> MacFennowCoordinator::deliverLostMarkedText(std::shared_ptr<Session> session) {
    auto alive = alive_;
    if (!isActive(session) || !session->lostMarkedText || session->lostMarkedText->owedText.empty()) co_return;
    // Typed only into a field an input method has taken up, and never into a password field.
    if (!inputMethodInField() || host_.system->isSecureInputEnabled()) co_return;
    auto text = std::exchange(session->lostMarkedText->owedText, std::string());
    auto commit = LocalIPCMessage::commitText(session->lostMarkedText->utteranceID, std::move(text), false);
    co_await broadcast(std::move(commit));
    if (!*alive) co_return;
    lastCommitBroadcastAt_ = std::chrono::steady_clock::now();
}

// MARK: - Media and clipboard

QCoro::Task<void> MacFennowCoordinator::sendMediaAck(std::shared_ptr<Session> session, MediaAckPayload ack) {
    auto message = FennowMessage::mediaAck(std::move(ack));
    co_await sendToPhone(session, std::move(message));
}

QCoro::Task<void> MacFennowCoordinator::handleMediaBegin(MediaBeginPayload begin, std::shared_ptr<Session> session) {
    auto alive = alive_;
    const auto failedAck = MediaAckPayload{begin.transferID, MediaAckStatus::failed, std::nullopt, MediaInjectAction::none};
    if (host_.system->isSecureInputEnabled()) {
        MediaAckPayload blocked{begin.transferID, MediaAckStatus::blockedSecureInput, std::nullopt,
                                MediaInjectAction::none};
        co_await sendMediaAck(session, std::move(blocked));
        co_return;
    }
    // A transfer the cache could never keep, or the disk cannot hold, is refused up front.
    const auto root = cacheManager_->rootDirectory();
    const auto limit = preferences_->cacheMaxBytes();
    std::optional<std::uint64_t> freeBytes;
    try {
        auto job12 = [root] { return freeBytesAt(root); };
        freeBytes = co_await offLoop(std::move(job12));
    } catch (...) {
    }
    if (!*alive || !isActive(session)) co_return;
    if (begin.totalBytes > limit || (freeBytes && begin.totalBytes > *freeBytes)) {
        co_await sendMediaAck(session, failedAck);
        co_return;
    }
    auto cache = cacheManager_;
    const auto date = now();
    std::shared_ptr<Transfer> transfer;
    try {
        auto job13 = [cache, begin, date] {
            auto allocation = cache->allocateDestinationURL(begin.filename, date);
            auto entry = std::make_shared<Transfer>();
            entry->assembler = std::make_shared<MediaTransferAssembler>(begin, allocation.url);
            entry->shortID = allocation.id;
            return entry;
        };
        transfer = co_await offLoop(std::move(job13));
    } catch (...) {
    }
    if (!*alive || !isActive(session)) co_return;
    if (!transfer) {
        co_await sendMediaAck(session, failedAck);
        co_return;
    }
    activeTransfers_[{session->token, begin.transferID}] = transfer;
    record(DiagnosticCategory::media, MessageType::mediaBegin, cappedByteCount(begin.totalBytes), session->transport);
}

QCoro::Task<void> MacFennowCoordinator::handleMediaChunk(std::uint32_t transferID, Bytes data,
                                                         std::shared_ptr<Session> session) {
    auto alive = alive_;
    const auto key = std::make_pair(session->token, transferID);
    auto it = activeTransfers_.find(key);
    if (it == activeTransfers_.end()) co_return;
    auto transfer = it->second;
    bool ok = true;
    try {
        auto job14 = [transfer, transferID, data = std::move(data)] {
            transfer->assembler->appendChunk(transferID, data);
        };
        co_await offLoop(std::move(job14));
    } catch (...) {
        ok = false;
    }
    if (!*alive || ok) co_return;
    auto current = activeTransfers_.find(key);
    if (current != activeTransfers_.end() && current->second == transfer) activeTransfers_.erase(current);
    if (!isActive(session)) co_return;
    MediaAckPayload failed{transferID, MediaAckStatus::failed, std::nullopt, MediaInjectAction::none};
    co_await sendMediaAck(session, std::move(failed));
}

QCoro::Task<void> MacFennowCoordinator::handleMediaEnd(MediaEndPayload end, std::shared_ptr<Session> session) {
    auto alive = alive_;
    auto it = activeTransfers_.find({session->token, end.transferID});
    if (it == activeTransfers_.end()) co_return;
    auto transfer = it->second;
    activeTransfers_.erase(it);

    std::optional<std::filesystem::path> url;
    try {
        auto job15 = [transfer, end] { return transfer->assembler->finalize(end); };
        url = co_await offLoop(std::move(job15));
    } catch (...) {
    }
    if (!*alive) co_return;
    const MediaBeginPayload begin = transfer->assembler->metadata();
    if (!url) {
        if (isActive(session)) {
            MediaAckPayload failed{end.transferID, MediaAckStatus::failed, std::nullopt, MediaInjectAction::none};
            co_await sendMediaAck(session, std::move(failed));
        }
        co_return;
    }

    MediaAckStatus status = MediaAckStatus::failed;
    MediaInjectAction action = MediaInjectAction::none;
    if (isActive(session)) {
        if (!co_await waitForPasteFetch()) co_return;
    }
    if (isActive(session)) {
        const MacHostSnapshot snapshot = host_.hostMonitor->pollNow();
        const auto result = host_.mediaInjector->injectMedia(url->string(), begin.kind, begin.injectMode, snapshot,
                                                             makeClassifier(),
                                                             preferences_->restoreClipboardAfterPaste());
        switch (result.kind) {
        case SmartInjectionResult::Kind::pasted:
            status = MediaAckStatus::injected;
            action = MediaInjectAction::clipboardPaste;
            lastSyntheticKeyAt_ = std::chrono::steady_clock::now();
            break;
        case SmartInjectionResult::Kind::needsAccessibility:
            status = MediaAckStatus::received;
            action = MediaInjectAction::clipboardPaste;
            setStatusBannerMessage(localizedText("banner.accessibility_needed"));
            break;
        case SmartInjectionResult::Kind::blockedSecureInput:
            status = MediaAckStatus::blockedSecureInput;
            break;
        case SmartInjectionResult::Kind::failed:
            status = MediaAckStatus::failed;
            break;
        case SmartInjectionResult::Kind::escapedPath:
            // The path is typed by the input method; without one that can take it, the file is
            // only received. When the user's own input source is in front (ours was restored after
            // the last dictation), the takeover brings ours back first and its engine reports itself
            // active a moment later: that is waited for, within a bound.
            if (!result.escapedPath.empty()) {
                host_.autoTakeover->ensureFennowInputSourceActiveIfEnabled();
                if (!co_await waitForInputMethodAfterTakeover()) co_return;
            }
            if (inputMethodAvailable() && !result.escapedPath.empty() && isActive(session)) {
                auto insert = LocalIPCMessage::insertEscapedPath(result.escapedPath);
                co_await broadcast(std::move(insert));
                if (!*alive) co_return;
                status = MediaAckStatus::injected;
                action = MediaInjectAction::terminalPath;
                if (host_.autoTakeover->isEnabled()) host_.autoTakeover->scheduleAutoRestore();
            } else {
                status = MediaAckStatus::received;
            }
            break;
        }
    } else {
        status = MediaAckStatus::received;
    }

    auto cache = cacheManager_;
    const auto date = now();
    const auto shortID = transfer->shortID;
    const auto path = *url;
    try {
        auto job16 = [cache, shortID, path, begin, action, date] {
            cache->registerCompleted(shortID, path, begin.filename, begin.kind, action, date);
        };
        co_await offLoop(std::move(job16));
    } catch (...) {
    }
    if (!*alive) co_return;
    co_await refreshRecentMedia();
    if (!*alive || !isActive(session)) co_return;
    MediaAckPayload ack{end.transferID, status, path.string(), action};
    co_await sendMediaAck(session, std::move(ack));
    if (!*alive) co_return;
    record(DiagnosticCategory::media, MessageType::mediaEnd, cappedByteCount(begin.totalBytes), session->transport,
           std::string(toString(status)));
}

QCoro::Task<bool> MacFennowCoordinator::waitForPasteFetch() {
    const std::function<bool()> unread = [this] { return host_.mediaInjector->isPasteAwaitingFetch(); };
    co_return co_await waitWhile(unread, timings_.pasteFetchWaitLimit, timings_.pasteFetchPoll);
}

QCoro::Task<void> MacFennowCoordinator::handleClipboardPush(ClipboardPushPayload push, std::shared_ptr<Session> session) {
    if (!co_await waitForPasteFetch() || !isActive(session)) co_return;
    const auto result = host_.mediaInjector->injectClipboardPush(push, preferences_->restoreClipboardAfterPaste());
    switch (result.kind) {
    case SmartInjectionResult::Kind::pasted:
        lastSyntheticKeyAt_ = std::chrono::steady_clock::now();
        break;
    case SmartInjectionResult::Kind::needsAccessibility:
        setStatusBannerMessage(localizedText("banner.accessibility_needed"));
        break;
    case SmartInjectionResult::Kind::blockedSecureInput:
    {
        auto error = FennowMessage::error(secureInputError());
        co_await sendToPhone(session, std::move(error));
        break;
    }
    case SmartInjectionResult::Kind::failed:
    case SmartInjectionResult::Kind::escapedPath:
        break;
    }
}

// MARK: - Pairing window

void MacFennowCoordinator::generatePairingPayload() {
    const auto epoch = ++pairingEpoch_;
    auto payload = PairingQRCodePayload::generate(*identity_, serverName(), now(), FennowConstants::defaultPairingTTLSeconds);
    setActivePairing(payload);
    setIsPreparingPairing(true);
    setPairingErrorMessage({});
    setPairingSecondsRemaining(static_cast<int>(FennowConstants::defaultPairingTTLSeconds));
    pairingPreparation(std::move(payload), epoch);
}

namespace {
int secondsUntil(double expiresAtEpoch, std::chrono::system_clock::time_point time) {
    const double nowEpoch = std::chrono::duration<double>(time.time_since_epoch()).count();
    const double remaining = std::trunc(expiresAtEpoch - nowEpoch);
    if (!std::isfinite(remaining) || remaining < 1) return 0;
    return remaining > 1e6 ? 1'000'000 : static_cast<int>(remaining);
}
}  // namespace

QCoro::Task<void> MacFennowCoordinator::pairingPreparation(PairingQRCodePayload payload, std::uint64_t epoch) {
    auto alive = alive_;
    const auto port = co_await reloadPairedDevicesAndRestartNWServer();
    if (!*alive || pairingEpoch_ != epoch) co_return;
    // Publish only while this window is still the open one.
    if (!activePairing_ || activePairing_->pairingNonce != payload.pairingNonce) {
        setIsPreparingPairing(false);
        co_return;
    }
    const auto hosts = currentLANAddresses();
    PairingQRCodePayload published(payload.version, payload.deviceID, payload.displayName, payload.publicKeyFingerprint,
                                   payload.pairingSecret, payload.pairingNonce, payload.bleServiceUUID,
                                   payload.issuedAtEpoch, payload.expiresAtEpoch, hosts,
                                   port ? std::optional<std::uint16_t>(*port) : std::nullopt);
    setActivePairing(published);
    setAdvertisedLANHosts(hosts);
    setIsPreparingPairing(false);
    setPairingSecondsRemaining(secondsUntil(published.expiresAtEpoch, now()));
    pairingCountdown(epoch);
}

QCoro::Task<void> MacFennowCoordinator::pairingCountdown(std::uint64_t epoch) {
    auto alive = alive_;
    for (;;) {
        co_await sleepers_->sleep(timings_.pairingTick);
        if (!*alive || pairingEpoch_ != epoch || !activePairing_) co_return;
        const int remaining = secondsUntil(activePairing_->expiresAtEpoch, now());
        setPairingSecondsRemaining(remaining);
        if (remaining < 1) {
            ++pairingEpoch_;
            setActivePairing(std::nullopt);
            co_await reloadPairedDevicesAndRestartNWServer();
            co_return;
        }
    }
}

void MacFennowCoordinator::closePairingWindow() {
    const bool wasOpen = activePairing_.has_value() || isPreparingPairing_;
    ++pairingEpoch_;
    if (!wasOpen) return;
    setActivePairing(std::nullopt);
    setPairingSecondsRemaining(0);
    setIsPreparingPairing(false);
    reloadPairedDevicesAndRestartNWServer();
}

// MARK: - System status and user actions

void MacFennowCoordinator::refreshSystemStatus() {
    setAccessibilityTrusted(host_.system->isAccessibilityTrusted());
    setInputMethodInstalled(host_.inputMethod->isInputMethodInstalled());
    setInputMethodEnabled(host_.inputMethod->isFennowInputMethodEnabled());
}

bool MacFennowCoordinator::installInputMethodBundle() {
    const auto outcome = host_.inputMethod->installInputMethodBundle();
    switch (outcome.kind) {
    case InputMethodInstallOutcome::Kind::bundleMissing:
        setStatusBannerMessage(localizedText("onboarding.im_bundle_missing"));
        return false;
    case InputMethodInstallOutcome::Kind::failed:
        setStatusBannerMessage(QString::fromStdString(outcome.errorDescription));
        return false;
    case InputMethodInstallOutcome::Kind::installed:
        break;
    }
    const bool enabled = host_.inputMethod->registerAndEnableInputMethod();
    refreshSystemStatus();
    setStatusBannerMessage(localizedText(enabled ? "onboarding.im_enabled_success" : "onboarding.im_installed_success"));
    return true;
}

bool MacFennowCoordinator::enableInstalledInputMethod() {
    const bool enabled = host_.inputMethod->registerAndEnableInputMethod();
    refreshSystemStatus();
    setStatusBannerMessage(localizedText(enabled ? "onboarding.im_enabled_success" : "onboarding.im_installed_success"));
    return enabled;
}

void MacFennowCoordinator::openInputSourcesSettings() { host_.inputMethod->openInputSourcesSettings(); }

void MacFennowCoordinator::openPrivacySettings() { host_.inputMethod->openPrivacySettings(); }

void MacFennowCoordinator::forgetPairedDevice(const PairedDeviceRecord& record) {
    forgetDeviceTask(record.deviceID);
}

void MacFennowCoordinator::forgetPairedDevice(const QString& deviceID) { forgetDeviceTask(deviceID.toStdString()); }

QCoro::Task<void> MacFennowCoordinator::forgetDeviceTask(std::string deviceID) {
    auto alive = alive_;
    auto store = pairedStore_;
    try {
        auto job17 = [store, deviceID] { store->remove(deviceID); };
        co_await offLoop(std::move(job17));
    } catch (...) {
    }
    if (!*alive) co_return;
    // A forgotten phone keeps no session.
    if (activeSession_ && activeSession_->deviceID == deviceID) {
        activeSession_->stop.request_stop();
        activeSession_->channel->close();
    }
    co_await reloadPairedDevicesAndRestartNWServer();
}

QCoro::Task<void> MacFennowCoordinator::refreshRecentMedia() {
    auto alive = alive_;
    auto cache = cacheManager_;
    std::vector<CachedMediaRecord> records;
    try {
        auto job18 = [cache] { return cache->recentRecords(recentMediaLimit); };
        records = co_await offLoop(std::move(job18));
    } catch (...) {
        co_return;
    }
    if (!*alive) co_return;
    setRecentMedia(records);
}

void MacFennowCoordinator::togglePin(const QString& mediaID) { togglePinTask(mediaID.toStdString()); }

QCoro::Task<void> MacFennowCoordinator::togglePinTask(std::string mediaID) {
    auto alive = alive_;
    auto cache = cacheManager_;
    try {
        auto job19 = [cache, mediaID] { cache->togglePin(mediaID); };
        co_await offLoop(std::move(job19));
    } catch (...) {
    }
    if (!*alive) co_return;
    co_await refreshRecentMedia();
}

void MacFennowCoordinator::clearUnpinnedCache() { clearUnpinnedTask(); }

QCoro::Task<void> MacFennowCoordinator::clearUnpinnedTask() {
    auto alive = alive_;
    auto cache = cacheManager_;
    try {
        auto job20 = [cache] { cache->clearUnpinned(); };
        co_await offLoop(std::move(job20));
    } catch (...) {
    }
    if (!*alive) co_return;
    co_await refreshRecentMedia();
}

void MacFennowCoordinator::startCacheMaintenanceLoop() { cacheMaintenanceLoop(++cacheSweepEpoch_); }

QCoro::Task<void> MacFennowCoordinator::cacheMaintenanceLoop(std::uint64_t epoch) {
    auto alive = alive_;
    for (;;) {
        if (!*alive || cacheSweepEpoch_ != epoch) co_return;
        auto cache = cacheManager_;
        const auto time = now();
        const double ttl = preferences_->cacheTTLSeconds();
        const std::uint64_t maxBytes = preferences_->cacheMaxBytes();
        try {
            auto job21 = [cache, time, ttl, maxBytes] { cache->evictIfNeeded(time, ttl, maxBytes); };
            co_await offLoop(std::move(job21));
        } catch (...) {
        }
        if (!*alive || cacheSweepEpoch_ != epoch) co_return;
        co_await refreshRecentMedia();
        if (!*alive || cacheSweepEpoch_ != epoch) co_return;
        co_await sleepers_->sleep(timings_.cacheSweepInterval);
    }
}

}  // namespace fennow
