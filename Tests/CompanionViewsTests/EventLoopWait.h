#pragma once
// Waiting while the Qt event loop runs, for the view tests and the tray check.

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

namespace fennow::test {

/// Runs the event loop until `condition` holds; false after `milliseconds`.
template <typename F>
bool waitUntil(F condition, int milliseconds = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > milliseconds) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace fennow::test
