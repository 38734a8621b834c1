#pragma once
// `AsyncTaskQueue` runs asynchronous operations in submission order on one
// worker task.
//
// - `concurrent` mode: the operations submitted between two barriers run side
//   by side, each as a child task of the worker, each started as soon as it is
//   submitted; a barrier runs alone, after everything submitted before it has
//   finished and before anything submitted after it starts.
// - `serial` mode: every operation is a barrier, so they run one at a time.
//
// Submitting never waits (one append to an unbounded channel). Nothing runs
// before `activate()`; activating twice is a fatal stop ("AsyncTaskQueue
// active"). The queue never cancels anything, and callers waiting in `sync`
// or `wait` keep waiting when their own task is cancelled.
//
// The worker does not keep the queue alive: it holds only the channel's
// consumer end. When the queue goes away the channel is finished; the worker
// still runs every item submitted before, by the same rules, then ends. A
// caller awaiting `sync` or `wait` does not need the queue any more once the
// call has been made.

#include <cstdint>
#include <type_traits>
#include <utility>

#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "FSModule/Foundation/Concurrency/AsyncIterator.h"
#include "FSModule/Foundation/Concurrency/Protected.h"
#include "Platform/Concurrency/AsyncStream.h"
#include "Platform/Base/Fatal.h"
#include "Platform/Concurrency/Result.h"
#include "Platform/Concurrency/Task.h"

namespace ZKFoundation {

class AsyncTaskQueue {
public:
    enum class Mode : std::uint8_t {
        serial = 0,      // every item is a barrier
        concurrent = 1,  // only items submitted as barriers are barriers
    };

    /// A queue in `mode`; with `activate` true it is activated before this returns.
    AsyncTaskQueue(Mode mode, bool activate);
    AsyncTaskQueue(const AsyncTaskQueue&) = delete;
    AsyncTaskQueue& operator=(const AsyncTaskQueue&) = delete;

    /// Finishes the channel; the worker drains what was submitted, then ends.
    ~AsyncTaskQueue();

    Mode mode() const noexcept { return mode_; }

    /// Starts the worker (an unstructured task). A second call is a fatal stop.
    void activate();

    /// Submits `operation` (a callable returning Task<void>, which must not
    /// throw) and returns at once. In a serial queue it is a barrier whatever
    /// `barrier` says.
    template <class Operation>
    void async(bool barrier, Operation operation) {
        submit(barrier, runWithoutErrors(std::move(operation)));
    }

    /// Submits `operation` (a callable returning Task<R>) as `async` does, at
    /// the call, and returns a task that waits for it to finish and returns
    /// its value or throws its error unchanged. Only that caller sees the
    /// error; the queue goes on.
    template <class Operation>
    Concurrency::Task<Concurrency::detail::TaskValueOf<Operation>> sync(bool barrier, Operation operation) {
        using R = Concurrency::detail::TaskValueOf<Operation>;
        auto [future, promise] = AsyncFuture<Stored<R>>::makeFuture();
        submit(barrier, resolveWithOutcome<R>(std::move(operation), promise));
        return valueOf<R>(std::move(future));
    }

    /// Submits a barrier (in either mode) at the call and returns a task that
    /// waits until it has run, that is until every item submitted before the
    /// call has finished. Items submitted after the call start after that.
    Concurrency::Task<void> wait();

private:
    struct Item {
        bool barrier;
        Concurrency::Task<void> operation;
    };
    using Channel = Concurrency::AsyncStream<Item>;

    void submit(bool barrier, Concurrency::Task<void> operation);
    static Concurrency::Task<void> work(SendableAsyncIterator<Item> items);

    // Operations given to `async` cannot fail: one that throws anyway would
    // leave nobody to hear of it, so it stops the process.
    template <class Operation>
    static Concurrency::Task<void> runWithoutErrors(Operation operation) {
        try {
            co_await operation();
        } catch (...) {
            Base::fatalError("AsyncTaskQueue operation threw an error");
        }
    }

    template <class R>
    using Stored = Concurrency::detail::Stored<R>;

    template <class R, class Operation>
    static Concurrency::Task<void> resolveWithOutcome(Operation operation,
                                                      typename AsyncFuture<Stored<R>>::Promise promise) {
        if constexpr (std::is_void_v<R>) {
            promise.resolve(co_await resultCatching([&operation]() -> Concurrency::Task<Concurrency::Void> {
                co_await operation();
                co_return Concurrency::Void{};
            }));
        } else {
            promise.resolve(co_await resultCatching(std::move(operation)));
        }
    }

    template <class R>
    static Concurrency::Task<R> valueOf(std::shared_ptr<AsyncFuture<Stored<R>>> future) {
        if constexpr (std::is_void_v<R>) {
            co_await future->value();
        } else {
            co_return co_await future->value();
        }
    }

    const Mode mode_;
    Protected<bool> active_{false};
    // The producer end, and the consumer end from which activation makes the
    // worker's iterator (dropping this one leaves the worker's).
    Channel::Pair channel_;
};

}  // namespace ZKFoundation
