// Enabling our engine against the session's ibus-daemon: the user's engines stay, first, and the
// engine in use is not switched. And against a daemon of the test's own that answers slowly.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <atomic>
#include <filesystem>

#include "Companion/Host/IBusInputMethodSystem.h"
#include "Companion/Host/LinuxHostServices.h"
#include "DesktopTestSupport.h"
#include "FennowHost/IBusInputSourceService.h"
#include "FennowProtocol/FennowConstants.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;

// Through the gsettings tool, as a user's settings program would (the same dconf database).
std::vector<std::string> preloadEngines() {
    QProcess gsettings;
    gsettings.start(QStringLiteral("gsettings"), {QStringLiteral("get"), QStringLiteral("org.freedesktop.ibus.general"),
                                                  QStringLiteral("preload-engines")});
    gsettings.waitForFinished(10000);
    // "@as []" or "['a', 'b']"
    std::vector<std::string> names;
    const QString text = QString::fromUtf8(gsettings.readAllStandardOutput());
    for (const QString& piece : text.split(QLatin1Char('\''))) {
        if (!piece.isEmpty() && !piece.contains(QLatin1Char('[')) && !piece.contains(QLatin1Char(']')) &&
            piece.trimmed() != QLatin1String(",")) {
            names.push_back(piece.toStdString());
        }
    }
    return names;
}

void setPreloadEngines(const std::vector<std::string>& names) {
    QString list = QStringLiteral("@as [");
    for (std::size_t i = 0; i < names.size(); ++i) {
        list += (i ? QStringLiteral(", '") : QStringLiteral("'")) + QString::fromStdString(names[i]) + QLatin1Char('\'');
    }
    list += QLatin1Char(']');
    ASSERT_EQ(QProcess::execute(QStringLiteral("gsettings"), {QStringLiteral("set"),
                                                             QStringLiteral("org.freedesktop.ibus.general"),
                                                             QStringLiteral("preload-engines"), list}),
              0);
}

TEST(EnableDesktop, OurEngineJoinsTheUsersListWithoutTakingTheKeyboard) {
    if (qgetenv("IBUS_ADDRESS").isEmpty()) GTEST_SKIP() << "no ibus-daemon";
    const std::string ours(FennowConstants::macIMBundleID);
    struct Case {
        std::vector<std::string> before;
        std::string inUse;  // the global engine while we enable ours
        std::vector<std::string> after;
    };
    // An empty list means "the keyboard layout" (Xvfb's is us): that engine is written first.
    const Case cases[] = {
        {{}, "", {"xkb:us::eng", ours}},
        {{}, "xkb:fr::fra", {"xkb:fr::fra", ours}},
        {{"xkb:fr::fra", "xkb:de::deu"}, "xkb:de::deu", {"xkb:fr::fra", "xkb:de::deu", ours}},
        {{"xkb:fr::fra", ours}, "xkb:fr::fra", {"xkb:fr::fra", ours}},
        // Ours in use with an empty list (left so by a takeover): the keyboard layout's engine still comes first.
        {{}, ours, {"xkb:us::eng", ours}},
    };
    // Time limits no busy machine reaches: what is checked here is the lists, not the daemon's speed.
    auto ibus = std::make_shared<IBusInputSourceService>(10s, 10s, 10s);
    ASSERT_TRUE(testing::waitUntil([&] {
        auto all = ibus->listInputSources(true);
        return std::any_of(all.begin(), all.end(), [&](const auto& s) { return s.identifier == ours; });
    }));
    IBusInputMethodSystem system(ibus, IBusComponentInstaller(FENNOW_STANDIN_COMPONENT),
                                 std::make_shared<FreedesktopDesktopActions>());
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.before) + " in use: " + c.inUse);
        setPreloadEngines(c.before);
        if (!c.inUse.empty()) {
            ASSERT_TRUE(ibus->selectInputSource(c.inUse));
        }
        auto inUse = ibus->currentInputSourceID();

        EXPECT_TRUE(system.registerAndEnableInputMethod());
        EXPECT_EQ(preloadEngines(), c.after);
        EXPECT_EQ(ibus->currentInputSourceID(), inUse);
        auto enabled = ibus->listInputSources(false);
        std::vector<std::string> names;
        for (const auto& s : enabled) names.push_back(s.identifier);
        EXPECT_EQ(names, c.after);
    }
    setPreloadEngines({});
}

// A loaded machine leaves the daemon waiting for the processor: here it is stopped for 1 s of every 1.1 s.
// The enabling the companion starts with (through its input-source worker, the program's time limits)
// still ends with our engine after the user's keyboard.
TEST(SlowDaemonDesktop, EnablingAtStartEndsWithOurEngineAfterTheUsersKeyboard) {
    if (QStandardPaths::findExecutable(QStringLiteral("ibus-daemon")).isEmpty()) GTEST_SKIP() << "no ibus-daemon";
    // This test starts a daemon of its own (ctest FennowHost.SlowDaemon).
    if (!qgetenv("IBUS_ADDRESS").isEmpty()) GTEST_SKIP() << "an ibus-daemon of the session is running";
    const std::string ours(FennowConstants::macIMBundleID);
    QTemporaryDir dir;
    const QString socket = dir.filePath(QStringLiteral("ibus"));
    qputenv("IBUS_ADDRESS", ("unix:path=" + socket).toUtf8());
    const auto components = std::filesystem::path(FENNOW_STANDIN_COMPONENT).parent_path() / "components";
    testing::OwnIBusDaemon daemon(socket, QString::fromStdString(components.string()));
    ASSERT_TRUE(daemon.start());
    setPreloadEngines({});
    IBusInputSourceService patient(10s, 10s, 10s);
    ASSERT_TRUE(testing::waitUntil(
        [&] {
            auto all = patient.listInputSources(true);
            return std::any_of(all.begin(), all.end(), [&](const auto& s) { return s.identifier == ours; });
        },
        30s));

    std::atomic<bool> slowing{true};
    std::thread slower([&] {
        while (slowing) {
            daemon.signal(SIGSTOP);
            std::this_thread::sleep_for(1000ms);
            daemon.signal(SIGCONT);
            std::this_thread::sleep_for(100ms);
        }
    });
    LinuxHostServices host = makeLinuxHostServices(FENNOW_STANDIN_COMPONENT);
    host.services.inputMethod->registerAndEnableInputMethod();
    const std::vector<std::string> expected{"xkb:us::eng", ours};
    EXPECT_TRUE(testing::waitUntil([&] { return preloadEngines() == expected; }, 60s))
        << ::testing::PrintToString(preloadEngines());
    slowing = false;
    slower.join();
    setPreloadEngines({});
}

}  // namespace
}  // namespace fennow
