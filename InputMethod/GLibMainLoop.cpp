/*
 * Runs jobs on a GLib main context: each job becomes a one-shot GSource, idle for post() and
 * timeout for postAfter(), which attach() hands to the context that run() iterates.
 */
#include "GLibMainLoop.h"

#include <chrono>
#include <memory>
#include <utility>

namespace fennow {

namespace {

gboolean runJob(gpointer data) {
    (*static_cast<MainLoop::Job*>(data))();
    return G_SOURCE_REMOVE;
}

void deleteJob(gpointer data) { delete static_cast<MainLoop::Job*>(data); }

}  // namespace

GLibMainLoop::GLibMainLoop(GMainContext* context)
    : context_(context ? g_main_context_ref(context) : g_main_context_ref(g_main_context_default())),
      loop_(g_main_loop_new(context_, FALSE)) {}

GLibMainLoop::~GLibMainLoop() {
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void GLibMainLoop::attach(GSource* source, Job job) {
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    // The source owns the heap copy of the job; deleteJob frees it when the source is destroyed,
    // whether the job ran or not.
    g_source_set_callback(source, runJob, new Job(std::move(job)), deleteJob);
    g_source_attach(source, context_);  // thread-safe; wakes the context
    g_source_unref(source);
}

void GLibMainLoop::post(Job job) { attach(g_idle_source_new(), std::move(job)); }

void GLibMainLoop::postAfter(Duration delay, Job job) {
    using namespace std::chrono;
    // Rounded up so a job is not due early: 1.2 ms becomes 2 ms, and a negative delay becomes 0.
    const auto ms = ceil<milliseconds>(std::max(delay, Duration::zero())).count();
    attach(g_timeout_source_new(static_cast<guint>(ms)), std::move(job));
}

bool GLibMainLoop::isCurrent() const { return g_main_context_is_owner(context_); }

void GLibMainLoop::run() { g_main_loop_run(loop_); }

void GLibMainLoop::quit() { g_main_loop_quit(loop_); }

}  // namespace fennow
