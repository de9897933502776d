#include "FennowHost/GLibWorker.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace fennow {
namespace {

using Job = std::function<void()>;

gboolean runOnce(gpointer data) {
    (*static_cast<Job*>(data))();
    return G_SOURCE_REMOVE;
}

gboolean runRepeatedly(gpointer data) {
    (*static_cast<Job*>(data))();
    return G_SOURCE_CONTINUE;
}

void deleteJob(gpointer data) { delete static_cast<Job*>(data); }

void attachIdle(GMainContext* context, Job job) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runOnce, new Job(std::move(job)), deleteJob);
    g_source_attach(source, context);
    g_source_unref(source);
}

// What the workers' D-Bus connections, calls and settings use, classes initialised (which registers the
// types their properties name); the default settings backend loads GIO's modules and their types.
void registerGioTypes() {
    const GType types[] = {G_TYPE_CANCELLABLE,
                           G_TYPE_TASK,
                           G_TYPE_SOCKET,
                           G_TYPE_SOCKET_CLIENT,
                           G_TYPE_NETWORK_ADDRESS,
                           G_TYPE_NETWORK_SERVICE,
                           G_TYPE_SOCKET_CONNECTION,
                           G_TYPE_UNIX_CONNECTION,
                           G_TYPE_UNIX_SOCKET_ADDRESS,
                           G_TYPE_UNIX_FD_LIST,
                           G_TYPE_UNIX_CREDENTIALS_MESSAGE,
                           G_TYPE_CREDENTIALS,
                           G_TYPE_DBUS_AUTH_OBSERVER,
                           G_TYPE_DBUS_MESSAGE,
                           G_TYPE_DBUS_CONNECTION,
                           G_TYPE_DBUS_PROXY,
                           G_TYPE_SETTINGS};
    for (GType type : types) g_type_class_unref(g_type_class_ref(type));
    // A failed asynchronous connection's error is looked for in this (old) result type first.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_type_class_unref(g_type_class_ref(G_TYPE_SIMPLE_ASYNC_RESULT));
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(g_settings_backend_get_default());
}

struct StartHold {
    std::mutex mutex;
    bool holding = false;
    std::vector<GLibWorker*> held;
};

StartHold& startHold() {
    static StartHold hold;
    return hold;
}

}  // namespace

struct GLibWorker::Shared {
    std::atomic<bool> stopping{false};
    bool joined = false;  // the owner's thread only
};

GLibWorker::GLibWorker()
    : shared_(std::make_shared<Shared>()), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    static std::once_flag typesRegistered;
    std::call_once(typesRegistered, registerGioTypes);
    {
        StartHold& hold = startHold();
        std::lock_guard lock(hold.mutex);
        if (hold.holding) {
            hold.held.push_back(this);
            return;
        }
    }
    startThread();
}

void GLibWorker::holdStarts() {
    StartHold& hold = startHold();
    std::lock_guard lock(hold.mutex);
    hold.holding = true;
}

void GLibWorker::startHeldWorkers() {
    StartHold& hold = startHold();
    std::vector<GLibWorker*> held;
    {
        std::lock_guard lock(hold.mutex);
        hold.holding = false;
        held.swap(hold.held);
    }
    for (GLibWorker* worker : held) worker->startThread();
}

bool GLibWorker::releaseIfHeld() {
    StartHold& hold = startHold();
    std::lock_guard lock(hold.mutex);
    return std::erase(hold.held, this) > 0;
}

void GLibWorker::startThread() {
    GMainContext* context = context_;
    GMainLoop* loop = loop_;
    task_ = Task([context, loop](std::stop_token) {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        // What the last jobs left to this context (GDBus releases a subscription's data from an idle
        // source) runs before the thread ends; bounded, since repeating jobs may come due meanwhile.
        for (int i = 0; i < 100 && g_main_context_iteration(context, FALSE); ++i) {
        }
        g_main_context_pop_thread_default(context);
    });
}

GLibWorker::~GLibWorker() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);  // frees the jobs still queued and the repeating ones
}

void GLibWorker::stop(std::function<void()> last) {
    if (shared_->joined) return;
    shared_->joined = true;
    shared_->stopping.store(true);
    if (releaseIfHeld()) return;  // no thread ever ran: nothing of its context to release
    // Quitting through the loop itself, behind the dropped jobs: a quit before the loop ran would
    // otherwise be lost.
    GMainLoop* loop = loop_;
    attachIdle(context_, [loop, last = std::move(last)] {
        if (last) last();
        g_main_loop_quit(loop);
    });
    task_.join();
}

bool GLibWorker::isStopping() const { return shared_->stopping.load(); }

void GLibWorker::post(std::function<void()> job) {
    attachIdle(context_, [shared = shared_, job = std::move(job)] {
        if (!shared->stopping.load()) job();
    });
}

unsigned GLibWorker::every(std::chrono::milliseconds interval, std::function<void()> job) {
    GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
    auto* guarded = new Job([shared = shared_, job = std::move(job)] {
        if (!shared->stopping.load()) job();
    });
    g_source_set_callback(source, runRepeatedly, guarded, deleteJob);
    const guint id = g_source_attach(source, context_);
    g_source_unref(source);
    return id;
}

void GLibWorker::stopRepeating(unsigned repeating) {
    if (GSource* source = g_main_context_find_source_by_id(context_, repeating)) g_source_destroy(source);
}

bool GLibWorker::waitUntilIdle(std::chrono::milliseconds limit) {
    struct Signal {
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
    };
    auto signal = std::make_shared<Signal>();
    post([signal] {
        std::lock_guard lock(signal->mutex);
        signal->done = true;
        signal->condition.notify_all();
    });
    std::unique_lock lock(signal->mutex);
    return signal->condition.wait_for(lock, limit, [&] { return signal->done; });
}

}  // namespace fennow
