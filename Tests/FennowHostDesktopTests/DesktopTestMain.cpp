// The desktop tests need a QGuiApplication (the clipboard) on the private X server of
// desktop-session.sh.
#include <gtest/gtest.h>
#include <signal.h>

#include <QGuiApplication>

#include "Companion/LoopAsync.h"

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    if (qgetenv("DISPLAY").isEmpty()) {
        std::fprintf(stderr, "SKIP: no X display (run under Tests/Desktop/desktop-session.sh)\n");
        return 77;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    fennow::LoopDispatcher::install();  // the media injector's steps off the loop come back through it
    return RUN_ALL_TESTS();
}
