#pragma once
// Executors run scheduled work: a resumption of a suspended coroutine frame on
// behalf of a job. The global executor is a fixed pool of threads, one per
// processor the process may use; a `SerialExecutor` runs its work one item at a time on the pool, which is how
// an object runs its operations one at a time.
//
// Resuming a suspended task only ever enqueues it: no executor runs a frame
// inside the caller of `enqueue`. Only a new task may start on its creator's
// thread, and a resumed task of the pool go on on its resumer's thread, when
// asked to (`spawnHere`, `CheckedContinuation::resumeHere`). Work a pool thread schedules while it runs
// an item usually runs next on that same thread (see ThreadPool.h), so no
// code may rely on resumed tasks running side by side with their resumer;
// blocking a pool thread delays such work (another thread takes it after a
// while), it never loses it.

#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "Platform/Concurrency/Job.h"

namespace Concurrency {

/// A suspended frame and the job it runs for.
struct ScheduledResume {
    std::coroutine_handle<> handle;
    std::shared_ptr<Job> job;
};

class Executor;

namespace detail {
/// Runs `item` on the calling thread as `executor` would (its job and
/// `executor` current until it suspends or ends), restoring the caller's
/// context afterwards. Only for a task that has never run (see
/// `spawnHere`), or one suspended on the global pool whose resumer asked to
/// run it here (`resumeHere`): nothing else runs it at the same time, and
/// what resumes it later goes through `executor`.
void runHere(ScheduledResume& item, Executor& executor);
}  // namespace detail

class Executor {
public:
    virtual ~Executor() = default;
    /// Schedules `item` to run later on this executor. Never runs it inline.
    virtual void enqueue(ScheduledResume item) = 0;

protected:
    /// Resumes `item` on the calling thread with `self` and the item's job
    /// made current, restoring the previous context afterwards.
    static void runInContext(ScheduledResume& item, Executor* self);

    friend void detail::runHere(ScheduledResume& item, Executor& executor);
};

/// The shared pool of the process (one thread per processor the process may
/// use, at least 2; see Platform/Base/Processors.h).
Executor& globalExecutor();

/// Runs work items one at a time, in the order they were enqueued, on threads
/// of the global pool. Segments of different tasks between their suspension
/// points never overlap; a task that suspends lets the next item run.
class SerialExecutor final : public Executor, public std::enable_shared_from_this<SerialExecutor> {
public:
    static std::shared_ptr<SerialExecutor> create();
    void enqueue(ScheduledResume item) override;

    /// True while this executor runs code on the calling thread.
    bool isCurrent() const noexcept;

private:
    SerialExecutor() = default;
    static void drain(void* context);

    std::mutex mutex_;
    std::deque<ScheduledResume> items_;
    bool draining_ = false;
    std::shared_ptr<SerialExecutor> drainingSelf_;  // keeps us alive while draining
};

namespace detail {

/// Submits a plain callback to the global pool (used by serial executors).
void enqueueCallback(void (*function)(void*), void* context);

}  // namespace detail

/// The executor that runs the calling code (null outside the task runtime).
inline Executor* currentExecutor() noexcept { return detail::currentContext().executor; }

/// Awaitable that moves the awaiting task onto `executor` (no suspension when
/// it already runs there). Later resumptions of the task's frames go there too.
class HopTo {
public:
    explicit HopTo(Executor& executor) : executor_(executor) {}
    bool await_ready() const noexcept { return currentExecutor() == &executor_; }
    void await_suspend(std::coroutine_handle<> handle) {
        executor_.enqueue({handle, currentJobReference()});
    }
    void await_resume() const noexcept {}

private:
    Executor& executor_;
};

inline HopTo hopTo(Executor& executor) { return HopTo(executor); }

}  // namespace Concurrency
