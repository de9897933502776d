#pragma once
// The toolkit's MainLoop on Qt's event loop, so shared code that posts to "the main loop" runs on
// the thread of the companion's application object.

#include <QObject>
#include <QPointer>

#include "FennowConcurrency/MainLoop.h"

namespace fennow {

class QtMainLoop final : public MainLoop {
public:
    /// Jobs run on `context`'s thread while `context` exists (QCoreApplication::instance() when null);
    /// jobs posted after it is gone are dropped.
    explicit QtMainLoop(QObject* context = nullptr);
    ~QtMainLoop() override;

    void post(Job job) override;
    void postAfter(Duration delay, Job job) override;
    bool isCurrent() const override;

private:
    QPointer<QObject> context_;
};

}  // namespace fennow
