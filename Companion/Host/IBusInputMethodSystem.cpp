#include "Companion/Host/IBusInputMethodSystem.h"

#include <QStandardPaths>
#include <QString>
#include <QTimer>

#include <atomic>

#include "Companion/Host/InputSourceRules.h"

namespace fennow {

IBusInputMethodSystem::IBusInputMethodSystem(std::shared_ptr<InputSourceService> inputSources,
                                             IBusComponentInstaller installer, std::shared_ptr<DesktopActions> desktop)
    : IBusInputMethodSystem(std::move(inputSources), std::move(installer), std::move(desktop), Retry{}) {}

IBusInputMethodSystem::IBusInputMethodSystem(std::shared_ptr<InputSourceService> inputSources,
                                             IBusComponentInstaller installer, std::shared_ptr<DesktopActions> desktop,
                                             Retry retry)
    : inputSources_(std::move(inputSources)),
      installer_(std::move(installer)),
      desktop_(std::move(desktop)),
      retry_(retry) {}

bool IBusInputMethodSystem::isInputMethodInstalled() {
    if (installer_.installedDescription()) return true;
    return !InputSourceRules::matchingFennowSources(*inputSources_, true).empty();
}

bool IBusInputMethodSystem::isFennowInputMethodEnabled() {
    return InputSourceRules::isFennowInputMethodEnabled(*inputSources_);
}

InputMethodInstallOutcome IBusInputMethodSystem::installInputMethodBundle() {
    auto outcome = installer_.install();
    switch (outcome.kind) {
        case IBusComponentInstaller::Outcome::Kind::installed:
        case IBusComponentInstaller::Outcome::Kind::alreadyInstalled:
            return {InputMethodInstallOutcome::Kind::installed, {}};
        case IBusComponentInstaller::Outcome::Kind::descriptionMissing:
            return {InputMethodInstallOutcome::Kind::bundleMissing, {}};
        case IBusComponentInstaller::Outcome::Kind::failed:
            return {InputMethodInstallOutcome::Kind::failed, outcome.errorDescription};
    }
    return {InputMethodInstallOutcome::Kind::failed, {}};
}

bool IBusInputMethodSystem::registerAndEnableInputMethod() {
    // Registration is the description in IBus's folders (installInputMethodBundle); a daemon that has
    // not read it yet lists none of our engines, and then nothing can be enabled until it starts next.
    // The answer comes from what is known now (with a background service: its picture, taking the
    // enabling as done); when that knows none of our engines yet (the daemon is still being reached),
    // the enabling runs again with the daemon's own answers once they come (while its list of engines
    // does not answer in time, again after each retry interval).
    bool enabled = InputSourceRules::enableFennowInputSources(*inputSources_);
    if (!enabled) enableWhenTheDaemonAnswers(std::chrono::steady_clock::now() + retry_.retryFor);
    return enabled;
}

namespace {
enum EnablingOutcome { queued, done, unanswered };
}  // namespace

void IBusInputMethodSystem::enableWhenTheDaemonAnswers(std::chrono::steady_clock::time_point until) {
    auto outcome = std::make_shared<std::atomic<int>>(queued);
    inputSources_->performInBackground([outcome](InputSourceService& service) {
        // The daemon always has engines: an empty list did not answer in time. A list without ours is an
        // answer (the daemon has not read our description yet): nothing to enable.
        if (service.listInputSources(true).empty()) {
            outcome->store(unanswered);
            return;
        }
        InputSourceRules::enableFennowInputSources(service);
        outcome->store(done);
    });
    checkEnablingLater(std::move(outcome), until);
}

void IBusInputMethodSystem::checkEnablingLater(std::shared_ptr<std::atomic<int>> outcome,
                                               std::chrono::steady_clock::time_point until) {
    QTimer::singleShot(retry_.retryInterval, &retryContext_, [this, outcome, until] {
        if (outcome->load() == done || std::chrono::steady_clock::now() >= until) return;
        if (outcome->load() == unanswered) {
            enableWhenTheDaemonAnswers(until);
        } else {
            checkEnablingLater(outcome, until);  // still queued behind the worker's other calls
        }
    });
}

void IBusInputMethodSystem::openInputSourcesSettings() {
    QString program = QStandardPaths::findExecutable(QStringLiteral("ibus-setup"));
    if (!program.isEmpty()) desktop_->launch(program.toStdString(), {});
}

void IBusInputMethodSystem::openPrivacySettings() {
    // Posting synthetic keys needs no permission page on an X11 desktop.
}

}  // namespace fennow
