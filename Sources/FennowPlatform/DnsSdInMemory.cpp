/*
 * Keeps advertisements and browses in two lists under one mutex and turns every change into jobs
 * for a serial delivery queue. Registering, dropping an advertisement or switching reachability
 * builds the jobs from the lists as they then stand and posts them before the mutex is released,
 * so handlers learn of changes in the order they happened. Handlers run later from the queue,
 * without the mutex. Handles refer to the shared state weakly and may outlive the backend object,
 * while resolving reads the list directly and returns at once.
 */
#include "FennowPlatform/DnsSdInMemory.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "FennowBuildConfig.h"
#include "FennowConcurrency/SerialQueue.h"

namespace fennow {

namespace {

using AliveFlag = std::shared_ptr<std::atomic<bool>>;

// Stays in the list while the backend is unreachable, so the advertisement can be reported as
// registered again later.
struct Entry {
    std::uint64_t id = 0;
    DnsSdServiceDescription service;  // name as advertised, domain normalized
    DnsSd::RegistrationHandler handler;
    // Shared by this record, its handle and the queued jobs. The handle clears it, which silences
    // jobs that are still waiting.
    AliveFlag alive;
};

struct Watcher {
    std::uint64_t id = 0;
    std::string type;
    DnsSd::BrowseHandler handler;
    AliveFlag alive;
};

}  // namespace

struct InMemoryDnsSd::Impl {
    Impl() : delivery(FENNOW_VENDOR_PREFIX ".dnssd.memory") {}

    mutable std::mutex mutex;
    bool reachable = true;
    // Entries and watchers draw from the same counter and no id is used twice, so a handle finds
    // its own record however the lists have changed.
    std::uint64_t nextID = 1;
    std::vector<Entry> entries;
    std::vector<Watcher> watchers;
    SerialQueue delivery;

    using Job = std::function<void()>;

    // Builds the jobs that tell every browse of `type` its new list. Called with the lock held; the jobs
    // are posted before it is released, so lists reach a browse in the order they were taken.
    void collectBrowseUpdates(const std::string& type, std::vector<Job>& jobs) const {
        for (const auto& watcher : watchers) {
            if (watcher.type == type) jobs.push_back(browseJob(watcher));
        }
    }

    // Takes a snapshot, so the caller must hold the mutex. The job owns copies of the handler, the
    // flag and the results, and therefore needs neither the lock nor this object when it runs.
    Job browseJob(const Watcher& watcher) const {
        std::vector<DnsSdBrowseResult> results;
        // An unreachable backend yields an empty list that is still delivered, which is how
        // browses learn that everything has gone.
        if (reachable) {
            for (const auto& entry : entries) {
                if (entry.service.type != watcher.type) continue;
                results.push_back({{entry.service.name, entry.service.type, entry.service.domain}, entry.service.txt});
            }
        }
        return [handler = watcher.handler, alive = watcher.alive, results = std::move(results)] {
            // The flag is tested when the job runs, not when it is posted, so dropping the handle
            // in between suppresses the call. An empty handler is skipped.
            if (alive->load() && handler) handler(results);
        };
    }

    static Job registrationJob(const Entry& entry, DnsSdRegistrationEvent event) {
        return [handler = entry.handler, alive = entry.alive, event = std::move(event)] {
            if (alive->load() && handler) handler(event);
        };
    }

    // Needs the mutex. Only a match in name, type and domain together counts as taken: the same
    // name under another type is free.
    bool nameTaken(const DnsSdServiceDescription& service, std::uint64_t except) const {
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) {
            return entry.id != except && entry.service.name == service.name && entry.service.type == service.type &&
                   entry.service.domain == service.domain;
        });
    }

    void post(std::vector<Job> jobs) {
        for (auto& job : jobs) delivery.post(std::move(job));
    }
};

namespace {

class EntryHandle final : public DnsSdHandle {
public:
    EntryHandle(std::weak_ptr<InMemoryDnsSd::Impl> impl, std::uint64_t id, AliveFlag alive, bool isWatcher)
        : impl_(std::move(impl)), id_(id), alive_(std::move(alive)), isWatcher_(isWatcher) {}

    // Clears the flag before waiting for the mutex, so queued jobs are silenced as early as
    // possible. A handler that has already passed its check still runs to its end. If the backend
    // is gone there is no record left to remove.
    ~EntryHandle() override {
        alive_->store(false);
        auto impl = impl_.lock();
        if (!impl) return;
        std::vector<InMemoryDnsSd::Impl::Job> jobs;
        {
            std::lock_guard lock(impl->mutex);
            if (isWatcher_) {
                auto& list = impl->watchers;
                list.erase(std::remove_if(list.begin(), list.end(), [&](const Watcher& w) { return w.id == id_; }),
                           list.end());
            } else {
                auto& list = impl->entries;
                auto found = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.id == id_; });
                if (found != list.end()) {
                    // Copied because the erase below destroys the string it comes from.
                    const std::string type = found->service.type;
                    list.erase(found);
                    // Built after the erase, so the remaining browses of this type get a list
                    // without the service. The dropped registration itself gets no event.
                    impl->collectBrowseUpdates(type, jobs);
                }
            }
            impl->post(std::move(jobs));
        }
    }

private:
    std::weak_ptr<InMemoryDnsSd::Impl> impl_;
    std::uint64_t id_;
    AliveFlag alive_;
    bool isWatcher_;
};

}  // namespace

// The constructor is private, which std::make_shared could not call, hence the plain new.
std::shared_ptr<InMemoryDnsSd> InMemoryDnsSd::create() {
    return std::shared_ptr<InMemoryDnsSd>(new InMemoryDnsSd(std::make_shared<Impl>()));
}

InMemoryDnsSd::InMemoryDnsSd(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

InMemoryDnsSd::~InMemoryDnsSd() = default;

std::unique_ptr<DnsSdHandle> InMemoryDnsSd::registerService(const DnsSdServiceDescription& service,
                                                            RegistrationHandler onEvent) {
    Entry entry;
    entry.service = service;
    entry.service.name = serviceNameForDNS(service.name);
    entry.service.domain = normalizedDomain(service.domain);
    entry.handler = std::move(onEvent);
    entry.alive = std::make_shared<std::atomic<bool>>(true);
    std::vector<Impl::Job> jobs;
    {
        // Choosing the name and adding the entry happen under one lock; otherwise two simultaneous
        // registrations could both find the same name free.
        std::lock_guard lock(impl_->mutex);
        entry.id = impl_->nextID++;
        const std::string base = entry.service.name;
        for (int n = 2; impl_->nameTaken(entry.service, entry.id); ++n) {
            entry.service.name = serviceNameForDNS(base + " #" + std::to_string(n));
        }
        if (impl_->reachable) {
            jobs.push_back(Impl::registrationJob(entry, {DnsSdRegistrationEvent::Kind::registered, entry.service.name, {}}));
        } else {
            // The entry is added below even in this case, so a later setReachable(true) reports it
            // as registered without a new call.
            jobs.push_back(Impl::registrationJob(
                entry, {DnsSdRegistrationEvent::Kind::failed, entry.service.name, "DNS-SD daemon not reachable"}));
        }
        impl_->entries.push_back(entry);
        impl_->collectBrowseUpdates(entry.service.type, jobs);
        impl_->post(std::move(jobs));
    }
    return std::make_unique<EntryHandle>(impl_, entry.id, entry.alive, false);
}

std::unique_ptr<DnsSdHandle> InMemoryDnsSd::browse(const std::string& type, BrowseHandler onChange) {
    Watcher watcher;
    watcher.type = type;
    watcher.handler = std::move(onChange);
    watcher.alive = std::make_shared<std::atomic<bool>>(true);
    std::vector<Impl::Job> jobs;
    {
        std::lock_guard lock(impl_->mutex);
        watcher.id = impl_->nextID++;
        // The first list is queued at once, even when empty. Since the watcher joins the list
        // under the same lock, no change can slip between this snapshot and the updates that
        // follow.
        jobs.push_back(impl_->browseJob(watcher));
        impl_->watchers.push_back(watcher);
        impl_->post(std::move(jobs));
    }
    return std::make_unique<EntryHandle>(impl_, watcher.id, watcher.alive, true);
}

// Ignores the timeout, as the answer is already in memory. The domain is normalized, so "" and
// "local." both match "local", but the name is compared as given: pass the advertised name,
// including any suffix or cut it received.
std::optional<DnsSdResolvedService> InMemoryDnsSd::resolve(const DnsSdServiceID& service, std::chrono::milliseconds) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->reachable) return std::nullopt;
    const std::string domain = normalizedDomain(service.domain);
    for (const auto& entry : impl_->entries) {
        if (entry.service.name == service.name && entry.service.type == service.type && entry.service.domain == domain) {
            return DnsSdResolvedService{{entry.service.name, entry.service.type, entry.service.domain},
                                        "localhost",
                                        {"127.0.0.1"},
                                        entry.service.port,
                                        entry.service.txt};
        }
    }
    return std::nullopt;
}

void InMemoryDnsSd::setReachable(bool reachable) {
    std::vector<Impl::Job> jobs;
    {
        std::lock_guard lock(impl_->mutex);
        // Setting the current state again sends nothing, so handlers see one event per real
        // change.
        if (impl_->reachable == reachable) return;
        impl_->reachable = reachable;
        // Registrations hear first, then browses. Entries keep the names they were given at
        // registration.
        for (const auto& entry : impl_->entries) {
            jobs.push_back(Impl::registrationJob(
                entry, reachable ? DnsSdRegistrationEvent{DnsSdRegistrationEvent::Kind::registered, entry.service.name, {}}
                                 : DnsSdRegistrationEvent{DnsSdRegistrationEvent::Kind::failed, entry.service.name,
                                                          "DNS-SD daemon not reachable"}));
        }
        for (const auto& watcher : impl_->watchers) jobs.push_back(impl_->browseJob(watcher));
        impl_->post(std::move(jobs));
    }
}

// Returns copies taken under the lock; while unreachable the result is empty although the entries
// are kept.
std::vector<DnsSdServiceDescription> InMemoryDnsSd::advertisedServices() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<DnsSdServiceDescription> result;
    if (!impl_->reachable) return result;
    for (const auto& entry : impl_->entries) result.push_back(entry.service);
    return result;
}

}  // namespace fennow
