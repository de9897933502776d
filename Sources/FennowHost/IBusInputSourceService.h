#pragma once
// Input sources through IBus: engines are the sources; the current source is IBus's global engine;
// the user's list is IBus's preload list (GSettings org.freedesktop.ibus.general preload-engines,
// handed to the running daemon too) and, on GNOME, the desktop's input-sources list. The daemon is
// never restarted: a daemon that went away is reconnected on a later call.

#include <chrono>
#include <memory>

#include "FennowHost/InputSourceService.h"

namespace fennow {

class IBusInputSourceService final : public InputSourceService {
public:
    /// `callTimeout` bounds a selection, which waits for the engine to come up for the focused input
    /// context: the first phone text waits at most this long for our engine.
    explicit IBusInputSourceService(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(300));
    ~IBusInputSourceService() override;

    std::vector<InputSourceDescription> listInputSources(bool includeAllInstalled) override;
    std::optional<std::string> currentInputSourceID() override;
    bool selectInputSource(const std::string& identifier) override;
    bool enableInputSource(const std::string& identifier) override;
    bool isReachable() override;

    /// The user's enabled engine names (IBus's preload list, plus GNOME's IBus sources on GNOME).
    std::vector<std::string> enabledEngineNames();

private:
    struct Bus;
    Bus* bus();
    std::unique_ptr<Bus> bus_;
    std::chrono::milliseconds callTimeout_;
    std::chrono::steady_clock::time_point lastAttempt_{};
};

}  // namespace fennow
