#pragma once
// Cancellation handlers: `onCancel` runs when the current task is cancelled
// while `operation` runs (on the cancelling thread), or at once when the task
// is already cancelled. After the operation has finished the handler never
// runs, and the call waits if it is running elsewhere at that moment.

#include <functional>

#include "Platform/Concurrency/Job.h"
#include "Platform/Concurrency/Task.h"

namespace Concurrency {

/// `operation` is a callable returning `Task<R>`; `onCancel` a callable
/// without arguments that must not throw.
template <class Operation, class OnCancel>
Task<detail::TaskValueOf<Operation>> withTaskCancellationHandler(Operation operation, OnCancel onCancel) {
    Job* job = currentJob();
    Job::CancellationHandler handler{std::function<void()>(std::move(onCancel))};
    struct Installation {
        Job* job;
        Job::CancellationHandler& handler;
        bool installed;
        ~Installation() {
            if (installed) {
                job->removeCancellationHandler(handler);
            }
        }
    };
    Installation installation{job, handler, job != nullptr && job->addCancellationHandler(handler)};
    if (job != nullptr && !installation.installed) {
        handler.run();
    }
    co_return co_await operation();
}

}  // namespace Concurrency
