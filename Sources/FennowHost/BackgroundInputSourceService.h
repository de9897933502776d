#pragma once
// The input sources as a main loop may ask for them: every read answers at once from what a worker
// last learnt from the real service, and every change is queued to that worker. The worker refreshes
// its picture when the service reports a change (IBus's signals), after each queued change, when the
// service comes (back), and as a safety net while refreshing is on: the current source every
// `refreshInterval`, everything every `fullRefreshInterval`; while the service cannot be reached it is
// looked for every `unreachableInterval`. A service that does not answer, or answers slowly, holds up the
// worker only: reads go on answering the last picture (an unreachable service: nothing).
//
// Selecting and enabling are taken as done at once (the picture shows the asked-for source as current,
// or enabled, when the service knows it); the worker's next refresh shows what really happened.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "FennowHost/GLibWorker.h"
#include "FennowHost/InputSourceService.h"

namespace fennow {

class BackgroundInputSourceService final : public InputSourceService {
public:
    struct Timing {
        /// The safety net for the current source (a lost signal; the daemon's signals and the end of
        /// its connection say everything else at once).
        std::chrono::milliseconds refreshInterval{15000};
        /// The safety net for the lists of sources (long: listing every engine is the costly part).
        std::chrono::milliseconds fullRefreshInterval{60000};
        /// How often a service that cannot be reached is looked for.
        std::chrono::milliseconds unreachableInterval{2000};
    };
    /// Makes the real service on the worker (and only uses it there); `changed` is for the service to
    /// call, on the worker, when it learns of a change.
    using Factory = std::function<std::shared_ptr<InputSourceService>(std::function<void()> changed)>;

    explicit BackgroundInputSourceService(Factory makeService);
    BackgroundInputSourceService(Factory makeService, Timing timing);
    ~BackgroundInputSourceService() override;

    std::vector<InputSourceDescription> listInputSources(bool includeAllInstalled) override;
    std::optional<std::string> currentInputSourceID() override;
    /// Queues the selection and returns at once (what follows a takeover, the phone's text, waits on the
    /// loop for our engine to report itself in the field). True when the service knows the source (the
    /// outcome shows in the picture).
    bool selectInputSource(const std::string& identifier) override;
    /// Queues the enabling; true when the service knows the source.
    bool enableInputSource(const std::string& identifier) override;
    bool isReachable() override;
    /// Runs `work` on the worker with the real service, then refreshes the current source (the lists
    /// follow the service's change signals).
    void performInBackground(std::function<void(InputSourceService&)> work) override;

    /// True once the worker has asked the service at least once.
    bool hasPicture();
    /// Called on the worker whenever the picture changed.
    void setChangeHandler(std::function<void()> handler);
    /// Whether the safety nets run (on at first); off, the picture follows the service's signals only
    /// (the net for the current source still runs while the service cannot be reached, to find it when
    /// it comes). Any thread.
    void setRefreshing(bool on);
    /// Blocks until the worker has run everything queued before this call (tests, benchmarks).
    bool waitUntilIdle(std::chrono::milliseconds limit);

private:
    struct Picture {
        bool loaded = false;
        bool reachable = false;
        std::optional<std::string> current;
        std::vector<InputSourceDescription> all;      // every installed source, in listing order
        std::vector<InputSourceDescription> enabled;  // the user's, in the user's order
        bool operator==(const Picture&) const = default;
    };
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<GLibWorker> worker_;  // last: joined before the state it uses goes
};

}  // namespace fennow
