#pragma once
// Input sources through IBus: engines are the sources; the current source is IBus's global engine;
// the user's list is IBus's preload list (GSettings org.freedesktop.ibus.general preload-engines,
// handed to the running daemon too) and, on GNOME, the desktop's input-sources list. The daemon is
// never restarted: a daemon that went away is reconnected on a later call.
//
// Every call blocks its thread for a bounded time (the connection attempt for `connectTimeout`, each
// D-Bus call for `callTimeout`), so it belongs on a worker, never on a main loop: see
// BackgroundInputSourceService. The daemon's signals (the global engine changed, its engines changed)
// reach the change handler on the thread-default main context of the thread that made the connection.

#include <chrono>
#include <functional>
#include <memory>

#include "FennowHost/InputSourceService.h"

struct _GSettings;
struct _GCancellable;

namespace fennow {

class IBusInputSourceService final : public InputSourceService {
public:
    /// `callTimeout` bounds each call; a selection waits that long for the engine to come up for the
    /// focused input context. `connectTimeout` bounds a connection attempt (a socket that accepts and
    /// never answers). `listTimeout` bounds the listing of the daemon's engines, the one costly call
    /// (every engine serialised, some 200 KB): on a busy machine it took longer than the other calls'
    /// limit, and the enabling that needs it then failed.
    explicit IBusInputSourceService(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(300),
                                    std::chrono::milliseconds connectTimeout = std::chrono::milliseconds(1000),
                                    std::chrono::milliseconds listTimeout = std::chrono::milliseconds(2000));
    ~IBusInputSourceService() override;

    std::vector<InputSourceDescription> listInputSources(bool includeAllInstalled) override;
    std::optional<std::string> currentInputSourceID() override;
    bool selectInputSource(const std::string& identifier) override;
    /// Adds the engine after the user's (an empty list, which IBus reads as "the keyboard layout",
    /// first gets the engine in use: the global engine, else the X keyboard layout's); never selects it.
    /// Without the daemon's list of engines (no answer in time) it changes nothing and answers false.
    bool enableInputSource(const std::string& identifier) override;
    bool isReachable() override;
    /// The daemon's bus GUID, new at each start of the daemon.
    std::optional<std::string> serviceInstanceID() override;
    void abandonCalls() override;

    /// The user's enabled engine names (IBus's preload list, plus GNOME's IBus sources on GNOME).
    std::vector<std::string> enabledEngineNames();

    /// Called (on the connecting thread's main context, and for the user's list on the creating
    /// thread's) when the daemon reports a new global engine, a change of its engines, when the
    /// connection is lost, or when the user's list of engines changes.
    void setChangeHandler(std::function<void()> handler);

private:
    struct Bus;
    Bus* bus();
    std::unique_ptr<Bus> bus_;
    std::chrono::milliseconds callTimeout_;
    std::chrono::milliseconds connectTimeout_;
    std::chrono::milliseconds listTimeout_;
    std::chrono::steady_clock::time_point lastAttempt_{};
    std::shared_ptr<std::function<void()>> onChange_;
    ::_GSettings* watchedSettings_ = nullptr;  // the user's list, watched for changes
    ::_GCancellable* abandoned_;               // cancelled by abandonCalls(), from any thread
};

}  // namespace fennow
