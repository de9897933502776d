#include "Companion/QtMainLoop.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <memory>

#include "Companion/LoopAsync.h"

namespace fennow {

QtMainLoop::QtMainLoop(QObject* context) : context_(context ? context : QCoreApplication::instance()) {
    LoopDispatcher::install();
}

QtMainLoop::~QtMainLoop() = default;

// Jobs travel through the loop dispatcher (its own lock), not through Qt's event queue, so what a
// job captures is handed over visibly to ThreadSanitizer.
void QtMainLoop::post(Job job) {
    if (!job) return;
    LoopDispatcher::dispatch(std::move(job));
}

void QtMainLoop::postAfter(Duration delay, Job job) {
    if (!job) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay < Duration::zero() ? Duration::zero() : delay);
    QPointer<QObject> context = context_;
    // The timer has to be made on the loop's thread; hop there first.
    LoopDispatcher::dispatch([context, ms, job = std::move(job)]() mutable {
        QObject* target = context ? context.data() : QCoreApplication::instance();
        if (!target) return;
        QTimer::singleShot(ms, Qt::PreciseTimer, target, std::move(job));
    });
}

bool QtMainLoop::isCurrent() const { return LoopDispatcher::isLoopThread(); }

}  // namespace fennow
