#include "Companion/Host/IBusAutoTakeover.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <system_error>
#include <utility>
#include <vector>

#include "Companion/Host/InputSourceRules.h"
#include "FennowProtocol/LocalFiles.h"

namespace fennow {

namespace {

// Selects the user's source again unless another than ours is current (a source the user chose since
// stays), asking `service` itself: with ours current, or none (ours went away, or the daemon did not
// answer), the user's source is selected. An empty `previous` (the switch came from a source the daemon
// did not name) gives back the first of the user's sources that is not ours.
void giveBack(InputSourceService& service, const std::string& previous) {
    auto current = service.currentInputSourceID();
    if (current && !isFennowInputSourceID(*current)) return;
    if (previous.empty()) {
        for (const auto& source : service.listInputSources(false)) {
            if (source.selectCapable && !isFennowInputSourceID(source.identifier)) {
                service.selectInputSource(source.identifier);
                return;
            }
        }
        return;
    }
    auto source = InputSourceRules::findInputSource(service, previous, true);
    if (!source) source = InputSourceRules::findInputSource(service, previous, false);
    service.selectInputSource(source ? source->identifier : previous);
}

// The file of the source to give back: the source, then "daemon <id>" naming the input-source daemon that was
// running when it was written, then "ours" once our source was found current after it (the takeover was made).
// A file of the source alone comes from an earlier version.
struct SourceToRestore {
    std::string source;
    std::optional<std::string> daemon;
    bool ours = false;
    bool legacy = false;
};

std::optional<SourceToRestore> parseSourceToRestore(const std::string& text) {
    // The first line is the source, empty where the daemon did not name it (the user's first source then).
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    if (lines.empty()) lines.emplace_back();
    if (isFennowInputSourceID(lines[0])) return std::nullopt;
    SourceToRestore record{lines[0], std::nullopt, false, lines.size() == 1};
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].starts_with("daemon ")) record.daemon = lines[i].substr(7);
        if (lines[i] == "ours") record.ours = true;
    }
    return record;
}

// Notes in the file that our source was found current after it was written.
void noteTakeoverMade(const std::filesystem::path& file) {
    const auto saved = LocalFiles::readWholeFile(file);
    if (!saved.data) return;
    auto record = parseSourceToRestore(*saved.data);
    if (!record || record->legacy || record->ours) return;
    LocalFiles::writeFileAtomically(file, *saved.data + (saved.data->ends_with("\n") ? "" : "\n") + "ours\n");
}

}  // namespace

IBusAutoTakeover::IBusAutoTakeover(std::shared_ptr<InputSourceService> inputSources)
    : IBusAutoTakeover(std::move(inputSources), Timing{}) {}

IBusAutoTakeover::IBusAutoTakeover(std::shared_ptr<InputSourceService> inputSources, Timing timing)
    : inputSources_(std::move(inputSources)), timing_(timing) {
    restoreTimer_.setSingleShot(true);
    restoreTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&restoreTimer_, &QTimer::timeout, &context_, [this] { restorePreviousInputSourceIfNeeded(); });
    retryTimer_.setSingleShot(true);
    QObject::connect(&retryTimer_, &QTimer::timeout, &context_, [this] { retryIfStillWanted(); });
}

IBusAutoTakeover::~IBusAutoTakeover() = default;

void IBusAutoTakeover::takeVerifiedSource() {
    {
        std::lock_guard lock(attempt_->mutex);
        if (attempt_->foreignSource) {
            previousInputSourceID_ = std::move(attempt_->foreignSource);
        } else if (attempt_->unnamedSource && !previousInputSourceID_) {
            previousInputSourceID_ = std::string();
        }
        attempt_->foreignSource.reset();
        attempt_->unnamedSource = false;
    }
    persistSourceToRestore();
}

void IBusAutoTakeover::keepSourceToRestoreIn(std::filesystem::path file) {
    restoreFile_ = file;
    inputSources_->performInBackground([file](InputSourceService& service) {
        const auto saved = LocalFiles::readWholeFile(file);
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
        const auto record = saved.data ? parseSourceToRestore(*saved.data) : std::nullopt;
        if (!record) return;
        // Given back only when nothing can have been chosen since: the same daemon runs (a restarted one has
        // its own global engine), and the takeover had made ours current (a companion that died before that
        // left a source the user may have replaced by ours by hand since).
        if (!record->legacy && (!record->ours || !record->daemon || record->daemon != service.serviceInstanceID())) {
            return;
        }
        giveBack(service, record->source);
    });
}

void IBusAutoTakeover::persistSourceToRestore() {
    std::optional<std::string> wanted;
    if (previousInputSourceID_ && !isFennowInputSourceID(*previousInputSourceID_)) wanted = previousInputSourceID_;
    if (!restoreFile_ || wanted == persisted_) return;
    persisted_ = wanted;
    inputSources_->performInBackground([file = *restoreFile_, wanted](InputSourceService& service) {
        std::error_code ignored;
        if (!wanted) {
            std::filesystem::remove(file, ignored);
        } else if (LocalFiles::makePrivateFolders(file.parent_path()) == 0) {
            std::string text = *wanted + "\n";
            if (auto daemon = service.serviceInstanceID()) text += "daemon " + *daemon + "\n";
            if (auto now = service.currentInputSourceID(); now && isFennowInputSourceID(*now)) text += "ours\n";
            LocalFiles::writeFileAtomically(file, text);
        }
    });
}

std::optional<std::string> IBusAutoTakeover::takeSourceToGiveBack() {
    restoreTimer_.stop();
    stopRetrying();
    takeVerifiedSource();
    if (!previousInputSourceID_ || isFennowInputSourceID(*previousInputSourceID_)) return std::nullopt;
    const std::string previous = *std::exchange(previousInputSourceID_, std::nullopt);
    persistSourceToRestore();
    // Whether the user chose another source meanwhile (which then stays) is the daemon's answer, asked on
    // the worker (`giveBack`): the picture may not know yet of the switch to ours that was just made.
    return previous;
}

void IBusAutoTakeover::restoreBeforeStop() {
    const auto wanted = takeSourceToGiveBack();
    if (!wanted) return;
    const std::string previous = *wanted;
    struct Done {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::optional<std::filesystem::path> file = restoreFile_;
    inputSources_->performInBackground([previous, done, file](InputSourceService& service) {
        giveBack(service, previous);
        std::error_code ignored;
        if (file) std::filesystem::remove(*file, ignored);
        {
            std::lock_guard lock(done->mutex);
            done->done = true;
        }
        done->condition.notify_all();
    });
    // Bounded: a daemon that does not answer leaves the file, and the next start gives the source back.
    std::unique_lock lock(done->mutex);
    done->condition.wait_for(lock, timing_.restoreAtStopWait, [&] { return done->done; });
}

bool IBusAutoTakeover::hasTakenOver() {
    takeVerifiedSource();
    return enabled_ && previousInputSourceID_ && !isFennowInputSourceID(*previousInputSourceID_);
}

void IBusAutoTakeover::ensureFennowInputSourceActiveIfEnabled() {
    if (!enabled_) return;
    givenBack_ = false;
    takeVerifiedSource();
    scheduleAutoRestore();
    const auto now = std::chrono::steady_clock::now();
    wantedUntil_ = now + timing_.retryFor;
    std::optional<std::string> current = inputSources_->currentInputSourceID();
    if (current && !isFennowInputSourceID(*current)) {
        previousInputSourceID_ = current;
        persistSourceToRestore();
    }
    // While the picture says ours, the worker still checks with the daemon (an engine that went away
    // leaves the picture behind), at most once a quarter second: the daemon also carries our text.
    if (current && isFennowInputSourceID(*current) && now - lastAttempt_ < std::chrono::milliseconds(250)) return;
    requestAttempt();
    retryDelay_ = timing_.recheckDelay;
    if (!retryTimer_.isActive()) {
        retryTimer_.start(std::chrono::duration_cast<std::chrono::milliseconds>(retryDelay_));
    }
}

void IBusAutoTakeover::requestAttempt() {
    // One attempt at a time: a daemon that does not answer holds one, and the next waits for it.
    if (attempt_->queued.exchange(true)) return;
    lastAttempt_ = std::chrono::steady_clock::now();
    attempt_->succeeded.store(false);
    const std::uint64_t generation = attempt_->generation.load();
    inputSources_->performInBackground([attempt = attempt_, generation, file = restoreFile_](InputSourceService& service) {
        bool done = false;
        // No daemon to reach: no engine of ours comes up for the text that asked for this switch.
        attempt->daemonReachable.store(service.isReachable());
        auto now = service.currentInputSourceID();
        if (!now) now = service.currentInputSourceID();  // a busy daemon may answer in time when asked again
        if (now && isFennowInputSourceID(*now)) {
            done = true;
        } else {
            // A foreign source found here is the one taken over from: it is remembered for the restore.
            if (now) {
                std::lock_guard lock(attempt->mutex);
                attempt->foreignSource = now;
            }
            // Looked up with the daemon too: ours may have registered (again) since the picture was made.
            auto source = InputSourceRules::findSelectableFennowInputSource(service);
            if (source && attempt->generation.load() == generation) {
                // A daemon too busy to name the current source (or with none yet) still gets the switch,
                // and may make it after its answer came too late: the user's first source comes back then.
                if (!now) {
                    std::lock_guard lock(attempt->mutex);
                    attempt->unnamedSource = true;
                }
                done = service.selectInputSource(source->identifier);
            }
        }
        if (done && file) noteTakeoverMade(*file);
        attempt->succeeded.store(done);
        attempt->queued.store(false);
    });
}

bool IBusAutoTakeover::isSwitching() const {
    if (!enabled_) return false;
    return attempt_->queued.load() || std::chrono::steady_clock::now() - lastAttempt_ < std::chrono::seconds(1);
}

void IBusAutoTakeover::retryIfStillWanted() {
    takeVerifiedSource();
    if (!enabled_ || std::chrono::steady_clock::now() >= wantedUntil_) return;
    if (!attempt_->queued.load()) {
        if (attempt_->succeeded.load()) {
            // Made; a later check of the picture catches a daemon that fell back meanwhile.
            auto current = inputSources_->currentInputSourceID();
            if (!current || isFennowInputSourceID(*current)) return;
        }
        requestAttempt();
    }
    // A switch that did not happen (our engine not registered yet, a daemon slow to answer) is tried
    // again, less and less often, for as long as phone text asks for it.
    retryDelay_ = std::min(retryDelay_ * 2, timing_.maximumRetryDelay);
    retryTimer_.start(std::chrono::duration_cast<std::chrono::milliseconds>(retryDelay_));
}

void IBusAutoTakeover::stopRetrying() {
    retryTimer_.stop();
    wantedUntil_ = {};
    ++attempt_->generation;
}

void IBusAutoTakeover::scheduleAutoRestore() {
    restoreTimer_.stop();
    // At least the minimum whatever the setting; a setting that is not a number counts as the minimum.
    double seconds = std::isfinite(restoreDelaySeconds_) ? restoreDelaySeconds_ : 0.0;
    double minimum = std::chrono::duration<double>(timing_.minimumRestoreDelay).count();
    seconds = std::min(std::max(seconds, minimum), 24.0 * 3600.0);
    restoreTimer_.start(std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0))));
}

void IBusAutoTakeover::restorePreviousInputSourceIfNeeded() {
    const auto wanted = takeSourceToGiveBack();
    if (!wanted) return;
    const std::string previous = *wanted;
    givenBack_ = true;
    // Decided with the daemon's own answers, like the takeover: the picture may have no engines (a
    // listing that timed out) or be behind. With ours current, or none (our engine went away, or the
    // daemon did not answer), the user's source is selected; a daemon that answers late still takes it.
    inputSources_->performInBackground([previous](InputSourceService& service) { giveBack(service, previous); });
}

void IBusAutoTakeover::cancelPendingRestore() {
    restoreTimer_.stop();
    takeVerifiedSource();
    previousInputSourceID_.reset();
    persistSourceToRestore();
}

}  // namespace fennow
