#include "Companion/Host/LinuxHostContextMonitor.h"

#include <QMetaObject>
#include <QPointer>

namespace fennow {

LinuxHostContextMonitor::LinuxHostContextMonitor(std::shared_ptr<FrontmostApplicationSource> frontmost,
                                                 std::shared_ptr<HostSystemState> system,
                                                 std::shared_ptr<InputSourceService> inputSources,
                                                 TargetAppClassifier classifier, std::chrono::milliseconds pollInterval)
    : frontmost_(std::move(frontmost)),
      system_(std::move(system)),
      inputSources_(std::move(inputSources)),
      classifier_(std::move(classifier)) {
    timer_.setInterval(pollInterval);
    QObject::connect(&timer_, &QTimer::timeout, [this] { pollNow(); });
}

LinuxHostContextMonitor::~LinuxHostContextMonitor() { stop(); }

void LinuxHostContextMonitor::start() {
    stop();
    context_ = std::make_unique<QObject>();
    QPointer<QObject> context = context_.get();
    frontmost_->startWatching([this, context] {
        // From the watcher thread: the poll itself runs on the main loop, and not at all once stopped.
        if (context) QMetaObject::invokeMethod(context, [this] { pollNow(); }, Qt::QueuedConnection);
    });
    timer_.start();
    pollNow();
}

void LinuxHostContextMonitor::stop() {
    frontmost_->stopWatching();  // joins the watcher: nothing is posted after this
    timer_.stop();
    context_.reset();            // drops activation polls still queued
}

MacHostSnapshot LinuxHostContextMonitor::pollNow() {
    MacHostSnapshot snapshot;
    if (auto app = frontmost_->frontmostApplication()) {
        snapshot.frontmostBundleID = app->bundleID;
        if (!app->name.empty()) snapshot.frontmostAppName = app->name;
    }
    snapshot.secureInputEnabled = system_->isSecureInputEnabled();
    auto current = inputSources_->currentInputSourceID();
    snapshot.imeActive = current && isFennowInputSourceID(*current);
    snapshot.isTerminal = classifier_.recommendedStrategy(snapshot.frontmostBundleID, std::nullopt, std::nullopt,
                                                          MediaInjectMode::auto_) == InjectionStrategy::insertEscapedPath;

    DisplayServerStatus status = frontmost_->status();
    if (status != lastDisplayStatus_) {
        bool first = !lastDisplayStatus_;
        lastDisplayStatus_ = status;
        if (onDisplayStatus_ && !(first && status == DisplayServerStatus::available)) onDisplayStatus_(status);
    }

    if (!lastSnapshot_ || *lastSnapshot_ != snapshot) {
        lastSnapshot_ = snapshot;
        if (onChange_) onChange_(snapshot);
    }
    return snapshot;
}

}  // namespace fennow
