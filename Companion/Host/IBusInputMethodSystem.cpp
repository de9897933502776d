#include "Companion/Host/IBusInputMethodSystem.h"

#include <QStandardPaths>
#include <QString>

#include "Companion/Host/InputSourceRules.h"

namespace fennow {

IBusInputMethodSystem::IBusInputMethodSystem(std::shared_ptr<InputSourceService> inputSources,
                                             IBusComponentInstaller installer, std::shared_ptr<DesktopActions> desktop)
    : inputSources_(std::move(inputSources)), installer_(std::move(installer)), desktop_(std::move(desktop)) {}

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
    // the enabling runs again with the daemon's own answers once they come.
    bool enabled = InputSourceRules::enableFennowInputSources(*inputSources_);
    if (!enabled) {
        inputSources_->performInBackground(
            [](InputSourceService& service) { InputSourceRules::enableFennowInputSources(service); });
    }
    return enabled;
}

void IBusInputMethodSystem::openInputSourcesSettings() {
    QString program = QStandardPaths::findExecutable(QStringLiteral("ibus-setup"));
    if (!program.isEmpty()) desktop_->launch(program.toStdString(), {});
}

void IBusInputMethodSystem::openPrivacySettings() {
    // Posting synthetic keys needs no permission page on an X11 desktop.
}

}  // namespace fennow
