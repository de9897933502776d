#pragma once
// What each view shows and what its controls ask for. The views render these values and nothing else; the
// coordinator binding (CoordinatorBinding.h) fills them from the coordinator's published state and wires the
// actions to its operations, and tests drive the views with them directly.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QUrl>

#include "FennowCrypto/PairedDeviceRecord.h"
#include "FennowCrypto/PairingQRCodePayload.h"
#include "FennowProtocol/FennowMessage.h"
#include "FennowSync/MediaCacheManager.h"

namespace fennow {

/// A phone session is active.
struct ConnectedPeer {
    std::string deviceName;
    TransportMode transport = TransportMode::lan;
    std::optional<std::int64_t> rttMs;
    bool operator==(const ConnectedPeer&) const = default;
};

/// The tray icon.
struct MenuBarLabelState {
    bool isStreamingInput = false;
    bool connected = false;
    bool operator==(const MenuBarLabelState&) const = default;
};

struct PopoverState {
    std::optional<ConnectedPeer> connection;  // absent: idle
    std::size_t pairedDeviceCount = 0;
    bool secureInputEnabled = false;
    std::string frontmostAppName;
    bool inputMethodInstalled = false;
    bool accessibilityTrusted = false;
    std::optional<std::string> statusBannerMessage;
    /// A path the banner names, on a line of its own: cut in the middle when long, whole in its tooltip.
    std::optional<std::string> statusBannerPath;
    std::vector<CachedMediaRecord> recentMedia;  // newest first
    bool autoTakeoverEnabled = true;
    double cacheMaxGB = 2.0;
    /// Shown as an ordinary window (no tray): it says that closing it leaves the program running.
    bool isWindow = false;
};

struct PopoverActions {
    std::function<void()> showPairing;     // make a pairing payload, then open the pairing window
    std::function<void()> showOnboarding;  // refresh the system status, then open the onboarding window
    std::function<void()> showPreferences;
    std::function<void()> quit;
    std::function<void()> dismissBanner;
    std::function<void(bool)> setAutoTakeoverEnabled;
    std::function<void()> clearUnpinnedCache;
    std::function<void(const std::string& mediaID)> togglePin;
    std::function<void(const std::string& path)> copyPath;
    std::function<void(const std::string& path)> reveal;
};

struct PairingState {
    bool isPreparingPairing = false;
    std::optional<PairingQRCodePayload> activePairing;
    std::int64_t pairingSecondsRemaining = 0;
    std::optional<std::uint16_t> listeningPort;
    std::vector<std::string> advertisedLANHosts;
    std::optional<std::string> pairingErrorMessage;
    /// A transport that pairs with the PIN alone (Bluetooth) is available; without one the PIN is not shown.
    bool pinPairingAvailable = true;
};

struct PairingActions {
    std::function<void()> generatePairingPayload;
};

struct OnboardingState {
    bool inputMethodInstalled = false;
    bool inputMethodEnabled = false;
    bool accessibilityTrusted = false;
    /// At least one phone is paired (the last step).
    bool phonePaired = false;
    /// The input method settings program can be started (unknown counts as yes).
    bool inputMethodSettingsAvailable = true;
};

struct OnboardingActions {
    std::function<void()> refreshSystemStatus;
    std::function<void()> installInputMethodBundle;
    std::function<void()> enableInstalledInputMethod;
    std::function<void()> openInputSourcesSettings;
    std::function<void()> openPrivacySettings;
};

struct PreferencesState {
    std::vector<PairedDeviceRecord> pairedDevices;
    bool autoTakeoverEnabled = true;
    double autoRestoreDelaySeconds = 8.0;
    bool restoreInputSourceOnPhysicalKey = false;
    bool restoreClipboardAfterPaste = false;
    std::string customTerminalBundleIDsRaw;
    std::int64_t cacheMaxDays = 7;
    double cacheMaxGB = 2.0;
    /// The settings file found at start could not be read (defaults stand in); empty when it was read.
    std::string unreadableSettingsFile;
    /// Where that file was kept aside; empty until a change of setting moved it.
    std::string unreadableSettingsKeptAs;
};

struct PreferencesActions {
    std::function<void(bool)> setAutoTakeoverEnabled;
    std::function<void(double)> setAutoRestoreDelaySeconds;
    std::function<void(bool)> setRestoreInputSourceOnPhysicalKey;
    std::function<void(bool)> setRestoreClipboardAfterPaste;
    std::function<void(const std::string&)> setCustomTerminalBundleIDsRaw;
    std::function<void(std::int64_t)> setCacheMaxDays;
    std::function<void(double)> setCacheMaxGB;
    std::function<void(const PairedDeviceRecord&)> forgetPairedDevice;
    std::function<void(const QUrl&)> openURL;  // the default browser
};

/// Calls `action` when it is set.
template <typename F, typename... Args>
void invokeIfSet(const F& action, Args&&... args) {
    if (action) {
        action(std::forward<Args>(args)...);
    }
}

}  // namespace fennow
