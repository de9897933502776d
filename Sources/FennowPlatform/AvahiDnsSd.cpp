/*
 * Advertises, browses and resolves DNS-SD services through the Avahi daemon, with one client
 * driven by Avahi's own poll thread. Registrations and browses are kept in lists that outlive any
 * single client: when the client reaches its running state, entry groups and browsers are made for
 * those that lack them, and when it fails they are torn down and a timer builds a new client.
 * Avahi callbacks turn daemon events into registration events or whole result lists, which are
 * posted to a serial queue for the caller's handlers. Destroying a returned handle silences its
 * handler and withdraws the entry. A resolve is different: it blocks the calling thread until the
 * poll thread hands it an answer or the time runs out.
 */
#include "FennowPlatform/AvahiDnsSd.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <net/if.h>

#include "FennowBuildConfig.h"
#include "FennowConcurrency/OnceContinuation.h"
#include "FennowConcurrency/SerialQueue.h"

namespace fennow {

namespace {

constexpr std::chrono::milliseconds kLongestReconnectWait{30000};

// Everything below that touches Avahi objects runs either on the poll thread (inside an Avahi
// callback) or between avahi_threaded_poll_lock/unlock. Handlers of the caller only ever run on
// the delivery queue.

using AliveFlag = std::shared_ptr<std::atomic<bool>>;

// One advertised service. Avahi gets a raw pointer to it as callback userdata, so it lives on the
// heap behind a shared_ptr and must stay at its address until its group is freed.
struct Registration {
    void* impl = nullptr;  // the owning AvahiDnsSd::Impl
    DnsSdServiceDescription description;
    // Starts as description.name and moves on with each name collision. It is kept when the client
    // is replaced, so a service that was renamed comes back under its latest name, not the one
    // first asked for.
    std::string currentName;
    // Null means that no group exists on the present client; the running state uses this to pick
    // the registrations that still have to go up.
    AvahiEntryGroup* group = nullptr;
    DnsSd::RegistrationHandler handler;
    // Shared with deliveries already queued. The handle clears it, so an event still waiting in
    // the queue is dropped even though it carries its own copy of the handler.
    AliveFlag alive;
};

struct Browse;

// One service instance, however many interfaces it is seen on. The resolver holds a raw pointer to
// it, which is why the items are held by unique_ptr: growing or erasing in the vector moves the
// pointers, not the items.
struct BrowseItem {
    Browse* owner = nullptr;
    DnsSdServiceID id;
    // The interface and protocol pairs the service is currently seen on, without duplicates. The
    // item goes when the last pair is removed.
    std::vector<std::pair<AvahiIfIndex, AvahiProtocol>> paths;
    AvahiServiceResolver* resolver = nullptr;
    // Stays empty if resolving failed before any answer came; a service that resolved with no TXT
    // entries holds an empty record instead.
    std::optional<DnsSdTxtRecord> txt;
    // True once the first resolve has ended, well or badly. Until then the item is left out of
    // published lists.
    bool settled = false;
};

struct Browse {
    void* impl = nullptr;  // the owning AvahiDnsSd::Impl
    std::string type;
    AvahiServiceBrowser* browser = nullptr;
    std::vector<std::unique_ptr<BrowseItem>> items;
    DnsSd::BrowseHandler handler;
    AliveFlag alive;
    // Tells whether the handler has been sent a first list, even an empty one. It makes sure that
    // a browse which finds nothing still gets one answer.
    bool everPublished = false;
};

// Copies the list, which stays the property of Avahi. An entry without a value ("flag") and one
// with an empty value ("flag=") both come out with an empty string as value.
DnsSdTxtRecord txtFromAvahi(AvahiStringList* list) {
    DnsSdTxtRecord record;
    for (AvahiStringList* l = list; l != nullptr; l = avahi_string_list_get_next(l)) {
        char* key = nullptr;
        char* value = nullptr;
        size_t size = 0;
        if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
        // The value is built with its size because TXT values are binary and may contain zero
        // bytes.
        record.emplace_back(key != nullptr ? key : "", value != nullptr ? std::string(value, size) : std::string());
        avahi_free(key);
        avahi_free(value);
    }
    // Avahi builds received lists by adding to the front: give them back in wire order.
    std::reverse(record.begin(), record.end());
    return record;
}

// The caller owns the returned list and must free it; an empty record gives null, which Avahi
// takes as an empty list. For the record a, b the list is built as b, a and so goes out as a, b.
AvahiStringList* txtToAvahi(const DnsSdTxtRecord& record) {
    // Avahi writes its lists to the wire last entry first: adding in record order (each addition
    // goes to the front) puts the record on the wire in order.
    AvahiStringList* list = nullptr;
    for (auto it = record.begin(); it != record.end(); ++it) {
        list = avahi_string_list_add_pair_arbitrary(
            list, it->first.c_str(), reinterpret_cast<const std::uint8_t*>(it->second.data()), it->second.size());
    }
    return list;
}

// Gives an empty string when there is no address. For fe80::1 on an interface called eth0 the
// result is "fe80::1%eth0"; if the interface has vanished since, the plain address is returned.
std::string addressText(const AvahiAddress* address, AvahiIfIndex interface) {
    if (address == nullptr) return {};
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    std::string result = text;
    // An IPv6 link-local address is only usable together with its interface.
    if (address->proto == AVAHI_PROTO_INET6 && result.rfind("fe80:", 0) == 0 && interface >= 0) {
        char name[IF_NAMESIZE] = {};
        if (if_indextoname(static_cast<unsigned>(interface), name) != nullptr) result += std::string("%") + name;
    }
    return result;
}

// Null lets Avahi choose its default domain. The pointer borrows from the argument, so the string
// must outlive its use.
const char* domainOrNull(const std::string& domain) { return domain.empty() ? nullptr : domain.c_str(); }

}  // namespace

struct AvahiDnsSd::Impl {
    explicit Impl(Options opts) : options(opts), delivery(FENNOW_VENDOR_PREFIX ".dnssd") {}

    // The thread is stopped first, and without holding the poll lock, since stopping waits for the
    // thread to end. The client must be freed before the poll it is attached to.
    ~Impl() {
        if (poll != nullptr) {
            avahi_threaded_poll_stop(poll);
            // The poll thread has ended: nothing else touches the Avahi objects now.
            for (auto& registration : registrations) registration->group = nullptr;
            // Resolvers and browsers are freed one by one while their client still exists.
            for (auto& browse : browses) dropBrowseObjects(*browse, /*publish=*/false);
            if (client != nullptr) avahi_client_free(client);
            avahi_threaded_poll_free(poll);
        }
    }

    Options options;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    std::uint64_t clientGeneration = 0;  // counts clients freed, so stale resolvers are never touched
    // True only while the client is in its running state; groups, browsers and resolvers are made
    // only then. It is read and written under the poll lock, or on the poll thread.
    bool running = false;
    std::string unreachableReason = "Avahi daemon not running";
    // Non-null while a reconnect is pending; there is at most one such timer.
    AvahiTimeout* reconnectTimer = nullptr;
    int reconnectFailures = 0;  // attempts since the client last ran
    std::vector<std::shared_ptr<Registration>> registrations;
    std::vector<std::shared_ptr<Browse>> browses;
    // Atomic because isDaemonReachable reads it without the poll lock. Unlike running, it is not
    // cleared while the daemon is merely renaming its host.
    std::atomic<bool> reachable{false};
    SerialQueue delivery;

    const AvahiPoll* api() const { return avahi_threaded_poll_get(poll); }

    // --- delivery -----------------------------------------------------------------------------

    void report(const Registration& registration, DnsSdRegistrationEvent event) {
        auto handler = registration.handler;
        auto alive = registration.alive;
        delivery.post([handler, alive, event] {
            if (alive->load() && handler) handler(event);
        });
    }

    // Sends the full list of settled items each time, not a difference, so the handler can replace
    // what it had.
    void publish(Browse& browse) {
        std::vector<DnsSdBrowseResult> results;
        for (const auto& item : browse.items) {
            if (item->settled) results.push_back(DnsSdBrowseResult{item->id, item->txt});
        }
        browse.everPublished = true;
        auto handler = browse.handler;
        auto alive = browse.alive;
        delivery.post([handler, alive, results = std::move(results)] {
            if (alive->load() && handler) handler(results);
        });
    }

    // --- client -------------------------------------------------------------------------------

    void connectClient() {
        int error = 0;
        // With AVAHI_CLIENT_NO_FAIL a missing daemon does not make this fail: the client is
        // created and waits in the connecting state. Null is still possible, for instance when the
        // system bus cannot be reached.
        AvahiClient* created = avahi_client_new(api(), AVAHI_CLIENT_NO_FAIL, &Impl::clientCallback, this, &error);
        if (created == nullptr) {
            // The callback may already have stored the half-made client during the call above, so
            // the member has to be cleared again.
            client = nullptr;
            becomeUnreachable(avahi_strerror(error));
            scheduleReconnect();
            return;
        }
        client = created;
    }

    void scheduleReconnect() {
        // Each failed attempt doubles the wait, up to 30 s: a machine without a system bus (a container)
        // is not woken every 2 s for good.
        const auto wait = std::min<std::chrono::milliseconds>(options.reconnectInterval * (1 << reconnectFailures),
                                                              std::max(options.reconnectInterval, kLongestReconnectWait));
        // Holding the count at 5 keeps the shift at 32 or less, so long outages cannot overflow
        // it.
        reconnectFailures = std::min(reconnectFailures + 1, 5);
        struct timeval when {};
        avahi_elapse_time(&when, static_cast<unsigned>(wait.count()), 0);
        // A pending timer is moved rather than joined by a second one, which would replace the
        // client twice.
        if (reconnectTimer != nullptr) {
            api()->timeout_update(reconnectTimer, &when);
        } else {
            reconnectTimer = api()->timeout_new(api(), &when, &Impl::reconnectCallback, this);
        }
    }

    static void reconnectCallback(AvahiTimeout* timeout, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        // The timer is freed and forgotten before connecting, because a failed attempt calls
        // scheduleReconnect, which would otherwise update a freed timer.
        self->api()->timeout_free(timeout);
        self->reconnectTimer = nullptr;
        // Each path that schedules this timer has called becomeUnreachable first, so no
        // registration or browse still points into the client being freed. Resolvers of a waiting
        // resolve go with it, and the new generation tells resolve so.
        if (self->client != nullptr) {
            avahi_client_free(self->client);
            self->client = nullptr;
            ++self->clientGeneration;
        }
        self->connectClient();
    }

    static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        self->client = c;  // also reached from inside avahi_client_new, before it returns
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            self->reconnectFailures = 0;
            self->running = true;
            self->reachable = true;
            // Only what is missing is made. After a host rename the groups are gone and come back
            // here, while browsers have survived and are left as they are.
            for (auto& registration : self->registrations) {
                if (registration->group == nullptr) self->createGroup(*registration);
            }
            for (auto& browse : self->browses) {
                if (browse->browser == nullptr) self->startBrowser(*browse);
            }
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The daemon is (re)naming its host: services go up again once it runs.
            self->running = false;
            for (auto& registration : self->registrations) {
                if (registration->group != nullptr) {
                    avahi_entry_group_free(registration->group);
                    registration->group = nullptr;
                }
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            self->becomeUnreachable("Avahi daemon not running");
            break;
        case AVAHI_CLIENT_FAILURE:
            self->becomeUnreachable(avahi_strerror(avahi_client_errno(c)));
            // The client is dead for good: make a new one from the timer, not from its own callback.
            self->scheduleReconnect();
            break;
        }
    }

    // Drops everything attached to the client but keeps the registrations and browses themselves,
    // so they go up again with the next running client. A failed event is therefore not final: a
    // registered event can follow it.
    void becomeUnreachable(std::string reason) {
        const bool wasRunning = running;
        running = false;
        reachable = false;
        unreachableReason = std::move(reason);
        for (auto& registration : registrations) {
            if (registration->group != nullptr) {
                avahi_entry_group_free(registration->group);
                registration->group = nullptr;
            }
            report(*registration, {DnsSdRegistrationEvent::Kind::failed, registration->currentName, unreachableReason});
        }
        for (auto& browse : browses) dropBrowseObjects(*browse, /*publish=*/wasRunning || !browse->everPublished);
    }

    // --- advertising --------------------------------------------------------------------------

    void createGroup(Registration& registration) {
        if (client == nullptr || !running) return;
        registration.group = avahi_entry_group_new(client, &Impl::groupCallback, &registration);
        if (registration.group == nullptr) {
            report(registration, {DnsSdRegistrationEvent::Kind::failed, registration.currentName,
                                  avahi_strerror(avahi_client_errno(client))});
            return;
        }
        addService(registration, registration.group);
    }

    // Works on the group passed in, so that groupCallback can hand over its own. The group must be
    // empty: freshly made or just reset.
    void addService(Registration& registration, AvahiEntryGroup* group) {
        AvahiStringList* txt = txtToAvahi(registration.description.txt);
        int result = 0;
        // A collision returned here is with a name this daemon already knows; one found on the
        // network arrives later through groupCallback. Each round takes the next name, as in
        // "Printer", "Printer #2", "Printer #3". After 32 collisions the error is kept and
        // reported.
        for (int attempt = 0; attempt < 32; ++attempt) {
            result = avahi_entry_group_add_service_strlst(
                group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                registration.currentName.c_str(), registration.description.type.c_str(),
                domainOrNull(registration.description.domain), nullptr, registration.description.port, txt);
            if (result != AVAHI_ERR_COLLISION) break;
            rename(registration);
            avahi_entry_group_reset(group);
        }
        // Freed only after the loop, since each attempt passes the same list.
        avahi_string_list_free(txt);
        // Nothing is announced until the commit, and success is not reported here: it comes with
        // the established state.
        if (result >= 0) result = avahi_entry_group_commit(group);
        if (result < 0) {
            report(registration, {DnsSdRegistrationEvent::Kind::failed, registration.currentName, avahi_strerror(result)});
        }
    }

    // Changes only currentName; the description keeps the name that was asked for. If no
    // alternative can be allocated the name stays the same, and the attempt limit ends the
    // retries.
    static void rename(Registration& registration) {
        char* alternative = avahi_alternative_service_name(registration.currentName.c_str());
        if (alternative != nullptr) {
            registration.currentName = DnsSd::serviceNameForDNS(alternative);
            avahi_free(alternative);
        }
    }

    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
        auto* registration = static_cast<Registration*>(userdata);
        auto* self = static_cast<Impl*>(registration->impl);
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            // The event carries the name in use, which may differ from the requested one after a
            // collision.
            self->report(*registration, {DnsSdRegistrationEvent::Kind::registered, registration->currentName, {}});
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            rename(*registration);
            // The reset empties the group, so the service can be added again under the new name
            // without making a new group.
            avahi_entry_group_reset(group);
            self->addService(*registration, group);
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->report(*registration, {DnsSdRegistrationEvent::Kind::failed, registration->currentName,
                                         avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))});
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    // --- browsing -----------------------------------------------------------------------------

    void startBrowser(Browse& browse) {
        if (client == nullptr || !running) return;
        browse.browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, browse.type.c_str(),
                                                   nullptr, static_cast<AvahiLookupFlags>(0), &Impl::browseCallback,
                                                   &browse);
        // A browser that cannot be made is not reported; the browse simply stays empty.
    }

    // Resolvers are freed before the items are cleared, because they point at the items. An empty
    // list is sent only if there were items to take back or the handler has had no list yet.
    void dropBrowseObjects(Browse& browse, bool publishEmpty) {
        for (auto& item : browse.items) {
            if (item->resolver != nullptr) avahi_service_resolver_free(item->resolver);
            item->resolver = nullptr;
        }
        const bool hadItems = !browse.items.empty();
        browse.items.clear();
        if (browse.browser != nullptr) avahi_service_browser_free(browse.browser);
        browse.browser = nullptr;
        if (publishEmpty && (hadItems || !browse.everPublished)) publish(browse);
    }

    static void browseCallback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                               AvahiLookupResultFlags, void* userdata) {
        auto* browse = static_cast<Browse*>(userdata);
        auto* self = static_cast<Impl*>(browse->impl);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            // Name, type and domain identify a service; interface and protocol do not. A service
            // seen over IPv4 and IPv6 on one interface gives two events but one item with two
            // paths.
            DnsSdServiceID id{name, type, domain};
            auto found = std::find_if(browse->items.begin(), browse->items.end(),
                                      [&](const auto& item) { return item->id == id; });
            if (found == browse->items.end()) {
                auto item = std::make_unique<BrowseItem>();
                item->owner = browse;
                item->id = id;
                item->paths.emplace_back(interface, protocol);
                // The resolver is tied to the first path seen; later paths are only recorded and
                // start no resolver of their own.
                item->resolver = avahi_service_resolver_new(
                    avahi_service_browser_get_client(browser), interface, protocol, name, type, domain,
                    AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0), &Impl::resolveCallback, item.get());
                // Without a resolver no answer will ever come, so the item is settled at once and
                // listed without a TXT record.
                if (item->resolver == nullptr) item->settled = true;
                // Read before the move below, which leaves item null.
                const bool settled = item->settled;
                browse->items.push_back(std::move(item));
                if (settled) self->publish(*browse);
            } else {
                auto& paths = (*found)->paths;
                if (std::find(paths.begin(), paths.end(), std::make_pair(interface, protocol)) == paths.end()) {
                    paths.emplace_back(interface, protocol);
                }
            }
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            DnsSdServiceID id{name, type, domain};
            auto found = std::find_if(browse->items.begin(), browse->items.end(),
                                      [&](const auto& item) { return item->id == id; });
            if (found == browse->items.end()) break;
            auto& paths = (*found)->paths;
            paths.erase(std::remove(paths.begin(), paths.end(), std::make_pair(interface, protocol)), paths.end());
            // Still seen on another path: with two paths, the first removal changes nothing for
            // the handler and the second takes the service off the list.
            if (!paths.empty()) break;
            // Must come before the erase, or the resolver would be left with a pointer to a
            // destroyed item.
            if ((*found)->resolver != nullptr) avahi_service_resolver_free((*found)->resolver);
            const bool wasListed = (*found)->settled;
            browse->items.erase(found);
            // An item that never settled was in no published list, so its removal is not worth a
            // new one.
            if (wasListed) self->publish(*browse);
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            // Gives a first answer even when nothing was found. Services still being resolved are
            // missing from it and appear when they settle.
            if (!browse->everPublished) self->publish(*browse);
            break;
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
        case AVAHI_BROWSER_FAILURE:
            break;
        }
    }

    // The resolver is kept after an answer, so this runs again when the service's data changes.
    static void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                                const char*, const char*, const char*, const char*, const AvahiAddress*, uint16_t,
                                AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        auto* item = static_cast<BrowseItem*>(userdata);
        auto* self = static_cast<Impl*>(item->owner->impl);
        if (event == AVAHI_RESOLVER_FOUND) {
            auto record = txtFromAvahi(txt);
            // Answers that differ only in what is not listed, such as the address, are dropped
            // here. An equal record would only repeat the last list.
            if (item->settled && item->txt == record) return;
            item->txt = std::move(record);
            item->settled = true;
        } else {
            // Could not resolve: list the service without its TXT record.
            avahi_service_resolver_free(resolver);
            item->resolver = nullptr;
            // A service that resolved earlier stays listed with the TXT record it had, so there is
            // nothing to publish.
            if (item->settled) return;
            item->settled = true;
        }
        self->publish(*item->owner);
    }
};

namespace {

// Owns one registration on behalf of the caller. It holds the implementation weakly, so a handle
// may outlive the AvahiDnsSd object.
class RegistrationHandle final : public DnsSdHandle {
public:
    RegistrationHandle(std::weak_ptr<AvahiDnsSd::Impl> impl, std::shared_ptr<Registration> registration)
        : impl_(std::move(impl)), registration_(std::move(registration)) {}

    ~RegistrationHandle() override {
        // Cleared before anything else, so queued events are dropped even when the implementation
        // is already gone.
        registration_->alive->store(false);
        auto impl = impl_.lock();
        if (!impl) return;
        avahi_threaded_poll_lock(impl->poll);
        // Done under the poll lock: once the group is freed, no callback can reach the
        // registration again.
        if (registration_->group != nullptr) avahi_entry_group_free(registration_->group);
        registration_->group = nullptr;
        auto& list = impl->registrations;
        list.erase(std::remove(list.begin(), list.end(), registration_), list.end());
        // Unlocked before the local reference goes. That may be the last one, and the destructor
        // it would then start has to stop the poll thread without the lock held.
        avahi_threaded_poll_unlock(impl->poll);
    }

private:
    std::weak_ptr<AvahiDnsSd::Impl> impl_;
    std::shared_ptr<Registration> registration_;
};

// Like RegistrationHandle, for a browse.
class BrowseHandle final : public DnsSdHandle {
public:
    BrowseHandle(std::weak_ptr<AvahiDnsSd::Impl> impl, std::shared_ptr<Browse> browse)
        : impl_(std::move(impl)), browse_(std::move(browse)) {}

    ~BrowseHandle() override {
        browse_->alive->store(false);
        auto impl = impl_.lock();
        if (!impl) return;
        avahi_threaded_poll_lock(impl->poll);
        // Frees the browser and resolvers that hold raw pointers into this browse before it can be
        // destroyed. The caller has lost interest, so no closing empty list is sent.
        impl->dropBrowseObjects(*browse_, /*publishEmpty=*/false);
        auto& list = impl->browses;
        list.erase(std::remove(list.begin(), list.end(), browse_), list.end());
        avahi_threaded_poll_unlock(impl->poll);
    }

private:
    std::weak_ptr<AvahiDnsSd::Impl> impl_;
    std::shared_ptr<Browse> browse_;
};

// Carries one answer from the poll thread to the thread waiting in resolve.
struct ResolveRequest {
    DnsSdServiceID service;
    OnceContinuation<DnsSdResolvedService> result;

    static void callback(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                         const char* name, const char* type, const char* domain, const char* hostName,
                         const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                         void* userdata) {
        auto* request = static_cast<ResolveRequest*>(userdata);
        if (event != AVAHI_RESOLVER_FOUND) return;  // the caller's time-out decides
        DnsSdResolvedService resolved;
        resolved.service = {name != nullptr ? name : "", type != nullptr ? type : "", domain != nullptr ? domain : ""};
        resolved.hostName = hostName != nullptr ? hostName : "";
        // One answer brings one address, so the list ends up with one entry, or none if Avahi gave
        // no address.
        if (auto text = addressText(address, interface); !text.empty()) resolved.addresses.push_back(text);
        resolved.port = port;
        resolved.txt = txtFromAvahi(txt);
        request->result.resume(std::move(resolved));
    }
};

}  // namespace

// If no poll can be made, the object is still returned, without an implementation; its methods
// test for that.
std::shared_ptr<AvahiDnsSd> AvahiDnsSd::create(Options options) {
    auto impl = std::make_shared<Impl>(options);
    impl->poll = avahi_threaded_poll_new();
    if (impl->poll == nullptr) return std::shared_ptr<AvahiDnsSd>(new AvahiDnsSd(nullptr));
    // Runs before the poll thread starts, so no lock is needed, and callbacks made during creation
    // run on this thread.
    impl->connectClient();
    avahi_threaded_poll_start(impl->poll);
    return std::shared_ptr<AvahiDnsSd>(new AvahiDnsSd(std::move(impl)));
}

AvahiDnsSd::AvahiDnsSd(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

AvahiDnsSd::~AvahiDnsSd() = default;

bool AvahiDnsSd::isDaemonReachable() const { return impl_ && impl_->reachable.load(); }

std::unique_ptr<DnsSdHandle> AvahiDnsSd::registerService(const DnsSdServiceDescription& service,
                                                         RegistrationHandler onEvent) {
    auto registration = std::make_shared<Registration>();
    registration->description = service;
    registration->description.name = serviceNameForDNS(service.name);
    registration->currentName = registration->description.name;
    registration->handler = std::move(onEvent);
    registration->alive = std::make_shared<std::atomic<bool>>(true);
    registration->impl = impl_.get();
    if (!impl_) {
        auto handler = registration->handler;
        // There is no delivery queue in this case, so the handler runs on the calling thread,
        // before this function returns.
        if (handler) handler({DnsSdRegistrationEvent::Kind::failed, registration->currentName, "Avahi unavailable"});
        return std::make_unique<RegistrationHandle>(std::weak_ptr<Impl>(), registration);
    }
    avahi_threaded_poll_lock(impl_->poll);
    // Added to the list whether or not the daemon runs: this is what brings the service up later,
    // after the failed event below.
    impl_->registrations.push_back(registration);
    if (impl_->running) {
        impl_->createGroup(*registration);
    } else {
        impl_->report(*registration, {DnsSdRegistrationEvent::Kind::failed, registration->currentName,
                                      impl_->unreachableReason});
    }
    avahi_threaded_poll_unlock(impl_->poll);
    return std::make_unique<RegistrationHandle>(impl_, registration);
}

std::unique_ptr<DnsSdHandle> AvahiDnsSd::browse(const std::string& type, BrowseHandler onChange) {
    auto browse = std::make_shared<Browse>();
    browse->type = type;
    browse->handler = std::move(onChange);
    browse->alive = std::make_shared<std::atomic<bool>>(true);
    browse->impl = impl_.get();
    if (!impl_) return std::make_unique<BrowseHandle>(std::weak_ptr<Impl>(), browse);
    avahi_threaded_poll_lock(impl_->poll);
    impl_->browses.push_back(browse);
    if (impl_->running) {
        impl_->startBrowser(*browse);
    } else {
        // This counts as the first list, so a later end of the initial search does not send
        // another empty one.
        impl_->publish(*browse);  // nothing can be found while the daemon is away
    }
    avahi_threaded_poll_unlock(impl_->poll);
    return std::make_unique<BrowseHandle>(impl_, browse);
}

std::optional<DnsSdResolvedService> AvahiDnsSd::resolve(const DnsSdServiceID& service,
                                                        std::chrono::milliseconds timeout) {
    if (!impl_) return std::nullopt;
    auto request = std::make_shared<ResolveRequest>();
    request->service = service;
    avahi_threaded_poll_lock(impl_->poll);
    AvahiServiceResolver* resolver = nullptr;
    // Read under the same lock hold in which the resolver is made, so it belongs to that
    // resolver's client.
    const std::uint64_t generation = impl_->clientGeneration;
    if (impl_->running && impl_->client != nullptr) {
        const std::string domain = normalizedDomain(service.domain);
        resolver = avahi_service_resolver_new(impl_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.name.c_str(),
                                              service.type.c_str(), domain.c_str(), AVAHI_PROTO_UNSPEC,
                                              static_cast<AvahiLookupFlags>(0), &ResolveRequest::callback,
                                              request.get());
    }
    avahi_threaded_poll_unlock(impl_->poll);
    if (resolver == nullptr) return std::nullopt;

    // The lock must not be held while waiting: the poll thread needs it to run the callback that
    // delivers the result.
    auto result = request->result.waitFor(timeout);

    avahi_threaded_poll_lock(impl_->poll);
    // Freed only if its client still exists: a client freed meanwhile took its resolvers along.
    if (impl_->clientGeneration == generation) {
        // Freeing it under the lock also ends any use of the raw request pointer, before the
        // request itself is released on return.
        avahi_service_resolver_free(resolver);
    }
    avahi_threaded_poll_unlock(impl_->poll);
    return result;
}

}  // namespace fennow
