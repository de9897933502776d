/*
 * Drives HeadlessMainLoop, which keeps posted jobs ordered by due time and runs them on the thread
 * that calls one of its run methods. Timing tests replace the clock with a hand-moved one and call
 * runUntilIdle, which returns how many jobs it ran. The others use the real clock with limits of
 * 24 hours, so a missed wake-up shows as a hang and not as a lucky pass.
 */
#include "FennowConcurrency/HeadlessMainLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "FennowConcurrency/Task.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand, so delays cost no real time.
struct ManualClock {
    // Shared, so the function handed to the loop reads the same time point that the test moves,
    // and atomic, so it may be read from another thread.
    std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> now =
        std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>(std::chrono::steady_clock::time_point{});
    HeadlessMainLoop::Clock clock() const {
        return [n = now] { return n->load(); };
    }
    // The load and the store are two steps, so only one thread may move the clock.
    void advance(std::chrono::steady_clock::duration d) { now->store(now->load() + d); }
};

TEST(HeadlessMainLoopTest, PostAfterRunsByDueTimeThenPostingOrder) {
    ManualClock clock;
    HeadlessMainLoop loop(clock.clock());
    std::vector<std::string> order;
    loop.postAfter(30ms, [&] { order.push_back("30ms"); });
    loop.postAfter(10ms, [&] { order.push_back("10ms-a"); });
    loop.post([&] { order.push_back("now-a"); });
    loop.postAfter(10ms, [&] { order.push_back("10ms-b"); });
    loop.post([&] { order.push_back("now-b"); });
    // Runs after "now-b", although its nominal due time is earlier, because a negative delay
    // counts as zero and posting order then decides.
    loop.postAfter(-5ms, [&] { order.push_back("negative"); });  // treated as now

    EXPECT_EQ(loop.runUntilIdle(), 3u);
    EXPECT_EQ(order, (std::vector<std::string>{"now-a", "now-b", "negative"}));

    clock.advance(10ms);
    EXPECT_EQ(loop.runUntilIdle(), 2u);
    // The clock now stands at 10 + 19 = 29 ms, just short of the last job.
    clock.advance(19ms);
    EXPECT_EQ(loop.runUntilIdle(), 0u);  // 1 ms early
    EXPECT_EQ(loop.pendingCount(), 1u);
    clock.advance(1ms);
    EXPECT_EQ(loop.runUntilIdle(), 1u);
    EXPECT_EQ(order, (std::vector<std::string>{"now-a", "now-b", "negative", "10ms-a", "10ms-b", "30ms"}));
}

TEST(HeadlessMainLoopTest, RunUntilIdleRunsJobsPostedByJobs) {
    HeadlessMainLoop loop;
    int depth = 0;
    // The function captures itself by reference in order to post itself again, so it has to
    // outlive the last run.
    std::function<void()> again = [&] {
        if (++depth < 5) loop.post(again);
    };
    loop.post(again);
    EXPECT_EQ(loop.runUntilIdle(), 5u);
    EXPECT_EQ(depth, 5);
}

TEST(HeadlessMainLoopTest, RunExecutesJobsPostedFromOtherThreadsOnTheLoopThreadUntilStop) {
    HeadlessMainLoop loop;
    std::atomic<int> onLoop{0};
    Task producer([&](std::stop_token) {
        for (int i = 0; i < 100; ++i) {
            loop.post([&] {
                if (loop.isCurrent()) ++onLoop;
            });
        }
        // Due later than the 100 jobs posted before it, so all of them have run by the time the
        // loop stops.
        loop.postAfter(1ms, [&] { loop.stop(); });
    });
    // Blocks the test thread and makes it the loop's thread, which is what isCurrent reports
    // inside the jobs.
    loop.run();
    producer.join();
    EXPECT_EQ(onLoop.load(), 100);
    EXPECT_FALSE(loop.isCurrent());  // only while running
}

TEST(HeadlessMainLoopTest, StopBeforeRunMakesRunReturnAtOnce) {
    HeadlessMainLoop loop;
    loop.stop();
    // Uses up the earlier stop. The loop stays usable, as the runUntil below shows by running a
    // new job.
    loop.run();
    bool ran = false;
    loop.post([&] { ran = true; });
    EXPECT_TRUE(loop.runUntil([&] { return ran; }, 24h));
}

TEST(HeadlessMainLoopTest, RunUntilSeesConditionsSetOffTheLoop) {
    HeadlessMainLoop loop;
    std::atomic<bool> flag{false};
    // Sets the flag without posting a job, so runUntil has to look at its condition again even
    // when nothing arrives.
    Task setter([&](std::stop_token) { flag = true; });
    EXPECT_TRUE(loop.runUntil([&] { return flag.load(); }, 24h));
    EXPECT_FALSE(loop.runUntil([] { return false; }, 1ms));  // the time-out path
}

TEST(HeadlessMainLoopTest, RunForRunsDelayedJobsThatFallDue) {
    HeadlessMainLoop loop;
    bool ran = false;
    loop.postAfter(1ms, [&] {
        ran = true;
        loop.stop();  // ends runFor early
    });
    loop.runFor(24h);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace fennow
