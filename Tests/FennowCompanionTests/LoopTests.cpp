// The loop the coordinator runs on: the toolkit's MainLoop on Qt, and off-loop waits.

#include "CompanionTestSupport.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <QEventLoop>
#include <QTimer>

#include "Companion/QtMainLoop.h"

namespace fennow::test {
namespace {

TEST(QtMainLoopTest, JobsPostedFromAnyThreadRunOnTheLoopInOrder) {
    QtMainLoop loop;
    EXPECT_TRUE(loop.isCurrent());
    std::vector<int> order;
    // Starts true, the opposite of what is expected, so the check at the end also proves that the
    // worker ran and stored its answer.
    std::atomic<bool> workerSawCurrent{true};
    Task poster([&](std::stop_token) {
        workerSawCurrent = loop.isCurrent();
        for (int i = 0; i < 100; ++i) loop.post([&order, i] { order.push_back(i); });
        loop.postAfter(std::chrono::milliseconds(30), [&order] { order.push_back(1000); });
        // Posted after the 30 ms job but due before it, so 500 ahead of 1000 shows that the due
        // time decides, not the order of the calls.
        loop.postAfter(std::chrono::milliseconds(0), [&order] { order.push_back(500); });
    });
    poster.join();
    ASSERT_TRUE(spinUntil([&] { return order.size() == 102; }));
    EXPECT_FALSE(workerSawCurrent);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(order[100], 500);
    EXPECT_EQ(order[101], 1000);
}

// Both references point into the test's frame, so the test has to keep spinning until the
// coroutine has finished with them.
QCoro::Task<void> throwingWait(bool& caught, int& value) {
    auto fail = [] { throw std::runtime_error("refused"); };
    try {
        co_await offLoop(std::move(fail));
    } catch (const std::runtime_error&) {
        caught = true;
    }
    auto compute = [] { return 42; };
    // Reached only when the first wait's error was caught here. An error that escaped would leave
    // value at 0 and let the test's spin time out.
    value = co_await offLoop(std::move(compute));
}

TEST(OffLoopTest, ResultsAndErrorsComeBackOnTheLoop) {
    bool caught = false;
    int value = 0;
    throwingWait(caught, value);
    ASSERT_TRUE(spinUntil([&] { return value == 42; }));
    EXPECT_TRUE(caught);
}

// Counts the entries of /proc/self/task, where Linux lists one directory for each thread of the
// process.
std::size_t threadsOfThisProcess() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Tests the condition before the deadline, so one that already holds returns true without a sleep.
// Between tests it sleeps 20 ms and runs no event loop, so it suits only conditions that other
// threads bring about.
bool waitUpTo(std::chrono::seconds limit, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(BlockingPoolTest, TheWorkersOfABurstEndOnceIdleAndAJobThatThrowsEndsNothing) {
    // A runtime that starts a helper thread of its own with the first thread of the process (ThreadSanitizer's
    // background thread) has it before the count.
    std::thread([] {}).join();
    const std::size_t before = threadsOfThisProcess();
    constexpr int burst = 16;
    std::atomic<int> running{0};
    // Holds every job of the burst in its loop. No worker can take a second job meanwhile, so 16
    // running jobs need 16 threads.
    std::atomic<bool> release{false};
    for (int i = 0; i < burst; ++i) {
        BlockingPool::run([&running, &release] {
            ++running;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --running;
        });
    }
    ASSERT_TRUE(waitUpTo(std::chrono::seconds(60), [&] { return running == burst; }));
    EXPECT_GE(threadsOfThisProcess(), before + burst);
    release = true;
    // An exception that left a thread's function would end the whole process, so getting past this
    // job shows that the pool catches it.
    BlockingPool::run([] { throw std::runtime_error("a job that throws"); });
    // The jobs use running and release by reference. Once the count is back at 0, none of them
    // touches these locals again.
    ASSERT_TRUE(waitUpTo(std::chrono::seconds(60), [&] { return running == 0; }));
    EXPECT_TRUE(waitUpTo(std::chrono::seconds(90), [&] { return threadsOfThisProcess() <= before; }))
        << threadsOfThisProcess() << " threads, " << before << " before the burst";
}

TEST(LoopDispatcherTest, AJobThatSpinsANestedLoopDoesNotHoldUpTheJobsQueuedBehindIt) {
    // Both jobs go into one round of the loop; the first waits in a nested loop for the second.
    bool secondRan = false;
    bool secondRanInsideFirst = false;
    bool firstDone = false;
    LoopDispatcher::dispatch([&] {
        QEventLoop nested;
        QTimer::singleShot(3000, &nested, &QEventLoop::quit);  // only so a failure cannot hang the run
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &nested, [&] {
            if (secondRan) nested.quit();
        });
        poll.start(1);
        nested.exec();
        // Copied before this job returns. Had the second job waited for the first to end, the flag
        // would still be false here.
        secondRanInsideFirst = secondRan;
        firstDone = true;
    });
    LoopDispatcher::dispatch([&] { secondRan = true; });
    ASSERT_TRUE(spinUntil([&] { return firstDone; }));
    EXPECT_TRUE(secondRanInsideFirst) << "the job queued behind the nested loop waited for it to end";
}

}  // namespace
}  // namespace fennow::test
