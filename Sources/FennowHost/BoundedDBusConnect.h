#pragma once
// Opening a D-Bus connection that gives up after a time limit: a socket that accepts and never answers
// (a stopped or hung daemon) would otherwise hold the caller for as long as it stays so. For a worker
// thread; the wait runs on a private main context, so the caller's context sees nothing of it.

#include <chrono>
#include <string>

struct _GDBusConnection;

namespace fennow {

/// A connection to the message bus at `address` (authenticated, Hello done), or null when it could not
/// be made within `timeout`. The connection does not end the program when it closes.
_GDBusConnection* connectToBusBounded(const std::string& address, std::chrono::milliseconds timeout);

/// The session bus's address ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when it exists);
/// empty when there is none. Never starts a bus.
std::string sessionBusAddress();
/// The system bus's address ($DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
std::string systemBusAddress();

}  // namespace fennow
