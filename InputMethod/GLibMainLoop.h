#pragma once

// The input method's main thread: a MainLoop on a GLib main context. Jobs posted from any thread
// run on the thread that iterates the context (the thread inside run()).

#include <glib.h>

#include "FennowConcurrency/MainLoop.h"

namespace fennow {

class GLibMainLoop final : public MainLoop {
public:
    // Runs on `context`, or on the default main context when null (what libibus uses).
    explicit GLibMainLoop(GMainContext* context = nullptr);
    GLibMainLoop(const GLibMainLoop&) = delete;
    GLibMainLoop& operator=(const GLibMainLoop&) = delete;
    // Jobs still queued are dropped.
    ~GLibMainLoop() override;

    void post(Job job) override;
    void postAfter(Duration delay, Job job) override;
    bool isCurrent() const override;

    // Iterates the context until quit().
    void run();
    // Makes run() return. Thread-safe.
    void quit();

    GMainContext* context() const noexcept { return context_; }

private:
    void attach(GSource* source, Job job);

    GMainContext* context_;
    GMainLoop* loop_;
};

}  // namespace fennow
