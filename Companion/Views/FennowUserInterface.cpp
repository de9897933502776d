#include "Views/FennowUserInterface.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QEvent>
#include <QScreen>
#include <QVBoxLayout>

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
constexpr int pulseIntervalMs = 550;

std::optional<std::string> optionalText(const QString& text) {
    if (text.isEmpty()) {
        return std::nullopt;
    }
    return text.toStdString();
}

/// A top-level window holding one view, sized to it.
QWidget* makeWindow(QWidget* view, const QString& titleKey, Qt::WindowFlags flags) {
    auto* window = new QWidget(nullptr, flags);
    window->setWindowTitle(localized(titleKey));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(view);
    return window;
}
}  // namespace

bool revealInFileManagerOverDBus(const std::string& path) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded)} << QString();
    return QDBusConnection::sessionBus().send(call);
}

MenuBarLabelState menuBarLabelState(const MacFennowCoordinator& coordinator) {
    return {coordinator.isStreamingInput(), coordinator.connectionStatus().isConnected()};
}

PopoverState popoverState(const MacFennowCoordinator& coordinator) {
    PopoverState state;
    const MacConnectionStatus status = coordinator.connectionStatus();
    if (status.isConnected()) {
        state.connection = ConnectedPeer{status.deviceName, status.transport,
                                         status.rttMs ? std::optional<std::int64_t>(*status.rttMs) : std::nullopt};
    }
    state.pairedDeviceCount = static_cast<std::size_t>(coordinator.pairedDevices().size());
    const MacHostSnapshot snapshot = coordinator.hostSnapshot();
    state.secureInputEnabled = snapshot.secureInputEnabled;
    state.frontmostAppName = snapshot.frontmostAppName;
    state.inputMethodInstalled = coordinator.inputMethodInstalled();
    state.accessibilityTrusted = coordinator.accessibilityTrusted();
    state.statusBannerMessage = optionalText(coordinator.statusBannerMessage());
    const auto media = coordinator.recentMedia();
    state.recentMedia.assign(media.begin(), media.end());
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
    return state;
}

OnboardingState onboardingState(const MacFennowCoordinator& coordinator) {
    return {coordinator.inputMethodInstalled(), coordinator.inputMethodEnabled(), coordinator.accessibilityTrusted()};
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
    }
    return state;
}

FennowUserInterface::FennowUserInterface(MacFennowCoordinator& coordinator,
                                         FennowUserInterfaceEnvironment environment, QObject* parent)
    : QObject(parent), coordinator_(coordinator), environment_(std::move(environment)) {
    if (!environment_.revealInFileManager) {
        environment_.revealInFileManager = [](const std::string& path) { revealInFileManagerOverDBus(path); };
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
    const bool useTray = environment_.useTray.value_or(QSystemTrayIcon::isSystemTrayAvailable());

    PopoverActions actions;
    actions.showPairing = [this] {
        // Open the window only after the payload is under way; the window keeps an open payload.
        coordinator_.generatePairingPayload();
        if (popoverWindow_ && tray_) popoverWindow_->hide();
        openWindow(QStringLiteral("pairing"));
    };
    actions.showOnboarding = [this] {
        coordinator_.refreshSystemStatus();
        if (popoverWindow_ && tray_) popoverWindow_->hide();
        openWindow(QStringLiteral("onboarding"));
    };
    actions.showPreferences = [this] {
        if (popoverWindow_ && tray_) popoverWindow_->hide();
        openWindow(QStringLiteral("preferences"));
    };
    actions.quit = [this] { environment_.quit(); };
    actions.dismissBanner = [this] { coordinator_.setStatusBannerMessage(QString()); };
    actions.setAutoTakeoverEnabled = [this](bool on) {
        if (MacPreferences* p = coordinator_.preferences()) p->setAutoTakeoverEnabled(on);
    };
    actions.clearUnpinnedCache = [this] { coordinator_.clearUnpinnedCache(); };
    actions.togglePin = [this](const std::string& id) { coordinator_.togglePin(QString::fromStdString(id)); };
    actions.copyPath = [this](const std::string& path) { environment_.copyText(path); };
    actions.reveal = [this](const std::string& path) { environment_.revealInFileManager(path); };

    popoverView_ = new MenuBarPopoverView(std::move(actions));
    popoverWindow_ = makeWindow(popoverView_, QStringLiteral("Talvix Fennow"),
                                useTray ? (Qt::Popup | Qt::FramelessWindowHint) : Qt::Window);
    popoverWindow_->setObjectName(QStringLiteral("popoverWindow"));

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
    const auto onboarding = [this] { refreshOnboarding(); };
    connect(c, &MacFennowCoordinator::inputMethodInstalledChanged, this, onboarding);
    connect(c, &MacFennowCoordinator::inputMethodEnabledChanged, this, onboarding);
    connect(c, &MacFennowCoordinator::accessibilityTrustedChanged, this, onboarding);
    const auto preferences = [this] { refreshPreferences(); };
    connect(c, &MacFennowCoordinator::pairedDevicesChanged, this, preferences);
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
    }

    pulse_.setInterval(pulseIntervalMs);
    connect(&pulse_, &QTimer::timeout, this, [this] {
        pulseDimmed_ = !pulseDimmed_;
        setTrayIcon(pulseDimmed_);
    });
    if (useTray) {
        tray_ = new QSystemTrayIcon(this);
        tray_->setToolTip(menuBarTitle());
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                togglePopover();
            }
        });
    }
    refreshLabel();
    refreshPopover();
    if (tray_) {
        tray_->show();
    } else {
        // No tray to click: the popover is the program's window, and closing it ends the program (nothing
        // could open it again).
        popoverWindow_->installEventFilter(this);
        popoverWindow_->show();
    }
}

bool FennowUserInterface::eventFilter(QObject* watched, QEvent* event) {
    if (watched == popoverWindow_ && event->type() == QEvent::Close && !tray_) {
        environment_.quit();
    }
    return QObject::eventFilter(watched, event);
}

FennowUserInterface::~FennowUserInterface() {
    for (auto& [identifier, window] : windows_) {
        delete window.data();
    }
    delete popoverWindow_.data();
}

QWidget* FennowUserInterface::window(const QString& identifier) {
    if (auto found = windows_.find(identifier); found != windows_.end() && found->second) {
        return found->second;
    }
    QWidget* window = nullptr;
    if (identifier == QLatin1String("pairing")) {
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
        actions.forgetPairedDevice = [this](const PairedDeviceRecord& r) { coordinator_.forgetPairedDevice(r); };
        actions.openURL = [this](const QUrl& url) { environment_.openURL(url); };
        preferencesView_ = new PreferencesView(std::move(actions));
        window = makeWindow(preferencesView_, QStringLiteral("window.preferences.title"), Qt::Window);
        refreshPreferences();
    } else {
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
    refreshPopover();
    popup->adjustSize();
    if (tray_) {
        const QRect icon = tray_->geometry();
        const QPoint anchor = icon.isValid() ? icon.center() : QCursor::pos();
        QScreen* screen = QGuiApplication::screenAt(anchor);
        if (!screen) screen = QGuiApplication::primaryScreen();
        const QRect area = screen ? screen->availableGeometry() : QRect(anchor, popup->size());
        const QSize size = popup->size();
        int x = anchor.x() - size.width() / 2;
        // Below an icon in the upper half of the screen, above one in the lower half.
        int y = icon.isValid() ? (anchor.y() < area.center().y() ? icon.bottom() + 4 : icon.top() - size.height() - 4)
                               : anchor.y();
        x = std::clamp(x, area.left(), std::max(area.left(), area.right() - size.width()));
        y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() - size.height()));
        popup->move(x, y);
    }
    popup->show();
    popup->raise();
    popup->activateWindow();
}

void FennowUserInterface::togglePopover() {
    if (popoverWindow_->isVisible() && tray_) {
        popoverWindow_->hide();
    } else {
        showPopover();
    }
}

void FennowUserInterface::setTrayIcon(bool dimmed) {
    if (!tray_) {
        return;
    }
    QColor color = MacFennowTheme::ink();
    if (dimmed) {
        color.setAlphaF(0.35f);
    }
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48}) {
        icon.addPixmap(symbolPixmap(iconName_, color, size));
    }
    tray_->setIcon(icon);
}

void FennowUserInterface::refreshLabel() {
    const MenuBarLabelState state = menuBarLabelState(coordinator_);
    iconName_ = menuBarIconName(state);
    // The pulse is an icon swap on a timer while the phone streams input.
    if (state.isStreamingInput && !pulse_.isActive()) {
        pulse_.start();
    } else if (!state.isStreamingInput) {
        pulse_.stop();
        pulseDimmed_ = false;
    }
    setTrayIcon(pulseDimmed_);
}

void FennowUserInterface::refreshPopover() {
    popoverView_->render(popoverState(coordinator_));
    if (popoverWindow_ && popoverWindow_->isVisible()) {
        popoverWindow_->adjustSize();
    }
}

void FennowUserInterface::refreshPairing() {
    if (pairingView_) pairingView_->render(pairingState(coordinator_));
}

void FennowUserInterface::refreshOnboarding() {
    if (onboardingView_) onboardingView_->render(onboardingState(coordinator_));
}

void FennowUserInterface::refreshPreferences() {
    if (preferencesView_) preferencesView_->render(preferencesState(coordinator_));
}

}  // namespace fennow
