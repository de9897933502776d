#pragma once
// The companion's user interface around one coordinator: the tray icon, the popover it opens, and the three
// windows created once each by identifier ("pairing", "onboarding", "preferences"). It reads the coordinator's
// published state whenever a change signal arrives, hands it to the views, and turns the views' actions into the
// coordinator's operations and preference writes.
//
// Without a system tray (a desktop without a tray host) the popover is an ordinary window, shown at once;
// closing it ends the program.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "Views/FennowViewState.h"

namespace fennow {

class MacFennowCoordinator;
class MacPreferences;
class MenuBarPopoverView;
class OnboardingWizardView;
class PairingQRView;
class PreferencesView;

/// The desktop calls the views need besides the coordinator; empty members get the defaults.
struct FennowUserInterfaceEnvironment {
    /// Shows a file in the file manager without opening it; default: org.freedesktop.FileManager1.ShowItems.
    std::function<void(const std::string& path)> revealInFileManager;
    /// Opens a web address in the default browser; default: QDesktopServices.
    std::function<void(const QUrl&)> openURL;
    /// Puts a text on the clipboard; default: the application clipboard.
    std::function<void(const std::string&)> copyText;
    /// Ends the program; default: QCoreApplication::quit().
    std::function<void()> quit;
    /// Whether to use the system tray; default: when one is available.
    std::optional<bool> useTray;
};

/// Asks the desktop's file manager over D-Bus to show `path` selected (without waiting for an answer); false when
/// the call could not be sent.
bool revealInFileManagerOverDBus(const std::string& path);

/// The views' state, read from the coordinator and its preferences.
MenuBarLabelState menuBarLabelState(const MacFennowCoordinator& coordinator);
PopoverState popoverState(const MacFennowCoordinator& coordinator);
PairingState pairingState(const MacFennowCoordinator& coordinator);
OnboardingState onboardingState(const MacFennowCoordinator& coordinator);
PreferencesState preferencesState(const MacFennowCoordinator& coordinator);

class FennowUserInterface : public QObject {
    Q_OBJECT
public:
    explicit FennowUserInterface(MacFennowCoordinator& coordinator, FennowUserInterfaceEnvironment environment = {},
                                 QObject* parent = nullptr);
    ~FennowUserInterface() override;

    /// The window of `identifier` ("pairing", "onboarding", "preferences"), created on first use; null for an
    /// unknown identifier.
    QWidget* window(const QString& identifier);
    /// Shows the window, raises it and gives it the focus.
    void openWindow(const QString& identifier);

    /// The popover's window (a frameless popup with a tray, an ordinary window without).
    QWidget* popoverWindow() const { return popoverWindow_; }
    MenuBarPopoverView* popoverView() const { return popoverView_; }
    /// Opens the popover at the tray icon, or at the pointer when the tray gives no position.
    void showPopover();
    void togglePopover();

    /// Null when no tray is in use.
    QSystemTrayIcon* trayIcon() const { return tray_; }
    /// The symbol the tray icon shows now.
    QString trayIconName() const { return iconName_; }
    bool isPulsing() const { return pulse_.isActive(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refreshLabel();
    void refreshPopover();
    void refreshPairing();
    void refreshOnboarding();
    void refreshPreferences();
    void setTrayIcon(bool dimmed);

    MacFennowCoordinator& coordinator_;
    FennowUserInterfaceEnvironment environment_;
    QPointer<QWidget> popoverWindow_;
    MenuBarPopoverView* popoverView_ = nullptr;
    std::map<QString, QPointer<QWidget>> windows_;
    QPointer<PairingQRView> pairingView_;
    QPointer<OnboardingWizardView> onboardingView_;
    QPointer<PreferencesView> preferencesView_;
    QSystemTrayIcon* tray_ = nullptr;
    QString iconName_;
    QTimer pulse_;
    bool pulseDimmed_ = false;
};

}  // namespace fennow
