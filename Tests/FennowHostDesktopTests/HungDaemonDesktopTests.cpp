// The companion's host services while the desktop's daemons do not answer: an IBus address and a
// system bus whose sockets accept and never answer, then an ibus-daemon that comes up there, is
// stopped (SIGSTOP) in the middle and goes on again. The main loop's calls must return at once
// throughout; the daemon's state is picked up once it answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <cstdlib>
#include <future>
#include <thread>

#include "Companion/Host/LinuxHostServices.h"
#include "DesktopTestSupport.h"
#include "FennowProtocol/FennowConstants.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A socket that takes connections into its backlog and never answers them.
class SilentSocket {
public:
    explicit SilentSocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd_, 64);
    }
    ~SilentSocket() { close(); }
    void close() {
        if (fd_ < 0) return;
        ::close(fd_);
        ::unlink(path_.c_str());
        fd_ = -1;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Ends the test run when a call on the main loop does not come back at all.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!condition_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "FAIL: a host service call blocked the main loop for %llds\n",
                               static_cast<long long>(limit.count()));
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        condition_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool done_ = false;
    std::thread thread_;
};

// What the coordinator asks on the main loop: at start, in every poll and for every phone message.
Clock::duration longestMainLoopCall(LinuxHostServices& host) {
    Clock::duration longest{};
    auto timed = [&](const std::function<void()>& call) {
        auto begin = Clock::now();
        call();
        longest = std::max(longest, Clock::now() - begin);
    };
    timed([&] { host.services.inputMethod->isInputMethodInstalled(); });
    timed([&] { host.services.inputMethod->registerAndEnableInputMethod(); });
    timed([&] { host.services.inputMethod->isFennowInputMethodEnabled(); });
    timed([&] { host.services.hostMonitor->pollNow(); });
    timed([&] { host.services.system->isSecureInputEnabled(); });
    timed([&] { host.services.autoTakeover->ensureFennowInputSourceActiveIfEnabled(); });
    timed([&] { host.services.hostMonitor->pollNow(); });
    return longest;
}

TEST(HungDaemonDesktop, NoCallWaitsForADaemonAndADaemonThatComesIsPickedUp) {
    if (QStandardPaths::findExecutable(QStringLiteral("ibus-daemon")).isEmpty()) GTEST_SKIP() << "no ibus-daemon";
    if (!qgetenv("IBUS_ADDRESS").isEmpty()) GTEST_SKIP() << "an ibus-daemon of the session is running";
    const std::string ours(FennowConstants::macIMBundleID);
    QTemporaryDir dir;
    const std::string ibusSocket = dir.filePath(QStringLiteral("ibus")).toStdString();
    const std::string systemSocket = dir.filePath(QStringLiteral("system")).toStdString();
    SilentSocket silentIBus(ibusSocket);
    SilentSocket silentSystemBus(systemSocket);
    qputenv("IBUS_ADDRESS", QByteArray("unix:path=") + ibusSocket.c_str());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", QByteArray("unix:path=") + systemSocket.c_str());

    LinuxHostServices host = makeLinuxHostServices(FENNOW_STANDIN_COMPONENT);
    {
        Watchdog watchdog(20s);
        host.services.hostMonitor->start();
        // Longer than a poll takes with answering daemons, far shorter than any daemon time limit.
        for (int round = 0; round < 3; ++round) EXPECT_LT(longestMainLoopCall(host), 150ms);
        EXPECT_FALSE(host.services.hostMonitor->pollNow().imeActive);
    }

    // A daemon comes up at the address: its engines and its global engine show up.
    silentIBus.close();
    testing::OwnIBusDaemon daemon(QString::fromStdString(ibusSocket),
                     QString::fromStdString(std::filesystem::path(FENNOW_STANDIN_COMPONENT).parent_path() / "components"));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(testing::waitUntil([&] {
        host.services.autoTakeover->ensureFennowInputSourceActiveIfEnabled();  // phone text arrives
        return host.services.hostMonitor->pollNow().imeActive;
    }, 20s));

    // Stopped mid-session: the calls still come back at once, with the last known state.
    daemon.signal(SIGSTOP);
    {
        Watchdog watchdog(20s);
        auto until = Clock::now() + 1500ms;
        while (Clock::now() < until) {
            EXPECT_LT(longestMainLoopCall(host), 150ms);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        host.services.autoTakeover->restorePreviousInputSourceIfNeeded();
        EXPECT_LT(longestMainLoopCall(host), 150ms);
    }
    // Going on again: a switch made by another client shows up.
    daemon.signal(SIGCONT);
    EXPECT_TRUE(testing::waitUntil([&] {
        return QProcess::execute(QStringLiteral("ibus"), {QStringLiteral("engine"), QStringLiteral("xkb:us::eng")}) == 0;
    }, 20s));
    EXPECT_TRUE(testing::waitUntil([&] { return !host.services.hostMonitor->pollNow().imeActive; }, 20s));
    host.services.hostMonitor->stop();
}

}  // namespace
}  // namespace fennow
