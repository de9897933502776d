/*
 * Tests Task, a thread that is given a stop token, together with sleepFor, a sleep which a stop
 * request cuts short. cancel only asks the body to stop, whereas the destructor and move
 * assignment also wait for it to end. The exception is a task whose last owner goes away on the
 * task's own thread, where waiting would deadlock. Sleeps of 24 hours stand in for endless work,
 * so a cancellation that got lost would hang the test.
 */
#include "FennowConcurrency/Task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "FennowConcurrency/OnceContinuation.h"

namespace fennow {
namespace {

using namespace std::chrono_literals;

TEST(TaskTest, CancelWakesAStopAwareSleepAndDestructorJoins) {
    // Both flags start with the value that would fail, so the body must really have run to the
    // end.
    std::atomic<bool> sleptFully{true};
    std::atomic<bool> finished{false};
    {
        Task task([&](std::stop_token stop) {
            sleptFully = sleepFor(stop, 24h);
            finished = true;
        });
        EXPECT_TRUE(task.isActive());
        task.cancel();
        EXPECT_TRUE(task.isCancelled());
    }  // joins
    // True only because leaving the block waited for the body; cancel alone gives no such
    // guarantee.
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(sleptFully.load());
}

TEST(TaskTest, SleepForReportsWhetherTheFullTimeElapsed) {
    std::stop_source source;
    EXPECT_TRUE(sleepFor(source.get_token(), 1ms));
    source.request_stop();
    EXPECT_FALSE(sleepFor(source.get_token(), 24h));  // already stopped: returns at once
}

TEST(TaskTest, EmptyTaskIsInert) {
    Task task;
    EXPECT_FALSE(task.isActive());
    EXPECT_FALSE(task.isCancelled());
    task.cancel();
    task.join();
}

TEST(TaskTest, MoveAssignmentCancelsAndReleasesThePreviousTask) {
    std::atomic<bool> firstStopped{false};
    Task task([&](std::stop_token stop) {
        sleepFor(stop, 24h);
        firstStopped = true;
    });
    task = Task([](std::stop_token) {});
    // The old body sets this flag as its last step. Seeing it directly after the assignment proves
    // that the assignment waited for that body.
    EXPECT_TRUE(firstStopped.load());
    task.join();
}

// An owner whose last reference is dropped by its own task must not join itself.
struct Owner {
    Task task;
};

TEST(TaskTest, LastReferenceDroppedOnTheTasksOwnThreadDoesNotDeadlock) {
    auto owner = std::make_shared<Owner>();
    auto done = std::make_shared<OnceContinuation<void>>();
    auto release = std::make_shared<OnceContinuation<void>>();
    std::weak_ptr<Owner> weak = owner;
    // The body holds its owner and the owner holds the task, a cycle that lasts until the body
    // resets its copy. The lambda is mutable so that it can do so.
    owner->task = Task([owner, done, release](std::stop_token) mutable {
        // Holds the body back until the assignment to owner->task is complete and the test has
        // dropped its own reference.
        release->wait();
        EXPECT_TRUE(owner->task.isCurrent());
        owner->task.cancel();  // cancel from its own thread never blocks
        owner.reset();         // the last reference: ~Owner runs here, on the task's thread
        // done is captured separately from the owner, so it is still valid after the owner has
        // been destroyed.
        done->resume();
    });
    owner.reset();
    release->resume();
    done->wait();
    EXPECT_TRUE(weak.expired());
}

TEST(TaskTest, DetachedTaskRunsAndCanBeCancelledThroughItsSource) {
    auto stopped = std::make_shared<OnceContinuation<bool>>();
    std::stop_source source = Task::detached([stopped](std::stop_token stop) {
        // sleepFor returns false when it was cut short, so the negation hands over true for a task
        // that was stopped.
        stopped->resume(!sleepFor(stop, 24h));
    });
    source.request_stop();
    EXPECT_TRUE(stopped->wait());
}

TEST(TaskTest, TaskHoldingItsOwnerWeaklyEndsWhenTheOwnerGoes) {
    auto target = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> weak = target;
    auto ended = std::make_shared<OnceContinuation<int>>();
    Task task([weak, ended](std::stop_token stop) {
        int steps = 0;
        while (!stop.stop_requested()) {
            auto strong = weak.lock();  // once per step
            if (!strong) break;
            ++*strong;
            ++steps;
            // Given up before the sleep, so the task does not keep the target alive while it is
            // idle and the test's reset can really free it.
            strong.reset();
            sleepFor(stop, 1ms);
        }
        ended->resume(steps);
    });
    while (target->load() == 0) std::this_thread::yield();
    target.reset();
    // The test saw the counter leave 0 before it dropped the target, so at least one step was
    // complete when the loop ended.
    EXPECT_GE(ended->wait(), 1);
}

}  // namespace
}  // namespace fennow
