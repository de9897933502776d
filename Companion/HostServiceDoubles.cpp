/*
 * Calls finish at once: the doubles note them in public counters and vectors and answer from
 * public fields that their user sets beforehand. The two injector coroutines never await anything,
 * so they reach their result without suspending. State carries over between calls, and no method
 * here resets the counters.
 */
#include "Companion/HostServiceDoubles.h"

#include "FennowSync/ShellPathEscaper.h"

namespace fennow {

KeyPostResult RecordingKeyEventPoster::postKeyStroke(FennowKeyCode key) {
    attempts.push_back(key);
    // `attempts` grows on every call, `posted` only on success: two strokes under the default
    // `notTrusted` leave two attempts and an empty `posted`.
    if (result == KeyPostResult::posted) posted.push_back(key);
    return result;
}

void InMemoryPasteboard::restore(const std::vector<PasteboardItem>& restored) {
    // Returning here also skips the change count, so a caller comparing changeCount() sees no
    // write.
    if (restored.empty()) return;
    items = restored;
    ++changes;
}

bool InMemoryPasteboard::writeText(const std::string& text) {
    if (refuseWrites) return false;
    items = {PasteboardItem{{{"text/plain;charset=utf-8", std::vector<std::uint8_t>(text.begin(), text.end())}}}};
    ++changes;
    return true;
}

bool InMemoryPasteboard::writeFile(const std::string& path, bool asImage) {
    if (refuseWrites) return false;
    const std::string uri = "file://" + path;
    PasteboardItem item;
    // The file is never read: `asImage` alone adds this entry, with no bytes, ahead of the URI.
    if (asImage) item.representations.push_back({"image/png", {}});
    item.representations.push_back({"text/uri-list", std::vector<std::uint8_t>(uri.begin(), uri.end())});
    items = {item};
    ++changes;
    return true;
}

QCoro::Task<SmartInjectionResult> RecordingMediaInjector::injectClipboardPush(ClipboardPushPayload payload,
                                                                              bool restoreClipboardAfterPaste) {
    clipboardCalls.push_back({payload, restoreClipboardAfterPaste});
    // Tested before the countdown is re-armed. With `pollsUntilFetched` at 2, a second injection
    // after one poll finds 1 left and is counted; after two polls it finds 0 and is not.
    // injectMedia() shares the countdown, so mixed sequences count too.
    if (pasteFetchPollsLeft > 0) ++injectedBeforeFetch;
    pasteFetchPollsLeft = pollsUntilFetched;
    if (payload.contentType != ClipboardContentType::text || !payload.text) co_return SmartInjectionResult::failed();
    co_return clipboardResult;
}

QCoro::Task<SmartInjectionResult> RecordingMediaInjector::injectMedia(std::string filePath, MediaKind kind,
                                                                      MediaInjectMode overrideMode,
                                                                      MacHostSnapshot snapshot, TargetAppClassifier,
                                                                      bool restoreClipboardAfterPaste) {
    mediaCalls.push_back({filePath, kind, overrideMode, snapshot, restoreClipboardAfterPaste});
    if (pasteFetchPollsLeft > 0) ++injectedBeforeFetch;
    pasteFetchPollsLeft = pollsUntilFetched;
    // A preset path is returned unchanged; an empty one is derived from this call's file, and
    // becomes `failed` if the escaper yields nothing.
    if (mediaResult.kind == SmartInjectionResult::Kind::escapedPath && mediaResult.escapedPath.empty()) {
        auto escaped = ShellPathEscaper::escapeForTerminal(filePath);
        co_return escaped ? SmartInjectionResult::escaped(*escaped) : SmartInjectionResult::failed();
    }
    co_return mediaResult;
}

void FakeHostContextMonitor::start() {
    ++starts;
    running = true;
    // The first start always reports, since `lastReported` is empty; a restart reports only if
    // `current` changed, because stop() keeps `lastReported`.
    pollNow();
}

void FakeHostContextMonitor::stop() {
    ++stops;
    running = false;
}

MacHostSnapshot FakeHostContextMonitor::pollNow() {
    ++polls;
    const MacHostSnapshot snapshot = current;
    if (!lastReported || *lastReported != snapshot) {
        // Stored first so that a handler calling pollNow() again with `current` unchanged does not
        // trigger itself endlessly.
        lastReported = snapshot;
        if (handler_) handler_(snapshot);
    }
    return snapshot;
}

void RecordingAutoTakeover::ensureFennowInputSourceActiveIfEnabled() {
    ++ensureCalls;
    givenBack = false;
    // Only the re-arming depends on `enabled`: when disabled, the call is still counted,
    // `givenBack` cleared and `onEnsure` run.
    if (enabled) ++scheduleCalls;
    if (onEnsure) onEnsure();
}

InputMethodInstallOutcome FakeInputMethodSystem::installInputMethodBundle() {
    ++installs;
    if (installOutcome.kind == InputMethodInstallOutcome::Kind::installed) installed = true;
    return installOutcome;
}

bool FakeInputMethodSystem::registerAndEnableInputMethod() {
    ++registrations;
    // Never clears `enabled`, so an earlier true is still answered when `registrationEnables` is
    // false.
    if (registrationEnables) enabled = true;
    return enabled;
}

}  // namespace fennow
