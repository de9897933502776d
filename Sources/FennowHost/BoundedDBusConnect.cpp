/*
 * Opens a message bus connection asynchronously, then runs a private main context until the
 * attempt ends, so a timer can cut short one that hangs. The two lookups find bus addresses from
 * the environment; the empty string the session lookup may return makes the connect give null at
 * once.
 */
#include "FennowHost/BoundedDBusConnect.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>

namespace fennow {
namespace {

struct ConnectResult {
    GDBusConnection* connection = nullptr;
    bool done = false;
};

}  // namespace

GDBusConnection* connectToBusBounded(const std::string& address, std::chrono::milliseconds timeout) {
    if (address.empty()) return nullptr;
    GMainContext* context = g_main_context_new();
    // Pushed before the connect starts: GIO delivers the callback to the context that is the
    // thread's default at the time of the call, and the loop below runs only this one.
    g_main_context_push_thread_default(context);
    GCancellable* cancellable = g_cancellable_new();
    ConnectResult result;
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* res, gpointer data) {
            auto* out = static_cast<ConnectResult*>(data);
            out->connection = g_dbus_connection_new_for_address_finish(res, nullptr);
            out->done = true;
        },
        &result);
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) {
            // Cancelling does not end the loop itself: the pending connect then finishes with an
            // error, and its callback sets done. So the callback has always run before result, a
            // local, goes away.
            g_cancellable_cancel(G_CANCELLABLE(data));
            return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(timer, context);
    while (!result.done) g_main_context_iteration(context, TRUE);
    // Destroyed before the cancellable is released, since the timer holds a bare pointer to it.
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (result.connection != nullptr) g_dbus_connection_set_exit_on_close(result.connection, FALSE);
    return result.connection;
}

std::string sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0') {
        return address;
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') {
        std::error_code ec;
        std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
        if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket.string();
    }
    return {};
}

std::string systemBusAddress() {
    if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address != nullptr && address[0] != '\0') {
        return address;
    }
    return "unix:path=/var/run/dbus/system_bus_socket";
}

}  // namespace fennow
