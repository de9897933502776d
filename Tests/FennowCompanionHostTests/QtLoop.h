#pragma once
// A Qt application object for the whole test program, and a wait that runs its loop.
#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace fennow::testing {

inline void ensureQtApplication() {
    static int argc = 1;
    static char name[] = "FennowCompanionHostTests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

/// Runs the loop for `duration`, or until `done` is true.
inline bool runLoop(std::chrono::milliseconds duration, const std::function<bool()>& done = [] { return false; }) {
    auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace fennow::testing
