/*
 * Answers questions about IBus engines from two places: the running daemon, asked over D-Bus, and
 * the user's lists, read from GSettings. Whatever needs the daemon first gets a connection from
 * bus(), then sends its request through Bus::call, where a failure comes back as null and ends as
 * an empty list, none or false. Enabling an engine joins both sides: it needs the daemon's engine
 * list before it writes any setting, then reads the settings back to learn the result. Daemon
 * signals, a closed connection and edits of the preload list all end in the one function held by
 * onChange_, which the callbacks reach through weak pointers, so a late notice finds nothing once
 * the service is gone.
 */
#include "FennowHost/IBusInputSourceService.h"

#include <gio/gio.h>
#include <ibus.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "FennowHost/BoundedDBusConnect.h"
#include "FennowHost/HostText.h"
#include "FennowHost/X11Connection.h"

namespace fennow {
namespace {

// Counted from the start of one connection attempt to the start of the next, so frequent callers
// do not each pay for a connection attempt while the daemon is away.
constexpr auto reconnectInterval = std::chrono::seconds(1);
constexpr const char* ibusGeneralSchema = "org.freedesktop.ibus.general";
constexpr const char* gnomeSourcesSchema = "org.gnome.desktop.input-sources";

struct GObjectDeleter {
    void operator()(gpointer object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

// GSettings of a schema that is installed; none otherwise (g_settings_new aborts on a missing schema).
GObjectPtr<GSettings> settingsIfInstalled(const char* schemaID) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return nullptr;
    // TRUE also searches the parent sources, so a schema installed in a system folder is found
    // when the default source is a user's.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaID, TRUE);
    if (schema == nullptr) return nullptr;
    // The null backend and path mean the default backend and the path the schema itself fixes. The
    // settings object keeps its own reference to the schema, so ours is dropped right after.
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return GObjectPtr<GSettings>(settings);
}

// The variable may hold several names separated by colons, so "ubuntu:GNOME" counts as well as
// plain "GNOME"; an unset variable means no.
bool onGnome() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return desktop != nullptr && std::string_view(desktop).find("GNOME") != std::string_view::npos;
}

// Copies the strings out before the array is freed, so the result does not depend on the settings
// object. An empty result is a meaningful state, which enableInputSource treats specially.
std::vector<std::string> preloadList(GSettings* settings) {
    std::vector<std::string> names;
    gchar** values = g_settings_get_strv(settings, "preload-engines");
    for (gchar** it = values; it != nullptr && *it != nullptr; ++it) names.emplace_back(*it);
    g_strfreev(values);
    return names;
}

void setPreloadList(GSettings* settings, const std::vector<std::string>& names) {
    // The array only borrows the strings of `names`, which must stay unchanged until the call
    // below, and it has to end with a null pointer because no length is passed.
    std::vector<const gchar*> values;
    for (const auto& name : names) values.push_back(name.c_str());
    values.push_back(nullptr);
    g_settings_set_strv(settings, "preload-engines", values.data());
    // Writes may be queued by the backend; this waits until they have been handed over, so the
    // list is not lost if the program ends soon after.
    g_settings_sync();
}

// The desktop's list mixes kinds of sources as (type, id) pairs. Only the "ibus" ones are engine
// names: [("xkb", "us"), ("ibus", "demo")] gives ["demo"]. An empty result therefore does not mean
// that the desktop's list is empty.
std::vector<std::string> gnomeIBusSources(GSettings* settings) {
    std::vector<std::string> names;
    GVariant* sources = g_settings_get_value(settings, "sources");
    GVariantIter iter;
    g_variant_iter_init(&iter, sources);
    const gchar* type = nullptr;
    const gchar* id = nullptr;
    // "&s" lends pointers into `sources` instead of copying, so the names must be copied before
    // the unref below.
    while (g_variant_iter_next(&iter, "(&s&s)", &type, &id)) {
        if (std::string_view(type) == "ibus") names.emplace_back(id);
    }
    g_variant_unref(sources);
    return names;
}

// The first layout and its variant of the X keyboard ("us", ""), from the root window's
// _XKB_RULES_NAMES (rules, model, layouts, variants, options); none without an X server.
std::optional<std::pair<std::string, std::string>> xkbLayout() {
    auto connection = X11Connection::open();
    if (!connection) return std::nullopt;
    auto names = connection->bytesProperty(connection->rootWindow(), connection->atom("_XKB_RULES_NAMES"));
    if (!names) return std::nullopt;
    std::vector<std::string> fields;
    std::string field;
    // The property is a run of strings separated by NUL bytes. "evdev", "pc105", "us,de",
    // ",nodeadkeys" and an empty options field make "us,de" field 2 and ",nodeadkeys" field 3, so
    // the answer is ("us", "").
    for (char c : *names) {
        if (c == '\0') {
            fields.push_back(std::move(field));
            // A moved-from string has no guaranteed content, so it is emptied before it collects
            // the next field.
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    // Keeps a last field that has no NUL after it. When there is one, this adds an empty field at
    // the end, which does not shift the indexes used below.
    fields.push_back(std::move(field));
    if (fields.size() < 3 || fields[2].empty()) return std::nullopt;
    // Layouts and variants are parallel comma lists, so the first entry of each belongs together.
    // Without a comma, find gives npos and substr returns the whole string.
    auto first = [](const std::string& list) { return list.substr(0, list.find(',')); };
    return std::make_pair(first(fields[2]), fields.size() > 3 ? first(fields[3]) : std::string());
}

// One engine description out of a serialized variant (possibly wrapped in a variant).
std::optional<std::pair<std::string, std::string>> engineOf(GVariant* value) {
    // Both branches yield a reference of our own, so the single unref at the end is right whether
    // or not the value was wrapped.
    GVariant* serialized = g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(value)
                                                                                : g_variant_ref(value);
    std::optional<std::pair<std::string, std::string>> engine;
    if (IBusSerializable* object = ibus_serializable_deserialize_object(serialized)) {
        // Another kind of serialized object, or a description with an empty name, gives none; a
        // missing long name only becomes an empty string.
        if (IBUS_IS_ENGINE_DESC(object)) {
            auto* desc = IBUS_ENGINE_DESC(object);
            const gchar* name = ibus_engine_desc_get_name(desc);
            const gchar* longname = ibus_engine_desc_get_longname(desc);
            if (name != nullptr && name[0] != '\0') {
                // The strings belong to the description, so they are taken into the result before
                // the object is released.
                engine = std::make_pair(repairedUTF8(name), repairedUTF8(longname != nullptr ? longname : ""));
            }
        }
        g_object_unref(object);
    }
    g_variant_unref(serialized);
    return engine;
}

}  // namespace

// One connection to the daemon with everything registered on it. It owns a reference to the
// connection but only borrows the service's cancellable. The destructor removes the subscriptions
// and the "closed" handler while the connection still exists, so replacing a dead connection
// leaves no old callbacks behind.
struct IBusInputSourceService::Bus {
    GDBusConnection* connection = nullptr;
    std::vector<guint> subscriptions;
    gulong closedHandler = 0;
    ~Bus() {
        if (connection == nullptr) return;
        for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
        if (closedHandler != 0) g_signal_handler_disconnect(connection, closedHandler);
        g_object_unref(connection);
    }
    GCancellable* abandoned = nullptr;  // the service's; calls end at once when it is cancelled
    // Returns a reply that the caller must unref, or null. An error answer, a timeout, a cancelled
    // service and a reply of another type than `replyType` all look the same, since the error is
    // not collected. A floating `parameters` is consumed. NO_AUTO_START keeps a request from
    // launching a daemon that is not running.
    GVariant* call(const char* interface, const char* method, GVariant* parameters, const GVariantType* replyType,
                   std::chrono::milliseconds timeout) {
        return g_dbus_connection_call_sync(connection, IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, interface, method,
                                           parameters, replyType, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                           static_cast<int>(timeout.count()), abandoned, nullptr);
    }
};

IBusInputSourceService::IBusInputSourceService(std::chrono::milliseconds callTimeout,
                                               std::chrono::milliseconds connectTimeout,
                                               std::chrono::milliseconds listTimeout)
    : callTimeout_(callTimeout),
      connectTimeout_(connectTimeout),
      listTimeout_(listTimeout),
      onChange_(std::make_shared<std::function<void()>>()),
      abandoned_(g_cancellable_new()) {
    // The IBus library's types must be registered before engineOf can turn variants into objects;
    // once per process is enough, however many services are created.
    static std::once_flag once;
    std::call_once(once, [] { ibus_init(); });
    // The user's list, watched: its changes reach the change handler on this thread's main context.
    if (auto settings = settingsIfInstalled(ibusGeneralSchema)) {
        preloadList(settings.get());  // a key is watched once it has been read
        g_signal_connect_data(
            settings.get(), "changed::preload-engines", G_CALLBACK(+[](GSettings*, const gchar*, gpointer data) {
                // The callback gets its own weak pointer on the heap, not the service. Locking it
                // fails once the service has dropped onChange_, and an unset handler is skipped.
                if (auto handler = static_cast<std::weak_ptr<std::function<void()>>*>(data)->lock()) {
                    if (*handler) (*handler)();
                }
            }),
            new std::weak_ptr<std::function<void()>>(onChange_),
            [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<std::function<void()>>*>(data); },
            G_CONNECT_DEFAULT);
        // Ownership moves to the raw member, and the destructor releases it. The object has to
        // live as long as the service, because the change signal comes only from a living settings
        // object.
        watchedSettings_ = settings.release();
    }
}

IBusInputSourceService::~IBusInputSourceService() {
    // The bus goes first because it holds a borrowed pointer to abandoned_, which is released
    // last.
    bus_.reset();
    if (watchedSettings_ != nullptr) g_object_unref(watchedSettings_);
    g_object_unref(abandoned_);
}

// The cancellable is never reset, so this is final for the service: a call in progress ends, and
// bus() returns null from then on.
void IBusInputSourceService::abandonCalls() { g_cancellable_cancel(abandoned_); }

// Replaces the function inside the shared object, not the shared pointer, so callbacks registered
// earlier, in the constructor or by bus(), call the new handler without registering again.
void IBusInputSourceService::setChangeHandler(std::function<void()> handler) { *onChange_ = std::move(handler); }

// Returns the live connection, or makes a new one when there is none or the old one has closed.
// The pointer belongs to bus_ and is valid only until a later call replaces the connection, so
// methods ask again instead of keeping it. Null means the service is abandoned, the last attempt
// is too recent, no address is known or the connection failed.
IBusInputSourceService::Bus* IBusInputSourceService::bus() {
    if (g_cancellable_is_cancelled(abandoned_)) return nullptr;
    if (bus_ && !g_dbus_connection_is_closed(bus_->connection)) return bus_.get();
    auto now = std::chrono::steady_clock::now();
    // A default time point marks that nothing was tried yet, so the first call is never held back.
    // With an attempt begun at 10.0 s, a call at 10.4 s gets null at once and one at 11.0 s tries
    // again.
    if (lastAttempt_ != std::chrono::steady_clock::time_point{} && now - lastAttempt_ < reconnectInterval) {
        return nullptr;
    }
    // Set before the attempt, so failures count towards the interval too, including a missing
    // address.
    lastAttempt_ = now;
    bus_.reset();
    // $IBUS_ADDRESS, or the address the running daemon published for this display.
    const gchar* address = ibus_get_address();
    if (address == nullptr || address[0] == '\0') return nullptr;
    GDBusConnection* connection = connectToBusBounded(address, connectTimeout_);
    if (connection == nullptr) return nullptr;
    // From here the Bus owns the connection and its destructor releases it.
    bus_ = std::make_unique<Bus>();
    bus_->connection = connection;
    bus_->abandoned = abandoned_;
    // The daemon's news reach the handler on this thread's main context.
    std::weak_ptr<std::function<void()>> weakHandler = onChange_;
    auto freeBox = [](gpointer data) { delete static_cast<std::weak_ptr<std::function<void()>>*>(data); };
    for (const char* signal : {"GlobalEngineChanged", "RegistryChanged"}) {
        // Each subscription gets a weak pointer of its own, which freeBox deletes when that
        // subscription ends; sharing one between the two signals would free it twice.
        bus_->subscriptions.push_back(g_dbus_connection_signal_subscribe(
            connection, nullptr, IBUS_INTERFACE_IBUS, signal, IBUS_PATH_IBUS, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
                if (auto handler = static_cast<std::weak_ptr<std::function<void()>>*>(data)->lock()) {
                    if (*handler) (*handler)();
                }
            },
            new std::weak_ptr<std::function<void()>>(weakHandler), freeBox));
    }
    // Only reports the loss. The dead connection stays in bus_ until the next bus() call sees that
    // it is closed and replaces it.
    bus_->closedHandler = g_signal_connect_data(
        connection, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
            if (auto handler = static_cast<std::weak_ptr<std::function<void()>>*>(data)->lock()) {
                if (*handler) (*handler)();
            }
        }),
        new std::weak_ptr<std::function<void()>>(weakHandler), [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<std::function<void()>>*>(data); },
        G_CONNECT_DEFAULT);
    return bus_.get();
}

bool IBusInputSourceService::isReachable() { return bus() != nullptr; }

// Reads settings only, so it works without the daemon. The preload list comes first in its own
// order, then the GNOME engines not yet in it: ["a", "b"] and ["b", "c"] give ["a", "b", "c"].
std::vector<std::string> IBusInputSourceService::enabledEngineNames() {
    std::vector<std::string> names;
    if (auto settings = settingsIfInstalled(ibusGeneralSchema)) names = preloadList(settings.get());
    if (onGnome()) {
        if (auto settings = settingsIfInstalled(gnomeSourcesSchema)) {
            for (auto& name : gnomeIBusSources(settings.get())) {
                if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
            }
        }
    }
    return names;
}

// The daemon supplies the engines and the settings say which are enabled. An empty result can mean
// no connection, no answer within listTimeout_, or, when only enabled ones are asked for, that
// none of them is known to the daemon.
std::vector<InputSourceDescription> IBusInputSourceService::listInputSources(bool includeAllInstalled) {
    Bus* b = bus();
    if (b == nullptr) return {};
    GVariant* reply = b->call("org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", IBUS_INTERFACE_IBUS, "Engines"), G_VARIANT_TYPE("(v)"),
                              listTimeout_);
    if (reply == nullptr) return {};
    std::vector<std::string> enabledNames = enabledEngineNames();
    // The set serves the lookup for each engine; the vector is kept because its order decides the
    // final order below.
    std::set<std::string> enabled(enabledNames.begin(), enabledNames.end());
    GVariant* engines = nullptr;
    // Unboxing gives `engines` a reference of its own, so the reply can be released before the
    // array is read.
    g_variant_get(reply, "(v)", &engines);
    g_variant_unref(reply);
    std::vector<InputSourceDescription> all;
    if (g_variant_is_of_type(engines, G_VARIANT_TYPE_ARRAY)) {
        GVariantIter iter;
        g_variant_iter_init(&iter, engines);
        GVariant* child = nullptr;
        while ((child = g_variant_iter_next_value(&iter)) != nullptr) {
            // An entry that cannot be read as a named engine description is left out, and the rest
            // are still listed.
            if (auto engine = engineOf(child)) {
                InputSourceDescription source;
                source.identifier = engine->first;
                source.name = engine->second;
                source.enabled = enabled.contains(source.identifier);
                source.selectCapable = true;  // IBus can make any registered engine the global one
                source.enableCapable = true;
                all.push_back(std::move(source));
            }
            g_variant_unref(child);
        }
    }
    g_variant_unref(engines);
    if (includeAllInstalled) return all;
    // The enabled ones, in the user's order.
    std::vector<InputSourceDescription> ordered;
    // Walks the user's names, not the daemon's engines, to keep the user's order. A name the
    // daemon does not know is dropped: ["b", "gone", "a"] gives "b", then "a".
    for (const auto& name : enabledNames) {
        auto it = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.identifier == name; });
        if (it != all.end()) ordered.push_back(*it);
    }
    return ordered;
}

std::optional<std::string> IBusInputSourceService::serviceInstanceID() {
    auto* connection = bus();
    if (!connection) return std::nullopt;
    // The GUID was learnt when the connection was set up, so no further request is sent. A
    // restarted daemon means a new connection and so a new GUID.
    const gchar* guid = g_dbus_connection_get_guid(connection->connection);
    if (guid == nullptr || guid[0] == '\0') return std::nullopt;
    return std::string(guid);
}

std::optional<std::string> IBusInputSourceService::currentInputSourceID() {
    Bus* b = bus();
    if (b == nullptr) return std::nullopt;
    // The GlobalEngine property, read directly: "no global engine" is an answer here, not a warning.
    GVariant* reply = b->call("org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", IBUS_INTERFACE_IBUS, "GlobalEngine"), G_VARIANT_TYPE("(v)"),
                              callTimeout_);
    if (reply == nullptr) return std::nullopt;
    GVariant* outer = nullptr;
    g_variant_get(reply, "(v)", &outer);
    g_variant_unref(reply);
    auto engine = engineOf(outer);
    g_variant_unref(outer);
    // No answer and an answer without an engine both end as none, so callers cannot tell them
    // apart.
    if (!engine) return std::nullopt;
    return engine->first;
}

bool IBusInputSourceService::selectInputSource(const std::string& identifier) {
    Bus* b = bus();
    if (b == nullptr) return false;
    // Bounded: the daemon answers once the engine exists for the focused context, which may mean
    // starting the engine's program.
    GVariant* reply = b->call(IBUS_INTERFACE_IBUS, "SetGlobalEngine", g_variant_new("(s)", identifier.c_str()),
                              nullptr, callTimeout_);
    // A missing reply is not yet a failure: the switch may have happened although the answer came
    // too late, so the read-back below decides.
    if (reply != nullptr) g_variant_unref(reply);
    // What really happened is what the daemon reports now.
    return currentInputSourceID() == identifier;
}

// Works through the preload list, the running daemon's copy and, on GNOME, the desktop's list.
// Each stored list is changed only when the engine is missing from it, so repeating the call adds
// no duplicates. The answer is true when at least one stored list holds the engine when read back;
// whether the daemon accepted its copy does not affect it.
bool IBusInputSourceService::enableInputSource(const std::string& identifier) {
    bool listed = false;
    std::vector<InputSourceDescription> known = listInputSources(true);
    // The daemon always has engines: none means its list did not answer. Without it the engine in use
    // cannot be found (the user's list would be written without their keyboard) and the daemon would be
    // handed an empty list.
    if (known.empty()) return false;
    auto isKnown = [&](const std::string& name) {
        return std::any_of(known.begin(), known.end(), [&](const auto& s) { return s.identifier == name; });
    };
    // The engine the user types with now: the global engine, else the X keyboard layout's (what IBus
    // uses while the user's list is empty), else the US layout's. None when that is the one enabled, unless
    // it is no keyboard layout (ours, left current by a takeover): the user's keyboard is the layout's then.
    auto engineInUse = [&]() -> std::optional<std::string> {
        if (auto current = currentInputSourceID()) {
            if (*current != identifier) return current;
            if (current->rfind("xkb:", 0) == 0) return std::nullopt;
        }
        if (auto layout = xkbLayout()) {
            // The colon after the variant makes the match exact up to there: layout "us" without a
            // variant gives "xkb:us::", which fits "xkb:us::eng" but not "xkb:us:intl:eng". The
            // language part is left open because X does not tell it.
            const std::string prefix = "xkb:" + layout->first + ":" + layout->second + ":";
            for (const auto& source : known) {
                if (source.identifier.rfind(prefix, 0) == 0) return source.identifier;
            }
        }
        if (isKnown("xkb:us::eng")) return std::string("xkb:us::eng");
        return std::nullopt;
    };
    if (auto settings = settingsIfInstalled(ibusGeneralSchema)) {
        std::vector<std::string> names = preloadList(settings.get());
        if (std::find(names.begin(), names.end(), identifier) == names.end()) {
            // An empty list stands for the keyboard in use: it must stay, and stay first.
            if (names.empty()) {
                // With an empty list, "xkb:de::ger" in use and "demo" to enable, the list becomes
                // ["xkb:de::ger", "demo"]. Writing "demo" alone would take the user's keyboard out
                // of the list.
                if (auto inUse = engineInUse()) names.push_back(*inUse);
            }
            names.push_back(identifier);
            setPreloadList(settings.get(), names);
        }
        // Read again because a write can be refused, for example for a locked key; only what is
        // stored now counts.
        names = preloadList(settings.get());
        listed = std::find(names.begin(), names.end(), identifier) != names.end();
        // The running daemon keeps its own copy of the list; it refuses names it does not know.
        if (Bus* b = bus()) {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
            for (const auto& name : names) {
                // Names unknown to the daemon are left out of its copy only; the user's stored
                // list keeps them.
                if (isKnown(name)) g_variant_builder_add(&builder, "s", name.c_str());
            }
            GVariant* reply = b->call("org.freedesktop.DBus.Properties", "Set",
                                      g_variant_new("(ssv)", IBUS_INTERFACE_IBUS, "PreloadEngines",
                                                    g_variant_builder_end(&builder)),
                                      nullptr, callTimeout_);
            if (reply != nullptr) g_variant_unref(reply);
        }
    }
    if (onGnome()) {
        if (auto settings = settingsIfInstalled(gnomeSourcesSchema)) {
            std::vector<std::string> current = gnomeIBusSources(settings.get());
            if (std::find(current.begin(), current.end(), identifier) == current.end()) {
                GVariant* sources = g_settings_get_value(settings.get(), "sources");
                GVariantBuilder builder;
                g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ss)"));
                // An empty list means the keyboard layout: it stays first.
                if (g_variant_n_children(sources) == 0) {
                    if (auto layout = xkbLayout()) {
                        // The desktop writes a layout with its variant as "de+nodeadkeys", and one
                        // without a variant as just "de".
                        std::string id = layout->first + (layout->second.empty() ? "" : "+" + layout->second);
                        g_variant_builder_add(&builder, "(ss)", "xkb", id.c_str());
                    }
                }
                GVariantIter iter;
                g_variant_iter_init(&iter, sources);
                GVariant* child = nullptr;
                // The key can only be written as a whole, so the existing entries of every type
                // are copied over in order and the new engine goes last. The builder takes its own
                // reference to each child, so ours is released at once.
                while ((child = g_variant_iter_next_value(&iter)) != nullptr) {
                    g_variant_builder_add_value(&builder, child);
                    g_variant_unref(child);
                }
                g_variant_builder_add(&builder, "(ss)", "ibus", identifier.c_str());
                g_settings_set_value(settings.get(), "sources", g_variant_builder_end(&builder));
                g_variant_unref(sources);
                g_settings_sync();
            }
            current = gnomeIBusSources(settings.get());
            // Success in the preload list is kept, so a desktop list that could not be written
            // does not turn the answer to false.
            listed = listed || std::find(current.begin(), current.end(), identifier) != current.end();
        }
    }
    return listed;
}

}  // namespace fennow
