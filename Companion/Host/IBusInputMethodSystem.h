#pragma once
// The input method as IBus knows it. Installed: our component description is in one of IBus's
// component folders, intact, with its program present (or the daemon already lists our engine).
// Installing copies the description that ships with the program there, repairing a stale copy; the
// daemon reads it when it starts next (it is never restarted from here). Enabled: one of our engines
// is in the user's list of input sources. Settings: the IBus preferences program, started without a
// shell; there is no Accessibility page on Linux.
//
// Enabling with the daemon's own answers (the picture does not know our engines yet) is tried again
// while the daemon's list of engines does not answer (a busy machine), every `retryInterval`, for
// `retryFor`.

#include <QObject>
#include <atomic>
#include <chrono>
#include <memory>

#include "Companion/HostServices.h"
#include "FennowHost/DesktopActions.h"
#include "FennowHost/IBusComponentInstaller.h"
#include "FennowHost/InputSourceService.h"

namespace fennow {

class IBusInputMethodSystem final : public InputMethodSystem {
public:
    struct Retry {
        std::chrono::milliseconds retryInterval{2000};
        std::chrono::milliseconds retryFor{60000};
    };
    IBusInputMethodSystem(std::shared_ptr<InputSourceService> inputSources, IBusComponentInstaller installer,
                          std::shared_ptr<DesktopActions> desktop);
    IBusInputMethodSystem(std::shared_ptr<InputSourceService> inputSources, IBusComponentInstaller installer,
                          std::shared_ptr<DesktopActions> desktop, Retry retry);

    bool isInputMethodInstalled() override;
    bool isFennowInputMethodEnabled() override;
    InputMethodInstallOutcome installInputMethodBundle() override;
    bool registerAndEnableInputMethod() override;
    void openInputSourcesSettings() override;
    void openPrivacySettings() override;

private:
    void enableWhenTheDaemonAnswers(std::chrono::steady_clock::time_point until);
    void checkEnablingLater(std::shared_ptr<std::atomic<int>> outcome, std::chrono::steady_clock::time_point until);

    std::shared_ptr<InputSourceService> inputSources_;
    IBusComponentInstaller installer_;
    std::shared_ptr<DesktopActions> desktop_;
    Retry retry_;
    QObject retryContext_;  // the retry's timers end with this object
};

}  // namespace fennow
