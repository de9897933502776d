#pragma once
// Puts clipboard text and received files into the frontmost window: on the clipboard and pasted with
// Control-V (Control-Shift-V into a terminal), or handed back as a shell-quoted path for a terminal.
//
// Putting the user's clipboard back: only while the clipboard still holds what we wrote (a copy the
// user made meanwhile is kept), and only once the target fetched our data (or a longer limit passed),
// so a target that reads late still gets the phone's data. A paste while a restore is pending keeps
// the first snapshot, which is the user's own content. A paste target reads the clipboard some time
// after the keystroke: until it has (or a limit passed) isPasteAwaitingFetch() tells the caller to
// hold the next write back, or a clipboard push followed at once by a file would paste the file twice.
//
// Off the loop: reading another program's clipboard for the snapshot (bounded by `snapshotLimits`) and
// reading and decoding a received file (offLoop jobs). A snapshot that could not be read in full (the
// owner stopped in the middle, or took longer than the limit) is never replaced by a paste: the
// injection ends `clipboardNotSaved` and the clipboard is left as it is. Everything else, the writes and the key stroke
// included, happens on the loop in the order of the steps.

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "Companion/HostServices.h"
#include "FennowHost/HostClipboard.h"
#include "FennowHost/SyntheticKeyboard.h"

namespace fennow {

class LinuxSmartMediaInjector final : public SmartMediaInjector {
public:
    struct Timing {
        std::chrono::milliseconds restoreDelay{800};     // earliest restore after the paste
        std::chrono::milliseconds fetchWaitLimit{10000};  // restore even if the target never fetched
        std::chrono::milliseconds checkInterval{100};
        HostClipboard::SnapshotLimits snapshotLimits{};  // time allowed for reading the old content
        // The next write waits at most this long for the target to read the last paste.
        std::chrono::milliseconds nextWriteWaitLimit{1500};
    };

    /// `currentSnapshot` gives the host snapshot of the moment (for clipboard pushes, which carry none).
    LinuxSmartMediaInjector(std::shared_ptr<HostClipboard> clipboard, std::shared_ptr<SyntheticKeyboard> keyboard,
                            std::shared_ptr<HostSystemState> system, std::function<MacHostSnapshot()> currentSnapshot);
    LinuxSmartMediaInjector(std::shared_ptr<HostClipboard> clipboard, std::shared_ptr<SyntheticKeyboard> keyboard,
                            std::shared_ptr<HostSystemState> system, std::function<MacHostSnapshot()> currentSnapshot,
                            Timing timing);
    ~LinuxSmartMediaInjector() override;

    QCoro::Task<SmartInjectionResult> injectClipboardPush(ClipboardPushPayload payload,
                                                          bool restoreClipboardAfterPaste) override;
    QCoro::Task<SmartInjectionResult> injectMedia(std::string filePath, MediaKind kind, MediaInjectMode overrideMode,
                                                  MacHostSnapshot snapshot, TargetAppClassifier classifier,
                                                  bool restoreClipboardAfterPaste) override;

    bool isPasteAwaitingFetch() override;
    bool isRestorePending() const { return pending_.has_value(); }

private:
    struct PendingRestore {
        ClipboardContent content;  // what the user had before the first of the pastes
        HostClipboard::Generation generation = 0;
        std::chrono::steady_clock::time_point pastedAt;
    };

    struct Snapshot {
        std::optional<ClipboardContent> content;  // none: not wanted, or a restore already pending
        bool unreadable = false;                  // wanted, but it could not be read in full
    };
    QCoro::Task<Snapshot> takeSnapshot(bool wanted);
    SmartInjectionResult paste(HostClipboard::Generation written, std::optional<ClipboardContent> snapshot,
                               bool targetIsTerminal);
    void checkRestore();
    void dropPending();  // the snapshot's memory given back

    std::shared_ptr<HostClipboard> clipboard_;
    std::shared_ptr<SyntheticKeyboard> keyboard_;
    std::shared_ptr<HostSystemState> system_;
    std::function<MacHostSnapshot()> currentSnapshot_;
    Timing timing_;
    std::optional<PendingRestore> pending_;
    HostClipboard::Generation lastPasted_ = 0;
    std::chrono::steady_clock::time_point lastPastedAt_;
    QTimer restoreTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // false once destroyed
    // Injections between their first and last step: a restore waits for them, or it could put the
    // user's content back under a paste that found it pending and so took no snapshot of its own.
    std::shared_ptr<int> inFlight_ = std::make_shared<int>(0);
};

}  // namespace fennow
