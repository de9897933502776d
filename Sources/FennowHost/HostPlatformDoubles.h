/*
 * Each double answers from plain public fields that a test sets between calls, and some also
 * record what was asked of them for the test to read afterwards. Effects happen inside the call
 * itself: no daemon, display or watcher thread stands behind them. Nothing is locked, so a double
 * belongs to one thread at a time; the job from prepareFile() can run on a worker because it
 * carries its own copies. Failures are switched on through fields such as `reachable` or
 * `refuseWrites`, and stay on until the test clears them, except the time-out counters, which run
 * down.
 */
#pragma once
// In-memory stand-ins for the desktop services, for tests of the logic built on them.

#include <algorithm>
#include <map>
#include <thread>

#include "FennowHost/FrontmostApplicationSource.h"
#include "FennowHost/HostClipboard.h"
#include "FennowHost/InputSourceService.h"
#include "FennowHost/SessionLockMonitor.h"
#include "FennowHost/SyntheticKeyboard.h"

namespace fennow {

// activate() calls the handler on the caller's own thread and returns after it, where the
// interface speaks of a watcher thread. Setting `current` directly changes the answer silently,
// which models a focus change without a window manager.
class FrontmostApplicationSourceDouble final : public FrontmostApplicationSource {
public:
    std::optional<FrontmostApplication> current;
    DisplayServerStatus displayStatus = DisplayServerStatus::available;
    ActivationHandler handler;

    std::optional<FrontmostApplication> frontmostApplication() override { return current; }
    // One handler is kept: a second call replaces the first.
    void startWatching(ActivationHandler onActivation) override { handler = std::move(onActivation); }
    void stopWatching() override { handler = nullptr; }
    DisplayServerStatus status() override { return displayStatus; }
    bool announces = true;  // as with a window manager
    // Affects this answer alone; activate() calls the handler whatever `announces` says.
    bool announcesActivation() override { return announces && displayStatus == DisplayServerStatus::available; }
    /// Changes the frontmost application and announces it as a window manager would.
    void activate(std::optional<FrontmostApplication> app) {
        // Stored before the handler runs, so a handler that asks frontmostApplication() already
        // gets the new application.
        current = std::move(app);
        if (handler) handler();
    }
};

class SyntheticKeyboardDouble final : public SyntheticKeyboard {
public:
    bool available = true;
    bool grabbed = false;
    std::vector<SyntheticKeyStroke> posted;

    bool canPostKeys() override { return available; }
    bool isKeyboardGrabbedByAnotherClient() override { return grabbed; }
    SyntheticKeyResult post(const SyntheticKeyStroke& stroke) override {
        // Unavailability wins over a grab: with `available` false and `grabbed` true the result is
        // notAvailable. A refused stroke is not added to `posted`.
        if (!available) return SyntheticKeyResult::notAvailable;
        if (grabbed) return SyntheticKeyResult::keyboardGrabbed;
        posted.push_back(stroke);
        return SyntheticKeyResult::posted;
    }
};

class SessionLockMonitorDouble final : public SessionLockMonitor {
public:
    bool locked = false;
    bool isSessionLocked() override { return locked; }
};

class InputSourceServiceDouble final : public InputSourceService {
public:
    std::vector<InputSourceDescription> sources;  // every installed source, in listing order
    std::optional<std::string> current;
    bool reachable = true;
    std::vector<std::string> selections;  // every selection asked for
    std::vector<std::string> enables;     // every enable asked for
    int listingsToTimeOut = 0;            // the next listings answer nothing (a daemon too slow for them)
    int listings = 0;                     // listings asked for
    int currentsToTimeOut = 0;            // the next questions for the current source answer nothing

    std::vector<InputSourceDescription> listInputSources(bool includeAllInstalled) override {
        // Counted before any refusal, so empty answers count too. With listingsToTimeOut at 2,
        // three calls give nothing, nothing, then the sources, and `listings` is 3. While
        // unreachable, no time-out is used up.
        ++listings;
        if (!reachable) return {};
        if (listingsToTimeOut > 0) {
            --listingsToTimeOut;
            return {};
        }
        std::vector<InputSourceDescription> out;
        for (const auto& source : sources) {
            if (includeAllInstalled || source.enabled) out.push_back(source);
        }
        return out;
    }
    std::optional<std::string> currentInputSourceID() override {
        // Checked before `reachable`, unlike in listInputSources(): a question to an unreachable
        // service still uses up one time-out.
        if (currentsToTimeOut > 0) {
            --currentsToTimeOut;
            return std::nullopt;
        }
        return reachable ? current : std::nullopt;
    }
    std::optional<std::string> instance = std::string("daemon-1");  // a new one after a restart
    std::optional<std::string> serviceInstanceID() override { return reachable ? instance : std::nullopt; }
    bool selectInputSource(const std::string& identifier) override {
        // Recorded before the checks, so a test also sees the requests that were refused.
        selections.push_back(identifier);
        auto it = find(identifier);
        // The end test must come before `it` is dereferenced. `enabled` is not consulted: a
        // disabled source that is select-capable can be selected. A refusal leaves `current` as it
        // was.
        if (!reachable || it == sources.end() || !it->selectCapable) return false;
        current = identifier;
        return true;
    }
    bool enableInputSource(const std::string& identifier) override {
        enables.push_back(identifier);
        auto it = find(identifier);
        if (!reachable || it == sources.end() || !it->enableCapable) return false;
        // Written through the iterator into `sources`, so the next listing without
        // includeAllInstalled contains it. `current` does not change.
        it->enabled = true;
        return true;
    }
    bool isReachable() override { return reachable; }

private:
    // The first match wins when identifiers repeat; the iterator holds only until `sources` is
    // changed.
    std::vector<InputSourceDescription>::iterator find(const std::string& identifier) {
        return std::find_if(sources.begin(), sources.end(), [&](const auto& s) { return s.identifier == identifier; });
    }
};

// Ownership is one number: `owner` equals the last generation while our write stands and 0 once
// userCopies() ran. `lastGeneration` is never reset here, so numbers do not repeat: writeText()
// gives 1, userCopies() clears the owner, the next write gives 2, and holds(1) stays false.
class HostClipboardDouble final : public HostClipboard {
public:
    ClipboardContent content;
    Generation owner = 0;  // the generation we last wrote while it still stands; 0 when another program owns it
    std::map<Generation, std::uint64_t> fetches;
    bool refuseWrites = false;
    Generation lastGeneration = 0;

    bool snapshotUnreadable = false;  // the snapshot's read fails (an owner that stopped mid-format)

    SnapshotStart beginSnapshot(const SnapshotLimits&) override {
        // A job that returns none, rather than no job at all: snapshotBlocking() would turn a
        // missing job into empty content, which means an empty clipboard and not a failed read.
        if (snapshotUnreadable) return {std::nullopt, [] { return std::optional<ClipboardContent>{}; }};
        // `ready` is set even when `content` is empty, so callers take it as an answer and never
        // look for a job.
        return {content, {}};
    }
    /// How long preparing a file takes on the worker (a large picture).
    std::chrono::milliseconds prepareTime{0};

    struct Prepared final : PreparedContent {
        ClipboardContent content;
    };
    PrepareJob prepareFile(const std::string& path, bool) override {
        // Path and delay are copied when the job is made; changing `prepareTime` later affects
        // only later jobs. The file itself is never opened.
        return [path, delay = prepareTime]() -> std::shared_ptr<PreparedContent> {
            std::this_thread::sleep_for(delay);
            std::string uri = "file://" + path;
            auto prepared = std::make_shared<Prepared>();
            prepared->content = {{"text/uri-list", std::vector<std::uint8_t>(uri.begin(), uri.end())}};
            return prepared;
        };
    }
    Generation writePrepared(const std::shared_ptr<PreparedContent>& prepared) override {
        // The cast gives null for a null pointer and for content of another backend; both are
        // refused with 0 and change nothing.
        const auto* file = dynamic_cast<const Prepared*>(prepared.get());
        return file != nullptr ? write(file->content) : 0;
    }
    Generation writeText(const std::string& text) override {
        return write({{"text/plain", std::vector<std::uint8_t>(text.begin(), text.end())}});
    }
    Generation writeContent(const ClipboardContent& newContent) override { return write(newContent); }
    bool holds(Generation generation) override { return generation != 0 && owner == generation; }
    // An unknown generation reads as 0, and the count of a replaced one stays readable.
    std::uint64_t fetchCount(Generation generation) override { return fetches[generation]; }

    /// Another program copies something.
    void userCopies(const std::string& text) {
        // Goes round write(), so `refuseWrites` does not stop another program and no generation is
        // used up.
        content = {{"text/plain", std::vector<std::uint8_t>(text.begin(), text.end())}};
        owner = 0;
    }
    /// The paste target reads what we wrote.
    void targetFetches() {
        if (owner != 0) ++fetches[owner];
    }
    std::string text() const {
        for (const auto& [format, bytes] : content) {
            if (format == "text/plain") return std::string(bytes.begin(), bytes.end());
        }
        return {};
    }

private:
    Generation write(ClipboardContent newContent) {
        // A refusal leaves content and owner untouched: the generation written before is still
        // held.
        if (refuseWrites) return 0;
        content = std::move(newContent);
        // Incremented first, so the first generation is 1 and 0 stays free to mean refused or not
        // ours.
        owner = ++lastGeneration;
        return owner;
    }
};

}  // namespace fennow
