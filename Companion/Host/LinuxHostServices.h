#pragma once
// The companion's real desktop services, built and linked together: what the coordinator is given in
// its environment's `host`.

#include <filesystem>
#include <memory>

#include "Companion/Host/LinuxHostContextMonitor.h"
#include "Companion/Host/LinuxHostSystemState.h"
#include "Companion/HostServices.h"

namespace fennow {

struct LinuxHostServices {
    HostServices services;
    /// Our input method reports whether the focused field takes a password or PIN; it goes here.
    std::shared_ptr<LinuxHostSystemState> systemState;
    /// For display-status reports (an X server that went away).
    std::shared_ptr<LinuxHostContextMonitor> monitor;
};

/// The component description that ships with the program: the installed one
/// (<prefix>/share/ibus/component/talvixfennow.xml beside <prefix>/bin) or the build tree's
/// (InputMethod/ibus-component/talvixfennow.xml); the installed location when neither exists.
std::filesystem::path shippedInputMethodDescription();

/// X11 + XTest, IBus, logind / ScreenSaver, the Qt clipboard (needs a QGuiApplication for pastes).
LinuxHostServices makeLinuxHostServices(std::filesystem::path inputMethodDescription = shippedInputMethodDescription());

}  // namespace fennow
