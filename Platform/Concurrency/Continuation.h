#pragma once
// Checked continuations: suspend the current task and hand a resumption
// handle to other code, which must resume it exactly once, from any thread.
// Resuming only schedules the task on the executor it suspended on; only
// `resumeHere`, for a resumer whose thread would otherwise go idle, runs a
// task of the pool on the resumer's thread.
//
//     int v = co_await withCheckedContinuation<int>([](CheckedContinuation<int> c) { ... c.resume(3); });

#include <atomic>
#include <coroutine>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Base/Fatal.h"
#include "Platform/Concurrency/Result.h"

namespace Concurrency {

namespace detail {

template <class T>
struct ContinuationSlot {
    std::optional<Stored<T>> value;
    std::exception_ptr error;
};

template <class T>
class ContinuationState {
public:
    ContinuationState(std::coroutine_handle<> handle, ContinuationSlot<T>* slot)
        : handle_(handle), slot_(slot), job_(currentJobReference()),
          executor_(currentExecutor() ? currentExecutor() : &globalExecutor()) {}

    ~ContinuationState() {
        if (!resumed_.load(std::memory_order_acquire)) {
            // The task can never go on; say so instead of hanging silently.
            std::fprintf(stderr, "Continuation misuse: a checked continuation was dropped without being resumed\n");
        }
    }

    template <class Fill>
    void resume(Fill&& fill) {
        if (resumed_.exchange(true, std::memory_order_acq_rel)) {
            Base::fatalError("Continuation misuse: a checked continuation was resumed more than once");
        }
        std::forward<Fill>(fill)(*slot_);
        executor_->enqueue({handle_, std::move(job_)});
    }

    template <class Fill>
    void resumeHere(Fill&& fill) {
        if (resumed_.exchange(true, std::memory_order_acq_rel)) {
            Base::fatalError("Continuation misuse: a checked continuation was resumed more than once");
        }
        std::forward<Fill>(fill)(*slot_);
        ScheduledResume item{handle_, std::move(job_)};
        // Any thread may run a task of the pool (one at a time, as it was
        // suspended); one bound to a serial executor must go on there.
        if (executor_ != &globalExecutor()) {
            executor_->enqueue(std::move(item));
            return;
        }
        runHere(item, *executor_);
    }

private:
    std::coroutine_handle<> handle_;
    ContinuationSlot<T>* slot_;  // lives in the suspended frame until it is resumed
    std::shared_ptr<Job> job_;
    Executor* executor_;
    std::atomic<bool> resumed_{false};
};

}  // namespace detail

template <class T>
class CheckedContinuation {
public:
    explicit CheckedContinuation(std::shared_ptr<detail::ContinuationState<T>> state) : state_(std::move(state)) {}

    template <class V>
        requires(!std::is_void_v<T> && std::is_convertible_v<V &&, T>)
    void resume(V&& value) const {
        state_->resume([&](auto& slot) { slot.value.emplace(std::forward<V>(value)); });
    }
    void resume() const
        requires std::is_void_v<T>
    {
        state_->resume([](auto& slot) { slot.value.emplace(); });
    }
    void resume(std::exception_ptr error) const {
        state_->resume([&](auto& slot) { slot.error = std::move(error); });
    }
    template <class E>
        requires std::is_base_of_v<std::exception, std::decay_t<E>>
    void resumeThrowing(E&& error) const {
        resume(std::make_exception_ptr(std::forward<E>(error)));
    }
    template <class E>
    void resume(const Result<T, E>& result) const {
        if (auto error = result.exception()) {
            resume(error);
        } else if constexpr (std::is_void_v<T>) {
            resume();
        } else {
            resume(*result.successValue());
        }
    }

    /// As `resume(result)`, except that a task waiting on the global pool
    /// does not wait for a pool thread: it goes on on the calling thread (as
    /// a task of the pool: its job and the pool current, the caller's
    /// context restored after) until it suspends again or ends, and only
    /// then does this return. A task of any other executor is scheduled
    /// there as usual. For a resumer whose thread would otherwise go idle,
    /// such as a reader that has nothing more to read: it saves the task a
    /// thread hand-off. The caller must hold no lock, and its thread must be
    /// one that may run the task's code: that code must not wait for
    /// anything only the caller's thread would do.
    template <class E>
    void resumeHere(const Result<T, E>& result) const {
        if (auto error = result.exception()) {
            state_->resumeHere([&](auto& slot) { slot.error = std::move(error); });
        } else if constexpr (std::is_void_v<T>) {
            state_->resumeHere([](auto& slot) { slot.value.emplace(); });
        } else {
            state_->resumeHere([&](auto& slot) { slot.value.emplace(*result.successValue()); });
        }
    }

private:
    std::shared_ptr<detail::ContinuationState<T>> state_;
};

namespace detail {

template <class T, class Body>
class ContinuationAwaiter {
public:
    explicit ContinuationAwaiter(Body body) : body_(std::move(body)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        auto state = std::make_shared<ContinuationState<T>>(handle, &slot_);
        // After the body returns the frame may already run elsewhere: touch
        // nothing of `this` from here on.
        Body body = std::move(body_);
        body(CheckedContinuation<T>(std::move(state)));
    }
    T await_resume() {
        if (slot_.error) {
            std::rethrow_exception(slot_.error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*slot_.value);
        }
    }
    /// What the continuation resumed with, the error not thrown.
    Result<T> outcome() {
        if (slot_.error) {
            return Result<T>::failure(std::move(slot_.error));
        }
        if constexpr (std::is_void_v<T>) {
            return Result<T>::success();
        } else {
            return Result<T>::success(std::move(*slot_.value));
        }
    }

private:
    Body body_;
    ContinuationSlot<T> slot_;
};

}  // namespace detail

/// Suspends the current task and calls `body` with its continuation.
template <class T, class Body>
auto withCheckedContinuation(Body body) {
    return detail::ContinuationAwaiter<T, Body>(std::move(body));
}

/// The same; the continuation may also resume with an error, which is thrown.
template <class T, class Body>
auto withCheckedThrowingContinuation(Body body) {
    return detail::ContinuationAwaiter<T, Body>(std::move(body));
}

/// Awaits the continuation like `co_await awaiter`, but returns what it
/// resumed with as a result instead of throwing its error (as `settled` of a
/// task does).
template <class T, class Body>
auto settled(detail::ContinuationAwaiter<T, Body> awaiter) {
    struct Settled {
        detail::ContinuationAwaiter<T, Body> awaiter;  // its slot stays in the suspended frame
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { awaiter.await_suspend(handle); }
        Result<T> await_resume() { return awaiter.outcome(); }
    };
    return Settled{std::move(awaiter)};
}

}  // namespace Concurrency
