/*
 * Connects one coordinator to the desktop: state goes out to the views as snapshots, and the
 * user's actions come back as coordinator calls, preference writes or desktop calls. A change
 * signal runs a refresh method, which rebuilds the whole state of its view through a free state
 * function and renders it, so no view keeps partial updates. Nearly everything about the popover
 * depends on isUsingTray(), so trayPresent_ has to be set before applyPopoverMode() or
 * showPopover() runs. Counting files, asking the file manager and looking up a program finish
 * later; their callbacks first check that the object still exists.
 */
#include "Views/FennowUserInterface.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QEvent>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QVBoxLayout>

#include "Companion/LoopAsync.h"
#include "Companion/MacFennowCoordinator.h"
#include "Companion/MacPreferences.h"
#include "Views/FennowStrings.h"
#include "Views/FennowWidgets.h"
#include "Views/MenuBarLabel.h"
#include "Views/MenuBarPopoverView.h"
#include "Views/OnboardingWizardView.h"
#include "Views/PairingQRView.h"
#include "Views/PreferencesView.h"

namespace fennow {

namespace {
// One tick swaps the bright and the dimmed icon, so a full pulse takes two ticks, 1100 ms.
constexpr int pulseIntervalMs = 550;
/// How long the file manager may take to answer before its folder is opened instead.
constexpr int fileManagerReplyLimitMs = 5000;
/// How long the pairing notification stays.
constexpr int pairedNotificationMs = 8000;
/// After the desktop reports a change of tray host, before asking whether a tray is there.
constexpr int trayRecheckDelayMs = 250;

/// A phone-supplied name for a desktop notification, whose body some notification servers read as markup:
/// the markup characters are replaced by look-alikes, line breaks by spaces, and the name is kept short.
QString notificationSafeName(QString name) {
    // Each replacement is one character for one, so it reads the same whether or not the server
    // parses markup; an escape such as "&lt;" would appear literally on a server that doesn't.
    name.replace(QLatin1Char('&'), QChar(0xFF06)).replace(QLatin1Char('<'), QChar(0x2039));
    name.replace(QLatin1Char('>'), QChar(0x203A));
    // The control category covers newlines and tabs, but the Unicode line and paragraph separators
    // have categories of their own and are tested by name.
    for (QChar& c : name) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) {
            c = QLatin1Char(' ');
        }
    }
    // Collapses the spaces just created and trims the ends before the length is measured, so
    // blanks don't use up the 64 characters.
    name = name.simplified();
    // A name of 64 stays whole; one of 65 or more becomes 63 plus the ellipsis, again 64.
    if (name.size() > 64) {
        name = name.left(63) + QChar(0x2026);
    }
    return name;
}

// The coordinator reports "no message" as an empty string, while the view states use an absent
// value.
std::optional<std::string> optionalText(const QString& text) {
    if (text.isEmpty()) {
        return std::nullopt;
    }
    return text.toStdString();
}

/// A top-level window holding one view, sized to it.
QWidget* makeWindow(QWidget* view, const QString& titleKey, Qt::WindowFlags flags) {
    // The window has no parent, so whoever calls this must delete it. The view becomes its child
    // through the layout and is deleted with it.
    auto* window = new QWidget(nullptr, flags);
    window->setWindowTitle(localized(titleKey));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Ties the window to the view's size hint: it follows when a render changes the content, and
    // the user can't resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(view);
    return window;
}
}  // namespace

// Returns a box without a parent that is not shown yet. The caller owns it; confirm() hands that
// duty to the box itself by having it deleted on close.
QMessageBox* makeConfirmationBox(const QString& title, const QString& text, const QString& acceptText) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, text);
    box->setObjectName(QStringLiteral("confirmation"));
    box->setTextFormat(Qt::PlainText);  // a phone's name is shown as it is
    // Its mnemonic (Alt and the first letter) is the keyboard's way to it.
    QPushButton* accept =
        box->addButton(QStringLiteral("&") + withoutMnemonics(acceptText), QMessageBox::DestructiveRole);
    // confirm() finds the destructive button by this name, so the two must change together.
    accept->setObjectName(QStringLiteral("confirmButton"));
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Return, pressed by habit, keeps the files and the phone.
    box->setDefaultButton(cancel);
    // Closing the box from its title bar counts as the escape button too, so that is also a
    // cancel.
    box->setEscapeButton(cancel);
    return box;
}

QString clearUnpinnedQuestion(std::size_t files, std::uint64_t bytes) {
    // Filled in two steps: localizedFormat() puts in the count, then the size replaces "%@". The
    // translated text therefore needs both placeholders, and "%@" has to survive the first step.
    QString text = localizedFormat(QStringLiteral("confirm.clear_unpinned_fmt"), static_cast<std::int64_t>(files));
    return text.replace(QStringLiteral("%@"), formatByteCount(bytes));
}

QString forgetQuestion(const std::string& displayName) {
    // Line breaks in the name become spaces, so a phone can't add lines to the question. Markup
    // characters stay, since the box shows plain text.
    QString name = QString::fromStdString(displayName).simplified();
    if (name.size() > 64) name = name.left(63) + QChar(0x2026);
    return localizedFormat(QStringLiteral("confirm.forget_fmt"), name);
}

// `done` runs from the event loop, not before this function returns, and at most once. If
// `context` is destroyed first, it is not called at all.
void showInFileManagerOverDBus(const std::string& path, QObject* context, std::function<void(bool shown)> done) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        // A zero timer instead of a direct call keeps this path asynchronous like the reply path,
        // so callers see one order of events.
        QTimer::singleShot(0, context, [done = std::move(done)] { done(false); });
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded)} << QString();
    // Answered asynchronously: no file manager service gives an error reply at once.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, fileManagerReplyLimitMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [done = std::move(done)](QDBusPendingCallWatcher* finished) {
                         // A timeout is reported as an error too, so a silent file manager leads
                         // to done(false) after fileManagerReplyLimitMs.
                         const bool shown = !finished->isError();
                         // Deleted later because this code still runs inside the watcher's own
                         // signal.
                         finished->deleteLater();
                         done(shown);
                     });
}

MenuBarLabelState menuBarLabelState(const MacFennowCoordinator& coordinator) {
    // Filled by position: streaming first, then connected. The order has to match the struct's
    // fields.
    return {coordinator.isStreamingInput(), coordinator.connectionStatus().isConnected()};
}

// Fills only what the coordinator knows. Whether the popover is a window, and the folder shown
// under the banner, are added by refreshPopover().
PopoverState popoverState(const MacFennowCoordinator& coordinator) {
    PopoverState state;
    const MacConnectionStatus status = coordinator.connectionStatus();
    if (status.isConnected()) {
        // A round trip not measured yet stays absent instead of turning into 0 ms.
        state.connection = ConnectedPeer{status.deviceName, status.transport,
                                         status.rttMs ? std::optional<std::int64_t>(*status.rttMs) : std::nullopt};
    }
    state.pairedDeviceCount = static_cast<std::size_t>(coordinator.pairedDevices().size());
    // Taken once, so the secure input flag and the frontmost app name describe the same moment.
    const MacHostSnapshot snapshot = coordinator.hostSnapshot();
    state.secureInputEnabled = snapshot.secureInputEnabled;
    state.frontmostAppName = snapshot.frontmostAppName;
    state.inputMethodInstalled = coordinator.inputMethodInstalled();
    state.accessibilityTrusted = coordinator.accessibilityTrusted();
    state.statusBannerMessage = optionalText(coordinator.statusBannerMessage());
    const auto media = coordinator.recentMedia();
    state.recentMedia.assign(media.begin(), media.end());
    // Without preferences these fields keep the defaults of the state struct.
    if (const MacPreferences* preferences = coordinator.preferences()) {
        state.autoTakeoverEnabled = preferences->autoTakeoverEnabled();
        state.cacheMaxGB = preferences->cacheMaxGB();
    }
    return state;
}

PairingState pairingState(const MacFennowCoordinator& coordinator) {
    PairingState state;
    state.isPreparingPairing = coordinator.isPreparingPairing();
    state.activePairing = coordinator.activePairing();
    state.pairingSecondsRemaining = coordinator.pairingSecondsRemaining();
    state.listeningPort = coordinator.listeningPort();
    for (const QString& host : coordinator.advertisedLANHosts()) {
        state.advertisedLANHosts.push_back(host.toStdString());
    }
    state.pairingErrorMessage = optionalText(coordinator.pairingErrorMessage());
    state.pinPairingAvailable = coordinator.isBluetoothAvailable();
    return state;
}

// inputMethodSettingsAvailable is not known to the coordinator; refreshOnboarding() adds it.
OnboardingState onboardingState(const MacFennowCoordinator& coordinator) {
    OnboardingState state;
    state.inputMethodInstalled = coordinator.inputMethodInstalled();
    state.inputMethodEnabled = coordinator.inputMethodEnabled();
    state.accessibilityTrusted = coordinator.accessibilityTrusted();
    // Asks for a paired phone, not a connected one, so the step stays done while the phone is
    // away.
    state.phonePaired = !coordinator.pairedDevices().isEmpty();
    return state;
}

PreferencesState preferencesState(const MacFennowCoordinator& coordinator) {
    PreferencesState state;
    const auto devices = coordinator.pairedDevices();
    state.pairedDevices.assign(devices.begin(), devices.end());
    if (const MacPreferences* p = coordinator.preferences()) {
        state.autoTakeoverEnabled = p->autoTakeoverEnabled();
        state.autoRestoreDelaySeconds = p->autoRestoreDelaySeconds();
        state.restoreInputSourceOnPhysicalKey = p->restoreInputSourceOnPhysicalKey();
        state.restoreClipboardAfterPaste = p->restoreClipboardAfterPaste();
        state.customTerminalBundleIDsRaw = p->customTerminalBundleIDsRaw().toStdString();
        state.cacheMaxDays = p->cacheMaxDays();
        state.cacheMaxGB = p->cacheMaxGB();
        state.unreadableSettingsFile = p->unreadableFileFound();
        state.unreadableSettingsKeptAs = p->unreadableFileKeptAs();
    }
    return state;
}

// The order matters: environment defaults first, since later code calls those members without
// testing them; then the popover; then the signals, the tray icon and trayPresent_; and last the
// first refreshes and the choice of mode. `revealInFileManager` and `notify` may stay empty and
// are tested where they are used.
FennowUserInterface::FennowUserInterface(MacFennowCoordinator& coordinator,
                                         FennowUserInterfaceEnvironment environment, QObject* parent)
    : QObject(parent), coordinator_(coordinator), environment_(std::move(environment)) {
    if (!environment_.showInFileManager) {
        environment_.showInFileManager = [this](const std::string& path, std::function<void(bool)> done) {
            showInFileManagerOverDBus(path, this, std::move(done));
        };
    }
    if (!environment_.openFolder) {
        environment_.openFolder = [](const QUrl& folder) { return QDesktopServices::openUrl(folder); };
    }
    if (!environment_.openURL) {
        environment_.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    }
    if (!environment_.copyText) {
        environment_.copyText = [](const std::string& text) {
            QGuiApplication::clipboard()->setText(QString::fromStdString(text));
        };
    }
    if (!environment_.quit) {
        environment_.quit = [] { QCoreApplication::quit(); };
    }
    // A value given by the caller decides alone; left unset, the tray is asked for now and watched
    // from then on. This is only the starting mode, which setTrayPresent() can change later.
    const bool useTray = environment_.useTray.value_or(QSystemTrayIcon::isSystemTrayAvailable());

    PopoverActions actions;
    actions.showPairing = [this] {
        // Open the window only after the payload is under way; the window keeps an open payload.
        coordinator_.generatePairingPayload();
        // As a popup the popover would stay above the new window and hold the input, so it goes
        // first. As an ordinary window it stays open beside it.
        if (popoverWindow_ && isUsingTray()) popoverWindow_->hide();
        openWindow(QStringLiteral("pairing"));
    };
    actions.showOnboarding = [this] {
        // Asks for the status again before the window opens, because the user may have changed
        // system settings outside the program since the last look.
        coordinator_.refreshSystemStatus();
        if (popoverWindow_ && isUsingTray()) popoverWindow_->hide();
        openWindow(QStringLiteral("onboarding"));
    };
    actions.showPreferences = [this] {
        if (popoverWindow_ && isUsingTray()) popoverWindow_->hide();
        openWindow(QStringLiteral("preferences"));
    };
    actions.quit = [this] { environment_.quit(); };
    actions.dismissBanner = [this] { coordinator_.setStatusBannerMessage(QString()); };
    actions.setAutoTakeoverEnabled = [this](bool on) {
        // The preferences are fetched at each use and may be null, in which case the change is
        // dropped.
        if (MacPreferences* p = coordinator_.preferences()) p->setAutoTakeoverEnabled(on);
    };
    actions.clearUnpinnedCache = [this] { confirmClearUnpinned(); };
    actions.togglePin = [this](const std::string& id) { coordinator_.togglePin(QString::fromStdString(id)); };
    actions.copyPath = [this](const std::string& path) { environment_.copyText(path); };
    actions.reveal = [this](const std::string& path) { revealFile(path); };

    // The raw pointer stays valid as long as popoverWindow_, which owns the view from the next
    // statement on.
    popoverView_ = new MenuBarPopoverView(std::move(actions));
    popoverWindow_ = makeWindow(popoverView_, QStringLiteral("Talvix Fennow"),
                                useTray ? (Qt::Popup | Qt::FramelessWindowHint) : Qt::Window);
    popoverWindow_->setObjectName(QStringLiteral("popoverWindow"));

    // One lambda per view, and one signal may feed several: pairedDevicesChanged refreshes the
    // popover, the onboarding and the preferences. A field added to a state function needs its
    // change signal connected here as well, or the view shows the old value until some other
    // signal arrives.
    auto* c = &coordinator_;
    const auto popover = [this] { refreshPopover(); };
    connect(c, &MacFennowCoordinator::connectionStatusChanged, this, popover);
    connect(c, &MacFennowCoordinator::hostSnapshotChanged, this, popover);
    connect(c, &MacFennowCoordinator::recentMediaChanged, this, popover);
    connect(c, &MacFennowCoordinator::pairedDevicesChanged, this, popover);
    connect(c, &MacFennowCoordinator::accessibilityTrustedChanged, this, popover);
    connect(c, &MacFennowCoordinator::inputMethodInstalledChanged, this, popover);
    connect(c, &MacFennowCoordinator::statusBannerMessageChanged, this, popover);
    const auto label = [this] { refreshLabel(); };
    connect(c, &MacFennowCoordinator::connectionStatusChanged, this, label);
    connect(c, &MacFennowCoordinator::isStreamingInputChanged, this, label);
    const auto pairing = [this] { refreshPairing(); };
    connect(c, &MacFennowCoordinator::activePairingChanged, this, pairing);
    connect(c, &MacFennowCoordinator::pairingSecondsRemainingChanged, this, pairing);
    connect(c, &MacFennowCoordinator::isPreparingPairingChanged, this, pairing);
    connect(c, &MacFennowCoordinator::pairingErrorMessageChanged, this, pairing);
    connect(c, &MacFennowCoordinator::listeningPortChanged, this, pairing);
    connect(c, &MacFennowCoordinator::advertisedLANHostsChanged, this, pairing);
    connect(c, &MacFennowCoordinator::phonePaired, this, &FennowUserInterface::onPhonePaired);
    const auto onboarding = [this] { refreshOnboarding(); };
    connect(c, &MacFennowCoordinator::inputMethodInstalledChanged, this, onboarding);
    connect(c, &MacFennowCoordinator::inputMethodEnabledChanged, this, onboarding);
    connect(c, &MacFennowCoordinator::accessibilityTrustedChanged, this, onboarding);
    connect(c, &MacFennowCoordinator::pairedDevicesChanged, this, onboarding);
    const auto preferences = [this] { refreshPreferences(); };
    connect(c, &MacFennowCoordinator::pairedDevicesChanged, this, preferences);
    // Connected only if the preferences exist at construction. The popover shows two of these
    // settings, so just those two refresh it as well.
    if (MacPreferences* p = coordinator_.preferences()) {
        connect(p, &MacPreferences::autoTakeoverEnabledChanged, this, popover);
        connect(p, &MacPreferences::cacheMaxGBChanged, this, popover);
        connect(p, &MacPreferences::autoTakeoverEnabledChanged, this, preferences);
        connect(p, &MacPreferences::autoRestoreDelaySecondsChanged, this, preferences);
        connect(p, &MacPreferences::restoreInputSourceOnPhysicalKeyChanged, this, preferences);
        connect(p, &MacPreferences::restoreClipboardAfterPasteChanged, this, preferences);
        connect(p, &MacPreferences::customTerminalBundleIDsRawChanged, this, preferences);
        connect(p, &MacPreferences::cacheMaxDaysChanged, this, preferences);
        connect(p, &MacPreferences::cacheMaxGBChanged, this, preferences);
        connect(p, &MacPreferences::unreadableFileKeptAside, this, preferences);
    }

    pulse_.setInterval(pulseIntervalMs);
    // Only prepared here: refreshLabel() starts and stops the timer with the input stream.
    connect(&pulse_, &QTimer::timeout, this, [this] {
        pulseDimmed_ = !pulseDimmed_;
        setTrayIcon(pulseDimmed_);
    });
    // The tray icon exists unless the caller ruled the tray out; it shows while a tray host is there.
    if (environment_.useTray.value_or(true)) {
        // Created even if no tray host is there yet: setTrayPresent() ignores all changes while
        // tray_ is null, so a host that appears later could not bring the icon in.
        tray_ = new QSystemTrayIcon(this);
        tray_->setToolTip(menuBarTitle());
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Any click opens the popover, the right one (the desktop's way to a tray icon's menu) included.
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick ||
                reason == QSystemTrayIcon::Context) {
                togglePopover();
            }
        });
    }
    // Until this line isUsingTray() is false. applyPopoverMode() below reads it, so the value has
    // to be in place first.
    trayPresent_ = useTray;
    popoverWindow_->installEventFilter(this);
    // Gives the tray icon its picture before applyPopoverMode() shows it; Qt warns about a tray
    // icon shown without one.
    refreshLabel();
    refreshPopover();
    applyPopoverMode();
    // With an explicit choice the desktop's notifications are not followed; only a direct
    // setTrayPresent() call changes the mode then.
    if (!environment_.useTray.has_value()) {
        watchTrayHost();
    }

    if (environment_.inputMethodSettingsAvailable) {
        // Answered on the spot. No refresh is needed, as the onboarding window can't have been
        // created yet.
        inputMethodSettingsAvailable_ = environment_.inputMethodSettingsAvailable();
    } else {
        // A PATH lookup touches the file system: off the main thread, then back on it (while this still exists:
        // `alive_` turns false in the destructor, on the main thread).
        std::weak_ptr<bool> weakAlive = alive_;
        // The worker only carries this raw pointer along. It is dereferenced on the main thread
        // alone, after `alive` was checked there; an expired pointer and a false flag both mean
        // the object is gone.
        FennowUserInterface* self = this;
        BlockingPool::run([weakAlive, self] {
            const bool found = !QStandardPaths::findExecutable(QStringLiteral("ibus-setup")).isEmpty();
            LoopDispatcher::dispatch([weakAlive, self, found] {
                const auto alive = weakAlive.lock();
                if (!alive || !*alive) return;
                self->inputMethodSettingsAvailable_ = found;
                self->refreshOnboarding();
            });
        });
    }
}

// Only observes: the event goes on to the base class, so the window still closes. With a tray,
// closing the popup is an ordinary dismissal and is not announced.
bool FennowUserInterface::eventFilter(QObject* watched, QEvent* event) {
    if (watched == popoverWindow_ && event->type() == QEvent::Close && !isUsingTray()) {
        // Closing a window hides it: the program goes on serving the phone (the window says so), a second start
        // brings it back, and Quit ends the program.
        emit windowClosed();
    }
    return QObject::eventFilter(watched, event);
}

void FennowUserInterface::bringForward(bool pairing) {
    if (pairing) {
        // Same order as the popover's pairing action: the payload is started before the window
        // opens.
        coordinator_.generatePairingPayload();
        openWindow(QStringLiteral("pairing"));
    } else {
        showPopover();
    }
}

// Brings the popover window and the icon in line with trayPresent_, which the caller has set
// already. The content is refreshed first because it depends on the mode and decides the window's
// size.
void FennowUserInterface::applyPopoverMode() {
    refreshPopover();
    // Read before the code below hides the window or changes its flags, as setWindowFlags() hides
    // a visible window too.
    const bool wasVisible = popoverWindow_->isVisible();
    if (isUsingTray()) {
        popoverWindow_->hide();
        // Left hidden after the switch; a click on the icon opens it.
        popoverWindow_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
        tray_->show();
    } else {
        if (tray_) tray_->hide();
        // An ordinary window that is already open is left alone, so it doesn't vanish and
        // reappear. testFlag() wants all the bits of Qt::Popup, so a plain Qt::Window, which
        // shares one of them, doesn't match.
        if (popoverWindow_->windowFlags().testFlag(Qt::Popup) || !wasVisible) {
            popoverWindow_->setWindowFlags(Qt::Window);
            popoverWindow_->adjustSize();
        }
        // Needed after a change of flags, which leaves the window hidden.
        popoverWindow_->show();
        popoverWindow_->raise();
    }
}

void FennowUserInterface::setTrayPresent(bool present) {
    // Repeated reports are expected, since the X11 and the D-Bus watch can both announce one
    // change. Ignoring them also keeps a second "no tray" from reopening a window the user has
    // closed.
    if (!tray_ || present == trayPresent_) {
        return;
    }
    trayPresent_ = present;
    applyPopoverMode();
}

void FennowUserInterface::watchTrayHost() {
    // An X11 tray host announces itself and its end through the platform's native interface; a
    // StatusNotifier host through its D-Bus name.
    // The native interface is a QObject whose class is not public API; only its signal is used, by name.
    if (auto* native = reinterpret_cast<QObject*>(QGuiApplication::platformNativeInterface())) {
        // Looked up first because connecting by name to a signal that doesn't exist fails only at
        // run time, with a warning. Other platforms just skip this.
        if (native->metaObject()->indexOfSignal("systemTrayWindowChanged(QScreen*)") >= 0) {
            connect(native, SIGNAL(systemTrayWindowChanged(QScreen*)), this, SLOT(onTrayHostChanged()));
        }
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // Reports a new owner, a lost owner and a handover from one owner to another alike.
        auto* watcher = new QDBusServiceWatcher(QStringLiteral("org.kde.StatusNotifierWatcher"), bus,
                                                QDBusServiceWatcher::WatchForOwnerChange, this);
        // Qt remembers whether it once saw a StatusNotifier host, so the name's owner decides here.
        connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& newOwner) {
                    // When the host starts, the new owner is its bus name and `present` is true;
                    // when it exits, the new owner is empty and `present` is false.
                    const bool present = !newOwner.isEmpty();
                    QTimer::singleShot(trayRecheckDelayMs, this, [this, present] { setTrayPresent(present); });
                });
    }
}

// Connected by its name as a string in watchTrayHost(), so it has to remain a slot with this name
// and no parameters.
void FennowUserInterface::onTrayHostChanged() {
    // Let the platform finish its own handling of the change first.
    QTimer::singleShot(trayRecheckDelayMs, this, [this] { recheckTrayHost(); });
}

// The X11 signal names only a screen, not whether a tray came or went, so Qt is asked again.
void FennowUserInterface::recheckTrayHost() { setTrayPresent(QSystemTrayIcon::isSystemTrayAvailable()); }

void FennowUserInterface::onPhonePaired(const QString& deviceName) {
    // The pairing window's work is done: close it rather than let it turn into "code expired".
    if (auto found = windows_.find(QStringLiteral("pairing")); found != windows_.end() && found->second) {
        // Hidden, not deleted: window() hands out the same one for the next pairing.
        found->second->hide();
    }
    const QString title = localized(QStringLiteral("pairing.paired_title"));
    const QString body = localizedFormat(QStringLiteral("pairing.paired_fmt"), notificationSafeName(deviceName));
    // `notify` is used only while the tray is in use. Without a tray the popover window comes
    // forward instead, even if `notify` is set.
    if (isUsingTray() && environment_.notify) {
        environment_.notify(title, body);
    } else if (isUsingTray() && QSystemTrayIcon::supportsMessages()) {
        tray_->showMessage(title, body, QSystemTrayIcon::Information, pairedNotificationMs);
    } else {
        // The popover's status names the phone.
        showPopover();
    }
}

void FennowUserInterface::confirm(const QString& title, const QString& text, const QString& acceptText,
                                  std::function<void()> accepted) {
    // One question at a time. The earlier one closes without running its `accepted`, so a new
    // question cancels the old.
    if (confirmation_) confirmation_->close();
    // Left open, the tray's popover would keep the keyboard from the question.
    if (popoverWindow_ && isUsingTray()) popoverWindow_->hide();
    QMessageBox* box = makeConfirmationBox(title, text, acceptText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Kept only to compare with the clicked button.
    auto* accept = box->findChild<QPushButton*>(QStringLiteral("confirmButton"));
    // With `this` as context the connection ends with this object, so an `accepted` that captured
    // `this` can't run after it is gone.
    connect(box, &QMessageBox::buttonClicked, this, [accept, accepted = std::move(accepted)](QAbstractButton* button) {
        if (button == accept) accepted();
    });
    // Becomes null by itself when the box deletes itself on closing.
    confirmation_ = box;
    // Shown without exec(), so no nested event loop starts and the caller goes on at once.
    box->show();
    box->raise();
    box->activateWindow();
}

// Runs once per round. The first call has no `agreed`, so a count of 3 files and 1200 bytes asks.
// Accepting calls it again with (3, 1200) and the files are counted anew: the same pair deletes,
// while (4, 1500) asks again with the new numbers.
void FennowUserInterface::confirmClearUnpinned(std::optional<std::pair<std::size_t, std::uint64_t>> agreed) {
    QPointer<FennowUserInterface> self(this);
    // The count may arrive after this object is gone, hence the guarded pointer instead of `this`.
    coordinator_.summarizeUnpinnedCache([self, agreed](std::size_t files, std::uint64_t bytes) {
        if (!self) return;
        // Nothing unpinned is left to lose (the list is tidied), or it is what the user agreed to delete.
        if (files == 0 || agreed == std::pair(files, bytes)) {
            self->coordinator_.clearUnpinnedCache();
            return;
        }
        // Asked first, and asked again when files came or were pinned while the question was open.
        self->confirm(localized(QStringLiteral("confirm.clear_unpinned_title")), clearUnpinnedQuestion(files, bytes),
                      localized(QStringLiteral("confirm.clear_unpinned_accept")), [self, files, bytes] {
                          if (self) self->confirmClearUnpinned(std::pair(files, bytes));
                      });
    });
}

// Copies the device id into the callback, because the record comes from the preferences view and
// need not outlive the time the question stays open.
void FennowUserInterface::confirmForget(const PairedDeviceRecord& record) {
    confirm(localized(QStringLiteral("confirm.forget_title")), forgetQuestion(record.displayName),
            localized(QStringLiteral("prefs.forget_device")),
            [this, deviceID = QString::fromStdString(record.deviceID)] { coordinator_.forgetPairedDevice(deviceID); });
}

void FennowUserInterface::revealFile(const std::string& path) {
    // This replacement reports no result, so the folder and the banner are not tried after it.
    if (environment_.revealInFileManager) {
        environment_.revealInFileManager(path);
        return;
    }
    QPointer<FennowUserInterface> self(this);
    environment_.showInFileManager(path, [self, path](bool shown) {
        if (!self || shown) {
            return;
        }
        // The directory part of the path: "/a/b/c.png" gives "/a/b". It is worked out from the
        // text, so the file itself need not exist.
        const QString folder = QFileInfo(QString::fromStdString(path)).absolutePath();
        if (!self->environment_.openFolder(QUrl::fromLocalFile(folder))) {
            // The folder goes on the banner's line for a path (refreshPopover), while the banner says this.
            self->revealFailedFolder_ = folder.toStdString();
            self->coordinator_.setStatusBannerMessage(localized(QStringLiteral("banner.reveal_unavailable")));
            // The banner may still show this same message for an earlier folder; refreshing here
            // shows the new one without depending on a change signal.
            self->refreshPopover();
        }
    });
}

FennowUserInterface::~FennowUserInterface() {
    *alive_ = false;
    // The windows are top-level and have no parent, so they are deleted by hand, while the members
    // their views' actions use still exist. The guarded pointers make this harmless for one
    // already gone. The tray icon is a child of this object and needs no line here.
    delete confirmation_.data();
    for (auto& [identifier, window] : windows_) {
        delete window.data();
    }
    delete popoverWindow_.data();
}

QWidget* FennowUserInterface::window(const QString& identifier) {
    // An entry whose window was destroyed elsewhere reads as null, and the window is then built
    // again.
    if (auto found = windows_.find(identifier); found != windows_.end() && found->second) {
        return found->second;
    }
    QWidget* window = nullptr;
    if (identifier == QLatin1String("pairing")) {
        // The view pointer has to be set before refreshPairing(), which does nothing while it is
        // null. The first render then happens before the window is shown; the other two branches
        // work alike.
        pairingView_ = new PairingQRView(PairingActions{[this] { coordinator_.generatePairingPayload(); }});
        window = makeWindow(pairingView_, QStringLiteral("window.pairing.title"), Qt::Window);
        refreshPairing();
    } else if (identifier == QLatin1String("onboarding")) {
        OnboardingActions actions;
        actions.refreshSystemStatus = [this] { coordinator_.refreshSystemStatus(); };
        actions.installInputMethodBundle = [this] { coordinator_.installInputMethodBundle(); };
        actions.enableInstalledInputMethod = [this] { coordinator_.enableInstalledInputMethod(); };
        actions.openInputSourcesSettings = [this] { coordinator_.openInputSourcesSettings(); };
        actions.openPrivacySettings = [this] { coordinator_.openPrivacySettings(); };
        onboardingView_ = new OnboardingWizardView(std::move(actions));
        window = makeWindow(onboardingView_, QStringLiteral("window.onboarding.title"), Qt::Window);
        refreshOnboarding();
    } else if (identifier == QLatin1String("preferences")) {
        PreferencesActions actions;
        // Looks the preferences up when a control is used, not when the window is built; a null
        // result drops the change.
        const auto prefs = [this] { return coordinator_.preferences(); };
        actions.setAutoTakeoverEnabled = [prefs](bool v) { if (auto* p = prefs()) p->setAutoTakeoverEnabled(v); };
        actions.setAutoRestoreDelaySeconds = [prefs](double v) {
            if (auto* p = prefs()) p->setAutoRestoreDelaySeconds(v);
        };
        actions.setRestoreInputSourceOnPhysicalKey = [prefs](bool v) {
            if (auto* p = prefs()) p->setRestoreInputSourceOnPhysicalKey(v);
        };
        actions.setRestoreClipboardAfterPaste = [prefs](bool v) {
            if (auto* p = prefs()) p->setRestoreClipboardAfterPaste(v);
        };
        actions.setCustomTerminalBundleIDsRaw = [prefs](const std::string& v) {
            if (auto* p = prefs()) p->setCustomTerminalBundleIDsRaw(QString::fromStdString(v));
        };
        actions.setCacheMaxDays = [prefs](std::int64_t v) { if (auto* p = prefs()) p->setCacheMaxDays(v); };
        actions.setCacheMaxGB = [prefs](double v) { if (auto* p = prefs()) p->setCacheMaxGB(v); };
        // Goes through a question first, unlike the setters above, which write at once.
        actions.forgetPairedDevice = [this](const PairedDeviceRecord& r) { confirmForget(r); };
        actions.openURL = [this](const QUrl& url) { environment_.openURL(url); };
        preferencesView_ = new PreferencesView(std::move(actions));
        window = makeWindow(preferencesView_, QStringLiteral("window.preferences.title"), Qt::Window);
        refreshPreferences();
    } else {
        // An unknown identifier leaves nothing behind in windows_, and openWindow() then does
        // nothing.
        return nullptr;
    }
    window->setObjectName(identifier + QStringLiteral("Window"));
    windows_[identifier] = window;
    return window;
}

void FennowUserInterface::openWindow(const QString& identifier) {
    QWidget* target = window(identifier);
    if (!target) {
        return;
    }
    target->show();
    target->raise();
    target->activateWindow();
}

void FennowUserInterface::showPopover() {
    QWidget* popup = popoverWindow_;
    // Content and size are settled first, because the position below is computed from the size.
    // refreshPopover() resizes only a visible window, so a hidden one needs the explicit
    // adjustSize().
    refreshPopover();
    popup->adjustSize();
    if (isUsingTray()) {
        // Some tray hosts don't tell where the icon is; the rectangle is then invalid and the
        // pointer, usually still on the icon just clicked, stands in.
        const QRect icon = tray_->geometry();
        const QPoint anchor = icon.isValid() ? icon.center() : QCursor::pos();
        QScreen* screen = QGuiApplication::screenAt(anchor);
        if (!screen) screen = QGuiApplication::primaryScreen();
        // The available area leaves out panels and docks. With no screen at all, a rectangle of
        // the popover's own size makes both clamps below return the anchor.
        const QRect area = screen ? screen->availableGeometry() : QRect(anchor, popup->size());
        const QSize size = popup->size();
        int x = anchor.x() - size.width() / 2;
        // Below an icon in the upper half of the screen, above one in the lower half.
        int y = icon.isValid() ? (anchor.y() < area.center().y() ? icon.bottom() + 4 : icon.top() - size.height() - 4)
                               : anchor.y();
        // The inner max keeps the upper limit from falling below the lower, which std::clamp
        // requires; a popover wider than the area sits at its left edge. With an area from 0 to
        // 1919, a width of 360 and the icon at 1900, x starts as 1720 and is clamped to 1559.
        x = std::clamp(x, area.left(), std::max(area.left(), area.right() - size.width()));
        // An icon inside a top panel lies above the available area: with its bottom at 23, y is
        // 27, and an area starting at 32 moves it to 32.
        y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() - size.height()));
        popup->move(x, y);
    }
    popup->show();
    popup->raise();
    popup->activateWindow();
}

void FennowUserInterface::togglePopover() {
    // Without a tray this never hides the window, but brings it to the front.
    if (popoverWindow_->isVisible() && isUsingTray()) {
        popoverWindow_->hide();
    } else {
        showPopover();
    }
}

void FennowUserInterface::setTrayIcon(bool dimmed) {
    if (!tray_) {
        return;
    }
    auto key = std::make_pair(iconName_, dimmed);
    // Status signals arrive often without changing the picture, so the tray host is not bothered
    // with the same icon again. Nothing is stored at first, so the first call gets through.
    if (shownTrayIcon_ == key) {
        return;
    }
    auto cached = trayIcons_.find(key);
    if (cached == trayIcons_.end()) {
        QIcon icon;
        for (const int size : {16, 22, 24, 32, 48, 64}) {
            icon.addPixmap(trayIconPixmap(iconName_, size, dimmed));
        }
        cached = trayIcons_.emplace(key, icon).first;
    }
    tray_->setIcon(cached->second);
    // Moved from only here, after the lookup and the cache entry have used it.
    shownTrayIcon_ = std::move(key);
}

void FennowUserInterface::refreshLabel() {
    const MenuBarLabelState state = menuBarLabelState(coordinator_);
    // Set before setTrayIcon(), which builds its key from it.
    iconName_ = menuBarIconName(state);
    // The pulse is an icon swap on a timer while the phone streams input.
    if (state.isStreamingInput && !pulse_.isActive()) {
        // Started only when idle: restarting a running timer sets its interval back, so frequent
        // signals could keep the pulse from ever ticking.
        pulse_.start();
    } else if (!state.isStreamingInput) {
        pulse_.stop();
        // The stream may end on a dimmed tick; without this the icon would stay dim.
        pulseDimmed_ = false;
    }
    setTrayIcon(pulseDimmed_);
}

void FennowUserInterface::refreshPopover() {
    PopoverState state = popoverState(coordinator_);
    state.isWindow = !isUsingTray();
    // The banner is recognised by its localized text, so the folder appears only under this
    // message and goes away when another one replaces it.
    if (state.statusBannerMessage == localized(QStringLiteral("banner.reveal_unavailable")).toStdString()) {
        state.statusBannerPath = revealFailedFolder_;
    }
    popoverView_->render(state);
    // A hidden popover is sized when it is next shown.
    if (popoverWindow_ && popoverWindow_->isVisible()) {
        popoverWindow_->adjustSize();
    }
}

void FennowUserInterface::refreshPairing() {
    // Null until the pairing window is first built. Changes missed before that don't matter,
    // because window() renders the complete current state.
    if (pairingView_) pairingView_->render(pairingState(coordinator_));
}

void FennowUserInterface::refreshOnboarding() {
    if (!onboardingView_) return;
    OnboardingState state = onboardingState(coordinator_);
    // Until the lookup has answered, the settings program counts as installed; its result triggers
    // another refresh, which corrects this if need be.
    state.inputMethodSettingsAvailable = inputMethodSettingsAvailable_.value_or(true);
    onboardingView_->render(state);
}

void FennowUserInterface::refreshPreferences() {
    if (preferencesView_) preferencesView_->render(preferencesState(coordinator_));
}

}  // namespace fennow
