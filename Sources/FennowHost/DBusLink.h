#pragma once
// One message bus as a worker thread keeps it: the connection and the signal subscriptions made on
// it, and calls that wait a bounded time. For the GLibWorker threads of the D-Bus monitors (the
// session lock, the focused password field); nothing here may be shared between threads.

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <vector>

namespace fennow {

struct DBusLink {
    GDBusConnection* connection = nullptr;
    std::vector<guint> subscriptions;

    bool usable() const { return connection != nullptr && !g_dbus_connection_is_closed(connection); }
    /// Ends the subscriptions and lets go of the connection.
    void reset() {
        if (connection == nullptr) return;
        for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
        subscriptions.clear();
        g_object_unref(connection);
        connection = nullptr;
    }
    /// The reply, or null when the call failed or took longer than `timeout` (then `timedOut`, when
    /// given, tells which). The bus starts a service that is not running only with `autoStart`.
    GVariant* call(const char* service, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters, const char* replyType, std::chrono::milliseconds timeout,
                   bool autoStart = false, bool* timedOut = nullptr) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection, service, path.c_str(), interface, method, parameters, G_VARIANT_TYPE(replyType),
            autoStart ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout.count()),
            nullptr, &error);
        if (timedOut != nullptr) *timedOut = false;
        if (error != nullptr) {
            if (timedOut != nullptr) *timedOut = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            g_error_free(error);
        }
        return reply;
    }
};

}  // namespace fennow
