// Advertising and browsing the LAN listener through DNS-SD.
//
// NWDnsSdInMemory: the listener and the client over the in-memory DNS-SD double.
// NWDnsSdAvahi: the same against a real avahi-daemon. These run only inside the network namespace
// that NWDnsSdNamespace.sh makes (a private system bus and a daemon confined to its loopback);
// anywhere else they skip, so nothing is ever multicast on a real interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <future>

#include "FennowPlatform/AvahiDnsSd.h"
#include "NWTestSupport.h"

namespace fennow {
namespace {

using testing::ChildProcess;
using testing::makeFrame;
using testing::materialFor;
using testing::nextGuarded;
using testing::RunningServer;

using HostList = std::vector<DiscoveredFennowHost>;

// Reads host lists until one satisfies `predicate`; that list, or nothing when the stream ended or
// the guard passed.
template <typename Predicate>
std::optional<HostList> waitForHosts(const std::shared_ptr<NWFennowClient::HostListStream>& stream,
                                     Predicate predicate) {
    // Lists that do not match are consumed, so a later call on the same stream sees only newer
    // ones. The guard applies to each list separately; a stream that keeps delivering can make the
    // whole wait longer than one guard.
    while (auto list = nextGuarded(stream)) {
        if (predicate(*list)) return list;
    }
    return std::nullopt;
}

// The result points into `hosts` and is valid only while that list exists unchanged; null means
// that no host has this name.
const DiscoveredFennowHost* findHost(const HostList& hosts, const std::string& name) {
    for (const auto& host : hosts) {
        if (host.name == name) return &host;
    }
    return nullptr;
}

// Waits for the listener's advertisement to settle (registered or failed).
NWAdvertisementStatus settledAdvertisement(const std::shared_ptr<NWFennowServer>& server) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kGuard;
    auto status = server->advertisementStatus();
    // Polls every 5 ms. If the deadline passes first, the status returned is still pending, and
    // the caller's check of the kind then fails.
    while (status.kind == NWAdvertisementStatus::Kind::pending && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = server->advertisementStatus();
    }
    return status;
}

// Connects to a browsed host with `material` and checks that frames reach the listener.
// Starts a listener on `dnsSd` that cannot advertise: the failure is reported, and the listener
// serves direct addresses all the same. The running listener is returned for further checks.
RunningServer expectServesWithoutAdvertising(std::shared_ptr<DnsSd> dnsSd) {
    NWFennowServerOptions options;
    options.dnsSd = std::move(dnsSd);
    const auto material = materialFor(6);
    // The listener gets a name, so it does try to advertise; without one the status would be
    // notAdvertised and the failure would go untested.
    RunningServer running = RunningServer::start({material}, options, "Desk", "device-desk");
    const auto status = settledAdvertisement(running.server);
    EXPECT_EQ(status.kind, NWAdvertisementStatus::Kind::failed);
    EXPECT_FALSE(status.message.empty());
    // Connects by address and port, a way that needs no DNS-SD at all.
    auto client = NWFennowClient::connect("127.0.0.1", running.port, material, false, 30);
    EXPECT_NE(running.accept(), nullptr) << "the listener serves direct addresses all the same";
    client->close();
    // Handing the listener back keeps it running after the checks, so that a caller can let the
    // daemon return and watch the same listener.
    return running;
}

void expectConnectThroughBrowse(const DiscoveredFennowHost& host, const TLSPSKMaterial& material,
                                const RunningServer& running, const std::shared_ptr<DnsSd>& dnsSd) {
    // The endpoint names a service and not an address, so connecting has to resolve it first,
    // through `dnsSd`. The Avahi test passes null here.
    auto client = NWFennowClient::connect(host.endpoint, material, true, 30, dnsSd);
    auto server = running.accept();
    // A failed ASSERT leaves only this helper, and the calling test goes on. It also requires a
    // void function, which is why the helper above, with its return value, uses EXPECT.
    ASSERT_NE(server, nullptr);
    const auto hello = makeFrame(MessageType::hello, {'h', 'i'});
    client->send(hello);
    EXPECT_EQ(nextGuarded(server->incomingFrames()), hello);
    client->close();
}

TEST(NWDnsSd, ServiceNamesAreCutToSixtyThreeBytesOnCharacterBoundaries) {
    const std::string han = "\xE6\xA1\x8C";  // one three-byte character
    std::string twentyOneHan;
    // Twenty-one three-byte characters fill the 63 bytes exactly. With "ab" in front only twenty
    // fit, so the expected name has 62 bytes: a character is dropped whole and not cut.
    for (int i = 0; i < 21; ++i) twentyOneHan += han;
    struct Case {
        std::string input;
        std::string expected;
    };
    // In the last case the literal is broken before the "b", because a hex escape takes in the hex
    // digits that follow and would swallow it.
    const std::vector<Case> cases = {
        {"Talvix-Mac", "Talvix-Mac"},
        {std::string(70, 'a'), std::string(63, 'a')},
        {"ab" + twentyOneHan, "ab" + twentyOneHan.substr(0, 60)},  // the 21st character would end at byte 65
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},                       // invalid bytes become U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(DnsSd::serviceNameForDNS(c.input), c.expected) << c.input;
    // An empty domain and one with a trailing dot both end up as "local", so endpoints built from
    // either form compare equal.
    EXPECT_EQ(DnsSd::normalizedDomain(""), "local");
    EXPECT_EQ(DnsSd::normalizedDomain("local."), "local");
}

TEST(NWDnsSdInMemory, AdvertiseBrowseConnectAndWithdraw) {
    auto dnsSd = InMemoryDnsSd::create();
    NWFennowServerOptions options;
    // The three listeners and the browsing client share this one double, which is how the client
    // gets to see them.
    options.dnsSd = dnsSd;
    const auto material = materialFor(6);
    RunningServer desk = RunningServer::start({material}, options, "Desk", "device-desk");
    // Started without a device ID, so its TXT record carries only the version entry and the
    // browsed host has no deviceID.
    RunningServer laptop = RunningServer::start({materialFor(7)}, options, "Laptop", std::nullopt);
    RunningServer hidden = RunningServer::start({materialFor(8)}, options, std::nullopt, "device-hidden");

    EXPECT_EQ(settledAdvertisement(desk.server).kind, NWAdvertisementStatus::Kind::advertised);
    EXPECT_EQ(hidden.server->advertisementStatus().kind, NWAdvertisementStatus::Kind::notAdvertised);
    const auto advertised = dnsSd->advertisedServices();
    // Must stop the test on failure, since the lines below index both entries.
    ASSERT_EQ(advertised.size(), 2u) << "no name, no advertisement";
    EXPECT_EQ(advertised[0].type, "_talvix-fennow._tcp");
    EXPECT_EQ(advertised[0].port, desk.port);
    EXPECT_EQ(advertised[0].txt, (DnsSdTxtRecord{{"v", "1"}, {"id", "device-desk"}}));
    EXPECT_EQ(advertised[1].txt, (DnsSdTxtRecord{{"v", "1"}}));

    auto client = NWFennowClient::create(dnsSd);
    auto stream = client->browseBonjourHosts(true);
    // Hosts may turn up one at a time, so lists with only one of them are passed over.
    auto hosts = waitForHosts(stream, [](const HostList& list) { return list.size() == 2; });
    ASSERT_TRUE(hosts);
    // These pointers refer to elements of `hosts`, which therefore has to stay untouched until the
    // connection check is done.
    const auto* deskHost = findHost(*hosts, "Desk");
    const auto* laptopHost = findHost(*hosts, "Laptop");
    ASSERT_TRUE(deskHost && laptopHost);
    EXPECT_EQ(deskHost->deviceID, "device-desk");
    EXPECT_EQ(laptopHost->deviceID, std::nullopt);
    EXPECT_EQ(deskHost->endpoint, NWEndpoint::service("Desk", "_talvix-fennow._tcp", "local"));
    // The material has to be the one the Desk listener was started with; Laptop was given a
    // different one.
    expectConnectThroughBrowse(*deskHost, material, desk, dnsSd);

    desk.server->stop();
    laptop.server->stop();
    // A list with just one host may come between the two stops; the predicate skips it.
    EXPECT_TRUE(waitForHosts(stream, [](const HostList& list) { return list.empty(); }))
        << "an empty list once the last desktop is gone";
    client->stopBrowsing();
    EXPECT_TRUE(testing::endsGuarded(stream));
}

TEST(NWDnsSdInMemory, ListenerServesWithoutADaemonAndAdvertisesWhenItReturns) {
    auto dnsSd = InMemoryDnsSd::create();
    // Set before the listener starts, so that its first attempt to advertise already fails.
    dnsSd->setReachable(false);
    RunningServer running = expectServesWithoutAdvertising(dnsSd);

    std::promise<NWAdvertisementStatus> back;
    // Installed before the daemon comes back, so the report cannot be missed. Other kinds are
    // ignored and leave the promise unset.
    running.server->setAdvertisementHandler([&back](const NWAdvertisementStatus& s) {
        if (s.kind == NWAdvertisementStatus::Kind::advertised) back.set_value(s);
    });
    dnsSd->setReachable(true);
    // Taking the future only now loses nothing: the promise keeps a value that was set earlier.
    auto future = back.get_future();
    ASSERT_EQ(future.wait_for(testing::kGuard), std::future_status::ready);
    EXPECT_EQ(future.get().serviceName, "Desk");
}

TEST(NWDnsSdInMemory, EachBrowseKeepsItsOwnStream) {
    auto dnsSd = InMemoryDnsSd::create();
    auto client = NWFennowClient::create(dnsSd);
    auto first = client->browseBonjourHosts(false);
    auto second = client->browseBonjourHosts(false);  // replaces the stored browse, not the first stream
    NWFennowServerOptions options;
    options.dnsSd = dnsSd;
    // Started after both browses, so each of them has to pass on a service that appears later, not
    // just what was there when it began.
    RunningServer desk = RunningServer::start({materialFor(6)}, options, "Desk", "device-desk");
    const auto hasDesk = [](const HostList& list) { return findHost(list, "Desk") != nullptr; };
    EXPECT_TRUE(waitForHosts(first, hasDesk));
    EXPECT_TRUE(waitForHosts(second, hasDesk));
    client->stopBrowsing();
    EXPECT_TRUE(testing::endsGuarded(second));
    // stopBrowsing() ends only the browse the client still holds, the second one. The first stream
    // stays open.
    EXPECT_FALSE(first->isFinished());
}

TEST(NWDnsSdAvahiUnreachable, ListenerServesAndReportsTheMissingDaemon) {
    // A bus address where nothing listens: the Avahi client cannot reach any daemon.
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Copied, because the pointer from getenv may no longer be valid once the variable is set
    // again.
    const std::string previous = saved ? saved : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/fennow-no-bus", 1);
    // Created while the variable names the dead address. The old value is put back straight
    // afterwards, before any check can fail, so other tests in this process keep their bus.
    auto avahi = AvahiDnsSd::create();
    // A variable that was not set is removed again; setting it to an empty string would be a
    // different state.
    if (saved) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    EXPECT_FALSE(avahi->isDaemonReachable());
    expectServesWithoutAdvertising(avahi);
}

class NWDnsSdAvahi : public ::testing::Test {
protected:
    void SetUp() override {
        // The null check comes first, since a std::string must not be built from a null pointer. A
        // skip in SetUp keeps the test body from running.
        const char* up = std::getenv("FENNOW_DNSSD_DAEMON");
        if (up == nullptr || std::string(up) != "1") {
            GTEST_SKIP() << "needs the private avahi-daemon of NWDnsSdNamespace.sh (ctest label dnssd)";
        }
    }
};

TEST_F(NWDnsSdAvahi, AdvertiseBrowseResolveConnectAndWithdraw) {
    const auto material = materialFor(6);
    NWFennowServerOptions options;
    options.dnsSd = DnsSd::system();  // Avahi: the namespace's daemon
    RunningServer desk = RunningServer::start({material}, options, "Fennow Test Desk", "device-avahi");
    // The first listener must be registered before the second one starts. Only then is it certain
    // which of them keeps the plain name and which gets the alternative.
    ASSERT_EQ(settledAdvertisement(desk.server).kind, NWAdvertisementStatus::Kind::advertised);
    RunningServer twin = RunningServer::start({materialFor(7)}, options, "Fennow Test Desk", std::nullopt);
    const auto twinStatus = settledAdvertisement(twin.server);
    ASSERT_EQ(twinStatus.kind, NWAdvertisementStatus::Kind::advertised);
    EXPECT_EQ(twinStatus.serviceName, "Fennow Test Desk #2") << "a taken name gets an alternative";

    // An independent browser sees the service and its TXT record.
    ChildProcess browse({"avahi-browse", "-rtp", "_talvix-fennow._tcp"});
    // The output is read to its end before wait(): a child with more output than the pipe holds
    // would otherwise block and not exit. The -t option makes avahi-browse stop after the current
    // entries.
    const std::string listing = browse.readAll();
    EXPECT_EQ(browse.wait(), 0) << listing;
    // In its parsable output avahi-browse writes a space as a backslash and the decimal code 032,
    // so the name has to be searched for in that form.
    EXPECT_NE(listing.find("=;lo;IPv4;Fennow\\032Test\\032Desk;_talvix-fennow._tcp;local;"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find(";" + std::to_string(desk.port) + ";\"id=device-avahi\" \"v=1\""), std::string::npos)
        << listing;

    auto client = NWFennowClient::create();
    auto stream = client->browseBonjourHosts(true);
    // Waits for both names in one list, since the two services may be found one after the other.
    auto hosts = waitForHosts(stream, [](const HostList& list) {
        return findHost(list, "Fennow Test Desk") && findHost(list, "Fennow Test Desk #2");
    });
    ASSERT_TRUE(hosts);
    EXPECT_EQ(findHost(*hosts, "Fennow Test Desk")->deviceID, "device-avahi");
    EXPECT_EQ(findHost(*hosts, "Fennow Test Desk #2")->deviceID, std::nullopt);
    expectConnectThroughBrowse(*findHost(*hosts, "Fennow Test Desk"), material, desk, nullptr);

    desk.server->stop();
    // The twin must still be listed. Otherwise a list that went empty for some other reason would
    // pass as the withdrawal of a single service.
    EXPECT_TRUE(waitForHosts(stream, [](const HostList& list) {
        return !findHost(list, "Fennow Test Desk") && findHost(list, "Fennow Test Desk #2");
    })) << "the stopped listener's service vanishes";
    twin.server->stop();
    EXPECT_TRUE(waitForHosts(stream, [](const HostList& list) { return list.empty(); }));
    client->stopBrowsing();
    EXPECT_TRUE(testing::endsGuarded(stream));
}

// Run by NWDnsSdNamespace.sh, which restarts the daemon once this test says it is advertised.
TEST(NWDnsSdAvahiRestart, AdvertisementAndBrowseComeBackWithTheDaemon) {
    const char* directory = std::getenv("FENNOW_DNSSD_RESTART_DIR");
    if (directory == nullptr || std::getenv("FENNOW_DNSSD_DAEMON") == nullptr) {
        GTEST_SKIP() << "needs NWDnsSdNamespace.sh to restart its avahi-daemon";
    }
    // The handler may run on another thread, so `seen` is touched only under this mutex. The three
    // objects are declared before the listener and so outlive it.
    std::mutex mutex;
    std::condition_variable changed;
    // Keeps the whole history and not just the latest status, so that a short failure is not lost
    // between two waits.
    std::vector<NWAdvertisementStatus::Kind> seen;
    NWFennowServerOptions options;
    options.dnsSd = DnsSd::system();
    RunningServer desk = RunningServer::start({materialFor(6)}, options, "Fennow Restart Desk", "device-restart");
    desk.server->setAdvertisementHandler([&](const NWAdvertisementStatus& status) {
        std::lock_guard lock(mutex);
        seen.push_back(status.kind);
        changed.notify_all();
    });
    // Asks the listener directly, because it may have been advertised before the handler was
    // installed, and `seen` would then lack that report.
    ASSERT_EQ(settledAdvertisement(desk.server).kind, NWAdvertisementStatus::Kind::advertised);

    auto client = NWFennowClient::create();
    auto stream = client->browseBonjourHosts(true);
    const auto hasDesk = [](const HostList& list) {
        const auto* host = findHost(list, "Fennow Restart Desk");
        // Requires the device ID as well as the name, so the TXT record must have been read too.
        return host != nullptr && host->deviceID == std::string("device-restart");
    };
    // Advertisement and browse must both be up before the marker file is written; otherwise the
    // restart could happen before there is anything to lose.
    ASSERT_TRUE(waitForHosts(stream, hasDesk));

    { std::ofstream(std::string(directory) + "/advertised") << "1"; }  // the script stops the daemon now
    {
        std::unique_lock lock(mutex);
        const auto lost = [&] {
            return std::find(seen.begin(), seen.end(), NWAdvertisementStatus::Kind::failed) != seen.end();
        };
        // wait_for tests the condition before it sleeps, so a failure reported before this point
        // counts as well.
        EXPECT_TRUE(changed.wait_for(lock, 3 * testing::kGuard, lost)) << "the daemon's end was not noticed";
    }
    { std::ofstream(std::string(directory) + "/lost") << "1"; }  // the script starts the daemon again now
    {
        std::unique_lock lock(mutex);
        // The search for advertised starts at the first failure. With advertised, failed,
        // advertised only the last entry counts; a plain search would be satisfied by the first
        // one.
        const auto lostThenBack = [&] {
            const auto lost = std::find(seen.begin(), seen.end(), NWAdvertisementStatus::Kind::failed);
            return lost != seen.end() && std::find(lost, seen.end(), NWAdvertisementStatus::Kind::advertised) != seen.end();
        };
        EXPECT_TRUE(changed.wait_for(lock, 3 * testing::kGuard, lostThenBack)) << "registered again";
    }
    // Read after the daemon is back, so the stream must still hold the empty list from the outage.
    // The order of these two waits matters, because the first consumes whatever precedes its
    // match.
    EXPECT_TRUE(waitForHosts(stream, [](const HostList& list) { return list.empty(); })) << "gone with the daemon";
    EXPECT_TRUE(waitForHosts(stream, hasDesk)) << "found again by the restarted browse";
    // Removed before stop(), so that the shutdown reports nothing more into the local variables.
    desk.server->setAdvertisementHandler(nullptr);
    desk.server->stop();
    EXPECT_TRUE(waitForHosts(stream, [](const HostList& list) { return list.empty(); })) << "withdrawn by stop()";
    client->stopBrowsing();
}

}  // namespace
}  // namespace fennow
