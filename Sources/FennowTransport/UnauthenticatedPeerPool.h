#pragma once
// The bounds a server keeps on peers that have connected but not authenticated yet, shared by
// the LAN listener and the BLE server.
//
// Every accepted peer is admitted at once, from a source (its address; one common source where
// the carrier tells none). It then has `readyLimit` to become ready (TLS finished on the LAN,
// first bytes on BLE) and `authenticationLimit`, from the same accept, to be authenticated by
// the session handshake; a peer that misses either is closed. At most `capacity` unsettled
// peers are held, and at most `perSourceShare` of them from one source. A new peer is never
// refused: when it would go over a bound, an older peer is closed instead:
// - over its own source's share: that source's oldest peer;
// - over the capacity: from the source that holds the most slots, then the one whose peers these
//   bounds closed most lately (decaying by half every authenticationLimit), its oldest peer.
// Peers that are not ready yet go first in both cases. A source that keeps coming back after
// being closed thus mostly closes its own connections (a flood cannot sweep through the slots
// and reach a newcomer), while a peer that gets through every time is never chosen before it.
//
// With a `minimumAge`, a peer that is started by the pool (Peer::start) is held to it before its
// own source's newer peers may take its slot: a source that keeps reconnecting cannot churn out
// the one connection of its own that was about to get through (a phone behind the same address as
// a flood). Such a peer waits instead of closing an older one when its source holds its share of
// peers younger than that (or ready ones), or when its source has used up its rate: a source starts
// at most `perSourceShare` peers per `minimumAge` (a bucket of that many, refilled evenly). Waiting
// peers start in their order of arrival, each source's in turn; their ready limit runs from their
// arrival. At most `waitingPerSource` peers of one source and `waitingCapacity` in all wait; a
// newer one beyond that is closed at once. So a churning source throttles itself (its connections
// queue behind its own) and its newest are the ones turned away. Over the capacity, peers at
// least `minimumAge` old are chosen before younger ones, and nobody waits for it.
//
// A peer is settled (and leaves the pool) once it is authenticated or closed. One watchdog
// thread enforces the limits; it keeps running after stop() until the ready peers it still
// holds are settled or out of time, so a stopped server's connections keep their limit.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fennow {

struct UnauthenticatedPeerLimits {
    std::size_t capacity = 8;
    std::size_t perSourceShare = 4;
    /// From accept to ready.
    std::chrono::steady_clock::duration readyLimit = std::chrono::seconds(5);
    /// From accept to the session handshake's success.
    std::chrono::steady_clock::duration authenticationLimit = std::chrono::seconds(20);
    /// Time a started peer is safe from newer peers of its own source; zero: none (every peer is
    /// admitted at once, nobody waits).
    std::chrono::steady_clock::duration minimumAge = std::chrono::steady_clock::duration::zero();
    std::size_t waitingPerSource = 8;
    std::size_t waitingCapacity = 32;
};

class UnauthenticatedPeerPool : public std::enable_shared_from_this<UnauthenticatedPeerPool> {
public:
    using Clock = std::chrono::steady_clock;
    using Ticket = std::uint64_t;

    struct Peer {
        /// Closes the peer. Called without any lock of the pool held.
        std::function<void()> close;
        /// True once the peer is authenticated or closed. Called under the pool's lock: it may
        /// take only locks that are never held while calling into the pool.
        std::function<bool()> isSettled;
        /// Held until the peer is ready (whoever takes it over from then on keeps it alive).
        std::shared_ptr<void> keepAlive;
        /// Starts the peer once it has a slot (at once, or after waiting), with its ticket. Called
        /// without any lock of the pool held. Null: the peer runs already and never waits.
        std::function<void(std::uint64_t ticket)> start;
    };

    static std::shared_ptr<UnauthenticatedPeerPool> create(UnauthenticatedPeerLimits limits);
    ~UnauthenticatedPeerPool();

    /// Admits a new peer, closing older ones as the bounds require, or makes it wait. After stop(),
    /// or when too many wait, the peer is closed at once and 0 is returned.
    Ticket admit(const std::string& source, Peer peer);
    /// The peer reached ready: only the authentication limit applies from now on.
    void markReady(Ticket ticket);
    /// Takes no more peers and closes those not ready yet. Ready peers keep their limit.
    void stop();

    /// Unsettled peers held now, waiting ones included (for diagnostics and tests).
    std::size_t count() const;
    /// Peers waiting for a slot (for diagnostics and tests).
    std::size_t waitingCount() const;
    const UnauthenticatedPeerLimits& limits() const { return limits_; }

private:
    struct Entry {
        Ticket ticket = 0;
        std::string source;
        Clock::time_point admittedAt;  // arrival: the limits run from here
        Clock::time_point startedAt;   // took its slot: the minimum age runs from here
        bool ready = false;
        Peer peer;
    };
    struct SourceActivity {
        double recentClosures = 0;  // peers closed by the bounds, decaying
        Clock::time_point updatedAt;
    };
    struct SourceRate {
        double tokens = 0;
        Clock::time_point refilledAt;
    };
    using Started = std::vector<std::pair<std::function<void(Ticket)>, Ticket>>;

    explicit UnauthenticatedPeerPool(UnauthenticatedPeerLimits limits);

    void startWatchdog();
    void watch();
    void purgeSettledLocked(std::vector<Peer>& removed);
    double recentClosuresLocked(const std::string& source, Clock::time_point now) const;
    void noteClosureLocked(const std::string& source, Clock::time_point now);
    std::size_t chooseVictimLocked(const std::string& newSource, Clock::time_point now) const;
    bool protectsYoung() const { return limits_.minimumAge > Clock::duration::zero(); }
    bool isYoung(const Entry& entry, Clock::time_point now) const;
    double tokensLocked(const std::string& source, Clock::time_point now);
    // Whether a startable peer of `source` may take a slot now (its source's share and rate).
    bool mayStartLocked(const std::string& source, Clock::time_point now);
    // Closes what the bounds require for a peer of `source` to take a slot.
    void makeRoomLocked(const std::string& source, Clock::time_point now, std::vector<Peer>& evicted);
    void placeLocked(Entry entry, Clock::time_point now, Started& started);
    // Starts the waiting peers that may start now, closes those out of time.
    void startWaitingLocked(Clock::time_point now, std::vector<Peer>& evicted, Started& started);
    std::size_t waitingOfLocked(const std::string& source) const;
    Clock::time_point deadlineOf(const Entry& entry) const;

    const UnauthenticatedPeerLimits limits_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;  // in admission order
    std::vector<Entry> waiting_;  // in arrival order
    std::map<std::string, SourceRate> rates_;
    std::map<std::string, SourceActivity> activity_;
    Ticket nextTicket_ = 1;
    bool stopped_ = false;
};

}  // namespace fennow
