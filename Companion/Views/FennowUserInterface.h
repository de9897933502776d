#pragma once
// The companion's user interface around one coordinator: the tray icon, the popover it opens, and the three
// windows created once each by identifier ("pairing", "onboarding", "preferences"). It reads the coordinator's
// published state whenever a change signal arrives, hands it to the views, and turns the views' actions into the
// coordinator's operations and preference writes.
//
// Without a system tray (a desktop without a tray host, or once the tray host went away) the popover is an
// ordinary window, shown at once; closing it hides it and the program goes on serving (a second start brings it
// back, Quit ends the program). When a tray host appears the icon comes back.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QIcon>
#include <QMessageBox>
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
    /// Shows a file in the file manager without opening it, replacing the steps below; default: none.
    std::function<void(const std::string& path)> revealInFileManager;
    /// Asks the file manager to show a file selected and reports whether it did; default:
    /// org.freedesktop.FileManager1.ShowItems over the session bus, answered asynchronously.
    std::function<void(const std::string& path, std::function<void(bool shown)> done)> showInFileManager;
    /// Opens a folder with the desktop's default handler when no file manager showed the file; false when
    /// nothing could open it. Default: QDesktopServices.
    std::function<bool(const QUrl& folder)> openFolder;
    /// Whether the input method settings program (ibus-setup) is installed; default: looked up on PATH off the
    /// main thread.
    std::function<bool()> inputMethodSettingsAvailable;
    /// Opens a web address in the default browser; default: QDesktopServices.
    std::function<void(const QUrl&)> openURL;
    /// Puts a text on the clipboard; default: the application clipboard.
    std::function<void(const std::string&)> copyText;
    /// Ends the program; default: QCoreApplication::quit().
    std::function<void()> quit;
    /// Shows a desktop notification; default: the tray icon's message, where the tray can show one (else the
    /// popover is opened instead).
    std::function<void(const QString& title, const QString& body)> notify;
    /// Whether to use the system tray; default: when one is available.
    std::optional<bool> useTray;
};

/// Asks the desktop's file manager over D-Bus to show `path` selected; `done` gets whether it answered without an
/// error (false at once when there is no session bus).
void showInFileManagerOverDBus(const std::string& path, QObject* context, std::function<void(bool shown)> done);

/// The question asked before what cannot be taken back: a warning with the destructive button `acceptText`
/// (object name "confirmButton", Alt and its first letter) and Cancel ("cancelButton", also Return and Escape).
QMessageBox* makeConfirmationBox(const QString& title, const QString& text, const QString& acceptText);
/// The questions' texts: what "Clear unpinned" deletes, and the phone "Forget" removes (its name, kept short).
QString clearUnpinnedQuestion(std::size_t files, std::uint64_t bytes);
QString forgetQuestion(const std::string& displayName);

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
    /// Another start of the program asked for this one's window: the popover (at the icon, or the window without
    /// a tray), or with `pairing` a pairing code in the pairing window.
    void bringForward(bool pairing);

    /// Null when no tray is in use.
    QSystemTrayIcon* trayIcon() const { return tray_; }
    /// Whether the tray icon is the way in now; false while the popover is a window.
    bool isUsingTray() const { return tray_ != nullptr && trayPresent_; }
    /// The tray host appeared or went away: without one the popover becomes an ordinary window, with one the
    /// icon comes back and the window goes. The program calls it on the
    /// desktop's tray notifications; tests call it directly.
    void setTrayPresent(bool present);
    /// Shows a file in the file manager, or else opens its folder, or else says in the banner that neither
    /// worked.
    void revealFile(const std::string& path);
    /// The question open before "Clear unpinned" or "Forget" goes ahead; null when none is.
    QWidget* confirmation() const { return confirmation_; }
    /// The symbol the tray icon shows now.
    QString trayIconName() const { return iconName_; }
    bool isPulsing() const { return pulse_.isActive(); }

signals:
    /// The popover's window (no tray) was closed; the program goes on.
    void windowClosed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void onTrayHostChanged();

private:
    void refreshLabel();
    void refreshPopover();
    void refreshPairing();
    void refreshOnboarding();
    void refreshPreferences();
    void setTrayIcon(bool dimmed);
    void watchTrayHost();
    void recheckTrayHost();
    void applyPopoverMode();
    void onPhonePaired(const QString& deviceName);
    /// Asks before what cannot be taken back; `accepted` runs only on its destructive button (Return and
    /// Escape cancel).
    void confirm(const QString& title, const QString& text, const QString& acceptText,
                 std::function<void()> accepted);
    /// Counts the unpinned files and asks; deletes once the count and size are the ones the user `agreed` to.
    void confirmClearUnpinned(std::optional<std::pair<std::size_t, std::uint64_t>> agreed = std::nullopt);
    void confirmForget(const PairedDeviceRecord& record);

    MacFennowCoordinator& coordinator_;
    FennowUserInterfaceEnvironment environment_;
    QPointer<QWidget> popoverWindow_;
    MenuBarPopoverView* popoverView_ = nullptr;
    std::map<QString, QPointer<QWidget>> windows_;
    QPointer<PairingQRView> pairingView_;
    QPointer<OnboardingWizardView> onboardingView_;
    QPointer<PreferencesView> preferencesView_;
    QPointer<QWidget> confirmation_;
    /// The folder of the last file that neither the file manager nor the folder's handler could show.
    std::string revealFailedFolder_;
    QSystemTrayIcon* tray_ = nullptr;
    bool trayPresent_ = false;
    std::optional<bool> inputMethodSettingsAvailable_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QString iconName_;
    // Each tray icon (symbol, dimmed) is drawn once: drawing one renders its SVG at six sizes, over a
    // millisecond on the loop the phone's text goes through, and the pulse swaps between two of them.
    std::map<std::pair<QString, bool>, QIcon> trayIcons_;
    std::optional<std::pair<QString, bool>> shownTrayIcon_;
    QTimer pulse_;
    bool pulseDimmed_ = false;
};

}  // namespace fennow
