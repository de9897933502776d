#pragma once
// The desktop services the coordinator reaches through small interfaces: the system's input state
// (Secure Input, permission to post synthetic keys), the input method's installation and input-source
// status, the auto-takeover of the input source, the host context monitor, the smart media injector,
// synthetic key strokes and the clipboard.
//
// Every interface is called on the companion's main (Qt) thread only, never from a worker, and none of
// them throws. None of them waits for a desktop daemon, except a switch of the input source by the
// auto-takeover (bounded, once per takeover or restore): the real backends ask D-Bus services (IBus,
// logind, the screen saver) on workers and answer from what those last learnt. Real backends (X11/XTest, IBus, the Qt clipboard) live in a library only the program
// links; HostServiceDoubles.h holds the in-memory doubles the tests use.

#include <QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "FennowProtocol/FennowMessage.h"
#include "FennowSync/TargetAppClassifier.h"

namespace fennow {

// MARK: - Host snapshot

/// This machine's host name ("Linux" if it has none): the name the phone sees for the desktop itself.
std::string thisMachineName();

/// What the desktop looks like right now, as the coordinator publishes it and tells the phone.
struct MacHostSnapshot {
    std::string frontmostBundleID;  // desktop-entry id or window class; empty when none
    std::string frontmostAppName = thisMachineName();  // the machine's name while no named window is in front
    bool isTerminal = false;  // the classifier recommends typing paths into this target
    bool secureInputEnabled = false;
    bool imeActive = false;  // the selected input source is our input method
    std::optional<std::string> focusedAXRoleDescription;
    std::optional<std::string> focusedAXTitle;

    bool operator==(const MacHostSnapshot&) const = default;
};

/// True for an input-source identifier of our own input method: it equals the input method's
/// identifier or its mode identifier, or begins with the input method's identifier and a full stop.
bool isFennowInputSourceID(std::string_view inputSourceID);

// MARK: - System state

/// The two system-wide facts the coordinator asks about before it types or pastes anything.
class HostSystemState {
public:
    virtual ~HostSystemState() = default;
    /// True while input must not be typed into the desktop: a locked session, a password or PIN field
    /// in focus, or another client holding the keyboard grab.
    virtual bool isSecureInputEnabled() = 0;
    /// True when this program can post synthetic key events.
    virtual bool isAccessibilityTrusted() = 0;
    /// What our input method reports about the field in focus: true for a password or PIN field,
    /// false once that field is left. Counts toward isSecureInputEnabled().
    virtual void setFocusedFieldIsSecure(bool secure) = 0;
};

// MARK: - Synthetic keys

/// The outcome of posting one key stroke (key-down, then key-up).
enum class KeyPostResult {
    posted,              // both events were posted
    blockedSecureInput,  // a last check found Secure Input on; nothing was posted
    notTrusted,          // the program may not post synthetic keys; nothing was posted
    failed,              // the events could not be made or posted
};

/// Posts the phone's control keys as synthetic keyboard events. `paste` and `undo` carry the
/// platform's shortcut modifier (Control on Linux) on both the key-down and the key-up.
class KeyEventPoster {
public:
    virtual ~KeyEventPoster() = default;
    virtual KeyPostResult postKeyStroke(FennowKeyCode key) = 0;
};

// MARK: - Clipboard

/// One clipboard item: every type it offered, with its bytes, in the order offered.
struct PasteboardItem {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> representations;
    bool operator==(const PasteboardItem&) const = default;
};

/// The desktop's general clipboard, as the media injector needs it.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    /// Everything the clipboard holds now (empty when it holds nothing).
    virtual std::vector<PasteboardItem> snapshot() = 0;
    /// Puts the items back, in order; an empty list leaves the clipboard as it is.
    virtual void restore(const std::vector<PasteboardItem>& items) = 0;
    /// Replaces the content with plain text. False when the clipboard refused it.
    virtual bool writeText(const std::string& text) = 0;
    /// Replaces the content with a file: the image first when `asImage` and the file is a loadable
    /// image, then the file's URL. False when the clipboard refused it.
    virtual bool writeFile(const std::string& path, bool asImage) = 0;
    /// Increases with every change of the clipboard's owner or content, ours included.
    virtual std::uint64_t changeCount() = 0;
};

// MARK: - Smart media injector

/// What became of a clipboard push or a received file. Never thrown: every outcome is a value.
struct SmartInjectionResult {
    // clipboardNotSaved: the user's clipboard could not be read in full for putting it back, so it was
    // left alone and nothing was pasted.
    enum class Kind { pasted, needsAccessibility, blockedSecureInput, failed, escapedPath, clipboardNotSaved };
    Kind kind = Kind::failed;
    std::string escapedPath;  // for escapedPath: the path quoted for a shell

    static SmartInjectionResult pasted() { return {Kind::pasted, {}}; }
    static SmartInjectionResult needsAccessibility() { return {Kind::needsAccessibility, {}}; }
    static SmartInjectionResult blockedSecureInput() { return {Kind::blockedSecureInput, {}}; }
    static SmartInjectionResult failed() { return {Kind::failed, {}}; }
    static SmartInjectionResult clipboardNotSaved() { return {Kind::clipboardNotSaved, {}}; }
    static SmartInjectionResult escaped(std::string path) { return {Kind::escapedPath, std::move(path)}; }
    bool operator==(const SmartInjectionResult&) const = default;
};

/// Puts what the phone pushes into the frontmost application: clipboard text, and received files
/// (pasted, or handed back as a shell-quoted path for a terminal). `pasted` means the paste key
/// stroke was actually posted. A path holding a control character is never handed back (`failed`).
/// Both operations are coroutines on the main loop: reading another program's clipboard and decoding
/// an image happen on worker threads meanwhile, so the loop never waits for them. The caller awaits
/// one injection before it starts the next (the coordinator handles a session's messages in order).
class SmartMediaInjector {
public:
    virtual ~SmartMediaInjector() = default;
    virtual QCoro::Task<SmartInjectionResult> injectClipboardPush(ClipboardPushPayload payload,
                                                                  bool restoreClipboardAfterPaste) = 0;
    /// `classifier` carries the user's custom terminal list of the moment.
    virtual QCoro::Task<SmartInjectionResult> injectMedia(std::string filePath, MediaKind kind,
                                                          MediaInjectMode overrideMode, MacHostSnapshot snapshot,
                                                          TargetAppClassifier classifier,
                                                          bool restoreClipboardAfterPaste) = 0;
    /// True while the data of the last paste is still on the clipboard and its target has not read it
    /// yet (within a time limit of the injector's): writing the clipboard now would hand the target the
    /// new data instead, so the next injection waits until this turns false.
    virtual bool isPasteAwaitingFetch() { return false; }
};

// MARK: - Host context monitor

/// Samples the host context (frontmost application, Secure Input, whether our input source is
/// selected, focus hints for editors with a built-in terminal) on application activation and four
/// times a second, and reports each change.
class HostContextMonitor {
public:
    using ChangeHandler = std::function<void(const MacHostSnapshot&)>;
    virtual ~HostContextMonitor() = default;
    /// Called synchronously from pollNow() (on the main thread) when the snapshot differs from the
    /// last one reported; the new snapshot is stored before the call.
    virtual void setChangeHandler(ChangeHandler handler) = 0;
    /// Replaces the classifier used from the next poll on.
    virtual void setClassifier(const TargetAppClassifier& classifier) = 0;
    virtual void start() = 0;
    /// Stops sampling; the last snapshot stays for comparison after a later start().
    virtual void stop() = 0;
    /// Samples now, reports a change, and returns the snapshot (changed or not).
    virtual MacHostSnapshot pollNow() = 0;
    /// Whether a phone is connected: only then does anybody need the snapshot kept fresh by polling
    /// what gives no event. Without one the monitor follows events only.
    virtual void setPhoneConnected(bool connected) { (void)connected; }
};

// MARK: - Auto-takeover of the input source

/// Switches to our input source when phone text arrives, remembers the user's source, and switches
/// back after a quiet period (at least 2 s) or, if the user wishes, on a physical key press.
class AutoTakeover {
public:
    virtual ~AutoTakeover() = default;
    virtual bool isEnabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual double restoreDelaySeconds() const = 0;
    virtual void setRestoreDelaySeconds(double seconds) = 0;
    virtual bool restoreOnPhysicalKey() const = 0;
    virtual void setRestoreOnPhysicalKey(bool restore) = 0;

    /// When enabled: re-arms the restore, remembers a foreign current source and selects ours.
    virtual void ensureFennowInputSourceActiveIfEnabled() = 0;
    /// (Re)arms the delayed restore.
    virtual void scheduleAutoRestore() = 0;
    /// Restores the remembered source if ours is still current; forgets it in any case.
    virtual void restorePreviousInputSourceIfNeeded() = 0;
    /// Drops the pending restore and the remembered source; our source stays selected.
    virtual void cancelPendingRestore() = 0;
    /// A switch to ours is under way (being made, or asked for within the last second): text that
    /// follows waits, bounded, for our engine to report itself in the field.
    virtual bool isSwitching() const { return false; }
    /// False while the last switch found nothing to switch with (no input method framework running): no
    /// engine of ours can come up for the text then, and nothing waits for one.
    virtual bool canBringInputMethod() const { return true; }
    /// Our source is selected in place of a remembered source of the user's, to be given back.
    virtual bool hasTakenOver() = 0;
    /// The user's source was given back (or is being given back) and no takeover was asked for since: our
    /// engine may still report itself in the field, but is on its way out of it.
    virtual bool hasGivenBack() const { return false; }
    /// The program stops: the remembered source is given back now, waiting (bounded) for it to be done.
    virtual void restoreBeforeStop() { restorePreviousInputSourceIfNeeded(); }
};

// MARK: - Input method installation and status

/// The outcome of installing the input method for the user.
struct InputMethodInstallOutcome {
    enum class Kind { installed, bundleMissing, failed };
    Kind kind = Kind::failed;
    std::string errorDescription;  // for failed
    bool operator==(const InputMethodInstallOutcome&) const = default;
};

/// The input method as the desktop knows it: installed for the user, registered, enabled.
class InputMethodSystem {
public:
    virtual ~InputMethodSystem() = default;
    /// True when the input method is installed where the input method framework finds it.
    virtual bool isInputMethodInstalled() = 0;
    /// True when one of our input sources is enabled and can be selected.
    virtual bool isFennowInputMethodEnabled() = 0;
    /// Copies the input method shipped with the program to the user's installation (replacing an
    /// older copy). A running framework may read it only when it starts next (IBus does); then our
    /// sources cannot be enabled before that, and the status says so. Does not enable it.
    virtual InputMethodInstallOutcome installInputMethodBundle() = 0;
    /// Registers the installed input method and enables our input sources after the user's own (never
    /// hiding or replacing them, never selecting ours); returns isFennowInputMethodEnabled() afterwards.
    /// Returns at once: the desktop is asked on a worker, and the answer is what is known now, taking
    /// the enabling as done when the framework knows our sources.
    virtual bool registerAndEnableInputMethod() = 0;
    virtual void openInputSourcesSettings() = 0;
    virtual void openPrivacySettings() = 0;
};

// MARK: - The set the coordinator is given

struct HostServices {
    std::shared_ptr<HostSystemState> system;
    std::shared_ptr<InputMethodSystem> inputMethod;
    std::shared_ptr<AutoTakeover> autoTakeover;
    std::shared_ptr<HostContextMonitor> hostMonitor;
    std::shared_ptr<SmartMediaInjector> mediaInjector;
    std::shared_ptr<KeyEventPoster> keyPoster;
};

}  // namespace fennow
