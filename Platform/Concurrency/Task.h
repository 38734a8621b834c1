#pragma once
// `Task<T>`: an asynchronous function. It is lazy (runs only when awaited),
// move-only, and runs in the task of the frame that awaits it: it shares that
// frame's job (cancellation, task-locals, priority) and starts on its executor.
// When it finishes on another executor (it hopped), the awaiting frame is
// scheduled back onto its own executor; otherwise it resumes directly
// (symmetric transfer, so long chains of synchronous completions use no stack).

#include <atomic>
#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Result.h"
#include "Platform/Base/Fatal.h"

namespace Concurrency {

template <class T = void>
class Task;

/// An error a task with a value ends with, without throwing it:
/// `co_return Failure(error);`. Whoever awaits the task receives it exactly as
/// if it had been thrown out of the task's body. Passing on an error awaited
/// with `settled` this way costs no stack unwinding, which an error answer on
/// a busy path (a name that is not there, an attribute that is missing) would
/// otherwise pay at every frame it crosses.
struct Failure {
    explicit Failure(std::exception_ptr error) : error(std::move(error)) {
        Base::precondition(this->error != nullptr, "a failure with an error");
    }
    std::exception_ptr error;
};

namespace detail {

// Starting a child and finishing it race through one flag, so a child that
// completes synchronously lets its awaiter continue without a nested resume
// (no stack growth even where the compiler does not turn symmetric transfer
// into a tail call, as in unoptimised builds): whichever of "awaiter
// suspended" and "child finished" comes second continues the awaiter.
//
// Most children finish inside `start`, on the thread that started them,
// before `start` returns: then there is no race, and the flag is not touched.
// `start` marks the frame it is running in a thread-local for that span; a
// child that finishes while its own frame is marked on its thread finished
// inside that `start` (anywhere else, or later, the mark is another frame's).
class TaskPromiseBase {
public:
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> handle) noexcept {
            auto& promise = handle.promise();
            if (startingOnThisThread == &promise) {
                // Finished inside `start` on this thread: `start` reads this
                // after the frame's resume returns to it.
                promise.finishedInStart_ = true;
                return std::noop_coroutine();
            }
            if (!promise.continuation_ || !promise.secondOfPair_.exchange(true, std::memory_order_acq_rel)) {
                // The awaiter has not suspended yet: it continues on its own.
                return std::noop_coroutine();
            }
            Executor* executor = promise.continuationExecutor_;
            auto continuation = promise.continuation_;
            if (executor == nullptr || currentExecutor() == executor) {
                return continuation;
            }
            // The awaiting frame runs elsewhere: schedule it there. Nothing of
            // this frame is touched after the enqueue (the awaiter may destroy it).
            executor->enqueue({continuation, currentJobReference()});
            return std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };

    FinalAwaiter final_suspend() noexcept { return {}; }

    /// Starts this frame for `awaiting`; returns whether `awaiting` must
    /// suspend (false: the frame already finished).
    bool start(std::coroutine_handle<> self, std::coroutine_handle<> awaiting) {
        continuation_ = awaiting;
        continuationExecutor_ = currentExecutor();
        TaskPromiseBase* const enclosing = startingOnThisThread;
        startingOnThisThread = this;
        self.resume();
        startingOnThisThread = enclosing;
        if (finishedInStart_) {
            return false;
        }
        return !secondOfPair_.exchange(true, std::memory_order_acq_rel);
    }

private:
    // The frame whose `start` is running its first segment on this thread.
    static inline thread_local TaskPromiseBase* startingOnThisThread = nullptr;

    std::coroutine_handle<> continuation_;
    Executor* continuationExecutor_ = nullptr;
    std::atomic<bool> secondOfPair_{false};
    bool finishedInStart_ = false;  // written and read only on the starting thread
};

template <class T>
class TaskPromise final : public TaskPromiseBase {
public:
    Task<T> get_return_object() noexcept;

    template <class V>
        requires std::is_convertible_v<V&&, T>
    void return_value(V&& value) {
        result_.template emplace<1>(std::forward<V>(value));
    }
    void return_value(Failure failure) noexcept { result_.template emplace<2>(std::move(failure.error)); }
    void unhandled_exception() noexcept { result_.template emplace<2>(std::current_exception()); }

    T result() {
        if (result_.index() == 2) {
            std::rethrow_exception(std::get<2>(result_));
        }
        return std::move(std::get<1>(result_));
    }
    Result<T> outcome() {
        if (result_.index() == 2) {
            return Result<T>::failure(std::move(std::get<2>(result_)));
        }
        return Result<T>::success(std::move(std::get<1>(result_)));
    }

private:
    std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class TaskPromise<void> final : public TaskPromiseBase {
public:
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void unhandled_exception() noexcept { exception_ = std::current_exception(); }
    void result() {
        if (exception_) {
            std::rethrow_exception(exception_);
        }
    }
    Result<void> outcome() {
        if (exception_) {
            return Result<void>::failure(std::move(exception_));
        }
        return Result<void>::success();
    }

private:
    std::exception_ptr exception_;
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using ValueType = T;

    Task() noexcept = default;
    explicit Task(std::coroutine_handle<promise_type> handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) {
                handle_.destroy();
            }
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) {
            handle_.destroy();
        }
    }

    bool isValid() const noexcept { return static_cast<bool>(handle_); }

    /// Runs the task in the awaiting task and returns its value or throws its error.
    auto operator co_await() && noexcept {
        struct Awaiter {
            std::coroutine_handle<promise_type> handle;
            bool await_ready() const noexcept { return false; }
            bool await_suspend(std::coroutine_handle<> awaiting) { return handle.promise().start(handle, awaiting); }
            T await_resume() { return handle.promise().result(); }
        };
        Base::precondition(static_cast<bool>(handle_), "awaiting an empty Task");
        return Awaiter{handle_};
    }

private:
    template <class U>
    friend auto settled(Task<U> task);

    std::coroutine_handle<promise_type> handle_;
};

/// Runs `task` in the awaiting task like `co_await task`, but returns its
/// outcome as a result instead of throwing its error: the error is neither
/// thrown nor caught on the way (see `Failure`).
template <class T>
auto settled(Task<T> task) {
    struct Awaiter {
        Task<T> task;  // the frame lives until the awaiting expression ends
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> awaiting) {
            return task.handle_.promise().start(task.handle_, awaiting);
        }
        Result<T> await_resume() { return task.handle_.promise().outcome(); }
    };
    Base::precondition(task.isValid(), "awaiting an empty Task");
    return Awaiter{std::move(task)};
}

namespace detail {

template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

/// The type a callable returning `Task<R>` produces.
template <class F>
using TaskValueOf = typename std::invoke_result_t<F&>::ValueType;

/// Calls `operation` and awaits its task while keeping the callable (and so a
/// lambda's captures) alive in this frame.
template <class F>
Task<TaskValueOf<F>> invokeOwned(F operation) {
    co_return co_await operation();
}

}  // namespace detail

}  // namespace Concurrency
