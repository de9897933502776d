#include "Companion/LoopAsync.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <vector>

#include "FennowConcurrency/Task.h"

namespace fennow {

namespace {

std::atomic<std::size_t> workersBusy{0};

class Dispatcher {
public:
    Dispatcher() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_(QThread::currentThread()) {
        notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, QCoreApplication::instance());
        QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [this] { drain(); });
    }

    void dispatch(std::function<void()> job) {
        bool ring = false;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            ring = !rung_;
            rung_ = true;
        }
        if (ring) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
        }
    }

    std::size_t queued() const {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }

    bool isLoopThread() const { return QThread::currentThread() == thread_; }

private:
    // Runs the jobs queued when it starts (later ones wait for the next round, so Qt's own events are
    // not starved), taking them one at a time from the shared queue: a job that spins a nested event
    // loop leaves the jobs behind it queued, with the loop rung, so the nested loop runs them.
    void drain() {
        std::uint64_t value = 0;
        [[maybe_unused]] auto got = ::read(fd_, &value, sizeof value);
        std::size_t batch = 0;
        {
            std::lock_guard lock(mutex_);
            batch = jobs_.size();
            rung_ = false;
        }
        for (; batch > 0; --batch) {
            std::function<void()> job;
            bool ring = false;
            {
                std::lock_guard lock(mutex_);
                if (jobs_.empty()) return;  // a nested round ran them
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ring = !jobs_.empty() && !rung_;
                if (ring) rung_ = true;
            }
            if (ring) {
                const std::uint64_t one = 1;
                [[maybe_unused]] auto written = ::write(fd_, &one, sizeof one);
            }
            job();
        }
    }

    const int fd_;
    QThread* const thread_;
    QSocketNotifier* notifier_ = nullptr;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool rung_ = false;
};

// Never destroyed: worker threads may still post to it while the process exits.
std::atomic<Dispatcher*> dispatcher{nullptr};
std::mutex installMutex;

class Pool {
public:
    void run(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (idle_ > 0) {
                --idle_;
                jobs_.push_back(std::move(job));
                job = nullptr;
            }
        }
        if (job) {
            Task::detached([this, first = std::move(job)](std::stop_token) mutable { work(std::move(first)); });
        } else {
            ready_.notify_one();
        }
    }

private:
    // A worker left idle this long ends: a burst of jobs does not leave its threads behind for good.
    static constexpr std::chrono::seconds idleLimit{10};

    void work(std::function<void()> job) {
        for (;;) {
            try {
                job();
            } catch (...) {
                // A job reports its failures itself (offLoop hands them to the loop); one that throws
                // anyway must not take the program with it.
            }
            job = nullptr;
            std::unique_lock lock(mutex_);
            ++idle_;
            if (!ready_.wait_for(lock, idleLimit, [&] { return !jobs_.empty(); })) {
                --idle_;  // nobody counted on this worker: run() hands a job only to a counted idle one
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::size_t idle_ = 0;
};

Pool& pool() {
    static Pool* instance = new Pool;
    return *instance;
}

}  // namespace

void LoopDispatcher::install() {
    std::lock_guard lock(installMutex);
    if (dispatcher.load()) return;
    dispatcher.store(new Dispatcher);
}

void LoopDispatcher::dispatch(std::function<void()> job) {
    if (auto* d = dispatcher.load()) d->dispatch(std::move(job));
}

std::size_t LoopDispatcher::pendingWork() {
    auto* d = dispatcher.load();
    return workersBusy.load() + (d ? d->queued() : 0);
}

bool LoopDispatcher::isLoopThread() {
    auto* d = dispatcher.load();
    return d && d->isLoopThread();
}

void BlockingPool::run(std::function<void()> job) { pool().run(std::move(job)); }

namespace detail {
void noteWorkStarted() { workersBusy.fetch_add(1); }
void noteWorkFinished() { workersBusy.fetch_sub(1); }
}  // namespace detail

LoopSleepGroup::LoopSleepGroup() : owner_(std::make_unique<QObject>()) {}

LoopSleepGroup::~LoopSleepGroup() { wakeAll(); }

void LoopSleepGroup::add(std::coroutine_handle<> handle, std::chrono::milliseconds duration) {
    const auto id = ++nextID_;
    auto* timer = new QTimer(owner_.get());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, owner_.get(), [this, id] { fire(id); });
    sleepers_.emplace(id, std::make_pair(timer, handle));
    timer->start(duration.count() < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(duration.count(), INT32_MAX)));
}

void LoopSleepGroup::fire(std::uint64_t id) {
    auto it = sleepers_.find(id);
    if (it == sleepers_.end()) return;
    auto [timer, handle] = it->second;
    sleepers_.erase(it);
    timer->deleteLater();
    handle.resume();
}

void LoopSleepGroup::wakeAll() {
    auto sleepers = std::move(sleepers_);
    sleepers_.clear();
    for (auto& [id, entry] : sleepers) {
        entry.first->stop();
        entry.first->deleteLater();
        auto handle = entry.second;
        LoopDispatcher::dispatch([handle] { handle.resume(); });
    }
}

}  // namespace fennow
