/*
 * Tests SerialQueue, which runs posted jobs one after another on a worker thread of its own. post
 * returns without waiting, while sync waits for its job and passes the result or the exception
 * back to the caller. The last two tests cover destruction, which still runs the jobs already
 * posted, even when one of those jobs drops the queue itself.
 */
#include "FennowConcurrency/SerialQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FennowConcurrency/OnceContinuation.h"

namespace fennow {
namespace {

TEST(SerialQueueTest, RunsJobsFromManyThreadsOneAtATimeInPostingOrder) {
    SerialQueue queue("org.example.test");
    EXPECT_EQ(queue.label(), "org.example.test");
    std::vector<int> order;  // touched only by jobs: TSan flags any overlap
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int value = t * kPerThread + i;
                queue.post([&order, value] { order.push_back(value); });
            }
        });
    }
    for (auto& p : posters) p.join();
    // All posters are joined, so this job is queued behind their 800 jobs and copies the finished
    // list on the worker thread.
    const std::vector<int> seen = queue.sync([&] { return order; });
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::vector<int> last(kThreads, -1);
    for (int v : seen) {
        // Threads may interleave freely; only the order within each thread is fixed. A value of
        // 403 belongs to thread 403 / 200 = 2.
        EXPECT_GT(v, last[v / kPerThread]);
        last[v / kPerThread] = v;
    }
}

TEST(SerialQueueTest, SyncReturnsValuesRethrowsErrorsAndRunsInlineOnItsOwnThread) {
    SerialQueue queue;
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.sync([] { return 41 + 1; }), 42);
    // The return type is spelled out because a body that only throws would be deduced as void.
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // A nested sync would wait for itself; it runs inline instead.
    EXPECT_EQ(queue.sync([&] { return queue.isCurrent() && queue.sync([] { return true; }); }), true);
}

TEST(SerialQueueTest, DestructorRunsAlreadyPostedJobs) {
    // Declared outside the block, so it outlives the queue whose destructor still runs jobs that
    // write to it.
    std::vector<int> ran;
    {
        SerialQueue queue;
        for (int i = 0; i < 100; ++i) queue.post([&ran, i] { ran.push_back(i); });
    }
    ASSERT_EQ(ran.size(), 100u);
    EXPECT_EQ(ran.back(), 99);
}

TEST(SerialQueueTest, DestroyedByItsOwnJobWithoutDeadlockAndDrainsTheRest) {
    auto queue = std::make_shared<SerialQueue>();
    auto done = std::make_shared<OnceContinuation<void>>();
    // Puts a reference where the job can clear it, since a copy captured directly would be const
    // inside the lambda.
    auto holder = std::make_shared<std::shared_ptr<SerialQueue>>(queue);
    queue->post([holder] { holder->reset(); });  // drops the last reference on the worker
    queue->post([done] { done->resume(); });     // still runs after the queue is gone
    queue.reset();
    done->wait();
}

}  // namespace
}  // namespace fennow
