/*
 * Takes snapshots of the desktop (frontmost application, secure input, current input source) and
 * hands one to the change callback when it differs from the last. Polls are started by start(), a
 * connecting phone, the timer, or a request from another thread, which PollRelay moves onto the
 * loop. They all end in pollNow, which also decides whether the timer must keep running.
 */
#include "Companion/Host/LinuxHostContextMonitor.h"

#include <QMetaObject>

#include <atomic>
#include <mutex>

namespace fennow {

// Poll requests from other threads (the window watcher, the workers) reach the loop through a queued
// call on the monitor's context object, one at a time.
struct LinuxHostContextMonitor::PollRelay {
    std::mutex mutex;
    QObject* target = nullptr;  // the context object while started; set and cleared on the loop
    std::function<void()> poll;
    std::atomic<bool> queued{false};

    void attach(QObject* context, std::function<void()> job) {
        std::lock_guard lock(mutex);
        target = context;
        poll = std::move(job);
        // A call dropped with an earlier context never cleared this flag; left set, it would block
        // every later request.
        queued = false;
    }
    void detach() {
        std::lock_guard lock(mutex);
        target = nullptr;
        poll = nullptr;
    }
    void request() {
        // Held until the call is posted, so once detach returns no request can still be using the
        // context and it may be destroyed.
        std::lock_guard lock(mutex);
        if (target == nullptr || queued.exchange(true)) return;
        // Dropped with the context object when the monitor stops first.
        QMetaObject::invokeMethod(target, [this, job = poll] {
            // Cleared before the poll: a change arriving while it runs queues another one instead
            // of being lost.
            queued = false;
            job();
        }, Qt::QueuedConnection);
    }
};

LinuxHostContextMonitor::LinuxHostContextMonitor(std::shared_ptr<FrontmostApplicationSource> frontmost,
                                                 std::shared_ptr<HostSystemState> system,
                                                 std::shared_ptr<InputSourceService> inputSources,
                                                 TargetAppClassifier classifier, std::chrono::milliseconds pollInterval)
    : frontmost_(std::move(frontmost)),
      system_(std::move(system)),
      inputSources_(std::move(inputSources)),
      classifier_(std::move(classifier)),
      relay_(std::make_shared<PollRelay>()) {
    timer_.setInterval(pollInterval);
    QObject::connect(&timer_, &QTimer::timeout, [this] { pollNow(); });
}

LinuxHostContextMonitor::~LinuxHostContextMonitor() { stop(); }

std::function<void()> LinuxHostContextMonitor::pollRequester() const {
    // The closure shares ownership of the relay, so it may outlive the monitor; after detach,
    // calling it does nothing.
    return [relay = relay_] { relay->request(); };
}

void LinuxHostContextMonitor::start() {
    stop();
    started_ = true;
    context_ = std::make_unique<QObject>();
    // Attached before the watcher starts, since a request made without a target is dropped.
    relay_->attach(context_.get(), [this] { pollNow(); });
    frontmost_->startWatching(pollRequester());
    if (setRefreshing_) setRefreshing_(phoneConnected_);
    pollNow();
}

void LinuxHostContextMonitor::stop() {
    started_ = false;
    frontmost_->stopWatching();  // joins the watcher: nothing is posted after this
    timer_.stop();
    relay_->detach();            // the workers post nothing more
    context_.reset();            // drops polls still queued
}

void LinuxHostContextMonitor::setPhoneConnected(bool connected) {
    if (connected == phoneConnected_) return;
    phoneConnected_ = connected;
    if (setRefreshing_) setRefreshing_(connected);
    if (!started_) return;
    if (connected) {
        pollNow();  // what came without an event while nobody listened
    } else {
        updateTimer();
    }
}

void LinuxHostContextMonitor::updateTimer() {
    // A lost display keeps the timer running even without a phone, so that its return is noticed.
    const bool needed = started_ && !frontmost_->announcesActivation() &&
                        (phoneConnected_ || lastDisplayStatus_ == DisplayServerStatus::lost);
    // An active timer is left alone: starting it again would restart its interval, and frequent
    // polls could keep putting off the timeout.
    if (needed && !timer_.isActive()) timer_.start();
    if (!needed && timer_.isActive()) timer_.stop();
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
    // A terminal is an application for which the classifier, in automatic mode, recommends
    // inserting an escaped path.
    snapshot.isTerminal = classifier_.recommendedStrategy(snapshot.frontmostBundleID, std::nullopt, std::nullopt,
                                                          MediaInjectMode::auto_) == InjectionStrategy::insertEscapedPath;

    DisplayServerStatus status = frontmost_->status();
    // A first status of available is not reported, but a first status of lost is, and so is
    // available after it.
    if (status != lastDisplayStatus_) {
        bool first = !lastDisplayStatus_;
        lastDisplayStatus_ = status;
        if (onDisplayStatus_ && !(first && status == DisplayServerStatus::available)) onDisplayStatus_(status);
    }

    // Runs after lastDisplayStatus_ is updated, because the timer's condition reads it.
    updateTimer();
    if (!lastSnapshot_ || *lastSnapshot_ != snapshot) {
        // Stored before the callback, so a poll made from inside it compares with this snapshot
        // and does not report it again.
        lastSnapshot_ = snapshot;
        if (onChange_) onChange_(snapshot);
    }
    return snapshot;
}

}  // namespace fennow
