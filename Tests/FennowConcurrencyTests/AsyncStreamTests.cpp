/*
 * Exercises AsyncStream, a queue between threads that producers fill with yield and close with
 * finish, and that a reader empties with next or tryNext. The tests cover two separate limits: a
 * bound, which ends the stream when exceeded, and a read-ahead, which only tells producers to
 * pause. They also cover the one-shot callbacks whenRoom and whenReady, and cancelling a blocked
 * reader. LazyAsyncStream is tested for creating its stream on first request and for remembering
 * an end that came earlier. Several tests join their threads before reading the results, because
 * the join is what makes plain variables readable.
 */
#include "FennowConcurrency/AsyncStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "FennowConcurrency/Task.h"

namespace fennow {
namespace {
// An element with a weight, for the bound.
struct Parcel {
    std::size_t weight = 0;
};
}  // namespace

// Must stand in namespace fennow, outside the unnamed one, and before the first use of
// AsyncStream<Parcel>, or the general template would be picked for that type.
template <>
struct AsyncStreamDefaultBound<Parcel> {
    // At most 3 elements with a total cost of at most 10. Both limits are inclusive.
    static constexpr AsyncStreamBound bound{3, 10};
    static std::size_t cost(const Parcel& parcel) { return parcel.weight; }
};

namespace {

TEST(AsyncStreamTest, BuffersBeforeTheFirstReaderAndDeliversInOrderThenEnds) {
    AsyncStream<std::string> stream;
    EXPECT_TRUE(stream.yield("a"));
    EXPECT_TRUE(stream.yield("b"));
    EXPECT_TRUE(stream.finish());
    // finish closes the stream to new elements but keeps those already buffered for the reader.
    EXPECT_EQ(stream.bufferedCount(), 2u);

    EXPECT_EQ(stream.next(), "a");
    EXPECT_EQ(stream.next(), "b");
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_EQ(stream.next(), std::nullopt);  // the end is permanent
}

TEST(AsyncStreamTest, FinishIsIdempotentAndLaterYieldsAreDropped) {
    AsyncStream<int> stream;
    EXPECT_TRUE(stream.finish());
    EXPECT_FALSE(stream.finish());
    EXPECT_FALSE(stream.yield(1));
    EXPECT_TRUE(stream.isFinished());
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStreamTest, GoingPastTheBoundDropsTheBufferAndEndsTheStream) {
    struct Case {
        const char* name;
        std::vector<std::size_t> weights;  // yielded in order, nothing read
        std::size_t accepted;              // how many yields succeed before the overflow
    };
    // With nothing read, the fourth parcel of weight 1 breaks the limit of 3 elements. In the
    // second case 4 + 6 = 10 still fits and the next 1 makes 11. A single parcel of 11 is refused
    // even by an empty stream.
    const Case cases[] = {
        {"too many elements", {1, 1, 1, 1}, 3},
        {"too much weight", {4, 6, 1}, 2},
        {"one element heavier than the whole bound", {11}, 0},
    };
    for (const Case& c : cases) {
        AsyncStream<Parcel> stream;
        std::size_t accepted = 0;
        for (std::size_t weight : c.weights) accepted += stream.yield(Parcel{weight}) ? 1 : 0;
        EXPECT_EQ(accepted, c.accepted) << c.name;
        EXPECT_TRUE(stream.overflowed()) << c.name;
        EXPECT_TRUE(stream.isFinished()) << c.name;
        // The parcels accepted earlier are dropped too, so the reader gets the end at once and not
        // a sequence with a gap.
        EXPECT_EQ(stream.bufferedCount(), 0u) << c.name;
        EXPECT_EQ(stream.next(), std::nullopt) << c.name;
        EXPECT_FALSE(stream.yield(Parcel{0})) << c.name;
    }

    // Reading makes room again; removeBound lifts the bound for good.
    AsyncStream<Parcel> stream;
    // Each round fills the bound exactly, 5 + 5 = 10, and empties it. Ten rounds pass 20 parcels
    // of total weight 100, which works only if reading gives back both count and weight.
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(stream.yield(Parcel{5}));
        ASSERT_TRUE(stream.yield(Parcel{5}));
        ASSERT_TRUE(stream.next() && stream.next());
    }
    stream.removeBound();
    // 100 parcels of weight 5 make 500, far beyond the former limits of 3 and 10.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(stream.yield(Parcel{5}));
    EXPECT_EQ(stream.bufferedCount(), 100u);
    EXPECT_FALSE(stream.overflowed());

    // Other element types are unbounded.
    AsyncStream<int> plain;
    for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(plain.yield(i));
}

TEST(AsyncStreamTest, AReadAheadPausesProducersUntilTheReaderCatchesUp) {
    AsyncStream<int> stream;
    EXPECT_TRUE(stream.hasRoom()) << "without a read-ahead there is always room";
    // Two elements, with the weight left unlimited, so only the count decides in this test.
    stream.setReadAhead({2, std::numeric_limits<std::size_t>::max()});
    EXPECT_TRUE(stream.yield(1));
    EXPECT_TRUE(stream.hasRoom());
    EXPECT_TRUE(stream.yield(2));
    EXPECT_FALSE(stream.hasRoom());
    EXPECT_TRUE(stream.yield(3)) << "a read-ahead refuses nothing";

    // A callback left now runs on the read that brings the stream below the read-ahead, once.
    std::atomic<int> resumed{0};
    // Three elements are buffered. The first read leaves 2, which is not below the read-ahead of
    // 2; the second leaves 1 and runs the callback.
    stream.whenRoom([&] { ++resumed; });
    EXPECT_EQ(stream.tryNext(), 1);
    EXPECT_EQ(resumed.load(), 0);
    EXPECT_EQ(stream.tryNext(), 2);
    EXPECT_EQ(resumed.load(), 1);
    EXPECT_EQ(stream.tryNext(), 3);
    EXPECT_EQ(resumed.load(), 1);
    stream.whenRoom([&] { ++resumed; });  // room now: runs at once
    EXPECT_EQ(resumed.load(), 2);

    // A blocked producer goes on once the reader took one.
    stream.yield(4);
    // Fills the stream to its read-ahead of 2 again, so that the producer below has to wait.
    stream.yield(5);
    std::atomic<bool> waited{false};
    Task producer([&](std::stop_token token) {
        waited = stream.waitForRoom(token);
        stream.yield(6);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A producer that has not started yet also leaves this false, so a slow machine cannot make
    // the check fail.
    EXPECT_FALSE(waited.load());
    EXPECT_EQ(stream.next(), 4);
    producer.join();
    EXPECT_TRUE(waited.load());
    // The join above means 6 is already buffered, so neither of these reads depends on timing.
    EXPECT_EQ(stream.next(), 5);
    EXPECT_EQ(stream.next(), 6);

    // The end wakes a waiting producer (false) and drops a left callback.
    stream.yield(7);
    stream.yield(8);
    stream.whenRoom([&] { ++resumed; });
    // waited is still true from the producer above, so false afterwards must be this call's
    // result. It makes no difference whether finish comes before or during the wait.
    Task waiter([&](std::stop_token token) { waited = stream.waitForRoom(token); });
    stream.finish();
    waiter.join();
    EXPECT_FALSE(waited.load());
    EXPECT_EQ(resumed.load(), 2);
}

TEST(AsyncStreamTest, ConcurrentFinishersEndTheStreamExactlyOnce) {
    AsyncStream<int> stream;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // finish reports true only to the call that really ended the stream, which is how
            // exactly one of eight threads can count itself.
            if (stream.finish()) ++winners;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST(AsyncStreamTest, BlockedReaderReceivesEveryElementFromConcurrentProducers) {
    auto stream = std::make_shared<AsyncStream<int>>();
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([stream, p] {
            // The value carries its origin: 1203 is element 203 of producer 2, since 1203 / 500 =
            // 2.
            for (int i = 0; i < kPerProducer; ++i) stream->yield(p * kPerProducer + i);
        });
    }
    // Ends the stream only after every producer is joined. A yield after finish would be dropped
    // and the count below would fall short.
    std::thread closer([&] {
        for (auto& t : producers) t.join();
        stream->finish();
    });
    // -1 lies below every value, so the first element of producer 0, which is 0, passes the
    // greater-than check.
    std::vector<int> lastSeen(kProducers, -1);
    int count = 0;
    // The condition tests whether the optional holds something, so an element with the value 0
    // does not end the loop.
    while (auto value = stream->next()) {
        const int producer = *value / kPerProducer;
        EXPECT_GT(*value, lastSeen[producer]);  // each producer's order is kept
        lastSeen[producer] = *value;
        ++count;
    }
    closer.join();
    EXPECT_EQ(count, kProducers * kPerProducer);
}

TEST(AsyncStreamTest, CancellingABlockedReaderWakesItAndKeepsTheStreamUsable) {
    auto stream = std::make_shared<AsyncStream<int>>();
    std::atomic<bool> returned{false};
    // Starts with a value, so that nullopt afterwards can only come from the cancelled read.
    std::optional<int> result = 7;
    Task reader([&](std::stop_token stop) {
        result = stream->next(stop);
        returned = true;
    });
    // May come before the reader blocks or while it is blocked; next has to return in both cases.
    reader.cancel();
    reader.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(result, std::nullopt);
    EXPECT_FALSE(stream->isFinished());

    // Elements still flow to the next reader.
    stream->yield(3);
    EXPECT_EQ(stream->next(), 3);
}

TEST(AsyncStreamTest, StoppedReaderStillTakesAReadyElement) {
    AsyncStream<int> stream;
    stream.yield(1);
    std::stop_source source;
    source.request_stop();
    EXPECT_EQ(stream.next(source.get_token()), 1);  // a ready element is not lost to the stop
    // Nothing is buffered now and the stream has not ended, so only the stop request keeps this
    // read from blocking.
    EXPECT_EQ(stream.next(source.get_token()), std::nullopt);
    EXPECT_EQ(stream.tryNext(), std::nullopt);
}

TEST(LazyAsyncStreamTest, CreatedOnFirstAccessAndSameStreamAfterwards) {
    LazyAsyncStream<int> lazy;
    EXPECT_FALSE(lazy.isCreated());
    EXPECT_FALSE(lazy.yield(1));  // nobody asked for the stream yet: dropped
    EXPECT_FALSE(lazy.isCreated());

    auto first = lazy.stream();
    EXPECT_TRUE(lazy.isCreated());
    EXPECT_EQ(lazy.stream(), first);

    EXPECT_TRUE(lazy.yield(2));
    EXPECT_TRUE(lazy.finish());
    EXPECT_FALSE(lazy.finish());
    EXPECT_EQ(first->next(), 2);
    EXPECT_EQ(first->next(), std::nullopt);
}

TEST(LazyAsyncStreamTest, StreamFirstRequestedAfterTheEndIsAlreadyFinished) {
    LazyAsyncStream<int> lazy;
    // No stream exists yet, so the end has to be remembered for the one created below. Otherwise
    // its reader would wait without end.
    EXPECT_TRUE(lazy.finish());
    auto stream = lazy.stream();
    EXPECT_TRUE(stream->isFinished());
    EXPECT_EQ(stream->next(), std::nullopt);  // does not block
}

TEST(LazyAsyncStreamTest, RacingFirstAccessesShareOneStream) {
    LazyAsyncStream<int> lazy;
    std::vector<std::shared_ptr<AsyncStream<int>>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes only its own slot, so the vector needs no lock; the joins come before
        // the slots are read.
        threads.emplace_back([&, i] { seen[i] = lazy.stream(); });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen.front());
}

TEST(AsyncStreamTest, AReadyCallbackRunsOnceWhenSomethingCanBeRead) {
    AsyncStream<int> stream;
    std::atomic<int> woken{0};

    // Nothing buffered: the callback waits for the next yield, runs on the producer's thread, once.
    stream.whenReady([&] { ++woken; });
    EXPECT_EQ(woken.load(), 0);
    std::thread::id ranOn;
    stream.whenReady([&] {
        ranOn = std::this_thread::get_id();
        ++woken;
    });  // replaces the first
    std::thread::id producerThread;
    Task producer([&](std::stop_token) {
        producerThread = std::this_thread::get_id();
        stream.yield(1);
        stream.yield(2);
    });
    producer.join();
    // Two callbacks were left and two elements yielded, yet the count is 1: the first callback was
    // replaced and the second was used up by the first yield.
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(ranOn, producerThread);

    // Something buffered: at once, here.
    stream.whenReady([&] { ++woken; });
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(stream.tryNext(), 1);
    EXPECT_EQ(stream.tryNext(), 2);

    // The end wakes a waiting consumer, and an ended stream wakes one at once.
    stream.whenReady([&] { ++woken; });
    // Nothing is buffered here, so the callback left above can only be run by the end of the
    // stream.
    stream.finish();
    EXPECT_EQ(woken.load(), 3);
    stream.whenReady([&] { ++woken; });
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(stream.tryNext(), std::nullopt);
}

}  // namespace
}  // namespace fennow
