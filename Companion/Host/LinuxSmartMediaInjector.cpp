/*
 * Delivers text and files by saving the old clipboard, writing the new content, posting the paste
 * stroke and later restoring what was saved. The two injections are coroutines that may wait on a
 * worker, and both finish in the same paste step, which records the write's generation number.
 * That number later tells the restore timer whether the clipboard is still ours and whether the
 * target has read it. A shared flag and a shared counter cover the time in which an injection is
 * suspended.
 */
#include "Companion/Host/LinuxSmartMediaInjector.h"

#include <X11/keysym.h>
#include <malloc.h>

#include "Companion/Host/LinuxKeyEventPoster.h"
#include "Companion/LoopAsync.h"
#include "FennowSync/ShellPathEscaper.h"

namespace fennow {
namespace {

// 1 << 20 is 1,048,576 bytes; a restored or discarded snapshot of at least this size triggers the
// heap trim in dropPending.
constexpr std::size_t largeRelease = 1 << 20;

// Counts an injection in flight for as long as it lives (its coroutine frame included).
class InFlight {
public:
    // The counter is shared rather than referenced, because a suspended coroutine can outlive the
    // injector and still has to decrement it.
    explicit InFlight(std::shared_ptr<int> count) : count_(std::move(count)) { ++*count_; }
    ~InFlight() { --*count_; }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

private:
    std::shared_ptr<int> count_;
};

}  // namespace

LinuxSmartMediaInjector::LinuxSmartMediaInjector(std::shared_ptr<HostClipboard> clipboard,
                                                 std::shared_ptr<SyntheticKeyboard> keyboard,
                                                 std::shared_ptr<HostSystemState> system,
                                                 std::function<MacHostSnapshot()> currentSnapshot)
    : LinuxSmartMediaInjector(std::move(clipboard), std::move(keyboard), std::move(system), std::move(currentSnapshot),
                              Timing{}) {}

LinuxSmartMediaInjector::LinuxSmartMediaInjector(std::shared_ptr<HostClipboard> clipboard,
                                                 std::shared_ptr<SyntheticKeyboard> keyboard,
                                                 std::shared_ptr<HostSystemState> system,
                                                 std::function<MacHostSnapshot()> currentSnapshot, Timing timing)
    : clipboard_(std::move(clipboard)),
      keyboard_(std::move(keyboard)),
      system_(std::move(system)),
      currentSnapshot_(std::move(currentSnapshot)),
      timing_(timing) {
    // Single shot, so checkRestore decides each time whether to look again by starting the timer
    // itself.
    restoreTimer_.setSingleShot(true);
    QObject::connect(&restoreTimer_, &QTimer::timeout, [this] { checkRestore(); });
}

// Suspended injections hold their own copy of this flag and test it after each wait, before they
// touch a member.
LinuxSmartMediaInjector::~LinuxSmartMediaInjector() { *alive_ = false; }

QCoro::Task<LinuxSmartMediaInjector::Snapshot> LinuxSmartMediaInjector::takeSnapshot(bool wanted) {
    // While a restore is pending the clipboard holds our earlier paste: the first snapshot stays.
    if (!wanted || pending_) co_return Snapshot{};
    auto start = clipboard_->beginSnapshot(timing_.snapshotLimits);
    if (start.ready) co_return Snapshot{std::move(*start.ready)};
    // Neither content nor a read job means there was nothing to save. The empty content still
    // counts as a snapshot, unlike the missing one above.
    if (!start.read) co_return Snapshot{ClipboardContent{}};
    // Another program's clipboard: read on a worker, within the limits (a large picture takes a while).
    auto readJob = std::move(start.read);
    auto content = co_await offLoop(std::move(readJob));
    // No member is used after the wait, so this needs no check of the alive flag; the callers make
    // it.
    co_return content ? Snapshot{std::move(*content)} : Snapshot{std::nullopt, true};
}

QCoro::Task<SmartInjectionResult> LinuxSmartMediaInjector::injectClipboardPush(ClipboardPushPayload payload,
                                                                               bool restoreClipboardAfterPaste) {
    if (system_->isSecureInputEnabled()) co_return SmartInjectionResult::blockedSecureInput();
    if (payload.contentType != ClipboardContentType::text || !payload.text) co_return SmartInjectionResult::failed();
    auto alive = alive_;
    // Counted before the snapshot step: if that step finds a restore pending, the restore must not
    // run until this injection has pasted.
    InFlight inFlight(inFlight_);
    auto snapshot = co_await takeSnapshot(restoreClipboardAfterPaste);
    if (!*alive) co_return SmartInjectionResult::failed();
    if (snapshot.unreadable) co_return SmartInjectionResult::clipboardNotSaved();
    HostClipboard::Generation written = clipboard_->writeText(*payload.text);
    if (written == 0) co_return SmartInjectionResult::failed();  // pasting now would paste the old content
    // Asked after the wait, since the window in front may have changed while the old clipboard was
    // being read.
    bool terminal = currentSnapshot_ ? currentSnapshot_().isTerminal : false;
    co_return paste(written, std::move(snapshot.content), terminal);
}

QCoro::Task<SmartInjectionResult> LinuxSmartMediaInjector::injectMedia(std::string filePath, MediaKind kind,
                                                                       MediaInjectMode overrideMode,
                                                                       MacHostSnapshot snapshot,
                                                                       TargetAppClassifier classifier,
                                                                       bool restoreClipboardAfterPaste) {
    if (system_->isSecureInputEnabled()) co_return SmartInjectionResult::blockedSecureInput();
    // The escaped path is handed back to the caller, so this branch leaves the clipboard and any
    // pending restore alone.
    if (classifier.recommendedStrategy(snapshot.frontmostBundleID, snapshot.focusedAXRoleDescription,
                                       snapshot.focusedAXTitle, overrideMode) == InjectionStrategy::insertEscapedPath) {
        // A path holding a control character is never typed into a terminal.
        auto escaped = ShellPathEscaper::escapeForTerminal(filePath);
        if (!escaped) co_return SmartInjectionResult::failed();
        co_return SmartInjectionResult::escaped(std::move(*escaped));
    }
    auto alive = alive_;
    InFlight inFlight(inFlight_);
    // The old content is saved before the file is prepared, so an unreadable clipboard ends the
    // injection without decoding anything.
    auto old = co_await takeSnapshot(restoreClipboardAfterPaste);
    if (!*alive) co_return SmartInjectionResult::failed();
    if (old.unreadable) co_return SmartInjectionResult::clipboardNotSaved();
    // Reading the file and decoding the image (a large or broken one included) happen on a worker.
    auto prepareJob = clipboard_->prepareFile(filePath, kind == MediaKind::image);
    auto prepared = co_await offLoop(std::move(prepareJob));
    // A second wait needs a second check: the injector may have been destroyed during the
    // decoding.
    if (!*alive) co_return SmartInjectionResult::failed();
    HostClipboard::Generation written = clipboard_->writePrepared(prepared);
    if (written == 0) co_return SmartInjectionResult::failed();
    co_return paste(written, std::move(old.content), snapshot.isTerminal);
}

SmartInjectionResult LinuxSmartMediaInjector::paste(HostClipboard::Generation written,
                                                    std::optional<ClipboardContent> snapshot, bool targetIsTerminal) {
    // Checked again although the injections began with a Secure Input test, because the session
    // may have been locked or a password field focused while they waited.
    if (!system_->isAccessibilityTrusted()) return SmartInjectionResult::needsAccessibility();
    if (system_->isSecureInputEnabled()) return SmartInjectionResult::blockedSecureInput();
    // Paste has a stroke for both kinds of target, so the result is dereferenced without a test.
    auto stroke = LinuxKeyEventPoster::strokeFor(FennowKeyCode::paste, targetIsTerminal);
    switch (keyPostResultOf(keyboard_->post(*stroke))) {
        case KeyPostResult::posted: break;
        case KeyPostResult::blockedSecureInput: return SmartInjectionResult::blockedSecureInput();
        case KeyPostResult::notTrusted: return SmartInjectionResult::needsAccessibility();
        case KeyPostResult::failed: return SmartInjectionResult::failed();
    }
    // Recorded only after the stroke was posted; a failed post leaves nothing for
    // isPasteAwaitingFetch to wait on.
    lastPasted_ = written;
    lastPastedAt_ = std::chrono::steady_clock::now();
    if (snapshot || pending_) {
        // Without a pending restore the condition above guarantees a snapshot, so it can be moved
        // from. With one, only the generation and the time change, and the first content stays.
        if (!pending_) pending_ = PendingRestore{std::move(*snapshot), 0, {}};
        pending_->generation = written;
        pending_->pastedAt = std::chrono::steady_clock::now();
        // Starting a running timer begins the delay anew. With the default 800 ms, pastes at 0 and
        // 500 ms lead to a first check at 1300 ms.
        restoreTimer_.start(timing_.restoreDelay);
    }
    return SmartInjectionResult::pasted();
}

bool LinuxSmartMediaInjector::isPasteAwaitingFetch() {
    if (lastPasted_ == 0) return false;
    // All three must hold: by default less than 1500 ms since the paste, the clipboard still ours,
    // and no read yet.
    if (std::chrono::steady_clock::now() - lastPastedAt_ < timing_.nextWriteWaitLimit &&
        clipboard_->holds(lastPasted_) && clipboard_->fetchCount(lastPasted_) == 0) {
        return true;
    }
    // Forgetting the paste makes later calls return at once, until the next paste sets it again.
    lastPasted_ = 0;
    return false;
}

void LinuxSmartMediaInjector::checkRestore() {
    if (!pending_) return;
    // An injection under way may have relied on this pending snapshot, so the check is put off
    // until none is left.
    if (*inFlight_ > 0) {
        restoreTimer_.start(timing_.checkInterval);
        return;
    }
    if (!clipboard_->holds(pending_->generation)) {
        // Someone copied something since: theirs stays.
        dropPending();
        return;
    }
    bool fetched = clipboard_->fetchCount(pending_->generation) > 0;
    // With the defaults, a paste nobody reads is checked from 800 ms on at steps of about 100 ms,
    // and is restored once 10,000 ms have passed.
    if (!fetched && std::chrono::steady_clock::now() - pending_->pastedAt < timing_.fetchWaitLimit) {
        restoreTimer_.start(timing_.checkInterval);
        return;
    }
    // An empty snapshot (the clipboard held nothing before) leaves the pasted content in place.
    if (!pending_->content.empty()) clipboard_->writeContent(pending_->content);
    dropPending();
}

void LinuxSmartMediaInjector::dropPending() {
    // The sizes are added up before the reset, which frees the data they come from.
    std::size_t bytes = 0;
    for (const auto& [format, data] : pending_->content) bytes += data.size();
    pending_.reset();
    // A large snapshot (a picture) was read in pieces on a worker, whose heap keeps the freed space
    // unless asked to give it back.
    if (bytes >= largeRelease) malloc_trim(0);
}

}  // namespace fennow
