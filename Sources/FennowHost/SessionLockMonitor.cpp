/*
 * Keeps one answer, whether the session is locked, by combining logind's LockedHint on the system
 * bus with the screen saver's GetActive on the session bus. The calls run on a worker thread,
 * which also owns both links and the last answer of each service; other threads read one atomic
 * and post jobs. A signal never supplies the answer itself: it queues a refresh that asks both
 * services again, as the regular safety net also does. The change handler is notified only when
 * the combined answer flips.
 */
#include "FennowHost/SessionLockMonitor.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "FennowHost/BoundedDBusConnect.h"
#include "FennowHost/DBusLink.h"
#include "FennowHost/GLibWorker.h"
#include "FennowHost/WorkerRefresh.h"

namespace fennow {
namespace {

constexpr const char* logindService = "org.freedesktop.login1";

}  // namespace

struct DBusSessionLockMonitor::State {
    // Given to each connect and each call separately, so one refresh can go through five in a row:
    // two connects, the session lookup, LockedHint and GetActive.
    std::chrono::milliseconds callTimeout;
    std::atomic<bool> locked{false};
    // Worker only.
    DBusLink system;
    DBusLink session;
    std::string sessionPath;
    bool logindLocked = false;
    bool screenSaverLocked = false;
    bool refreshQueued = false;
    // A service that is not there (no system bus, no screen saver) is asked less and less often by the
    // safety net; its signals are asked at once.
    RetryBackoff logindTries;
    // Kept apart from logind's, so a missing screen saver does not slow down the questions to
    // logind.
    RetryBackoff screenSaverTries;
    ChangeNotifier changed;
    std::unique_ptr<GLibWorker> worker;
    std::optional<RepeatingRefresh> safetyNet;  // worker only

    ~State() {
        worker.reset();  // joined first: nothing runs on the links below any more
        system.reset();
        session.reset();
    }

    // Folds a burst of signals into one refresh. The flag needs no lock because only the worker
    // touches it.
    void queueRefresh() {
        if (refreshQueued) return;
        refreshQueued = true;
        worker->post([this] { refresh(true); });
    }

    void subscribe(DBusLink& link, const char* sender, const char* interface, const char* member, const char* path,
                   const char* arg0) {
        // A null sender, member or arg0 matches anything. The callback gets a bare pointer to this
        // State, so no signal may be delivered once State is gone.
        link.subscriptions.push_back(g_dbus_connection_signal_subscribe(
            link.connection, sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
                static_cast<State*>(data)->queueRefresh();
            },
            this, nullptr));
    }

    std::optional<bool> askLogind() {
        if (!system.usable()) {
            system.reset();
            // Subscriptions belong to the connection, and only the empty-path branch below makes
            // them, so a new connection must start without a path.
            sessionPath.clear();
            system.connection = connectToBusBounded(systemBusAddress(), callTimeout);
            if (system.connection == nullptr) return std::nullopt;
        }
        if (sessionPath.empty()) {
            // Our session: the one named by $XDG_SESSION_ID, else the one holding this process.
            GVariant* reply = nullptr;
            if (const char* id = std::getenv("XDG_SESSION_ID"); id != nullptr && id[0] != '\0') {
                reply = system.call(logindService, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    "GetSession", g_variant_new("(s)", id), "(o)", callTimeout);
            } else {
                reply = system.call(logindService, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)",
                                    callTimeout);
            }
            if (reply == nullptr) return std::nullopt;
            const gchar* path = nullptr;
            // "&o" borrows the string from the reply, so it is copied before the reply is
            // released.
            g_variant_get(reply, "(&o)", &path);
            sessionPath = path != nullptr ? path : "";
            g_variant_unref(reply);
            if (sessionPath.empty()) return std::nullopt;
            // The path can be looked up again on a connection that is still good; without this,
            // the former session's signals would keep arriving too.
            for (guint id : system.subscriptions) g_dbus_connection_signal_unsubscribe(system.connection, id);
            system.subscriptions.clear();
            // Subscribed before LockedHint is read, so a change in between still triggers a
            // refresh.
            subscribe(system, logindService, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                      sessionPath.c_str(), "org.freedesktop.login1.Session");
            subscribe(system, logindService, "org.freedesktop.login1.Session", nullptr, sessionPath.c_str(), nullptr);
        }
        GVariant* reply = system.call(logindService, sessionPath, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"), "(v)",
                                      callTimeout);
        if (reply == nullptr) {
            sessionPath.clear();  // the session may have been replaced; look it up again next time
            return std::nullopt;
        }
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        std::optional<bool> answer;
        // A value of another type leaves the answer empty, which counts as a failed attempt, not
        // as unlocked.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) answer = g_variant_get_boolean(value) != FALSE;
        g_variant_unref(value);
        return answer;
    }

    std::optional<bool> askScreenSaver() {
        if (!session.usable()) {
            session.reset();
            session.connection = connectToBusBounded(sessionBusAddress(), callTimeout);
            if (session.connection == nullptr) return std::nullopt;
            // Stays in place when GetActive fails below, so a screen saver that starts later is
            // still heard.
            subscribe(session, nullptr, "org.freedesktop.ScreenSaver", "ActiveChanged", "/org/freedesktop/ScreenSaver",
                      nullptr);
        }
        GVariant* reply = session.call("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                       "org.freedesktop.ScreenSaver", "GetActive", nullptr, "(b)", callTimeout);
        if (reply == nullptr) return std::nullopt;
        gboolean active = FALSE;
        g_variant_get(reply, "(b)", &active);
        g_variant_unref(reply);
        return active != FALSE;
    }

    // A service that did not answer keeps its last answer.
    template <typename Ask>
    static void ask(Ask&& question, RetryBackoff& tries, bool& answer, bool announced) {
        const auto now = std::chrono::steady_clock::now();
        if (!announced && !tries.due(now)) return;
        // Tests whether there was an answer, not its value: a fresh "false" is stored and resets
        // the backoff.
        if (auto fresh = question()) {
            answer = *fresh;
            tries.succeeded();
        } else {
            tries.failed(now);
        }
    }

    void refresh(bool announced = false) {
        // Cleared before the calls, so a signal handled after this point queues another refresh.
        refreshQueued = false;
        ask([this] { return askLogind(); }, logindTries, logindLocked, announced);
        ask([this] { return askScreenSaver(); }, screenSaverTries, screenSaverLocked, announced);
        // With logind locked, a screen saver going from false to true swaps true for true and
        // notifies nobody; once both are false, true becomes false and the handler runs.
        if (locked.exchange(logindLocked || screenSaverLocked) != (logindLocked || screenSaverLocked)) changed.notify();
    }
};

DBusSessionLockMonitor::DBusSessionLockMonitor(std::chrono::milliseconds callTimeout,
                                               std::chrono::milliseconds refreshInterval)
    : state_(std::make_shared<State>()) {
    state_->callTimeout = callTimeout;
    state_->worker = std::make_unique<GLibWorker>();
    // A bare pointer: a shared one held by the safety net, itself a member of State, would keep
    // State alive for good.
    State* state = state_.get();
    state_->safetyNet.emplace(*state_->worker, refreshInterval, [state] { state->refresh(); });
    state_->worker->post([state] { state->safetyNet->setOn(true); });  // asks at once, then regularly
}

DBusSessionLockMonitor::~DBusSessionLockMonitor() = default;

// Never waits for the bus; false until a first refresh finds a lock.
bool DBusSessionLockMonitor::isSessionLocked() { return state_->locked.load(); }

void DBusSessionLockMonitor::setChangeHandler(std::function<void()> handler) { state_->changed.set(std::move(handler)); }

void DBusSessionLockMonitor::setRefreshing(bool on) {
    State* state = state_.get();
    // Turning this off stops only the regular questions; signals still queue refreshes.
    state_->worker->post([state, on] { state->safetyNet->setOn(on); });
}

bool DBusSessionLockMonitor::waitUntilIdle(std::chrono::milliseconds limit) { return state_->worker->waitUntilIdle(limit); }

}  // namespace fennow
