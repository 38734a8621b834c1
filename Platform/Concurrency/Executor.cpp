#include "Platform/Concurrency/Executor.h"


#include "Platform/Concurrency/ThreadPool.h"

namespace Concurrency {

void Executor::runInContext(ScheduledResume& item, Executor* self) {
    auto& context = detail::currentContext();
    const auto saved = context;
    context = {item.job.get(), self};
    item.handle.resume();
    context = saved;
}

namespace {

using detail::ThreadPool;

ThreadPool& pool() {
    // Never destroyed: its workers may run until the process exits.
    static ThreadPool* const instance = new ThreadPool(ThreadPool::Configuration::forProcess());
    return *instance;
}

}  // namespace

Executor& globalExecutor() { return pool(); }

namespace detail {

void enqueueCallback(void (*function)(void*), void* context) { pool().enqueueCallback(function, context); }

void runHere(ScheduledResume& item, Executor& executor) { Executor::runInContext(item, &executor); }

}  // namespace detail

std::shared_ptr<SerialExecutor> SerialExecutor::create() {
    return std::shared_ptr<SerialExecutor>(new SerialExecutor());
}

void SerialExecutor::enqueue(ScheduledResume item) {
    bool startDrain = false;
    {
        std::lock_guard guard(mutex_);
        items_.push_back(std::move(item));
        if (!draining_) {
            draining_ = true;
            drainingSelf_ = shared_from_this();
            startDrain = true;
        }
    }
    if (startDrain) {
        detail::enqueueCallback(&SerialExecutor::drain, this);
    }
}

bool SerialExecutor::isCurrent() const noexcept { return currentExecutor() == this; }

void SerialExecutor::drain(void* context) {
    auto* self = static_cast<SerialExecutor*>(context);
    // Run a bounded batch, then yield the pool thread so one busy serial
    // executor cannot starve the rest of the pool.
    constexpr int batch = 64;
    for (int i = 0; i < batch; ++i) {
        ScheduledResume item;
        std::shared_ptr<SerialExecutor> release;
        {
            std::lock_guard guard(self->mutex_);
            if (self->items_.empty()) {
                self->draining_ = false;
                release = std::move(self->drainingSelf_);
            } else {
                item = std::move(self->items_.front());
                self->items_.pop_front();
            }
        }
        if (release) {
            return;  // `release` may destroy us, after the lock is gone
        }
        runInContext(item, self);
    }
    detail::enqueueCallback(&SerialExecutor::drain, self);
}

}  // namespace Concurrency
