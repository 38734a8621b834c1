#include "Platform/Concurrency/Job.h"

#include <algorithm>

#include "Platform/Concurrency/Executor.h"

namespace Concurrency {

Job::Job(Options options) : options_(std::move(options)) {}

std::shared_ptr<const TaskLocalBinding> inheritedLocals(const std::shared_ptr<const TaskLocalBinding>& locals) {
    if (!locals || locals->copy == nullptr) {
        return locals;  // of the heap, and so is all that follows
    }
    return locals->copy(*locals, inheritedLocals(locals->next));
}

void Job::cancel() {
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    std::vector<CancellationHandler*> toRun;
    std::vector<std::shared_ptr<Job>> children;
    {
        std::lock_guard guard(mutex_);
        toRun = handlers_;
        for (auto* handler : toRun) {
            handler->running_ = true;
        }
        for (auto& weak : children_) {
            if (auto child = weak.lock()) {
                children.push_back(std::move(child));
            }
        }
    }
    // Handlers run outside the lock: a handler may resume other tasks or take
    // other locks. Removal waits for `running_` to clear (pairs with
    // removeCancellationHandler).
    for (auto* handler : toRun) {
        handler->body_();
        {
            std::lock_guard guard(mutex_);
            handler->running_ = false;
        }
        handlerFinished_.notify_all();
    }
    for (auto& child : children) {
        child->cancel();
    }
}

bool Job::addCancellationHandler(CancellationHandler& handler) {
    std::lock_guard guard(mutex_);
    // Checked under the lock: cancel() sets the flag before it snapshots the
    // handlers under this lock, so a handler is either in the snapshot or sees
    // the flag here.
    if (isCancelled()) {
        return false;
    }
    handlers_.push_back(&handler);
    return true;
}

void Job::removeCancellationHandler(CancellationHandler& handler) {
    std::unique_lock lock(mutex_);
    std::erase(handlers_, &handler);
    handlerFinished_.wait(lock, [&] { return !handler.running_; });
}

void Job::addChild(const std::shared_ptr<Job>& child) {
    {
        std::lock_guard guard(mutex_);
        if (!isCancelled()) {
            std::erase_if(children_, [](const auto& weak) { return weak.expired(); });
            children_.push_back(child);
            return;
        }
    }
    child->cancel();
}

void Job::removeChild(const Job* child) {
    std::lock_guard guard(mutex_);
    std::erase_if(children_, [&](const auto& weak) {
        auto strong = weak.lock();
        return !strong || strong.get() == child;
    });
}

std::shared_ptr<Job> currentJobReference() {
    Job* job = currentJob();
    return job ? job->shared_from_this() : nullptr;
}

bool isCancelled() noexcept {
    Job* job = currentJob();
    return job && job->isCancelled();
}

std::optional<TaskPriority> currentPriority() noexcept {
    Job* job = currentJob();
    return job ? job->priority() : std::nullopt;
}

void checkCancellation() {
    if (isCancelled()) {
        throw CancellationError();
    }
}

}  // namespace Concurrency
