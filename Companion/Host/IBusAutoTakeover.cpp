#include "Companion/Host/IBusAutoTakeover.h"

#include <cmath>

#include "Companion/Host/InputSourceRules.h"

namespace fennow {

IBusAutoTakeover::IBusAutoTakeover(std::shared_ptr<InputSourceService> inputSources)
    : IBusAutoTakeover(std::move(inputSources), Timing{}) {}

IBusAutoTakeover::IBusAutoTakeover(std::shared_ptr<InputSourceService> inputSources, Timing timing)
    : inputSources_(std::move(inputSources)), timing_(timing) {
    restoreTimer_.setSingleShot(true);
    restoreTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&restoreTimer_, &QTimer::timeout, &context_, [this] { restorePreviousInputSourceIfNeeded(); });
}

IBusAutoTakeover::~IBusAutoTakeover() = default;

void IBusAutoTakeover::selectFennowSource() {
    if (auto source = InputSourceRules::findSelectableFennowInputSource(*inputSources_)) {
        inputSources_->selectInputSource(source->identifier);
    }
}

void IBusAutoTakeover::takeVerifiedSource() {
    std::lock_guard lock(verification_->mutex);
    if (verification_->foreignSource) previousInputSourceID_ = std::move(verification_->foreignSource);
    verification_->foreignSource.reset();
}

void IBusAutoTakeover::ensureFennowInputSourceActiveIfEnabled() {
    if (!enabled_) return;
    takeVerifiedSource();
    scheduleAutoRestore();
    std::optional<std::string> current = inputSources_->currentInputSourceID();
    if (current && isFennowInputSourceID(*current)) {
        // The answer may come from a worker's picture, which an engine that went away does not
        // update: the worker checks with the daemon itself and selects ours again if it is not current
        // after all.
        // A foreign source found there is the one taken over from: it is remembered for the restore.
        // At most one check pending, and one per quarter second: the daemon also carries our text.
        const auto checkedAt = std::chrono::steady_clock::now();
        if (checkedAt - lastVerification_ >= std::chrono::milliseconds(250) &&
            !verification_->queued.exchange(true)) {
            lastVerification_ = checkedAt;
            inputSources_->performInBackground([verification = verification_, checkedAt](InputSourceService& service) {
                verification->queued.store(false);
                // A check that could not run at once (a daemon that did not answer) is stale: the user
                // may have chosen another source since the text that asked for it.
                if (std::chrono::steady_clock::now() - checkedAt > std::chrono::milliseconds(250)) return;
                auto now = service.currentInputSourceID();
                if (now && isFennowInputSourceID(*now)) return;
                if (now) {
                    std::lock_guard lock(verification->mutex);
                    verification->foreignSource = now;
                }
                if (auto source = InputSourceRules::findSelectableFennowInputSource(service)) {
                    service.selectInputSource(source->identifier);
                }
            });
        }
        return;
    }
    if (current) {
        previousInputSourceID_ = current;
    } else {
        // The picture has no answer (the daemon was slow to answer, or just came back): the daemon is
        // asked in the background, before our source is selected there, which source the user had, so
        // that it is restored afterwards.
        inputSources_->performInBackground([verification = verification_](InputSourceService& service) {
            auto now = service.currentInputSourceID();
            if (!now || isFennowInputSourceID(*now)) return;
            std::lock_guard lock(verification->mutex);
            verification->foreignSource = now;
        });
    }
    selectFennowSource();
    // One more look shortly after: a switch the daemon did not finish gets one retry.
    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(timing_.recheckDelay), &context_, [this] {
        if (!enabled_) return;
        auto now = inputSources_->currentInputSourceID();
        if (!now || !isFennowInputSourceID(*now)) selectFennowSource();
    });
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
    restoreTimer_.stop();
    takeVerifiedSource();
    if (!previousInputSourceID_ || isFennowInputSourceID(*previousInputSourceID_)) return;
    std::optional<std::string> current = inputSources_->currentInputSourceID();
    if (current && isFennowInputSourceID(*current)) {
        auto source = InputSourceRules::findInputSource(*inputSources_, *previousInputSourceID_, true);
        if (!source) source = InputSourceRules::findInputSource(*inputSources_, *previousInputSourceID_, false);
        if (source) inputSources_->selectInputSource(source->identifier);
    }
    previousInputSourceID_.reset();
}

void IBusAutoTakeover::cancelPendingRestore() {
    restoreTimer_.stop();
    takeVerifiedSource();
    previousInputSourceID_.reset();
}

}  // namespace fennow
