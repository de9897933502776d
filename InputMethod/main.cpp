// TalvixFennowIM: the IBus engine program. Started by ibus-daemon from the component description
// ("--ibus": the component's bus name is then requested), or by hand, in which case it registers
// its component with the running daemon itself.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <ibus.h>

#include "FennowBuildConfig.h"
#include "FennowIBusEngine.h"
#include "FennowProtocol/FennowConstants.h"
#include "InputMethodApp.h"

namespace {

using namespace fennow;

// Needed only for a start by hand. The engine takes the same name as its component, and the final
// nullptr ends the list of property pairs.
IBusComponent* makeComponent(const std::string& name, const char* executable) {
    IBusComponent* component = ibus_component_new(name.c_str(), "Talvix Fennow input method", FENNOW_VERSION, "",
                                                  "Talvix Fennow", "", executable, "");
    ibus_component_add_engine(component,
                              ibus_engine_desc_new_varargs("name", name.c_str(), "longname", "Talvix Fennow",
                                                           "description", "Phone dictation and Pinyin input",
                                                           "language", "zh_CN", "layout", "us", "symbol", "中",
                                                           "rank", 0, nullptr));
    return component;
}

IBusEngine* onCreateEngine(IBusFactory* factory, const gchar* engineName, gpointer) {
    return createFennowIBusEngine(ibus_service_get_connection(IBUS_SERVICE(factory)), engineName);
}

// Quitting makes loop.run() return in main, so a lost bus still goes through the orderly shutdown
// there.
void onBusDisconnected(IBusBus*, gpointer loop) { static_cast<GLibMainLoop*>(loop)->quit(); }

}  // namespace

int main(int argc, char** argv) {
    // Without this, writing to a socket whose other end has closed would kill the process; now the
    // write fails with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    bool startedByDaemon = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ibus") == 0) {
            startedByDaemon = true;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("TalvixFennowIM %s\n", FENNOW_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "usage: TalvixFennowIM [--ibus] [--version]\n");
            return 2;
        }
    }

    ibus_init();
    IBusBus* bus = ibus_bus_new();
    if (!ibus_bus_is_connected(bus)) {
        std::fprintf(stderr, "TalvixFennowIM: cannot connect to ibus-daemon\n");
        return 1;
    }

    GLibMainLoop loop;
    auto shared = SharedIMEEngine::create(loop, InputMethodSettings::defaultFilePath());
    auto connection = IMKIPCConnection::create(loop, FennowConstants::macIPCSocketPath());
    // The lambda holds its own shared_ptr, so the connection lives at least as long as the sender
    // that uses it.
    InputMethodApp app{loop, shared, connection, IMKIPCFennow([connection](const LocalIPCMessage& m) {
                           connection->send(m);
                       })};
    // Set before the loop runs, because engines are created from a signal the loop delivers. The
    // pointer refers to a local of main, which stays valid until after the loop has ended.
    setFennowIBusEngineApp(&app);
    shared->preload();
    // These handlers capture app by reference, so the connection starts only once app exists and
    // is stopped before main returns.
    connection->start({[&app] { app.ipc.handleConnected(); },
                       [&app](const LocalIPCMessage& m) { app.ipc.handleIncomingIPC(m); },
                       [&app] { app.ipc.handleDisconnected(); }});

    g_signal_connect(bus, "disconnected", G_CALLBACK(onBusDisconnected), &loop);
    IBusFactory* factory = ibus_factory_new(ibus_bus_get_connection(bus));
    g_signal_connect(factory, "create-engine", G_CALLBACK(onCreateEngine), nullptr);

    const std::string name(FennowConstants::macIMBundleID);
    // The factory already exists here, so by the time the daemon sees the name or the component,
    // its requests for an engine can be answered. The name is requested only when the daemon
    // started the program; otherwise the daemon first has to be told of the component.
    if (startedByDaemon) {
        ibus_bus_request_name(bus, name.c_str(), 0);
    } else {
        IBusComponent* component = makeComponent(name, argv[0]);
        ibus_bus_register_component(bus, component);
        g_object_unref(component);
    }

    loop.run();

    // The link is stopped before the wait for the settings writer, which lets a change made just
    // before the exit still reach the file.
    connection->stop();
    shared->waitForPendingSaves();
    g_object_unref(factory);
    g_object_unref(bus);
    return 0;
}
