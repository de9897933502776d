#pragma once
// The companion's central object. It owns every server, store and host service of the program, holds
// the one authenticated phone session, carries out what the phone and the input method ask for, and
// publishes its state as Q_PROPERTYs for the views.
//
// Threads: the coordinator lives on Qt's event loop (the main thread) and is touched only there.
// Its waits are C++20 coroutines on that loop; blocking calls of the shared modules (keychain, media
// cache, stream reads, the handshake, IPC broadcast) run on worker threads and resume on the loop.
// After every resume the coroutine re-checks that the coordinator still exists, that its session is
// still the active one and that its LAN reload is still the newest.
//
// Every action returns at once and never throws: failures become published state
// (pairingErrorMessage, statusBannerMessage), diagnostic events or answers to the phone.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Companion/CoordinatorTypes.h"
#include "Companion/HostServices.h"
#include "Companion/MacPreferences.h"
#include "FennowCrypto/DeviceIdentity.h"
#include "FennowCrypto/PairedDeviceStoring.h"
#include "FennowPlatform/BluetoothPeripheralStack.h"
#include "FennowPlatform/DnsSd.h"
#include "FennowPlatform/Keychain.h"
#include "FennowProtocol/FennowDiagnosticLog.h"
#include "FennowProtocol/LocalIPCMessage.h"
#include "FennowSync/MacUtteranceReceiver.h"

namespace fennow {

class BLEL2CAPPeripheralServer;
class EncryptedFennowChannel;
class FennowFrameTransport;
class MediaCacheManager;
class MediaTransferAssembler;
class NWFennowServer;
class ServerHandshakeGuard;
class OpenPairingWindow;
class UnixSocketIPCServer;
class UnixSocketPeerConnection;
struct AuthenticatedFennowSession;

/// Durations and bounds of the coordinator; tests shorten them.
struct MacFennowCoordinatorTimings {
    /// One step of the pairing window's countdown.
    std::chrono::milliseconds pairingTick{1000};
    /// Between two cache sweeps (the first runs at start).
    std::chrono::milliseconds cacheSweepInterval{3'600'000};
    /// How long the LAN listener may take to become ready.
    double lanStartTimeoutSeconds = 8.0;
    /// Bound on one session handshake.
    std::chrono::milliseconds handshakeTimeLimit{15'000};
    /// Handshakes each accept loop (LAN, BLE) runs side by side; a further connection waits for one of
    /// them to end, so a few stalled peers cost the others nothing and many cannot exhaust the program.
    std::size_t parallelHandshakes = 4;
    /// A key that follows a commit to the input method by less than keyAfterCommitWindow waits
    /// keyAfterCommitDelay first, so the commit lands before the key.
    std::chrono::milliseconds keyAfterCommitWindow{60};
    std::chrono::milliseconds keyAfterCommitDelay{45};
    /// After the coordinator posts a key or a paste, "physical key pressed" reports are ignored this
    /// long: they are the echo of our own key, not the user's.
    std::chrono::milliseconds syntheticKeyEchoWindow{200};
    /// Phone text that follows a key the coordinator posted while our input method is in the field
    /// waits until the input method reports that key going by (the key reaches the field first), at
    /// most this long.
    std::chrono::milliseconds textAfterKeyWait{500};
    /// Messages an input method may have waiting unread; beyond that its connection is closed, so
    /// a flooding peer cannot grow memory without bound.
    std::size_t maxPendingPeerMessages = 1024;
    /// How far a phone session's messages are read ahead of their handling (messages, and bytes of
    /// chunk data and text): beyond that the session's transport stops reading and the phone waits.
    std::size_t sessionReadAheadMessages = 64;
    std::size_t sessionReadAheadBytes = 8 * 1024 * 1024;
    /// While the last paste's target has not read the clipboard yet, the next clipboard write waits,
    /// checking this often, at most pasteFetchWaitLimit (the injector has its own limit too).
    std::chrono::milliseconds pasteFetchPoll{10};
    /// How long text to commit, or a path to type, waits for our input method to report itself
    /// active after the takeover switched to it.
    std::chrono::milliseconds inputMethodAfterTakeoverWait{1000};
    /// Phone text owed to the field after the input method showing it went away is typed when an
    /// input method takes a field up again; still owed after this long, it is dropped and the phone
    /// is told it was not typed.
    std::chrono::milliseconds owedTextLimit{10000};
    std::chrono::milliseconds pasteFetchWaitLimit{2000};
    /// A media transfer that gets no chunk for this long is closed and its partial file deleted (a
    /// phone that cancels a send just stops sending it), so it holds no slot and no announced size.
    std::chrono::milliseconds transferIdleLimit{60'000};
};

/// What the coordinator is built from. Empty fields get the program's real services.
struct MacFennowCoordinatorEnvironment {
    /// Holds the device identity and the paired-device list; selectDefaultKeychain() when null.
    std::shared_ptr<Keychain> keychain;
    /// Replaces the keychain-backed paired-device store when set.
    std::shared_ptr<PairedDeviceStoring> pairedStore;
    /// The preferences file; MacPreferences::standardFile() when empty.
    std::filesystem::path preferencesFile;
    /// The media cache's root; MediaCacheManager::defaultRootDirectory() when empty.
    std::filesystem::path mediaCacheRoot;
    /// The input method's socket; FennowConstants::macIPCSocketPath() when empty.
    std::string ipcSocketPath;
    /// Makes the Bluetooth stack; without one Bluetooth counts as unavailable and only the LAN serves.
    BluetoothPeripheralStackFactory bluetoothStackFactory;
    /// Where the LAN listener advertises; the system's DNS-SD when null.
    std::shared_ptr<DnsSd> dnsSd;
    /// Advertise the LAN listener through DNS-SD at all.
    bool advertiseOnLAN = true;
    /// Desktop services; each null member is replaced by an inert stand-in (nothing focused, Secure
    /// Input off, keys and pastes not possible).
    HostServices host;
    /// The time now; the system clock when null. Called on worker threads too (a handshake judges
    /// the pairing window by it when the phone's request arrives).
    std::function<std::chrono::system_clock::time_point()> clock;
    /// This machine's LAN addresses, best first, at most `limit`; the interface list when null.
    std::function<std::vector<std::string>(int limit)> lanAddresses;
    /// The name shown to phones; the host name when absent.
    std::optional<std::string> hostName;
    MacFennowCoordinatorTimings timings;
};

class MacFennowCoordinator : public QObject {
    Q_OBJECT
    Q_PROPERTY(fennow::MacConnectionStatus connectionStatus READ connectionStatus NOTIFY connectionStatusChanged)
    Q_PROPERTY(bool isStreamingInput READ isStreamingInput NOTIFY isStreamingInputChanged)
    Q_PROPERTY(fennow::MacHostSnapshot hostSnapshot READ hostSnapshot NOTIFY hostSnapshotChanged)
    Q_PROPERTY(fennow::CachedMediaRecordList recentMedia READ recentMedia NOTIFY recentMediaChanged)
    Q_PROPERTY(fennow::PairedDeviceRecordList pairedDevices READ pairedDevices NOTIFY pairedDevicesChanged)
    Q_PROPERTY(fennow::OptionalPairingPayload activePairing READ activePairing NOTIFY activePairingChanged)
    Q_PROPERTY(int pairingSecondsRemaining READ pairingSecondsRemaining NOTIFY pairingSecondsRemainingChanged)
    Q_PROPERTY(bool isPreparingPairing READ isPreparingPairing NOTIFY isPreparingPairingChanged)
    Q_PROPERTY(QString pairingErrorMessage READ pairingErrorMessage NOTIFY pairingErrorMessageChanged)
    Q_PROPERTY(fennow::OptionalPort listeningPort READ listeningPort NOTIFY listeningPortChanged)
    Q_PROPERTY(QStringList advertisedLANHosts READ advertisedLANHosts NOTIFY advertisedLANHostsChanged)
    Q_PROPERTY(bool accessibilityTrusted READ accessibilityTrusted NOTIFY accessibilityTrustedChanged)
    Q_PROPERTY(bool inputMethodInstalled READ inputMethodInstalled NOTIFY inputMethodInstalledChanged)
    Q_PROPERTY(bool inputMethodEnabled READ inputMethodEnabled NOTIFY inputMethodEnabledChanged)
    Q_PROPERTY(QString statusBannerMessage READ statusBannerMessage WRITE setStatusBannerMessage NOTIFY
                   statusBannerMessageChanged)

public:
    using Environment = MacFennowCoordinatorEnvironment;
    using Timings = MacFennowCoordinatorTimings;

    /// Builds every owned object (reads the keychain and the cache index, creates the servers without
    /// starting them) and subscribes to the preferences. Call on the main thread.
    explicit MacFennowCoordinator(Environment environment = {}, QObject* parent = nullptr);
    /// Stops what is still running (as stop()) and releases everything.
    ~MacFennowCoordinator() override;

    // Published state (the views read these; only the coordinator writes them, except that the
    // popover clears the banner). Absent texts are empty strings.
    MacConnectionStatus connectionStatus() const { return connectionStatus_; }
    bool isStreamingInput() const { return isStreamingInput_; }
    MacHostSnapshot hostSnapshot() const { return hostSnapshot_; }
    CachedMediaRecordList recentMedia() const { return recentMedia_; }
    PairedDeviceRecordList pairedDevices() const { return pairedDevices_; }
    OptionalPairingPayload activePairing() const { return activePairing_; }
    int pairingSecondsRemaining() const { return pairingSecondsRemaining_; }
    bool isPreparingPairing() const { return isPreparingPairing_; }
    QString pairingErrorMessage() const { return pairingErrorMessage_; }
    OptionalPort listeningPort() const { return listeningPort_; }
    QStringList advertisedLANHosts() const { return advertisedLANHosts_; }
    bool accessibilityTrusted() const { return accessibilityTrusted_; }
    bool inputMethodInstalled() const { return inputMethodInstalled_; }
    bool inputMethodEnabled() const { return inputMethodEnabled_; }
    QString statusBannerMessage() const { return statusBannerMessage_; }

    /// The settings the preferences window edits and the popover shows.
    MacPreferences* preferences() const { return preferences_; }
    /// The recent diagnostic events.
    const FennowDiagnosticLog& diagnosticLog() const { return diagnosticLog_; }
    /// This desktop's device id.
    std::string deviceID() const;
    /// The input method's socket path.
    std::string ipcSocketPath() const;
    /// False when no usable Bluetooth stack was found; only the LAN serves then.
    bool isBluetoothAvailable() const { return bluetoothAvailable_; }
    /// Another companion of this user holds the input method's socket (found at construction, before
    /// this one touched its cache, keychain or socket): start() starts nothing.
    bool isAnotherCompanionRunning() const { return anotherCompanionRunning_; }
    /// The socket's lock file is on a file system that takes no locks: this companion serves without
    /// the one-per-user check.
    bool isSingleInstanceCheckOff() const { return singleInstanceCheckOff_; }
    /// The open pairing window's URI and six-digit PIN (empty when no window is open).
    Q_INVOKABLE QString pairingURI() const;
    Q_INVOKABLE QString pairingPIN() const;
    /// What clearUnpinnedCache() would delete now: the number of unpinned files and their bytes, read off the
    /// loop; `done` runs on the loop while the coordinator exists.
    void summarizeUnpinnedCache(std::function<void(std::size_t files, std::uint64_t bytes)> done);

public slots:
    /// Starts the IPC server first; when another companion serves its socket, nothing else (see
    /// isAnotherCompanionRunning()). Then registers the input method, starts the host monitor, the BLE
    /// server, the cache sweep, and then the LAN listener (when a key exists) and the first media list.
    void start();
    /// Stops the host monitor, every background task and the three servers. Does not close the
    /// active session's channel or touch the pairing window.
    void stop();

    /// Re-reads Accessibility trust and the input method's installed and enabled state.
    void refreshSystemStatus();
    /// Opens (or replaces) the pairing window: a fresh payload valid for 120 s, the LAN listener
    /// rebuilt with its key, and a countdown.
    void generatePairingPayload();
    /// Closes the pairing window: its key leaves the LAN listener at once.
    void closePairingWindow();

    /// Installs, registers and enables the input method; true when the copy was installed.
    bool installInputMethodBundle();
    /// Registers and enables the installed input method; true when one of our sources is enabled.
    bool enableInstalledInputMethod();
    void openInputSourcesSettings();
    void openPrivacySettings();

    /// Forgets a paired phone: its key leaves the LAN listener and its session, if any, ends.
    void forgetPairedDevice(const fennow::PairedDeviceRecord& record);
    void forgetPairedDevice(const QString& deviceID);
    void togglePin(const QString& mediaID);
    void clearUnpinnedCache();

    /// The popover dismisses the banner with an empty text.
    void setStatusBannerMessage(const QString& message);

signals:
    void connectionStatusChanged(const fennow::MacConnectionStatus& value);
    void isStreamingInputChanged(bool value);
    void hostSnapshotChanged(const fennow::MacHostSnapshot& value);
    void recentMediaChanged(const fennow::CachedMediaRecordList& value);
    void pairedDevicesChanged(const fennow::PairedDeviceRecordList& value);
    void activePairingChanged(const fennow::OptionalPairingPayload& value);
    void pairingSecondsRemainingChanged(int value);
    void isPreparingPairingChanged(bool value);
    void pairingErrorMessageChanged(const QString& value);
    void listeningPortChanged(const fennow::OptionalPort& value);
    void advertisedLANHostsChanged(const QStringList& value);
    void accessibilityTrustedChanged(bool value);
    void inputMethodInstalledChanged(bool value);
    void inputMethodEnabledChanged(bool value);
    void statusBannerMessageChanged(const QString& value);

    /// Every diagnostic event, as it is recorded.
    void diagnosticEventRecorded(const fennow::FennowDiagnosticEvent& event);
    /// A phone paired through the open pairing window (its handshake succeeded); sent before the
    /// window's payload is cleared, so a view can tell this from the window expiring.
    void phonePaired(const QString& deviceName);

private:
    struct Session;
    struct Transfer;
    struct InputMethodPeer;
    class TaskGroup;

    // Published-state writers: store, then announce with the new value.
    void setConnectionStatus(const MacConnectionStatus& value);
    void setIsStreamingInput(bool value);
    void setHostSnapshot(const MacHostSnapshot& value);
    void setRecentMedia(const std::vector<CachedMediaRecord>& value);
    void setPairedDevices(const std::vector<PairedDeviceRecord>& value);
    void setActivePairing(const OptionalPairingPayload& value);
    void setPairingSecondsRemaining(int value);
    void setIsPreparingPairing(bool value);
    void setPairingErrorMessage(const QString& value);
    void setListeningPort(const OptionalPort& value);
    void setAdvertisedLANHosts(const std::vector<std::string>& hosts);
    void setAccessibilityTrusted(bool value);
    void setInputMethodInstalled(bool value);
    void setInputMethodEnabled(bool value);

    std::chrono::system_clock::time_point now() const;
    std::vector<std::string> currentLANAddresses() const;
    std::string serverName() const;
    void record(DiagnosticCategory category, std::optional<MessageType> messageType = std::nullopt,
                std::optional<std::int64_t> byteCount = std::nullopt,
                std::optional<TransportMode> transportMode = std::nullopt,
                std::optional<std::string> statusCode = std::nullopt);

    void handleHostSnapshotChanged(const MacHostSnapshot& snapshot);
    void applyTerminalList(const QString& raw);
    TargetAppClassifier makeClassifier() const;
    bool inputMethodAvailable() const;
    /// An input method is connected, with a field or without one (it then holds phone text until a field
    /// takes focus, and answers a commit it cannot type with text_not_typed).
    bool inputMethodConnected() const;
    /// An input method reports itself in the focused field (our engine is the input source there).
    bool inputMethodInField() const;
    /// No input method can take text yet (and the takeover's switch may still bring ours: the input method
    /// framework runs), or a switch to ours is under way and ours has not reported itself in the field: text
    /// waits (bounded) for it. Text sent to our engine before it has the field is typed nowhere.
    bool inputMethodStillComing() const;
    /// Secure Input as the coordinator judges it: the system's state, or a password or PIN field in which
    /// one of our input methods is active. Updates the receiver (and polls the host) when it changed.
    bool secureInputNow();
    /// The same judgement without side effects.
    bool isSecureInputOn() const;
    /// One of our input methods is active in a password or PIN field.
    bool focusedFieldIsSecure() const;
    /// Tells the system state whether a focused field is secure, polls the host, and publishes the host
    /// snapshot with the field's security folded in; tells the phone when that changed the snapshot.
    void refreshFieldSecurity();
    MacHostSnapshot withFieldSecurity(MacHostSnapshot snapshot) const;

    // Servers and sessions.
    void startIPCServer();
    void startBLEServer();
    QCoro::Task<std::optional<quint16>> reloadPairedDevicesAndRestartNWServer();
    QCoro::Task<void> startTask();
    QCoro::Task<void> ipcAcceptLoop(std::shared_ptr<UnixSocketIPCServer> server, std::uint64_t epoch);
    QCoro::Task<void> inputMethodLoop(std::shared_ptr<InputMethodPeer> peer, std::uint64_t epoch);
    QCoro::Task<void> bleAcceptLoop(std::shared_ptr<BLEL2CAPPeripheralServer> server, std::uint64_t epoch);
    QCoro::Task<void> nwAcceptLoop(std::shared_ptr<NWFennowServer> server, std::uint64_t epoch);
    QCoro::Task<void> handleIncomingConnection(std::shared_ptr<FennowFrameTransport> connection,
                                               bool encryptAppFrames);
    /// An accept loop's turn: waits while `inFlight` handshakes of that loop run (false when the coordinator
    /// is gone or the loop was superseded meanwhile).
    QCoro::Task<bool> waitForHandshakeSlot(std::shared_ptr<std::size_t> inFlight, std::function<bool()> current);
    /// Runs one connection's handshake in a slot of its accept loop and frees the slot when it ends.
    QCoro::Task<void> handshakeInSlot(std::shared_ptr<FennowFrameTransport> connection, bool encryptAppFrames,
                                      std::shared_ptr<std::size_t> inFlight);
    /// A pairing stored its record and then failed (the phone went before authenticating): the record
    /// is shown and its key accepted.
    QCoro::Task<void> showPairingThatFailed(PairedDeviceRecord paired);
    QCoro::Task<void> sessionLoop(std::shared_ptr<Session> session);
    void handleSessionDisconnected(const std::shared_ptr<Session>& ended);
    void endSessionLocally(const std::shared_ptr<Session>& session);
    bool isActive(const std::shared_ptr<Session>& session) const;
    /// A forget of this phone has begun and not yet finished.
    bool isBeingForgotten(const std::string& deviceID) const { return forgetting_.count(deviceID) > 0; }

    // Phone messages and receiver effects.
    QCoro::Task<void> handleClientMessage(FennowMessage message, std::shared_ptr<Session> session);
    QCoro::Task<void> applyReceiverEffects(std::vector<MacReceiverEffect> effects, std::shared_ptr<Session> session,
                                           std::optional<std::uint64_t> commitUtteranceID);
    QCoro::Task<void> postKey(FennowKeyCode key, std::shared_ptr<Session> session);
    QCoro::Task<void> handleInputMethodMessage(LocalIPCMessage message, std::shared_ptr<InputMethodPeer> peer);
    QCoro::Task<void> closeUtteranceCommittedOnDesktop(std::uint64_t utteranceID, CommitReason reason);
    QCoro::Task<void> handleInputMethodGone(std::shared_ptr<InputMethodPeer> peer);
    QCoro::Task<void> takeLateTextOfLostMarkedText(std::shared_ptr<Session> session, std::uint64_t utteranceID,
                                                   std::string text, bool appendNewline);
    QCoro::Task<void> deliverLostMarkedText(std::shared_ptr<Session> session);
    QCoro::Task<void> giveUpOwedTextAfterLimit(std::shared_ptr<Session> session, std::uint64_t utteranceID);
    QCoro::Task<void> showLiveTextAgain(std::shared_ptr<Session> session);
    QCoro::Task<void> reportTextNotTyped(std::uint64_t utteranceID, std::string text);
    void noteShownText(const LocalIPCMessage& message);
    void changeShownText(const LocalIPCMessage& message);
    QCoro::Task<bool> sendToPhone(std::shared_ptr<Session> session, FennowMessage message);
    QCoro::Task<void> broadcast(LocalIPCMessage message);
    /// With the auto-takeover on, waits (bounded) until an input method can take text. False when the
    /// coordinator is gone meanwhile.
    QCoro::Task<bool> waitForInputMethodAfterTakeover();
    /// Phone text that found no input method waits for ours after the takeover; the field it comes up in
    /// may take a password, and the text is then refused (the phone told once per batch of effects).
    enum class TextAfterWait { gone, refused, deliver };
    QCoro::Task<TextAfterWait> waitForInputMethodForText(std::shared_ptr<Session> session, bool& toldSecureInput);
    /// Sleeps `poll` at a time while `busy()` holds, at most `limit`. False when the coordinator is gone
    /// meanwhile.
    QCoro::Task<bool> waitWhile(std::function<bool()> busy, std::chrono::milliseconds limit,
                                std::chrono::milliseconds poll);
    /// Phone text is on its way: our input source is made the current one (auto-takeover on).
    void ensureOurInputSourceForText();
    QCoro::Task<void> reportNoInputMethod(std::shared_ptr<Session> session, std::uint64_t utteranceID);
    QCoro::Task<void> reportTextTooLong(std::shared_ptr<Session> session, std::uint64_t utteranceID);
    /// An internal_error to the phone, once per utterance: `reportedFor` names the session's field
    /// that remembers the utterance it was last sent for.
    QCoro::Task<void> reportOncePerUtterance(std::shared_ptr<Session> session, std::optional<std::uint64_t> Session::*reportedFor,
                                             std::uint64_t utteranceID, const char* message);

    // Media and clipboard.
    QCoro::Task<void> handleMediaBegin(MediaBeginPayload begin, std::shared_ptr<Session> session);
    QCoro::Task<void> handleMediaChunk(std::uint32_t transferID, Bytes data, std::shared_ptr<Session> session);
    QCoro::Task<void> closeTransferWhenIdle(std::pair<std::uint64_t, std::uint32_t> key,
                                            std::weak_ptr<Session> weakSession);
    QCoro::Task<void> handleMediaEnd(MediaEndPayload end, std::shared_ptr<Session> session);
    /// What became of a received file in the focused application: the acknowledgement's status and action.
    struct MediaDelivery {
        MediaAckStatus status = MediaAckStatus::failed;
        MediaInjectAction action = MediaInjectAction::none;
    };
    /// Puts a finished file into the focused application. Nothing when the coordinator is gone meanwhile.
    QCoro::Task<std::optional<MediaDelivery>> injectReceivedMedia(std::filesystem::path url, MediaBeginPayload begin,
                                                                  std::shared_ptr<Session> session);
    /// Records a finished file in the cache's index and republishes the recent transfers.
    QCoro::Task<void> registerReceivedMedia(const Transfer& transfer, std::filesystem::path path,
                                            MediaBeginPayload begin, MediaInjectAction action);
    QCoro::Task<void> handleClipboardPush(ClipboardPushPayload push, std::shared_ptr<Session> session);
    /// Waits (bounded) until the target of the last paste has read it, so the next write does not
    /// replace data not yet pasted. False when the coordinator is gone meanwhile.
    QCoro::Task<bool> waitForPasteFetch();
    QCoro::Task<void> sendMediaAck(std::shared_ptr<Session> session, MediaAckPayload ack);
    /// A file not received: why (an `error` the phone shows beside it), then the failed acknowledgement.
    QCoro::Task<void> sendMediaFailure(std::shared_ptr<Session> session, std::uint32_t transferID, ErrorPayload reason);
    /// "a minute": how long an abandoned transfer keeps its place, for the phone's messages.
    std::string idleLimitText() const;
    void abortTransfersOf(std::uint64_t sessionToken);
    /// Ends every open transfer and deletes its partial file (stop: the program may end before a
    /// chunk being written lets go of its transfer).
    void discardOpenTransfers();

    // Pairing window and user actions.
    QCoro::Task<void> pairingPreparation(PairingQRCodePayload payload, std::uint64_t pairingEpoch);
    QCoro::Task<void> pairingCountdown(std::uint64_t pairingEpoch);
    QCoro::Task<void> forgetDeviceTask(std::string deviceID);
    QCoro::Task<void> refreshRecentMedia();
    QCoro::Task<void> togglePinTask(std::string mediaID);
    QCoro::Task<void> clearUnpinnedTask();
    QCoro::Task<void> closeReplacedSession(std::shared_ptr<Session> replaced);
    QCoro::Task<void> summarizeUnpinnedTask(std::function<void(std::size_t, std::uint64_t)> done);
    QCoro::Task<void> cacheMaintenanceLoop(std::uint64_t epoch);
    void startCacheMaintenanceLoop();
    void shutdownQuietly();

    Environment environment_;
    Timings timings_;

    // Published state.
    MacConnectionStatus connectionStatus_;
    bool isStreamingInput_ = false;
    MacHostSnapshot hostSnapshot_;
    MacHostSnapshot monitorSnapshot_;  // as the host monitor last reported it
    CachedMediaRecordList recentMedia_;
    PairedDeviceRecordList pairedDevices_;
    OptionalPairingPayload activePairing_;
    int pairingSecondsRemaining_ = 0;
    bool isPreparingPairing_ = false;
    QString pairingErrorMessage_;
    OptionalPort listeningPort_;
    QStringList advertisedLANHosts_;
    bool accessibilityTrusted_ = false;
    bool inputMethodInstalled_ = false;
    bool inputMethodEnabled_ = false;
    QString statusBannerMessage_;

    // Owned objects.
    MacPreferences* preferences_ = nullptr;
    std::shared_ptr<const DeviceIdentity> identity_;
    std::shared_ptr<PairedDeviceStoring> pairedStore_;
    std::shared_ptr<MediaCacheManager> cacheManager_;
    FennowDiagnosticLog diagnosticLog_{256};
    std::shared_ptr<UnixSocketIPCServer> ipcServer_;
    std::shared_ptr<BLEL2CAPPeripheralServer> bleServer_;
    std::shared_ptr<ServerHandshakeGuard> handshakeGuard_;
    // activePairing_ as the handshakes read it, off the main loop.
    std::shared_ptr<OpenPairingWindow> openWindow_;
    HostServices host_;
    bool bluetoothAvailable_ = false;
    bool anotherCompanionRunning_ = false;
    bool singleInstanceCheckOff_ = false;

    // Mutable state.
    std::shared_ptr<NWFennowServer> nwServer_;
    MacUtteranceReceiver receiver_{64};
    std::shared_ptr<Session> activeSession_;
    std::uint64_t nextSessionToken_ = 0;
    // Phones whose forget is under way, and a counter of finished forgets: a connection's path re-reads
    // the store when a forget finished while it read, so a forgotten phone never gets a session.
    std::multiset<std::string> forgetting_;
    std::uint64_t forgetEpoch_ = 0;
    std::uint64_t nwServerGeneration_ = 0;
    // Each background loop runs while its epoch is current; starting a new one or stop() bumps it.
    std::uint64_t ipcEpoch_ = 0;
    std::uint64_t bleEpoch_ = 0;
    std::uint64_t nwAcceptEpoch_ = 0;
    std::uint64_t pairingEpoch_ = 0;
    std::uint64_t cacheSweepEpoch_ = 0;
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::shared_ptr<Transfer>> activeTransfers_;
    // A transfer's failure (its reason, then its acknowledgement) is being sent to the phone.
    bool sendingMediaFailure_ = false;
    std::vector<std::shared_ptr<InputMethodPeer>> inputMethodPeers_;
    std::optional<std::chrono::steady_clock::time_point> lastCommitBroadcastAt_;
    std::optional<std::chrono::steady_clock::time_point> lastSyntheticKeyAt_;
    // A key was posted and our input method, in the field, has not reported it going by yet.
    bool postedKeyInFlight_ = false;
    QCoro::Task<void> waitForPostedKey();
    std::shared_ptr<bool> alive_;
    std::vector<std::stop_source> loopStops_;  // the IPC and BLE accept loops
    std::stop_source nwAcceptStop_;            // the current LAN accept loop
    std::vector<std::weak_ptr<FennowFrameTransport>> handshaking_;
    std::vector<std::weak_ptr<NWFennowServer>> startingServers_;
    std::unique_ptr<TaskGroup> sleepers_;
    std::unique_ptr<TaskGroup> handshakeSlots_;  // accept loops waiting for a handshake to end
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace fennow
