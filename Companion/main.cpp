// TalvixFennow: the companion program. It creates and starts the coordinator, runs Qt's event loop
// and stops the coordinator on SIGINT, SIGTERM or quit. With a reachable display it shows its tray
// icon and windows; without one it runs without windows. Either way it writes what it serves, and
// every diagnostic event, to standard error, one line each (control characters, which a phone's
// strings may hold, escaped). Closing its window (without a tray) leaves it running; Quit ends it.
// One companion runs per user: a second start asks the running one to bring its window forward (with
// --pair, its pairing window) and exits with status 0. A running one without a display opens a pairing
// window for a second --pair start and hands it the URI (and PIN) to print; asked for its window, it
// has none: the second start says so and exits with status 1, as when the running one does not answer.
//
//   TalvixFennow [--pair]
//     --pair   open a pairing window at start and print its pairing URI to standard output, and its
//              PIN where the window shows one (with Bluetooth); they carry the pairing secret: they
//              are printed only then (or by a second --pair start, for the window a running companion
//              without a display opened for it), never for a window opened from the tray

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Companion/Host/LinuxHostServices.h"
#include "Companion/LogText.h"
#include "Companion/MacFennowCoordinator.h"
#include "FennowBuildConfig.h"
#include "FennowHost/GLibWorker.h"
#include "Views/CompanionApplication.h"
#include "Views/FennowUserInterface.h"
#include "Views/RunningInstance.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

void logLine(const std::string& line) {
    std::fprintf(stderr, "TalvixFennow: %s\n", fennow::escapedForLog(line).c_str());
    std::fflush(stderr);
}

std::string describe(const fennow::FennowDiagnosticEvent& event) {
    std::string line = "event ";
    line += fennow::toString(event.category);
    if (event.statusCode) line += " " + *event.statusCode;
    if (event.messageType) line += " type=" + std::to_string(static_cast<int>(*event.messageType));
    if (event.byteCount) line += " bytes=" + std::to_string(*event.byteCount);
    if (event.transportMode) line += " transport=" + std::string(fennow::toString(*event.transportMode));
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // Buffers of a megabyte or more (a clipboard picture, the copies Qt makes while serving it) get pages
    // of their own, given back when freed. glibc would otherwise raise that limit after each large free
    // and keep the next picture's 16 MB in its heap for good.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    bool pairAtStart = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pair") == 0) {
            pairAtStart = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: TalvixFennow [--pair]\n"
                        "  --pair  open a pairing window and print its pairing URI and PIN\n");
            return 0;
        } else {
            std::fprintf(stderr, "TalvixFennow: unknown argument %s (try --help)\n", argv[i]);
            return 2;
        }
    }

    // A widget application when a display can be reached; otherwise a GUI application on the offscreen
    // platform, without windows (the clipboard service needs a GUI application).
    const auto app = fennow::makeCompanionApplication(argc, argv);
    QCoreApplication::setApplicationName("TalvixFennow");
    QCoreApplication::setApplicationVersion(FENNOW_VERSION);

    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("TalvixFennow: pipe2");
        return 1;
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, app.get(), [] {
        char buffer[16];
        while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    logLine(std::string("version ") + FENNOW_VERSION);
    // The desktop services' workers start with the coordinator (below): until then this thread alone uses
    // GLib (the coordinator's keychain asks libsecret as it is built).
    fennow::GLibWorker::holdStarts();
    fennow::LinuxHostServices host = fennow::makeLinuxHostServices();
    host.monitor->setDisplayStatusHandler([](fennow::DisplayServerStatus status) {
        switch (status) {
            case fennow::DisplayServerStatus::available: logLine("display: X server reachable"); break;
            case fennow::DisplayServerStatus::unavailable: logLine("display: no X server; no keys or pastes"); break;
            case fennow::DisplayServerStatus::waylandOnly:
                logLine("display: Wayland without an X server; no frontmost window, keys or pastes");
                break;
            case fennow::DisplayServerStatus::lost: logLine("display: the X server went away"); break;
        }
    });
    fennow::MacFennowCoordinator::Environment environment;
    environment.host = host.services;
    fennow::MacFennowCoordinator coordinator(std::move(environment));
    if (!coordinator.isAnotherCompanionRunning() && !coordinator.isBluetoothAvailable()) logLine("Bluetooth: no usable stack on this machine; serving the LAN only");

    QObject::connect(&coordinator, &fennow::MacFennowCoordinator::diagnosticEventRecorded,
                     [](const fennow::FennowDiagnosticEvent& event) { logLine(describe(event)); });
    bool stopping = false;
    QObject::connect(&coordinator, &fennow::MacFennowCoordinator::listeningPortChanged,
                     [&coordinator, &stopping](const fennow::OptionalPort& port) {
                         if (port) {
                             std::string hosts;
                             for (const auto& host : coordinator.advertisedLANHosts()) {
                                 hosts += (hosts.empty() ? "" : ", ") + host.toStdString();
                             }
                             logLine("LAN: listening on port " + std::to_string(*port) +
                                     (hosts.empty() ? std::string() : " (addresses " + hosts + ")"));
                         } else if (stopping) {
                             logLine("LAN: stopped");
                         } else if (coordinator.pairedDevices().isEmpty() && !coordinator.activePairing()) {
                             logLine("LAN: not listening (no paired phone and no pairing window)");
                         } else {
                             logLine("LAN: not listening");  // the reason follows when it failed
                         }
                     });
    QObject::connect(&coordinator, &fennow::MacFennowCoordinator::pairingErrorMessageChanged,
                     [](const QString& message) {
                         if (!message.isEmpty()) logLine("LAN: " + message.toStdString());
                     });
    QObject::connect(&coordinator, &fennow::MacFennowCoordinator::connectionStatusChanged,
                     [](const fennow::MacConnectionStatus& status) {
                         if (status.isConnected()) {
                             logLine("phone connected: " + status.deviceName + " over " +
                                     std::string(fennow::toString(status.transport)));
                         } else {
                             logLine("phone disconnected");
                         }
                     });
    QObject::connect(&coordinator, &fennow::MacFennowCoordinator::pairedDevicesChanged,
                     [](const fennow::PairedDeviceRecordList& devices) {
                         logLine("paired phones: " + std::to_string(devices.size()));
                     });
    // Without a display there is no tray icon to point to: only --pair.
    const bool windowed = qobject_cast<QApplication*>(app.get()) != nullptr;
    QObject::connect(&coordinator, &fennow::MacFennowCoordinator::pairedDevicesChanged,
                     [pairAtStart, windowed, hinted = false](const fennow::PairedDeviceRecordList& devices) mutable {
                         if (hinted || pairAtStart || !devices.isEmpty()) return;
                         hinted = true;
                         logLine(std::string("no paired phone: to pair one, ") +
                                 (windowed ? "choose \"Pair Phone\" in the tray icon's popover, or " : "") +
                                 "start with --pair (prints the pairing URI)");
                     });
    // The URI and the PIN carry the pairing secret: printed for the window --pair opened, and only then.
    bool printPairing = pairAtStart;
    // Second --pair starts, when this one has no display, waiting for the window opened for them.
    std::vector<fennow::InstanceRequestServer::Reply> pairingReplies;
    QObject::connect(&coordinator, &fennow::MacFennowCoordinator::isPreparingPairingChanged,
                     [&coordinator, &printPairing, &pairingReplies](bool preparing) {
                         if (preparing || coordinator.isPreparingPairing()) return;
                         if (!coordinator.activePairing()) {
                             for (const auto& reply : std::exchange(pairingReplies, {})) {
                                 reply({fennow::InstanceAnswer::failed, {}, {}});
                             }
                             return;
                         }
                         const auto uri = coordinator.pairingURI().toStdString();
                         // The PIN pairs over Bluetooth alone: printed where the window shows it.
                         const auto pin =
                             coordinator.isBluetoothAvailable() ? coordinator.pairingPIN().toStdString() : std::string();
                         if (std::exchange(printPairing, false)) {
                             std::printf("Pairing URI: %s\n", uri.c_str());
                             if (!pin.empty()) std::printf("PIN: %s\n", pin.c_str());
                             std::fflush(stdout);
                         }
                         for (const auto& reply : std::exchange(pairingReplies, {})) {
                             reply({fennow::InstanceAnswer::pairing, uri, pin});
                         }
                         logLine("pairing window open for " + std::to_string(coordinator.pairingSecondsRemaining()) +
                                 " s");
                     });
    QObject::connect(&coordinator, &fennow::MacFennowCoordinator::activePairingChanged,
                     [](const fennow::OptionalPairingPayload& pairing) {
                         if (!pairing) logLine("pairing window closed");
                     });
    QObject::connect(app.get(), &QCoreApplication::aboutToQuit, &coordinator, [&coordinator, &stopping] {
        logLine("stopping");
        stopping = true;
        coordinator.stop();
    });

    fennow::GLibWorker::startHeldWorkers();
    coordinator.start();
    const QString instancePath = fennow::instanceSocketPath(coordinator.ipcSocketPath());
    if (coordinator.isAnotherCompanionRunning()) {
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
        const std::string running =
            "another TalvixFennow is already running for this user (it serves " + coordinator.ipcSocketPath() + ")";
        // A pairing window takes the running one a moment (its listener starts anew): --pair waits longer.
        const auto reply = fennow::askRunningInstance(
            instancePath, pairAtStart ? fennow::InstanceRequest::pair : fennow::InstanceRequest::show,
            pairAtStart ? 30'000 : 5'000);
        switch (reply.answer) {
            case fennow::InstanceAnswer::shown:
                logLine(running + "; it shows its " + (pairAtStart ? "pairing window" : "window") + ", this one ends");
                return 0;
            case fennow::InstanceAnswer::pairing:
                std::printf("Pairing URI: %s\n", reply.pairingURI.c_str());
                if (!reply.pairingPIN.empty()) std::printf("PIN: %s\n", reply.pairingPIN.c_str());
                std::fflush(stdout);
                logLine(running + " without windows; it opened a pairing window for this start, this one ends");
                return 0;
            case fennow::InstanceAnswer::noWindow:
                logLine(running + " without windows (start with --pair to get a pairing URI from it); this one ends");
                return 1;
            case fennow::InstanceAnswer::failed:
                logLine(running + "; its pairing window closed before it was ready, this one ends");
                return 1;
            case fennow::InstanceAnswer::unreachable:
                break;
        }
        logLine(running + "; it did not answer, this one ends");
        return 1;
    }

    if (coordinator.isSingleInstanceCheckOff()) {
        logLine("the single-instance lock is off: " + coordinator.ipcSocketPath() +
                ".lock cannot be locked on this file system and $XDG_RUNTIME_DIR offers no lock either; a second "
                "TalvixFennow is stopped only once this one answers on its socket");
    }

    // The tray icon, the popover and the windows, when there is a display.
    const auto userInterface = fennow::makeUserInterfaceIfDisplayed(coordinator);
    if (userInterface) {
        logLine(userInterface->isUsingTray() ? "user interface: icon in the system tray"
                                             : "user interface: no system tray; the menu is a window");
        QObject::connect(userInterface.get(), &fennow::FennowUserInterface::windowClosed, [] {
            logLine("window closed; still serving (start TalvixFennow again to open it, or choose Quit in it to end)");
        });
    }
    // A second start asks this one for its window.
    fennow::InstanceRequestServer instanceServer(
        instancePath, [&userInterface, &coordinator, &pairingReplies](fennow::InstanceRequest request,
                                                                      fennow::InstanceRequestServer::Reply reply) {
            if (userInterface) {
                userInterface->bringForward(request == fennow::InstanceRequest::pair);
                reply({fennow::InstanceAnswer::shown, {}, {}});
            } else if (request == fennow::InstanceRequest::pair) {
                // No window to show the code in: the second start prints the URI once the window is ready.
                logLine("a second start asks for a pairing window");
                pairingReplies.push_back(std::move(reply));
                coordinator.generatePairingPayload();
            } else {
                reply({fennow::InstanceAnswer::noWindow, {}, {}});
            }
        });
    QObject::connect(&instanceServer, &fennow::InstanceRequestServer::acceptingPaused, [](int error) {
        logLine("a second start's request waits: accepting failed (" + std::string(std::strerror(error)) +
                "), trying again shortly");
    });
    if (!instanceServer.listen()) logLine("a second start cannot reach this one (no socket at " +
                                          instancePath.toStdString() + ")");

    logLine("listening for the input method on " + coordinator.ipcSocketPath());
    if (pairAtStart) coordinator.generatePairingPayload();

    const int status = QCoreApplication::exec();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    return status;
}
