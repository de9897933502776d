#include "FennowHost/PasswordFieldMonitor.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FennowHost/BoundedDBusConnect.h"
#include "FennowHost/DBusLink.h"
#include "FennowHost/GLibWorker.h"
#include "FennowHost/WorkerRefresh.h"

namespace fennow {
namespace {

constexpr const char* focusEvent = "object:state-changed:focused";
constexpr const char* registryService = "org.a11y.atspi.Registry";
constexpr const char* registryPath = "/org/a11y/atspi/registry";
constexpr const char* accessibleInterface = "org.a11y.atspi.Accessible";
// AT-SPI's numbers (atspi-constants.h): the role of a text entry whose contents are hidden, and the
// state bit of the widget with the keyboard focus.
constexpr guint32 passwordTextRole = 40;
// A focused widget whose role did not come in time is asked again this often, so many times.
constexpr std::chrono::milliseconds quickRoleInterval{250};
constexpr int quickRoleAsks = 20;
// The safety net's interval while nothing needs asking (only a bus that went away would be found).
constexpr std::chrono::milliseconds quietInterval{30000};
constexpr guint32 focusedStateBit = 12;
constexpr const char* rootPath = "/org/a11y/atspi/accessible/root";
// Collection.GetMatches: every criterion of a kind must hold (an empty list always does); tree order.
constexpr gint32 matchAll = 1;
constexpr guint32 sortCanonical = 1;

}  // namespace

struct AccessibilityPasswordFieldMonitor::State {
    std::chrono::milliseconds callTimeout;
    std::chrono::milliseconds startTimeout;
    std::atomic<bool> passwordFocused{false};
    std::atomic<bool> listening{false};
    // Worker only.
    DBusLink bus;  // the accessibility bus
    std::string focusedSender;  // the widget last announced focused: its application's bus name
    std::string focusedPath;    // and its object path
    bool focusedRoleKnown = false;  // its role answered; until then it counts as a password field
    // A role that did not come in time is asked again soon, a few times (a busy machine answers late),
    // before only the refreshes ask: `roleRetry` is the repeating job, 0 when none.
    int roleAsksLeft = 0;
    unsigned roleRetry = 0;
    RetryBackoff connects;
    ChangeNotifier changed;
    std::unique_ptr<GLibWorker> worker;
    // Worker only. While refreshing is on, the net runs every `refreshInterval` when there is something
    // to ask (a widget whose role did not come, a password field believed focused, no bus), and rarely
    // otherwise (a bus that went away under an ordinary field).
    std::optional<RepeatingRefresh> safetyNet;
    std::optional<RepeatingRefresh> quietSafetyNet;
    bool refreshing = true;

    ~State() {
        worker.reset();  // joined first: nothing runs on the connection below any more
        changed.set(nullptr);
        disconnect();
    }

    void disconnect() {
        bus.reset();
        listening.store(false);
        forgetFocus();
    }

    void setPasswordFocused(bool focused) {
        if (passwordFocused.exchange(focused) != focused) changed.notify();
    }

    void forgetFocus() {
        stopRoleRetry();
        focusedSender.clear();
        focusedPath.clear();
        focusedRoleKnown = false;
        setPasswordFocused(false);
    }

    // A widget took the focus: it is a password field, or not, by its role. One whose role does not come
    // within the time limit (its program busy) is not taken for an ordinary field: it counts as a
    // password field until it answers (asked again every quarter second a few times, then at each
    // refresh) or the focus leaves it.
    void focus(const std::string& sender, const std::string& path) {
        stopRoleRetry();
        focusedSender = sender;
        focusedPath = path;
        focusedRoleKnown = false;
        roleAsksLeft = quickRoleAsks;
        askRole();
    }

    void askRole() {
        bool timedOut = false;
        GVariant* reply = bus.call(focusedSender.c_str(), focusedPath, accessibleInterface, "GetRole", nullptr, "(u)",
                                   callTimeout, false, &timedOut);
        if (reply == nullptr) {
            // An error answer (the widget or its program gone) ends the focus; silence leaves it pending.
            if (timedOut) {
                setPasswordFocused(true);
                if (roleRetry == 0 && roleAsksLeft > 0) {
                    roleRetry = worker->every(quickRoleInterval, [this] { askRoleAgain(); });
                }
            } else {
                forgetFocus();
            }
            return;
        }
        guint32 role = 0;
        g_variant_get(reply, "(u)", &role);
        g_variant_unref(reply);
        stopRoleRetry();
        focusedRoleKnown = true;
        setPasswordFocused(role == passwordTextRole);
    }

    void askRoleAgain() {
        if (focusedSender.empty() || focusedRoleKnown || roleAsksLeft <= 0) {
            stopRoleRetry();
            return;
        }
        --roleAsksLeft;
        askRole();
    }

    void stopRoleRetry() {
        // Without the worker (the state going) its repeating jobs went with it.
        const unsigned retry = std::exchange(roleRetry, 0u);
        if (retry != 0 && worker) worker->stopRepeating(retry);
    }

    // The widget that has the focus now, asked of every application on the bus: for a monitor that
    // (re)connects while a field already has the focus, of which no event will come. Focus events that
    // arrive meanwhile are handled after this and win.
    void findFocused() {
        GVariant* apps = bus.call(registryService, rootPath, accessibleInterface, "GetChildren", nullptr, "(a(so))",
                                  callTimeout);
        if (apps == nullptr) return;
        GVariantIter* iter = nullptr;
        g_variant_get(apps, "(a(so))", &iter);
        const gchar* app = nullptr;
        const gchar* appPath = nullptr;
        std::optional<std::pair<std::string, std::string>> found;
        while (!found && g_variant_iter_loop(iter, "(&s&o)", &app, &appPath)) {
            found = focusedIn(app, appPath);
        }
        g_variant_iter_free(iter);
        g_variant_unref(apps);
        if (found) focus(found->first, found->second);
    }

    // The first widget of one application whose state says "focused" (Collection.GetMatches over its
    // whole tree; a rule with only the state set, all of it required).
    std::optional<std::pair<std::string, std::string>> focusedIn(const std::string& app, const std::string& appPath) {
        const gint32 states[2] = {static_cast<gint32>(1u << focusedStateBit), 0};
        const gint32 roles[4] = {0, 0, 0, 0};
        GVariant* rule = g_variant_new(
            "(@aii@a{ss}i@aii@asib)",
            g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, states, 2, sizeof(gint32)), matchAll,
            g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), matchAll,
            g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, roles, 4, sizeof(gint32)), matchAll,
            g_variant_new_strv(nullptr, 0), matchAll, FALSE);
        GVariant* reply = bus.call(app.c_str(), appPath, "org.a11y.atspi.Collection", "GetMatches",
                                   g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, sortCanonical, 1, TRUE), "(a(so))",
                                   callTimeout);
        if (reply == nullptr) return std::nullopt;
        std::optional<std::pair<std::string, std::string>> result;
        GVariant* matches = g_variant_get_child_value(reply, 0);
        if (g_variant_n_children(matches) > 0) {
            const gchar* sender = nullptr;
            const gchar* path = nullptr;
            g_variant_get_child(matches, 0, "(&s&o)", &sender, &path);
            // A widget names its own application by its unique name; an empty one means the caller's.
            result.emplace(sender != nullptr && sender[0] != '\0' ? sender : app, path != nullptr ? path : "");
        }
        g_variant_unref(matches);
        g_variant_unref(reply);
        return result;
    }

    // The accessibility bus's address, from the session bus (which starts the bus when none runs yet).
    std::string accessibilityBusAddress() {
        DBusLink session;
        session.connection = connectToBusBounded(sessionBusAddress(), callTimeout);
        if (session.connection == nullptr) return {};
        std::string address;
        if (GVariant* reply = session.call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)",
                                           startTimeout, true)) {
            const gchar* value = nullptr;
            g_variant_get(reply, "(&s)", &value);
            address = value != nullptr ? value : "";
            g_variant_unref(reply);
        }
        session.reset();
        return address;
    }

    template <typename Handler>
    void subscribe(const char* sender, const char* interface, const char* member, const char* arg0) {
        bus.subscriptions.push_back(g_dbus_connection_signal_subscribe(
            bus.connection, sender, interface, member, nullptr, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar* from, const gchar* path, const gchar*, const gchar*,
               GVariant* parameters, gpointer data) {
                auto& state = *static_cast<State*>(data);
                Handler::handle(state, from != nullptr ? from : "", path != nullptr ? path : "", parameters);
                state.updateSafetyNet();
            },
            this, nullptr));
    }

    struct OnStateChanged {
        // (detail, detail1, detail2, any_data, properties): detail "focused", detail1 1 when it came, 0 when it went.
        static void handle(State& state, const std::string& sender, const std::string& path, GVariant* parameters) {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(siiva{sv})"))) return;
            const gchar* detail = nullptr;
            gint32 gained = 0;
            g_variant_get_child(parameters, 0, "&s", &detail);
            g_variant_get_child(parameters, 1, "i", &gained);
            if (g_strcmp0(detail, "focused") != 0) return;
            if (gained != 0) {
                state.focus(sender, path);
            } else if (sender == state.focusedSender && path == state.focusedPath) {
                state.forgetFocus();
            }
        }
    };

    struct OnNameOwnerChanged {
        // An application that leaves the bus takes its focused widget with it.
        static void handle(State& state, const std::string&, const std::string&, GVariant* parameters) {
            const gchar* name = nullptr;
            const gchar* newOwner = nullptr;
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
            g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &newOwner);
            if (newOwner != nullptr && newOwner[0] == '\0' && state.focusedSender == name) state.forgetFocus();
        }
    };

    // The widget believed focused still says so; a widget that does not answer is no longer trusted.
    bool stillFocused() {
        GVariant* reply =
            bus.call(focusedSender.c_str(), focusedPath, accessibleInterface, "GetState", nullptr, "(au)", callTimeout);
        if (reply == nullptr) return false;
        GVariant* words = g_variant_get_child_value(reply, 0);
        bool focused = false;
        if (g_variant_n_children(words) > 0) {
            guint32 first = 0;
            g_variant_get_child(words, 0, "u", &first);
            focused = (first & (1u << focusedStateBit)) != 0;
        }
        g_variant_unref(words);
        g_variant_unref(reply);
        return focused;
    }

    bool connect() {
        const std::string address = accessibilityBusAddress();
        if (address.empty()) return false;
        bus.connection = connectToBusBounded(address, callTimeout);
        if (bus.connection == nullptr) return false;
        subscribe<OnStateChanged>(nullptr, "org.a11y.atspi.Event.Object", "StateChanged", "focused");
        subscribe<OnNameOwnerChanged>("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", nullptr);
        // Applications send focus events only while somebody asked the registry for them.
        GVariant* reply = bus.call(registryService, registryPath, "org.a11y.atspi.Registry", "RegisterEvent",
                                   g_variant_new("(s@ass)", focusEvent, g_variant_new_strv(nullptr, 0), ""), "()",
                                   startTimeout, true);
        if (reply == nullptr) {
            // Registries before 2.34 take the event name alone.
            reply = bus.call(registryService, registryPath, "org.a11y.atspi.Registry", "RegisterEvent",
                             g_variant_new("(s)", focusEvent), "()", startTimeout, true);
        }
        if (reply == nullptr) {
            disconnect();
            return false;
        }
        g_variant_unref(reply);
        listening.store(true);
        findFocused();
        return true;
    }

    void updateSafetyNet() {
        const bool attention =
            !bus.usable() || (!focusedSender.empty() && (!focusedRoleKnown || passwordFocused.load()));
        safetyNet->setOn(refreshing && attention, false);
        quietSafetyNet->setOn(refreshing && !attention, false);
    }

    void refresh() {
        refreshOnce();
        updateSafetyNet();
    }

    void refreshOnce() {
        if (!bus.usable()) {
            if (bus.connection != nullptr) disconnect();  // the bus went away
            // A desktop without an accessibility bus is asked again less and less often.
            const auto now = std::chrono::steady_clock::now();
            if (!connects.due(now)) return;
            if (connect()) {
                connects.succeeded();
            } else {
                connects.failed(now);
            }
            return;
        }
        if (focusedSender.empty()) return;
        if (!focusedRoleKnown) {
            askRole();
        } else if (passwordFocused.load() && !stillFocused()) {
            forgetFocus();
        }
    }
};

AccessibilityPasswordFieldMonitor::AccessibilityPasswordFieldMonitor(std::chrono::milliseconds callTimeout,
                                                                     std::chrono::milliseconds startTimeout,
                                                                     std::chrono::milliseconds refreshInterval)
    : state_(std::make_shared<State>()) {
    state_->callTimeout = callTimeout;
    state_->startTimeout = startTimeout;
    state_->worker = std::make_unique<GLibWorker>();
    State* state = state_.get();
    state_->safetyNet.emplace(*state_->worker, refreshInterval, [state] { state->refresh(); });
    state_->quietSafetyNet.emplace(*state_->worker, std::max<std::chrono::milliseconds>(refreshInterval, quietInterval),
                                   [state] { state->refresh(); });
    state_->worker->post([state] { state->refresh(); });  // connects at once, then refreshes
}

void AccessibilityPasswordFieldMonitor::setChangeHandler(std::function<void()> handler) {
    state_->changed.set(std::move(handler));
}

void AccessibilityPasswordFieldMonitor::setRefreshing(bool on) {
    State* state = state_.get();
    state_->worker->post([state, on] {
        state->refreshing = on;
        if (on) {
            state->refresh();
        } else {
            state->updateSafetyNet();
        }
    });
}

AccessibilityPasswordFieldMonitor::~AccessibilityPasswordFieldMonitor() = default;

bool AccessibilityPasswordFieldMonitor::isPasswordFieldFocused() { return state_->passwordFocused.load(); }

bool AccessibilityPasswordFieldMonitor::isListening() const { return state_->listening.load(); }

bool AccessibilityPasswordFieldMonitor::waitUntilIdle(std::chrono::milliseconds limit) {
    return state_->worker->waitUntilIdle(limit);
}

}  // namespace fennow
