#include "FennowConcurrency/AsyncStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FennowConcurrency/Task.h"

namespace fennow {
namespace {

TEST(AsyncStreamTest, BuffersBeforeTheFirstReaderAndDeliversInOrderThenEnds) {
    AsyncStream<std::string> stream;
    EXPECT_TRUE(stream.yield("a"));
    EXPECT_TRUE(stream.yield("b"));
    EXPECT_TRUE(stream.finish());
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

TEST(AsyncStreamTest, ConcurrentFinishersEndTheStreamExactlyOnce) {
    AsyncStream<int> stream;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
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
            for (int i = 0; i < kPerProducer; ++i) stream->yield(p * kPerProducer + i);
        });
    }
    std::thread closer([&] {
        for (auto& t : producers) t.join();
        stream->finish();
    });
    std::vector<int> lastSeen(kProducers, -1);
    int count = 0;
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
    std::optional<int> result = 7;
    Task reader([&](std::stop_token stop) {
        result = stream->next(stop);
        returned = true;
    });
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
        threads.emplace_back([&, i] { seen[i] = lazy.stream(); });
    }
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen.front());
}

}  // namespace
}  // namespace fennow
