#include "FennowConcurrency/SerialQueue.h"

namespace fennow {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), jobs_(std::make_shared<AsyncStream<Job>>()) {
    // The worker owns its own reference to the job stream, so it can drain it even after the
    // queue object is gone (destroyed from one of its own jobs). It ignores the stop token:
    // the queue ends when the stream is finished and empty.
    worker_ = Task([jobs = jobs_](std::stop_token) {
        while (auto job = jobs->next()) {
            (*job)();
        }
    });
}

SerialQueue::~SerialQueue() {
    jobs_->finish();
    // Task's destructor joins, or detaches when we are on the worker thread.
}

void SerialQueue::post(Job job) { jobs_->yield(std::move(job)); }

}  // namespace fennow
