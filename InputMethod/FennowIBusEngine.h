#pragma once

// The IBus engine type of the input method. Each engine object keeps one input controller per
// input context it serves, keyed by the context's object path (one engine per context in the
// usual mode, one for all contexts when the daemon shares it), and carries out what the
// controller asks on that context: preedit, commit, lookup table, auxiliary text, properties.

#include <ibus.h>

namespace fennow {

struct InputMethodApp;

// Must be called once before the first engine is made.
void setFennowIBusEngineApp(InputMethodApp* app);

GType fennowIBusEngineType();

// A new engine object for the factory's "create-engine" signal.
IBusEngine* createFennowIBusEngine(GDBusConnection* connection, const gchar* engineName);

}  // namespace fennow
