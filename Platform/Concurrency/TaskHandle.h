#pragma once
// Unstructured and detached tasks. `spawn` starts an unstructured task: it
// inherits the creator's task-local values and priority (not its
// cancellation). `spawnDetached` inherits nothing. Both start on the global
// pool (or the preferred executor) and return a handle that can cancel the task
// and await its value or error; dropping the handle does not stop the task.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Base/Fatal.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Job.h"
#include "Platform/Concurrency/Result.h"
#include "Platform/Concurrency/Task.h"

namespace Concurrency {

namespace detail {

/// A frame that starts suspended and frees itself when it finishes; the root
/// of every spawned task.
struct RootTask {
    struct promise_type {
        RootTask get_return_object() noexcept {
            return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

struct Waiter {
    std::coroutine_handle<> handle;
    std::shared_ptr<Job> job;
    Executor* executor;
};

template <class T>
class SpawnState {
public:
    explicit SpawnState(std::shared_ptr<Job> job) : job_(std::move(job)) {}

    const std::shared_ptr<Job>& job() const noexcept { return job_; }

    void complete(Result<T> result) {
        std::vector<Waiter> waiters;
        {
            std::lock_guard guard(mutex_);
            result_.emplace(std::move(result));
            waiters.swap(waiters_);
        }
        finished_.notify_all();
        for (auto& waiter : waiters) {
            waiter.executor->enqueue({waiter.handle, std::move(waiter.job)});
        }
    }

    /// Awaitable outcome; waiting does not react to cancellation.
    auto outcome() {
        struct Awaiter {
            SpawnState* state;
            bool await_ready() {
                std::lock_guard guard(state->mutex_);
                return state->result_.has_value();
            }
            bool await_suspend(std::coroutine_handle<> handle) {
                std::lock_guard guard(state->mutex_);
                if (state->result_) {
                    return false;
                }
                state->waiters_.push_back(
                    {handle, currentJobReference(), currentExecutor() ? currentExecutor() : &globalExecutor()});
                return true;
            }
            Result<T> await_resume() {
                std::lock_guard guard(state->mutex_);
                return *state->result_;
            }
        };
        return Awaiter{this};
    }

    /// Blocks the calling thread (never a pool thread) until the task ends.
    Result<T> waitBlocking() {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return result_.has_value(); });
        return *result_;
    }

private:
    std::shared_ptr<Job> job_;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::optional<Result<T>> result_;
    std::vector<Waiter> waiters_;
};

/// Awaits `task` and returns its outcome as a result. The task's frame is
/// freed when this returns, before anyone is told of the outcome, so nothing
/// of the task (an error it holds, say) is released after a waiter moved on.
template <class T>
Task<Result<T>> outcomeOf(Task<T> task) {
    std::optional<Result<T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            result.emplace(Result<T>::success());
        } else {
            result.emplace(Result<T>::success(co_await std::move(task)));
        }
    } catch (...) {
        result.emplace(Result<T>::failure(std::current_exception()));
    }
    task = Task<T>();
    co_return std::move(*result);
}

template <class T>
RootTask runRoot(Task<T> task, std::shared_ptr<SpawnState<T>> state) {
    Result<T> result = co_await outcomeOf(std::move(task));
    state->complete(std::move(result));
}

}  // namespace detail

template <class T>
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::SpawnState<T>> state) : state_(std::move(state)) {}

    void cancel() const { state_->job()->cancel(); }
    bool isCancelled() const { return state_->job()->isCancelled(); }

    /// The task's value or error. Waiting does not react to cancellation.
    Task<T> value() const { return valueOf(state_); }

    /// The task's outcome as a result.
    Task<Result<T>> result() const { return resultOf(state_); }

    /// Blocks a thread outside the task runtime until the task has ended.
    Result<T> waitBlocking() const {
        Base::precondition(currentExecutor() == nullptr, "blocking wait inside the task runtime");
        return state_->waitBlocking();
    }

    explicit operator bool() const noexcept { return static_cast<bool>(state_); }

private:
    // Static, holding the state by value: the returned task must not depend
    // on the handle staying alive.
    static Task<T> valueOf(std::shared_ptr<detail::SpawnState<T>> state) {
        Result<T> result = co_await state->outcome();
        if constexpr (std::is_void_v<T>) {
            std::move(result).get();
        } else {
            co_return std::move(result).get();
        }
    }
    static Task<Result<T>> resultOf(std::shared_ptr<detail::SpawnState<T>> state) {
        co_return co_await state->outcome();
    }

    std::shared_ptr<detail::SpawnState<T>> state_;
};

struct SpawnOptions {
    std::optional<TaskPriority> priority;
    Executor* executorPreference = nullptr;
};

namespace detail {

enum class Start { queued, here };

template <class T>
TaskHandle<T> start(Task<T> task, Job::Options jobOptions, Start where = Start::queued) {
    auto job = std::make_shared<Job>(std::move(jobOptions));
    auto state = std::make_shared<SpawnState<T>>(job);
    auto root = runRoot<T>(std::move(task), state);
    Executor* executor = job->preferredExecutor() ? job->preferredExecutor() : &globalExecutor();
    ScheduledResume item{root.handle, std::move(job)};
    // A serial executor's tasks run only there: it always gets the start.
    if (where == Start::here && executor == &globalExecutor()) {
        runHere(item, *executor);
    } else {
        executor->enqueue(std::move(item));
    }
    return TaskHandle<T>(std::move(state));
}

// An unstructured task's job inherits its creator's priority (unless one is
// given) and task-locals.
inline Job::Options spawnedJobOptions(const SpawnOptions& options) {
    Job* creator = currentJob();
    Job::Options jobOptions;
    jobOptions.priority = options.priority ? options.priority : (creator ? creator->priority() : std::nullopt);
    jobOptions.locals = creator ? inheritedLocals(creator->locals()) : nullptr;
    jobOptions.preferredExecutor = options.executorPreference;
    return jobOptions;
}

}  // namespace detail

/// Starts an unstructured task running `operation()` (a callable returning
/// Task<T>, kept alive until the task ends).
template <class Operation>
auto spawn(Operation operation, SpawnOptions options = {}) {
    return detail::start(detail::invokeOwned(std::move(operation)), detail::spawnedJobOptions(options));
}

/// Starts an unstructured task as `spawn` does, but runs it on the calling
/// thread until its first suspension (or its end) before returning; after a
/// suspension it resumes on the pool as any task. Saves the hand-off to a
/// pool thread (and its wake-up) for an operation that starts with a little
/// work and then waits, such as sending a request. The caller must hold no
/// lock that the task's start, or code it calls back synchronously, takes;
/// its start must not block. With a preferred executor it is `spawn`.
template <class Operation>
auto spawnHere(Operation operation, SpawnOptions options = {}) {
    return detail::start(detail::invokeOwned(std::move(operation)), detail::spawnedJobOptions(options),
                         detail::Start::here);
}

/// Starts a detached task: no task-locals, no priority unless given.
template <class Operation>
auto spawnDetached(Operation operation, SpawnOptions options = {}) {
    Job::Options jobOptions;
    jobOptions.priority = options.priority;
    jobOptions.preferredExecutor = options.executorPreference;
    return detail::start(detail::invokeOwned(std::move(operation)), std::move(jobOptions));
}

/// Runs `operation()` as a detached task and blocks the calling thread, which
/// must not belong to the task runtime, until it ends; returns its value or
/// throws its error. For programs' entry points and tests.
template <class Operation>
auto runBlocking(Operation operation) {
    Base::precondition(currentExecutor() == nullptr, "runBlocking called inside the task runtime");
    auto handle = spawnDetached(std::move(operation));
    if constexpr (std::is_void_v<typename decltype(handle.value())::ValueType>) {
        handle.waitBlocking().get();
    } else {
        return handle.waitBlocking().get();
    }
}

}  // namespace Concurrency
