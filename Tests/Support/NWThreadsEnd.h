#pragma once
// For test programs that run LAN connections: at the end of the program, every connection and
// listener thread must have ended once its owner let go (a stuck one shows here, and the process
// must not exit under a thread still using OpenSSL). Register it once per test program with
// ::testing::AddGlobalTestEnvironment.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "FennowTransport/NWListener.h"
#include "FennowTransport/NWTLSConnection.h"

namespace fennow::testing {

class NWThreadsEndEnvironment : public ::testing::Environment {
public:
    /// `guard`: how long the threads may take to end.
    explicit NWThreadsEndEnvironment(std::chrono::steady_clock::duration guard) : guard_(guard) {}

    void TearDown() override {
        const auto deadline = std::chrono::steady_clock::now() + guard_;
        while ((NWTLSConnection::runningThreadCount() > 0 || NWListener::runningThreadCount() > 0) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(NWTLSConnection::runningThreadCount(), 0u);
        EXPECT_EQ(NWListener::runningThreadCount(), 0u);
    }

private:
    std::chrono::steady_clock::duration guard_;
};

}  // namespace fennow::testing
