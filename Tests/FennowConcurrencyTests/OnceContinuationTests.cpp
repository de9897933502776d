/*
 * Tests OnceContinuation, a one-time hand-over between threads: the first resume stores a value or
 * an error and returns true, and later ones return false and change nothing. A waiter gets the
 * stored value or has the error thrown at it. The void form has no value to return, so its waitFor
 * answers with a bool.
 */
#include "FennowConcurrency/OnceContinuation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fennow {
namespace {

using namespace std::chrono_literals;

TEST(OnceContinuationTest, FirstResumeWinsWhetherValueOrError) {
    OnceContinuation<std::string> valueFirst;
    EXPECT_TRUE(valueFirst.resume(std::string("first")));
    EXPECT_FALSE(valueFirst.resume(std::string("second")));
    EXPECT_FALSE(valueFirst.resume(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(valueFirst.wait(), "first");
    EXPECT_EQ(valueFirst.wait(), "first");  // copyable values can be read again

    OnceContinuation<int> errorFirst;
    EXPECT_TRUE(errorFirst.resume(std::make_exception_ptr(std::runtime_error("failed"))));
    EXPECT_FALSE(errorFirst.resume(5));
    EXPECT_THROW(errorFirst.wait(), std::runtime_error);
}

TEST(OnceContinuationTest, RacingResumersHaveExactlyOneWinnerAndTheWaiterSeesIt) {
    auto continuation = std::make_shared<OnceContinuation<int>>();
    std::atomic<int> winner{-1};
    std::vector<std::thread> resumers;
    for (int i = 0; i < 8; ++i) {
        resumers.emplace_back([continuation, &winner, i] {
            if (continuation->resume(i)) winner = i;
        });
    }
    const int value = continuation->wait();
    for (auto& t : resumers) t.join();
    // The winner stores its number only after resume has returned, so wait can finish before that.
    // Comparing is valid only after the joins.
    EXPECT_EQ(value, winner.load());
}

TEST(OnceContinuationTest, WaitForTimesOutWithoutResumeAndSeesALaterResume) {
    OnceContinuation<int> c;
    // Timing out uses nothing up: the continuation can still be resumed and waited on afterwards.
    EXPECT_EQ(c.waitFor(1ms), std::nullopt);
    EXPECT_FALSE(c.isResumed());
    c.resume(3);
    // A wait of zero still returns a value that is already there.
    EXPECT_EQ(c.waitFor(0ms), 3);

    OnceContinuation<void> v;
    EXPECT_FALSE(v.waitFor(1ms));
    EXPECT_TRUE(v.resume());
    EXPECT_FALSE(v.resume());
    EXPECT_TRUE(v.waitFor(0ms));
    v.wait();
}

TEST(OnceContinuationTest, MoveOnlyValuesAreHandedToTheWaiter) {
    OnceContinuation<std::unique_ptr<int>> c;
    c.resume(std::make_unique<int>(9));
    // A unique_ptr cannot be copied, so wait has to move it out to this caller.
    auto value = c.wait();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 9);
}

}  // namespace
}  // namespace fennow
