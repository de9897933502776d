#include "FennowHost/IBusInputSourceService.h"

#include <gio/gio.h>
#include <ibus.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "FennowHost/HostText.h"

namespace fennow {
namespace {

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
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaID, TRUE);
    if (schema == nullptr) return nullptr;
    GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    return GObjectPtr<GSettings>(settings);
}

bool onGnome() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return desktop != nullptr && std::string_view(desktop).find("GNOME") != std::string_view::npos;
}

std::vector<std::string> preloadList(GSettings* settings) {
    std::vector<std::string> names;
    gchar** values = g_settings_get_strv(settings, "preload-engines");
    for (gchar** it = values; it != nullptr && *it != nullptr; ++it) names.emplace_back(*it);
    g_strfreev(values);
    return names;
}

std::vector<std::string> gnomeIBusSources(GSettings* settings) {
    std::vector<std::string> names;
    GVariant* sources = g_settings_get_value(settings, "sources");
    GVariantIter iter;
    g_variant_iter_init(&iter, sources);
    const gchar* type = nullptr;
    const gchar* id = nullptr;
    while (g_variant_iter_next(&iter, "(&s&s)", &type, &id)) {
        if (std::string_view(type) == "ibus") names.emplace_back(id);
    }
    g_variant_unref(sources);
    return names;
}

}  // namespace

struct IBusInputSourceService::Bus {
    GObjectPtr<IBusBus> bus;
};

IBusInputSourceService::IBusInputSourceService(std::chrono::milliseconds callTimeout) : callTimeout_(callTimeout) {
    static std::once_flag once;
    std::call_once(once, [] { ibus_init(); });
}

IBusInputSourceService::~IBusInputSourceService() = default;

IBusInputSourceService::Bus* IBusInputSourceService::bus() {
    if (bus_ && ibus_bus_is_connected(bus_->bus.get())) return bus_.get();
    auto now = std::chrono::steady_clock::now();
    if (bus_ == nullptr && lastAttempt_ != std::chrono::steady_clock::time_point{} &&
        now - lastAttempt_ < reconnectInterval) {
        return nullptr;
    }
    lastAttempt_ = now;
    bus_.reset();
    // ibus_bus_new connects at once to $IBUS_ADDRESS or the address the running daemon published.
    GObjectPtr<IBusBus> fresh(ibus_bus_new());
    if (!fresh || !ibus_bus_is_connected(fresh.get())) return nullptr;
    bus_ = std::make_unique<Bus>();
    bus_->bus = std::move(fresh);
    return bus_.get();
}

bool IBusInputSourceService::isReachable() { return bus() != nullptr; }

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

std::vector<InputSourceDescription> IBusInputSourceService::listInputSources(bool includeAllInstalled) {
    Bus* b = bus();
    if (b == nullptr) return {};
    std::vector<std::string> enabledNames = enabledEngineNames();
    std::set<std::string> enabled(enabledNames.begin(), enabledNames.end());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GList* engines = ibus_bus_list_engines(b->bus.get());
#pragma GCC diagnostic pop
    std::vector<InputSourceDescription> all;
    for (GList* it = engines; it != nullptr; it = it->next) {
        auto* desc = IBUS_ENGINE_DESC(it->data);
        InputSourceDescription source;
        source.identifier = repairedUTF8(ibus_engine_desc_get_name(desc) ? ibus_engine_desc_get_name(desc) : "");
        source.name = repairedUTF8(ibus_engine_desc_get_longname(desc) ? ibus_engine_desc_get_longname(desc) : "");
        source.enabled = enabled.contains(source.identifier);
        source.selectCapable = true;  // IBus can make any registered engine the global one
        source.enableCapable = true;
        g_object_unref(desc);
        if (source.identifier.empty()) continue;
        all.push_back(std::move(source));
    }
    g_list_free(engines);
    if (includeAllInstalled) return all;
    // The enabled ones, in the user's order.
    std::vector<InputSourceDescription> ordered;
    for (const auto& name : enabledNames) {
        auto it = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.identifier == name; });
        if (it != all.end()) ordered.push_back(*it);
    }
    return ordered;
}

std::optional<std::string> IBusInputSourceService::currentInputSourceID() {
    Bus* b = bus();
    if (b == nullptr) return std::nullopt;
    GDBusConnection* connection = ibus_bus_get_connection(b->bus.get());
    if (connection == nullptr) return std::nullopt;
    // The GlobalEngine property, read directly: "no global engine" is an answer here, not a warning.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", IBUS_INTERFACE_IBUS, "GlobalEngine"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(callTimeout_.count()), nullptr, &error);
    if (error != nullptr) g_error_free(error);
    if (reply == nullptr) return std::nullopt;
    GVariant* outer = nullptr;
    g_variant_get(reply, "(v)", &outer);
    g_variant_unref(reply);
    // The engine description is itself a variant inside the property's variant.
    GVariant* serialized = g_variant_is_of_type(outer, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(outer)
                                                                                : g_variant_ref(outer);
    g_variant_unref(outer);
    std::optional<std::string> name;
    if (IBusSerializable* object = ibus_serializable_deserialize_object(serialized)) {
        if (IBUS_IS_ENGINE_DESC(object)) {
            const gchar* text = ibus_engine_desc_get_name(IBUS_ENGINE_DESC(object));
            if (text != nullptr && text[0] != '\0') name = repairedUTF8(text);
        }
        g_object_unref(object);
    }
    g_variant_unref(serialized);
    return name;
}

bool IBusInputSourceService::selectInputSource(const std::string& identifier) {
    Bus* b = bus();
    if (b == nullptr) return false;
    GDBusConnection* connection = ibus_bus_get_connection(b->bus.get());
    if (connection == nullptr) return false;
    // Bounded: the daemon answers once the engine exists for the focused context, which may mean
    // starting the engine's program.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, IBUS_SERVICE_IBUS, IBUS_PATH_IBUS, IBUS_INTERFACE_IBUS,
                                                  "SetGlobalEngine", g_variant_new("(s)", identifier.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(callTimeout_.count()),
                                                  nullptr, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (error != nullptr) g_error_free(error);
    // What really happened is what the daemon reports now.
    return currentInputSourceID() == identifier;
}

bool IBusInputSourceService::enableInputSource(const std::string& identifier) {
    bool listed = false;
    if (auto settings = settingsIfInstalled(ibusGeneralSchema)) {
        std::vector<std::string> names = preloadList(settings.get());
        if (std::find(names.begin(), names.end(), identifier) == names.end()) {
            names.push_back(identifier);
            std::vector<const gchar*> values;
            for (const auto& name : names) values.push_back(name.c_str());
            values.push_back(nullptr);
            g_settings_set_strv(settings.get(), "preload-engines", values.data());
            g_settings_sync();
        }
        names = preloadList(settings.get());
        listed = std::find(names.begin(), names.end(), identifier) != names.end();
        // The running daemon keeps its own copy of the list; it refuses names it does not know.
        if (Bus* b = bus()) {
            std::vector<InputSourceDescription> known = listInputSources(true);
            std::vector<const gchar*> values;
            for (const auto& name : names) {
                if (std::any_of(known.begin(), known.end(), [&](const auto& s) { return s.identifier == name; })) {
                    values.push_back(name.c_str());
                }
            }
            values.push_back(nullptr);
            ibus_bus_preload_engines(b->bus.get(), values.data());
        }
    }
    if (onGnome()) {
        if (auto settings = settingsIfInstalled(gnomeSourcesSchema)) {
            std::vector<std::string> current = gnomeIBusSources(settings.get());
            if (std::find(current.begin(), current.end(), identifier) == current.end()) {
                GVariant* sources = g_settings_get_value(settings.get(), "sources");
                GVariantBuilder builder;
                g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ss)"));
                GVariantIter iter;
                g_variant_iter_init(&iter, sources);
                GVariant* child = nullptr;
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
            listed = listed || std::find(current.begin(), current.end(), identifier) != current.end();
        }
    }
    return listed;
}

}  // namespace fennow
