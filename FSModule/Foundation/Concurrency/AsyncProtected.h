#pragma once
// A box whose critical sections may suspend: the value is guarded by an
// `AsyncSemaphore` of one permit, so callers are admitted one at a time in
// arrival order and the permit is kept across the body's suspensions. The
// value may be moved out for good with `unwrap()`; touching the box after
// that is a broken invariant.

#include <optional>
#include <utility>

#include "FSModule/Foundation/Concurrency/AsyncSemaphore.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Base/Fatal.h"
#include "Platform/Concurrency/Task.h"

namespace ZKFoundation {

template <class T>
class AsyncProtected {
public:
    explicit AsyncProtected(T value) : value_(std::move(value)) {}
    AsyncProtected(const AsyncProtected&) = delete;
    AsyncProtected& operator=(const AsyncProtected&) = delete;

    /// Runs `body(T&)` (a callable returning Task<R>) once admitted; its error
    /// passes through and the permit is returned either way.
    template <class Body>
    auto withLock(Body body) -> Concurrency::Task<typename std::invoke_result_t<Body&, T&>::ValueType> {
        co_await semaphore_.wait();
        Release release{semaphore_};
        co_return co_await body(checkedValue());
    }

    /// The same for callers bound to a serial executor: the wait, the body
    /// and the release all run on `isolation` (the caller's own when null),
    /// which the body receives first: `body(Executor*, T&)`.
    template <class Body>
    auto withLock(Concurrency::Executor* isolation, Body body)
        -> Concurrency::Task<typename std::invoke_result_t<Body&, Concurrency::Executor*, T&>::ValueType> {
        Concurrency::Executor* executor = isolation ? isolation : Concurrency::currentExecutor();
        if (executor) {
            co_await Concurrency::hopTo(*executor);
        }
        co_await semaphore_.wait();
        if (executor) {
            co_await Concurrency::hopTo(*executor);
        }
        Release release{semaphore_};
        co_return co_await body(executor, checkedValue());
    }

    /// Waits for admission, then moves the value out; the box is empty after.
    Concurrency::Task<T> unwrap() {
        co_await semaphore_.wait();
        Release release{semaphore_};
        T value = std::move(checkedValue());
        value_.reset();
        co_return value;
    }

private:
    struct Release {
        AsyncSemaphore& semaphore;
        ~Release() { semaphore.signal(); }
    };

    T& checkedValue() {
        if (!value_) [[unlikely]] {
            Base::fatalError("Protected value has been unwrapped");
        }
        return *value_;
    }

    AsyncSemaphore semaphore_{1};
    std::optional<T> value_;
};

}  // namespace ZKFoundation
