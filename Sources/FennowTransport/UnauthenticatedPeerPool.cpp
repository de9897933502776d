/*
 * Limits how many peers hold slots before they authenticate, and for how long. A new peer is
 * placed at once, put in a waiting queue or turned away; placing it may push out another, picked
 * by readiness, age and how its source has behaved. A watchdog thread starts waiting peers and
 * closes those past their deadline. Both sides share the tables under mutex_, collect the affected
 * peers while holding it, and run their start and close callbacks after releasing it, so a
 * callback may call back into the pool. Methods ending in Locked expect the caller to hold the
 * mutex.
 */
#include "FennowTransport/UnauthenticatedPeerPool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "FennowConcurrency/Task.h"

namespace fennow {

namespace {

// Stands for "no victim"; it can't be an index into entries_.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
// Sources remembered for their recent arrivals beyond those holding slots.
constexpr std::size_t kRememberedSources = 1024;

// Capacity is raised first because it is the upper bound of the clamp, which needs a bound of at
// least 1. A capacity of 0 with a share of 5 becomes 1 and 1. Victim selection relies on both
// being at least 1.
UnauthenticatedPeerLimits sane(UnauthenticatedPeerLimits limits) {
    limits.capacity = std::max<std::size_t>(limits.capacity, 1);
    limits.perSourceShare = std::clamp<std::size_t>(limits.perSourceShare, 1, limits.capacity);
    limits.readyLimit = std::max(limits.readyLimit, UnauthenticatedPeerPool::Clock::duration::zero());
    limits.authenticationLimit = std::max(limits.authenticationLimit, UnauthenticatedPeerPool::Clock::duration::zero());
    return limits;
}

}  // namespace

// The watchdog starts here and not in the constructor, since shared_from_this() needs a shared_ptr
// that already owns the pool. As the thread then holds the pool itself, dropping the outside
// references doesn't end it: stop() must be called.
std::shared_ptr<UnauthenticatedPeerPool> UnauthenticatedPeerPool::create(UnauthenticatedPeerLimits limits) {
    auto pool = std::shared_ptr<UnauthenticatedPeerPool>(new UnauthenticatedPeerPool(limits));
    pool->startWatchdog();
    return pool;
}

UnauthenticatedPeerPool::UnauthenticatedPeerPool(UnauthenticatedPeerLimits limits) : limits_(sane(limits)) {}

UnauthenticatedPeerPool::~UnauthenticatedPeerPool() = default;

void UnauthenticatedPeerPool::startWatchdog() {
    // The watchdog holds the pool until it has nothing left to watch after stop().
    Task::detached([self = shared_from_this()](std::stop_token) { self->watch(); });
}

// Returns 0 when the peer was closed instead of admitted. Any other ticket may belong to a peer
// that still waits. An admitted peer's start callback can run before this returns, which is why
// the callback is handed its ticket.
UnauthenticatedPeerPool::Ticket UnauthenticatedPeerPool::admit(const std::string& source, Peer peer) {
    std::vector<Peer> evicted;
    std::vector<Peer> settled;
    Started started;
    Ticket ticket = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            evicted.push_back(std::move(peer));
        } else {
            const auto now = Clock::now();
            purgeSettledLocked(settled);
            ticket = nextTicket_++;
            Entry entry{ticket, source, now, now, false, std::move(peer)};
            // A peer without a start callback can't be told to begin later, so it never waits: it
            // takes a slot at once, even if a young peer must go.
            if (!protectsYoung() || !entry.peer.start) {
                for (std::size_t victim = chooseVictimLocked(source, now); victim != kNone;
                     victim = chooseVictimLocked(source, now)) {
                    // The closure is noted before the erase, because the source string passed by
                    // reference lives in the entry.
                    noteClosureLocked(entries_[victim].source, now);
                    evicted.push_back(std::move(entries_[victim].peer));
                    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(victim));
                }
                placeLocked(std::move(entry), now, started);
            } else {
                startWaitingLocked(now, evicted, started);  // those that came first go first
                // A source that still has peers waiting must queue its newcomer too, even if it
                // could start now; otherwise the newcomer would overtake them.
                if (waitingOfLocked(source) == 0 && mayStartLocked(source, now)) {
                    makeRoomLocked(source, now, evicted);
                    placeLocked(std::move(entry), now, started);
                } else if (waitingOfLocked(source) < limits_.waitingPerSource &&
                           waiting_.size() < limits_.waitingCapacity) {
                    waiting_.push_back(std::move(entry));
                } else {
                    evicted.push_back(std::move(entry.peer));  // too many wait: the newest is turned away
                    ticket = 0;
                }
            }
            changed_.notify_all();
        }
    }
    // The pushed-out peers are closed before the new ones start. The started list can also hold
    // waiting peers of other sources, whose callbacks then run on this caller's thread.
    for (auto& victim : evicted) {
        if (victim.close) victim.close();
    }
    for (auto& [start, startedTicket] : started) {
        if (start) start(startedTicket);
    }
    return ticket;
}

// Age counts from startedAt, which placeLocked resets, so time spent waiting doesn't use up a
// peer's protection.
bool UnauthenticatedPeerPool::isYoung(const Entry& entry, Clock::time_point now) const {
    return protectsYoung() && now - entry.startedAt < limits_.minimumAge;
}

// A token bucket per source: it holds at most perSourceShare tokens, starts full and refills
// completely within minimumAge. With a share of 4 and a minimum age of 2 s it gains 2 tokens per
// second, so 1 token becomes 3 after one second. The callers get here only when young peers are
// protected.
double UnauthenticatedPeerPool::tokensLocked(const std::string& source, Clock::time_point now) {
    const auto share = static_cast<double>(limits_.perSourceShare);
    auto [it, added] = rates_.try_emplace(source, SourceRate{share, now});
    if (!added) {
        const double perSecond = share / std::chrono::duration<double>(limits_.minimumAge).count();
        it->second.tokens =
            std::min(share, it->second.tokens + std::chrono::duration<double>(now - it->second.refilledAt).count() * perSecond);
        it->second.refilledAt = now;
    }
    const double tokens = it->second.tokens;
    if (rates_.size() > kRememberedSources) {
        // Forget sources whose bucket is full again (they start afresh, which is the same).
        const auto full = now - limits_.minimumAge;
        std::erase_if(rates_, [&](const auto& rate) { return rate.first != source && rate.second.refilledAt <= full; });
    }
    return tokens;
}

// Starting takes a whole token and either a free place in the source's share or one of its own
// peers that is neither ready nor young. Total capacity isn't checked here; makeRoomLocked deals
// with that.
bool UnauthenticatedPeerPool::mayStartLocked(const std::string& source, Clock::time_point now) {
    if (tokensLocked(source, now) < 1) return false;
    std::size_t own = 0;
    bool mayGiveWay = false;
    for (const auto& e : entries_) {
        if (e.source != source) continue;
        ++own;
        mayGiveWay = mayGiveWay || (!e.ready && !isYoung(e, now));
    }
    return own < limits_.perSourceShare || mayGiveWay;
}

void UnauthenticatedPeerPool::makeRoomLocked(const std::string& source, Clock::time_point now,
                                             std::vector<Peer>& evicted) {
    auto evict = [&](std::size_t index) {
        noteClosureLocked(entries_[index].source, now);
        evicted.push_back(std::move(entries_[index].peer));
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    };
    // First the source's own share is brought below its limit, then the loop frees a slot if the
    // pool as a whole is full. Entries are kept in the order they started, so the first match is
    // the oldest.
    const auto own = static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.source == source; }));
    if (own >= limits_.perSourceShare) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {  // its oldest peer that may give way
            if (entries_[i].source == source && !entries_[i].ready && !isYoung(entries_[i], now)) {
                evict(i);
                break;
            }
        }
    }
    for (std::size_t victim = chooseVictimLocked(source, now); victim != kNone;
         victim = chooseVictimLocked(source, now)) {
        evict(victim);
    }
}

void UnauthenticatedPeerPool::placeLocked(Entry entry, Clock::time_point now, Started& started) {
    // The refill comes first so that the bucket exists and is current before a token is taken.
    // mayStartLocked has seen at least one token by then, so the balance doesn't go negative.
    if (protectsYoung() && entry.peer.start) {
        tokensLocked(entry.source, now);
        rates_[entry.source].tokens -= 1;
    }
    entry.startedAt = now;
    started.emplace_back(entry.peer.start, entry.ticket);
    entries_.push_back(std::move(entry));
}

std::size_t UnauthenticatedPeerPool::waitingOfLocked(const std::string& source) const {
    return static_cast<std::size_t>(
        std::count_if(waiting_.begin(), waiting_.end(), [&](const Entry& e) { return e.source == source; }));
}

// Walks the queue from the oldest peer, dropping those past their deadline and starting those
// whose source allows it. Each start spends a token and takes a slot, so the next check sees the
// reduced allowance. Once one peer of a source can't start, its later ones are passed over, while
// other sources still get their turn.
void UnauthenticatedPeerPool::startWaitingLocked(Clock::time_point now, std::vector<Peer>& evicted,
                                                 Started& started) {
    std::set<std::string> blocked;  // each source's peers start in their order
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (deadlineOf(*it) <= now) {
            noteClosureLocked(it->source, now);
            evicted.push_back(std::move(it->peer));
            it = waiting_.erase(it);
            continue;
        }
        if (blocked.count(it->source) == 0 && mayStartLocked(it->source, now)) {
            Entry entry = std::move(*it);
            it = waiting_.erase(it);
            makeRoomLocked(entry.source, now, evicted);
            placeLocked(std::move(entry), now, started);
            continue;
        }
        blocked.insert(it->source);
        ++it;
    }
}

// Readiness moves the deadline to the authentication limit and makes the peer the last choice for
// eviction. Only peers in slots are searched; the ticket of a waiting or departed peer has no
// effect. The pointer is declared before the lock, so it is destroyed after the unlock.
void UnauthenticatedPeerPool::markReady(Ticket ticket) {
    std::shared_ptr<void> released;  // let go of outside the lock
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (entry.ticket == ticket) {
            entry.ready = true;
            released = std::move(entry.peer.keepAlive);
            changed_.notify_all();
            return;
        }
    }
}

void UnauthenticatedPeerPool::stop() {
    std::vector<Peer> closing;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Ready peers keep their slots and may still finish authenticating. The watchdog goes on
        // until each of them has settled or reached its deadline, and only then lets go of the
        // pool.
        auto notReady = std::stable_partition(entries_.begin(), entries_.end(), [](const Entry& e) { return e.ready; });
        for (auto it = notReady; it != entries_.end(); ++it) closing.push_back(std::move(it->peer));
        entries_.erase(notReady, entries_.end());
        for (auto& entry : waiting_) closing.push_back(std::move(entry.peer));
        waiting_.clear();
        changed_.notify_all();
    }
    for (auto& peer : closing) {
        if (peer.close) peer.close();
    }
}

// Settled peers that haven't been purged yet are left out. isSettled runs with the mutex held, so
// it must not wait for a thread that needs the pool.
std::size_t UnauthenticatedPeerPool::count() const {
    std::lock_guard lock(mutex_);
    return waiting_.size() + static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) {
        return !(e.peer.isSettled && e.peer.isSettled());
    }));
}

std::size_t UnauthenticatedPeerPool::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

// Settled peers are handed over without being closed or counted as closures of their source. The
// caller destroys them once the lock is released.
void UnauthenticatedPeerPool::purgeSettledLocked(std::vector<Peer>& removed) {
    auto settled = std::stable_partition(entries_.begin(), entries_.end(),
                                         [](const Entry& e) { return !(e.peer.isSettled && e.peer.isSettled()); });
    for (auto it = settled; it != entries_.end(); ++it) removed.push_back(std::move(it->peer));
    entries_.erase(settled, entries_.end());
}

double UnauthenticatedPeerPool::recentClosuresLocked(const std::string& source, Clock::time_point now) const {
    auto it = activity_.find(source);
    if (it == activity_.end()) return 0;
    // The floor of one second keeps the division valid when the authentication limit is zero. With
    // a half-life of 10 s, a count of 3 has faded to 0.75 after 20 s.
    const auto halfLife = std::max(limits_.authenticationLimit, Clock::duration(std::chrono::seconds(1)));
    const double halfLives = std::chrono::duration<double>(now - it->second.updatedAt).count() /
                             std::chrono::duration<double>(halfLife).count();
    return it->second.recentClosures * std::exp2(-halfLives);
}

// Adds one to the faded count, so a count of 2 becomes 2 again if the next closure comes one
// half-life later. Past 1024 sources the table is cut towards 512, lowest counts first, so the
// costly scan doesn't recur at each new source. Sources with slots are kept even if the table then
// stays larger.
void UnauthenticatedPeerPool::noteClosureLocked(const std::string& source, Clock::time_point now) {
    const double before = recentClosuresLocked(source, now);
    activity_[source] = SourceActivity{before + 1, now};
    if (activity_.size() <= kRememberedSources) return;
    // Forget the quietest sources that hold no slot.
    std::vector<std::pair<double, std::string>> idle;
    for (const auto& entry : activity_) {
        const std::string& name = entry.first;  // a named reference, not a binding: lambdas may capture it
        const bool holdsSlot =
            name == source || std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.source == name; });
        if (!holdsSlot) idle.emplace_back(recentClosuresLocked(name, now), name);
    }
    std::sort(idle.begin(), idle.end());
    for (std::size_t i = 0; i < idle.size() && activity_.size() > kRememberedSources / 2; ++i) {
        activity_.erase(idle[i].second);
    }
}

// Returns kNone while the newcomer fits. A source at its share can only displace its own peers;
// otherwise all compete. The choice narrows by tier, then by the source holding the most slots,
// then by recent closures, then by age. With slots A, A, B, C in one tier and a capacity of 4,
// newcomer D displaces the older A.
std::size_t UnauthenticatedPeerPool::chooseVictimLocked(const std::string& newSource, Clock::time_point now) const {
    const auto ownSlots = static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.source == newSource; }));
    const bool overShare = ownSlots >= limits_.perSourceShare;
    if (!overShare && entries_.size() < limits_.capacity) return kNone;

    auto isCandidate = [&](const Entry& e) { return !overShare || e.source == newSource; };
    // Not ready before ready; among those not ready, ones past the minimum age first.
    auto tier = [&](const Entry& e) { return e.ready ? 2 : isYoung(e, now) ? 1 : 0; };
    int bestTier = 3;
    for (const auto& e : entries_) {
        if (isCandidate(e)) bestTier = std::min(bestTier, tier(e));
    }
    auto eligible = [&](const Entry& e) { return isCandidate(e) && tier(e) == bestTier; };

    // All slots of a source count here, including those of peers outside the chosen tier.
    std::map<std::string, std::size_t> slots;
    for (const auto& e : entries_) ++slots[e.source];
    std::size_t mostSlots = 0;
    double mostClosed = 0;
    for (const auto& e : entries_) {
        if (eligible(e)) mostSlots = std::max(mostSlots, slots[e.source]);
    }
    for (const auto& e : entries_) {
        if (eligible(e) && slots[e.source] == mostSlots) {
            mostClosed = std::max(mostClosed, recentClosuresLocked(e.source, now));
        }
    }
    // Within half a closure of the most closed counts as just as much: then the oldest goes.
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry& e = entries_[i];
        // If the highest count is 2.0, a source with 1.6 ties with it, and the older peer goes
        // even if it belongs to the latter.
        if (eligible(e) && slots[e.source] == mostSlots && recentClosuresLocked(e.source, now) >= mostClosed - 0.5) {
            return i;
        }
    }
    return kNone;
}

// The limit runs from admission, not from the start, so a peer that waited has less time left once
// it holds a slot.
UnauthenticatedPeerPool::Clock::time_point UnauthenticatedPeerPool::deadlineOf(const Entry& entry) const {
    const auto limit = entry.ready ? limits_.authenticationLimit : std::min(limits_.readyLimit, limits_.authenticationLimit);
    return entry.admittedAt + limit;
}

// Each pass handles one kind of work. Whenever the lock was released for callbacks, the pass
// begins again, since the tables may have changed meanwhile. Purging comes before the deadline
// check, so a peer found settled isn't closed as late.
void UnauthenticatedPeerPool::watch() {
    std::unique_lock lock(mutex_);
    while (true) {
        std::vector<Peer> expired;
        purgeSettledLocked(expired);
        if (!expired.empty()) {  // settled: nothing to close, only to let go of outside the lock
            lock.unlock();
            expired.clear();
            lock.lock();
            continue;
        }
        if (stopped_ && entries_.empty()) return;
        const auto now = Clock::now();
        if (!waiting_.empty()) {
            Started started;
            startWaitingLocked(now, expired, started);
            if (!expired.empty() || !started.empty()) {
                lock.unlock();
                for (auto& peer : expired) {
                    if (peer.close) peer.close();
                }
                expired.clear();
                for (auto& [start, ticket] : started) {
                    if (start) start(ticket);
                }
                started.clear();
                lock.lock();
                continue;
            }
        }
        std::optional<Clock::time_point> next;
        if (!waiting_.empty()) {
            // A slot opens as peers age or settle and as the sources' rates refill: look again soon.
            next = now + std::clamp<Clock::duration>(limits_.minimumAge / 16, std::chrono::milliseconds(5),
                                                     std::chrono::milliseconds(50));
        }
        for (auto it = entries_.begin(); it != entries_.end();) {
            const auto deadline = deadlineOf(*it);
            if (deadline <= now) {
                noteClosureLocked(it->source, now);
                expired.push_back(std::move(it->peer));
                it = entries_.erase(it);
                continue;
            }
            if (!next || deadline < *next) next = deadline;
            ++it;
        }
        if (!expired.empty()) {
            lock.unlock();
            for (auto& peer : expired) {
                if (peer.close) peer.close();
            }
            expired.clear();
            lock.lock();
            continue;
        }
        // An early or spurious wake-up does no harm, because the next pass works everything out
        // afresh. Without peers there is no deadline, and the thread sleeps until admit() or
        // stop() notifies it.
        if (next) {
            changed_.wait_until(lock, *next);
        } else {
            changed_.wait(lock);
        }
    }
}

}  // namespace fennow
