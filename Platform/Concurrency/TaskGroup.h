#pragma once
// Task groups: structured child tasks. Children inherit the group owner's
// task-local values and priority, are cancelled when the owner's task is
// cancelled or the group is, and never outlive the group: when the body
// returns, the group waits for the children still running (discarding their
// outcomes); when the body throws, it cancels them first.
//
//     int sum = co_await withTaskGroup<int>([&](TaskGroup<int>& group) -> Task<int> { ... });

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Job.h"
#include "Platform/Concurrency/Result.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace Concurrency {

template <class T>
class TaskGroup {
public:
    using Element = detail::Stored<T>;

    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    /// Adds a child running `operation()` (a callable returning Task<T>).
    /// A child added to a cancelled group starts cancelled.
    template <class Operation>
    void addTask(Operation operation, std::optional<TaskPriority> priority = std::nullopt) {
        Job::Options options;
        options.priority = priority ? priority : (owner_ ? owner_->priority() : std::nullopt);
        options.locals = owner_ ? inheritedLocals(owner_->locals()) : nullptr;
        auto job = std::make_shared<Job>(std::move(options));
        {
            std::lock_guard guard(state_->mutex);
            ++state_->pending;
            state_->children.push_back(job);
            if (state_->cancelled) {
                job->cancel();
            }
        }
        if (owner_) {
            owner_->addChild(job);
        }
        auto root = runChild(detail::invokeOwned(std::move(operation)), state_, owner_, job.get());
        globalExecutor().enqueue({root.handle, std::move(job)});
    }

    /// The outcome of the next child to finish (in completion order), or
    /// nothing when no child is left. A child's error is thrown here.
    Task<std::optional<Element>> next() { return nextOf(state_); }

    /// Waits for every child; throws the first error met (after which the
    /// remaining children are still awaited by the group's end).
    Task<void> waitForAll() { return waitForAllOf(state_); }

    /// Cancels every child, present and future.
    void cancelAll() {
        std::vector<std::shared_ptr<Job>> children;
        {
            std::lock_guard guard(state_->mutex);
            state_->cancelled = true;
            for (auto& weak : state_->children) {
                if (auto child = weak.lock()) {
                    children.push_back(std::move(child));
                }
            }
        }
        for (auto& child : children) {
            child->cancel();
        }
    }

    bool isCancelled() const {
        std::lock_guard guard(state_->mutex);
        return state_->cancelled || (owner_ && owner_->isCancelled());
    }

    bool isEmpty() const {
        std::lock_guard guard(state_->mutex);
        return state_->pending == 0 && state_->ready.empty();
    }

private:
    template <class U, class R, class Body>
    friend Task<R> runTaskGroup(Body body);

    struct State {
        std::mutex mutex;
        std::deque<Result<T>> ready;
        std::size_t pending = 0;
        bool cancelled = false;
        std::vector<std::weak_ptr<Job>> children;
        std::optional<detail::Waiter> waiter;
    };

    TaskGroup() : owner_(currentJob()), state_(std::make_shared<State>()) {}

    static detail::RootTask runChild(Task<T> task, std::shared_ptr<State> state, Job* owner, Job* self) {
        Result<T> result = co_await detail::outcomeOf(std::move(task));
        if (owner) {
            // The owner outlives its children: the group waits for all of them.
            owner->removeChild(self);
        }
        std::optional<detail::Waiter> waiter;
        {
            std::lock_guard guard(state->mutex);
            state->ready.push_back(std::move(result));
            --state->pending;
            waiter.swap(state->waiter);
        }
        if (waiter) {
            waiter->executor->enqueue({waiter->handle, std::move(waiter->job)});
        }
    }

    static Task<void> waitForAllOf(std::shared_ptr<State> state) {
        for (;;) {
            auto element = co_await nextOf(state);
            if (!element) {
                break;
            }
        }
    }

    static Task<std::optional<Element>> nextOf(std::shared_ptr<State> state) {
        struct Awaiter {
            State& state;
            bool await_ready() {
                std::lock_guard guard(state.mutex);
                return !state.ready.empty() || state.pending == 0;
            }
            bool await_suspend(std::coroutine_handle<> handle) {
                std::lock_guard guard(state.mutex);
                if (!state.ready.empty() || state.pending == 0) {
                    return false;
                }
                state.waiter = detail::Waiter{handle, currentJobReference(),
                                              currentExecutor() ? currentExecutor() : &globalExecutor()};
                return true;
            }
            std::optional<Result<T>> await_resume() {
                std::lock_guard guard(state.mutex);
                if (state.ready.empty()) {
                    return std::nullopt;
                }
                auto result = std::move(state.ready.front());
                state.ready.pop_front();
                return result;
            }
        };
        std::optional<Result<T>> result = co_await Awaiter{*state};
        if (!result) {
            co_return std::nullopt;
        }
        co_return std::move(*result).get();
    }

    Job* owner_;
    std::shared_ptr<State> state_;
};

/// Runs `body(group)` (returning Task<R>) with a new group of child tasks
/// whose value type is T. The group ends when the body has ended and every
/// child has finished.
template <class T, class R, class Body>
Task<R> runTaskGroup(Body body) {
    TaskGroup<T> group;
    std::optional<Result<R>> outcome;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await body(group);
            outcome.emplace(Result<R>::success());
        } else {
            outcome.emplace(Result<R>::success(co_await body(group)));
        }
    } catch (...) {
        outcome.emplace(Result<R>::failure(std::current_exception()));
    }
    if (!outcome->isSuccess()) {
        group.cancelAll();
    }
    for (bool more = true; more;) {
        try {
            auto element = co_await group.next();
            more = element.has_value();
        } catch (...) {
            // Outcomes nobody asked for are discarded.
        }
    }
    if constexpr (std::is_void_v<R>) {
        std::move(*outcome).get();
    } else {
        co_return std::move(*outcome).get();
    }
}

/// A group whose body is a callable `(TaskGroup<T>&) -> Task<R>`.
template <class T, class Body>
auto withTaskGroup(Body body) {
    using R = typename std::invoke_result_t<Body&, TaskGroup<T>&>::ValueType;
    return runTaskGroup<T, R>(std::move(body));
}

/// The same; children and the body may throw.
template <class T, class Body>
auto withThrowingTaskGroup(Body body) {
    return withTaskGroup<T>(std::move(body));
}

}  // namespace Concurrency
