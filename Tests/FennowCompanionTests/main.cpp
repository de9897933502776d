// The companion's tests run on a QCoreApplication, as the coordinator does in the program.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <signal.h>

#include "Companion/LoopAsync.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    fennow::LoopDispatcher::install();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
