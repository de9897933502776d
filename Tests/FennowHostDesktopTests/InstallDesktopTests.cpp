// Installing the input method for IBus against the test's own ibus-daemon, restarted in the middle.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <fstream>
#include <sstream>

#include "Companion/Host/IBusInputMethodSystem.h"
#include "DesktopTestSupport.h"
#include "FennowHost/IBusInputSourceService.h"
#include "FennowProtocol/FennowConstants.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(InstallDesktop, InstallsRepairsAndEnablesAcrossADaemonRestart) {
    if (QStandardPaths::findExecutable(QStringLiteral("ibus-daemon")).isEmpty()) GTEST_SKIP() << "no ibus-daemon";
    // This test starts and restarts a daemon of its own (ctest FennowHost.Install).
    if (!qgetenv("IBUS_ADDRESS").isEmpty()) GTEST_SKIP() << "an ibus-daemon of the session is running";
    QTemporaryDir dir;
    std::filesystem::path root = dir.path().toStdString();
    const std::string ours(FennowConstants::macIMBundleID);
    // The stand-in's description, as the program would ship its own.
    std::filesystem::create_directories(root / "shipped");
    std::filesystem::path shipped = root / "shipped" / "talvixfennow.xml";
    std::filesystem::copy_file(FENNOW_STANDIN_COMPONENT, shipped);
    std::filesystem::path components = root / "components";
    qputenv("IBUS_COMPONENT_PATH", QByteArray("/usr/share/ibus/component:") + components.c_str());
    QString socket = QString::fromStdString((root / "ibus_socket").string());
    qputenv("IBUS_ADDRESS", ("unix:path=" + socket).toUtf8());

    testing::OwnIBusDaemon daemon(socket);
    ASSERT_TRUE(daemon.start());
    // Time limits no busy machine reaches: what is checked here is the installation, not the daemon's speed.
    auto ibus = std::make_shared<IBusInputSourceService>(10s, 10s, 10s);
    ASSERT_TRUE(testing::waitUntil([&] { return ibus->isReachable(); }, 10s));
    IBusInputMethodSystem system(ibus, IBusComponentInstaller(shipped), std::make_shared<FreedesktopDesktopActions>());
    EXPECT_FALSE(system.isInputMethodInstalled());
    EXPECT_FALSE(system.registerAndEnableInputMethod());

    EXPECT_EQ(system.installInputMethodBundle().kind, InputMethodInstallOutcome::Kind::installed);
    EXPECT_EQ(readFile(components / "talvixfennow.xml"), readFile(shipped));
    EXPECT_TRUE(system.isInputMethodInstalled());
    // The running daemon reads new descriptions only when it starts.
    EXPECT_FALSE(system.registerAndEnableInputMethod());

    daemon.stop();
    EXPECT_FALSE(testing::waitUntil([&] { return ibus->currentInputSourceID().has_value(); }, 300ms));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(testing::waitUntil([&] { return ibus->isReachable(); }, 10s));
    EXPECT_TRUE(system.registerAndEnableInputMethod());
    EXPECT_TRUE(system.isFennowInputMethodEnabled());

    // A damaged copy is repaired by the next install.
    std::ofstream(components / "talvixfennow.xml") << "<component><exec>/nonexistent</exec>";
    EXPECT_EQ(system.installInputMethodBundle().kind, InputMethodInstallOutcome::Kind::installed);
    EXPECT_EQ(readFile(components / "talvixfennow.xml"), readFile(shipped));

    // Without the description that ships with the program there is nothing to install.
    IBusInputMethodSystem missing(ibus, IBusComponentInstaller(root / "nothing.xml"),
                                  std::make_shared<FreedesktopDesktopActions>());
    EXPECT_EQ(missing.installInputMethodBundle().kind, InputMethodInstallOutcome::Kind::bundleMissing);
    daemon.stop();
}

}  // namespace
}  // namespace fennow
