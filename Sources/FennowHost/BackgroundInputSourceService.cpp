#include "FennowHost/BackgroundInputSourceService.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "FennowHost/WorkerRefresh.h"

namespace fennow {

struct BackgroundInputSourceService::State {
    std::mutex mutex;
    Picture picture;
    // Counts the changes taken as done on the main loop: a look at the service that began before the
    // latest of them is older than the picture and is dropped (the change's own job looks again).
    std::uint64_t intents = 0;
    std::function<void()> onChange;
    // Worker only.
    std::shared_ptr<InputSourceService> service;
    bool refreshQueued = false;
    // Any thread, under the mutex: to abandon the calls of a service that does not answer at the stop.
    std::weak_ptr<InputSourceService> abandonable;
    // The safety net for the current source runs while asked for; a service that cannot be reached is
    // looked for more often (to find it soon when it comes).
    std::optional<RepeatingRefresh> safetyNet;
    std::optional<RepeatingRefresh> unreachableNet;
    std::optional<RepeatingRefresh> fullSafetyNet;  // the lists: only while asked for
    bool refreshing = true;

    void updateSafetyNet() {
        const bool reachable = snapshot().reachable;
        safetyNet->setOn(refreshing && reachable, false);
        unreachableNet->setOn(!reachable, false);
    }

    Picture snapshot() {
        std::lock_guard lock(mutex);
        return picture;
    }

    // Worker: asks the service and publishes what it said.
    std::uint64_t intentsNow() {
        std::lock_guard lock(mutex);
        return intents;
    }

    void refresh() {
        refreshQueued = false;
        if (!service) return;  // gone: the worker is stopping
        const std::uint64_t seen = intentsNow();
        Picture fresh;
        fresh.loaded = true;
        fresh.reachable = service->isReachable();
        if (fresh.reachable) {
            fresh.all = service->listInputSources(true);
            fresh.enabled = service->listInputSources(false);
            fresh.current = service->currentInputSourceID();
            // The daemon always has engines: none means the listing did not answer in time (a busy
            // machine). The lists it had stay until one does.
            if (fresh.all.empty()) {
                std::lock_guard lock(mutex);
                fresh.all = picture.all;
                fresh.enabled = picture.enabled;
            }
        }
        publish(std::move(fresh), seen);
        updateSafetyNet();
    }

    // Worker: the current source and reachability only; everything when the service came (back).
    void refreshCurrent() {
        if (!service) return;  // gone: the worker is stopping
        const std::uint64_t seen = intentsNow();
        Picture fresh = snapshot();
        const bool reachable = service->isReachable();
        if (reachable && (!fresh.reachable || !fresh.loaded)) {
            refresh();
            return;
        }
        if (!reachable) {
            fresh = Picture{};
            fresh.loaded = true;
        } else {
            fresh.current = service->currentInputSourceID();
        }
        publish(std::move(fresh), seen);
        updateSafetyNet();
    }

    void publish(Picture fresh, std::uint64_t seen) {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            if (intents != seen || picture == fresh) return;
            picture = std::move(fresh);
            handler = onChange;
        }
        if (handler) handler();
    }
};

BackgroundInputSourceService::BackgroundInputSourceService(Factory makeService)
    : BackgroundInputSourceService(std::move(makeService), Timing{}) {}

BackgroundInputSourceService::BackgroundInputSourceService(Factory makeService, Timing timing)
    : state_(std::make_shared<State>()), worker_(std::make_unique<GLibWorker>()) {
    State* state = state_.get();
    GLibWorker* worker = worker_.get();
    state->safetyNet.emplace(*worker_, timing.refreshInterval, [state] { state->refreshCurrent(); });
    state->unreachableNet.emplace(*worker_, timing.unreachableInterval, [state] { state->refreshCurrent(); });
    state->fullSafetyNet.emplace(*worker_, timing.fullRefreshInterval, [state] { state->refresh(); });
    worker_->post([state, worker, makeService = std::move(makeService)] {
        // The service's news arrive on the worker: one refresh for a burst of them.
        state->service = makeService([state, worker] {
            if (state->refreshQueued) return;
            state->refreshQueued = true;
            worker->post([state] { state->refresh(); });
        });
        {
            std::lock_guard lock(state->mutex);
            state->abandonable = state->service;
        }
        state->refresh();
        state->fullSafetyNet->setOn(true, false);
    });
}

void BackgroundInputSourceService::setRefreshing(bool on) {
    State* state = state_.get();
    worker_->post([state, on] {
        state->refreshing = on;
        state->fullSafetyNet->setOn(on, false);
        if (on) state->refreshCurrent();  // a fresh picture at once
        state->updateSafetyNet();
    });
}

BackgroundInputSourceService::~BackgroundInputSourceService() {
    // The service is let go on the worker, whose context its D-Bus subscriptions belong to: their data is
    // released there, before the worker ends (on another thread it waited for a main loop that may never run).
    // A daemon that does not answer holds nothing up: the call under way ends at once and the jobs
    // still queued are dropped.
    State* state = state_.get();
    std::shared_ptr<InputSourceService> service;
    {
        std::lock_guard lock(state->mutex);
        service = state->abandonable.lock();
    }
    if (service) service->abandonCalls();
    service.reset();  // the worker keeps the last reference: the service is let go there, below
    worker_->stop([state] { state->service.reset(); });
    worker_.reset();  // joined: no job touches the state after this
}

std::vector<InputSourceDescription> BackgroundInputSourceService::listInputSources(bool includeAllInstalled) {
    std::lock_guard lock(state_->mutex);
    return includeAllInstalled ? state_->picture.all : state_->picture.enabled;
}

std::optional<std::string> BackgroundInputSourceService::currentInputSourceID() {
    std::lock_guard lock(state_->mutex);
    return state_->picture.current;
}

bool BackgroundInputSourceService::isReachable() {
    std::lock_guard lock(state_->mutex);
    return state_->picture.reachable;
}

bool BackgroundInputSourceService::hasPicture() {
    std::lock_guard lock(state_->mutex);
    return state_->picture.loaded;
}

void BackgroundInputSourceService::setChangeHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->onChange = std::move(handler);
}

bool BackgroundInputSourceService::selectInputSource(const std::string& identifier) {
    bool known = false;
    {
        std::lock_guard lock(state_->mutex);
        auto& all = state_->picture.all;
        known = std::any_of(all.begin(), all.end(), [&](const auto& s) { return s.identifier == identifier; });
        if (known) state_->picture.current = identifier;
        ++state_->intents;
    }
    State* state = state_.get();
    worker_->post([state, identifier] {
        if (state->service) state->service->selectInputSource(identifier);
        state->refreshCurrent();
    });
    return known;
}

bool BackgroundInputSourceService::enableInputSource(const std::string& identifier) {
    bool known = false;
    {
        std::lock_guard lock(state_->mutex);
        auto& picture = state_->picture;
        auto it = std::find_if(picture.all.begin(), picture.all.end(),
                               [&](const auto& s) { return s.identifier == identifier; });
        known = it != picture.all.end();
        if (known && !it->enabled) {
            it->enabled = true;
            picture.enabled.push_back(*it);
        }
        ++state_->intents;
    }
    State* state = state_.get();
    worker_->post([state, identifier] {
        state->service->enableInputSource(identifier);
        state->refresh();
    });
    return known;
}

void BackgroundInputSourceService::performInBackground(std::function<void(InputSourceService&)> work) {
    State* state = state_.get();
    worker_->post([state, work = std::move(work)] {
        if (!state->service) return;
        work(*state->service);
        // The lists follow their own change signals (the user's list, the daemon's engines).
        state->refreshCurrent();
    });
}

bool BackgroundInputSourceService::waitUntilIdle(std::chrono::milliseconds limit) { return worker_->waitUntilIdle(limit); }

}  // namespace fennow
