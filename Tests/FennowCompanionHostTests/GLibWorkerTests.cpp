#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "FennowHost/GLibWorker.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;

// A worker whose job hangs on a daemon that does not answer stops after that one job: what was queued
// behind it (more calls to the same daemon) is dropped, repeating jobs too, and the last job runs.
TEST(GLibWorkerTest, StoppingDropsTheQueuedJobsAndRunsTheLastOne) {
    GLibWorker worker;
    std::atomic<int> ran{0};
    std::atomic<bool> started{false};
    worker.post([&] {
        started = true;
        // Busy until the owner has begun to stop (bounded, so a broken stop fails instead of hanging).
        for (int i = 0; i < 1000 && !worker.isStopping(); ++i) std::this_thread::sleep_for(10ms);
    });
    for (int i = 0; i < 50; ++i) worker.post([&] { ++ran; });
    while (!started) std::this_thread::sleep_for(1ms);
    worker.every(1ms, [&] { ++ran; });
    bool lastRan = false;
    worker.stop([&] { lastRan = worker.isCurrent(); });
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(lastRan);
}

TEST(GLibWorkerTest, JobsRunInOrderUntilStopped) {
    GLibWorker worker;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) worker.post([&order, i] { order.push_back(i); });
    ASSERT_TRUE(worker.waitUntilIdle(10s));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A program holds its workers while it sets itself up: what is posted waits until they are started, and
// a worker that goes away held (the program ended before it started its services) runs nothing.
TEST(GLibWorkerTest, HeldWorkersRunNothingUntilStarted) {
    GLibWorker::holdStarts();
    std::atomic<bool> ran{false};
    std::atomic<bool> ranWhileNeverStarted{false};
    GLibWorker held;
    held.post([&] { ran = true; });
    {
        GLibWorker neverStarted;
        neverStarted.post([&] { ranWhileNeverStarted = true; });
    }
    EXPECT_FALSE(held.waitUntilIdle(50ms));
    EXPECT_FALSE(ran);
    GLibWorker::startHeldWorkers();
    ASSERT_TRUE(held.waitUntilIdle(10s));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(ranWhileNeverStarted);
    GLibWorker later;  // started at once again
    EXPECT_TRUE(later.waitUntilIdle(10s));
}

}  // namespace
}  // namespace fennow
