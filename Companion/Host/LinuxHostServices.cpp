/*
 * Builds the companion's desktop services and wires them to one another. The workers behind the
 * session lock, the password field and the input sources announce changes to the context monitor,
 * which polls them on the main loop and in turn switches their regular refreshes on and off. The
 * key poster and the media injector read the monitor's last snapshot to learn what kind of window
 * is in front. The monitor has to exist before its poll requester can be handed to the workers, so
 * construction order matters here.
 */
#include "Companion/Host/LinuxHostServices.h"

#include <QCoreApplication>

#include "Companion/Host/IBusAutoTakeover.h"
#include "Companion/Host/IBusInputMethodSystem.h"
#include "Companion/Host/LinuxKeyEventPoster.h"
#include "Companion/Host/LinuxSmartMediaInjector.h"
#include "Companion/MacPreferences.h"
#include "FennowHost/BackgroundInputSourceService.h"
#include "FennowHost/DesktopActions.h"
#include "FennowHost/IBusInputSourceService.h"
#include "FennowHost/PasswordFieldMonitor.h"
#include "FennowHost/QtHostClipboard.h"
#include "FennowHost/SessionLockMonitor.h"
#include "FennowHost/X11FrontmostApplicationSource.h"
#include "FennowHost/XTestSyntheticKeyboard.h"
#include "FennowSync/MediaCacheManager.h"

namespace fennow {

std::filesystem::path shippedInputMethodDescription() {
    // Without a Qt application object there is no program directory to ask for, so /usr/bin stands
    // in for it.
    std::filesystem::path programFolder = QCoreApplication::instance() != nullptr
                                              ? std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())
                                              : std::filesystem::path("/usr/bin");
    // A program in /usr/bin gives /usr/share/ibus/component/talvixfennow.xml here, and
    // /usr/InputMethod/ibus-component/talvixfennow.xml as the second candidate.
    const std::filesystem::path installed = programFolder.parent_path() / "share/ibus/component/talvixfennow.xml";
    const std::filesystem::path buildTree = programFolder.parent_path() / "InputMethod/ibus-component/talvixfennow.xml";
    // The error_code overloads keep an unreadable folder from throwing: an error counts as "does
    // not exist" and the search moves on.
    std::error_code ec;
    if (std::filesystem::exists(installed, ec)) return installed;
    if (std::filesystem::exists(buildTree, ec)) return buildTree;
    return installed;
}

LinuxHostServices makeLinuxHostServices(std::filesystem::path inputMethodDescription) {
    auto frontmost = std::make_shared<X11FrontmostApplicationSource>(
        std::make_shared<const DesktopEntryIndex>(DesktopEntryIndex::loadFromDataDirs()));
    auto keyboard = std::make_shared<XTestSyntheticKeyboard>();
    // IBus, logind, the screen saver and the accessibility bus are asked on workers; the main loop reads
    // what they learnt.
    auto inputSources = std::make_shared<BackgroundInputSourceService>([](std::function<void()> changed) {
        auto ibus = std::make_shared<IBusInputSourceService>();
        ibus->setChangeHandler(std::move(changed));
        return ibus;
    });
    auto lock = std::make_shared<DBusSessionLockMonitor>();
    auto passwordField = std::make_shared<AccessibilityPasswordFieldMonitor>();
    // The same keyboard object goes to the system state, the key poster and the injector, so the
    // permission check and the posting ask one source.
    auto system = std::make_shared<LinuxHostSystemState>(lock, keyboard, passwordField);
    auto monitor = std::make_shared<LinuxHostContextMonitor>(frontmost, system, inputSources,
                                                             TargetAppClassifier({}, {}));
    // The snapshot follows the workers' answers as they change; their own regular refreshes run only
    // while a phone is connected.
    lock->setChangeHandler(monitor->pollRequester());
    passwordField->setChangeHandler(monitor->pollRequester());
    inputSources->setChangeHandler(monitor->pollRequester());
    // The lambda holds strong references, so these three services live at least as long as the
    // monitor that stores it.
    monitor->setBackgroundRefresh([lock, passwordField, inputSources](bool on) {
        lock->setRefreshing(on);
        passwordField->setRefreshing(on);
        inputSources->setRefreshing(on);
    });
    // Held weakly, so that the key poster and the injector, which keep this function, do not
    // extend the monitor's life. Once it is gone they get a default snapshot.
    std::weak_ptr<LinuxHostContextMonitor> weakMonitor = monitor;
    auto lastSnapshot = [weakMonitor] {
        auto strong = weakMonitor.lock();
        return strong ? strong->lastSnapshot() : MacHostSnapshot{};
    };

    LinuxHostServices host;
    host.systemState = system;
    host.monitor = monitor;
    host.services.system = system;
    host.services.hostMonitor = monitor;
    auto takeover = std::make_shared<IBusAutoTakeover>(inputSources);
    takeover->keepSourceToRestoreIn(MacPreferences::standardFile().parent_path() / "input-source-to-restore");
    host.services.autoTakeover = takeover;
    host.services.inputMethod = std::make_shared<IBusInputMethodSystem>(
        inputSources, IBusComponentInstaller(std::move(inputMethodDescription)),
        std::make_shared<FreedesktopDesktopActions>());
    // The flag comes from the last snapshot taken, not from a new poll, so asking for it on each
    // key press costs no round trip to the display.
    host.services.keyPoster = std::make_shared<LinuxKeyEventPoster>(
        keyboard, system, [lastSnapshot] { return lastSnapshot().isTerminal; });
    host.services.mediaInjector =
        std::make_shared<LinuxSmartMediaInjector>(
        std::make_shared<QtHostClipboard>(MediaCacheManager::defaultRootDirectory().parent_path() / "clipboard"),
        keyboard, system, lastSnapshot);
    return host;
}

}  // namespace fennow
