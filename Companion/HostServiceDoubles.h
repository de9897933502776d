#pragma once
// In-memory stand-ins for the desktop services of HostServices.h. Tests use them to drive and observe
// the coordinator; the program uses them (with their defaults) for a service it has no backend for.
// Main thread only, like the interfaces.

#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Companion/HostServices.h"

namespace fennow {

class FakeHostSystemState final : public HostSystemState {
public:
    bool secureInputEnabled = false;
    bool accessibilityTrusted = false;
    bool focusedFieldIsSecure = false;
    bool isSecureInputEnabled() override { return secureInputEnabled || focusedFieldIsSecure; }
    bool isAccessibilityTrusted() override { return accessibilityTrusted; }
    void setFocusedFieldIsSecure(bool secure) override { focusedFieldIsSecure = secure; }
};

class RecordingKeyEventPoster final : public KeyEventPoster {
public:
    KeyPostResult result = KeyPostResult::notTrusted;
    std::vector<FennowKeyCode> posted;  // keys for which `posted` was answered
    std::vector<FennowKeyCode> attempts;
    KeyPostResult postKeyStroke(FennowKeyCode key) override;
};

class InMemoryPasteboard final : public Pasteboard {
public:
    std::vector<PasteboardItem> items;
    std::uint64_t changes = 0;
    bool refuseWrites = false;
    std::vector<PasteboardItem> snapshot() override { return items; }
    void restore(const std::vector<PasteboardItem>& restored) override;
    bool writeText(const std::string& text) override;
    bool writeFile(const std::string& path, bool asImage) override;
    std::uint64_t changeCount() override { return changes; }
};

class RecordingMediaInjector final : public SmartMediaInjector {
public:
    struct MediaCall {
        std::string filePath;
        MediaKind kind;
        MediaInjectMode overrideMode;
        MacHostSnapshot snapshot;
        bool restoreClipboardAfterPaste;
    };
    struct ClipboardCall {
        ClipboardPushPayload payload;
        bool restoreClipboardAfterPaste;
    };
    /// Answered to every media injection; an `escapedPath` result without a path gets the quoted
    /// file path.
    SmartInjectionResult mediaResult = SmartInjectionResult::failed();
    /// Answered to clipboard pushes of text; other pushes get `failed`.
    SmartInjectionResult clipboardResult = SmartInjectionResult::failed();
    std::vector<MediaCall> mediaCalls;
    std::vector<ClipboardCall> clipboardCalls;
    /// After each injection isPasteAwaitingFetch() answers true this many times (a target that reads
    /// late); injections made while it would still answer true are counted.
    int pollsUntilFetched = 0;
    int pasteFetchPollsLeft = 0;
    int injectedBeforeFetch = 0;

    bool isPasteAwaitingFetch() override { return pasteFetchPollsLeft > 0 && pasteFetchPollsLeft-- > 0; }
    QCoro::Task<SmartInjectionResult> injectClipboardPush(ClipboardPushPayload payload,
                                                          bool restoreClipboardAfterPaste) override;
    QCoro::Task<SmartInjectionResult> injectMedia(std::string filePath, MediaKind kind, MediaInjectMode overrideMode,
                                                  MacHostSnapshot snapshot, TargetAppClassifier classifier,
                                                  bool restoreClipboardAfterPaste) override;
};

class FakeHostContextMonitor final : public HostContextMonitor {
public:
    /// What the next poll samples.
    MacHostSnapshot current;
    std::optional<MacHostSnapshot> lastReported;
    std::optional<TargetAppClassifier> classifier;
    int starts = 0;
    int stops = 0;
    int polls = 0;
    bool running = false;

    void setChangeHandler(ChangeHandler handler) override { handler_ = std::move(handler); }
    void setClassifier(const TargetAppClassifier& value) override { classifier = value; }
    void start() override;
    void stop() override;
    MacHostSnapshot pollNow() override;

private:
    ChangeHandler handler_;
};

class RecordingAutoTakeover final : public AutoTakeover {
public:
    bool enabled = true;
    double delaySeconds = 8.0;
    bool restoreOnKey = false;
    int ensureCalls = 0;
    int scheduleCalls = 0;
    int restoreCalls = 0;
    int cancelCalls = 0;
    bool takenOver = false;
    bool givenBack = false;
    std::function<void()> onEnsure;  // what switching the input source sets off (e.g. the engine activating)

    bool isEnabled() const override { return enabled; }
    void setEnabled(bool value) override { enabled = value; }
    double restoreDelaySeconds() const override { return delaySeconds; }
    void setRestoreDelaySeconds(double value) override { delaySeconds = value; }
    bool restoreOnPhysicalKey() const override { return restoreOnKey; }
    void setRestoreOnPhysicalKey(bool value) override { restoreOnKey = value; }
    void ensureFennowInputSourceActiveIfEnabled() override;
    void scheduleAutoRestore() override { ++scheduleCalls; }
    void restorePreviousInputSourceIfNeeded() override { ++restoreCalls; }
    void cancelPendingRestore() override { ++cancelCalls; }
    bool hasTakenOver() override { return takenOver; }
    bool hasGivenBack() const override { return givenBack; }
};

class FakeInputMethodSystem final : public InputMethodSystem {
public:
    bool installed = false;
    bool enabled = false;
    /// What installing does; `installed` also sets the installed flag.
    InputMethodInstallOutcome installOutcome{InputMethodInstallOutcome::Kind::bundleMissing, {}};
    /// Whether registering enables our sources.
    bool registrationEnables = false;
    int installs = 0;
    int registrations = 0;
    int inputSourcesSettingsOpened = 0;
    int privacySettingsOpened = 0;

    bool isInputMethodInstalled() override { return installed; }
    bool isFennowInputMethodEnabled() override { return enabled; }
    InputMethodInstallOutcome installInputMethodBundle() override;
    bool registerAndEnableInputMethod() override;
    void openInputSourcesSettings() override { ++inputSourcesSettingsOpened; }
    void openPrivacySettings() override { ++privacySettingsOpened; }
};

}  // namespace fennow
