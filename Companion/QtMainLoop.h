#pragma once
// The toolkit's MainLoop on Qt's event loop, so shared code that posts to "the main loop" runs on
// the thread of the companion's application object.

#include <QObject>
#include <QPointer>

#include "FennowConcurrency/MainLoop.h"

namespace fennow {

class QtMainLoop final : public MainLoop {
public:
    /// Jobs run on the thread of the application object (where the loop dispatcher was installed, in
    /// order of posting); delayed jobs are timers on `context` (QCoreApplication::instance() when null).
    explicit QtMainLoop(QObject* context = nullptr);
    ~QtMainLoop() override;

    void post(Job job) override;
    void postAfter(Duration delay, Job job) override;
    bool isCurrent() const override;

private:
    QPointer<QObject> context_;
};

}  // namespace fennow
