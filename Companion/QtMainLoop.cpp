#include "Companion/QtMainLoop.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <memory>

namespace fennow {

QtMainLoop::QtMainLoop(QObject* context) : context_(context ? context : QCoreApplication::instance()) {}

QtMainLoop::~QtMainLoop() = default;

void QtMainLoop::post(Job job) {
    QObject* context = context_.data();
    if (!context || !job) return;
    QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection);
}

void QtMainLoop::postAfter(Duration delay, Job job) {
    QObject* context = context_.data();
    if (!context || !job) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay < Duration::zero() ? Duration::zero() : delay);
    // The timer has to be made on the context's thread; hop there first.
    QMetaObject::invokeMethod(
        context,
        [context, ms, job = std::move(job)]() mutable { QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(job)); },
        Qt::QueuedConnection);
}

bool QtMainLoop::isCurrent() const {
    QObject* context = context_.data();
    return context && QThread::currentThread() == context->thread();
}

}  // namespace fennow
