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
    /// `callTimeout` bounds each call to the daemon that can wait for an engine (selection).
    explicit IBusInputSourceService(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(1500));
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
