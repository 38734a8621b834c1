#pragma once
// Delayed and deadline-cancelled tasks: unstructured tasks whose operation
// starts only once a deadline has passed or an explicit start signal has been
// given, and a watchdog that cancels a task still running at a deadline.
//
// Every form creates its task and returns at once. The created task starts on
// the shared pool (or the preferred executor); an operation bound to an object
// whose operations run one at a time hops onto that object's executor itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Job.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskGroup.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKFoundation {

namespace detail {

/// The start signal of a deferred task: an awaitable gate opened once.
struct StartSignal {
    std::function<Concurrency::Task<void>()> wait;
    std::function<void()> signal;
};
StartSignal makeStartSignal();  // defined with AsyncFuture

}  // namespace detail

struct Tasks {
    /// Starts a task that sleeps until `until` (uptime clock), then runs
    /// `operation()`. A cancellation before or during the wait ends the task
    /// with CancellationError and the operation never runs; nothing looks at
    /// cancellation between the end of the wait and the call.
    template <class Operation>
    static auto deferred(Concurrency::DispatchTime until, std::optional<Concurrency::TaskPriority> priority,
                         Operation operation) {
        return Concurrency::spawn(
            [until, operation = std::move(operation)]() mutable -> Concurrency::Task<Concurrency::detail::TaskValueOf<Operation>> {
                const std::uint64_t deadline = until.uptimeNanoseconds;
                const std::uint64_t now = Concurrency::DispatchTime::now().uptimeNanoseconds;
                // Unsigned: a deadline below now sleeps 0, never wraps around.
                co_await Concurrency::sleep(deadline >= now ? deadline - now : std::uint64_t{0});
                co_return co_await operation();
            },
            {priority, nullptr});
    }

    /// The same with an instant of `clock`, an optional tolerance and, when
    /// given, an executor preference for the task.
    template <class Clock, class Operation>
    static auto deferred(typename Clock::Instant until, std::optional<Concurrency::Duration> tolerance, Clock clock,
                         std::optional<Concurrency::TaskPriority> priority, Operation operation,
                         Concurrency::Executor* executorPreference = nullptr) {
        return Concurrency::spawn(
            [until, tolerance, clock, operation = std::move(operation)]() mutable
                -> Concurrency::Task<Concurrency::detail::TaskValueOf<Operation>> {
                co_await clock.sleep(until, tolerance);
                co_return co_await operation();
            },
            {priority, executorPreference});
    }

    /// Starts a task that waits (without reacting to cancellation) for the
    /// returned signal, then runs `operation()`. The signal may be called from
    /// any thread, exactly once: a second call is a fatal stop.
    template <class Operation>
    static auto deferred(std::optional<Concurrency::TaskPriority> priority, Operation operation,
                         Concurrency::Executor* executorPreference = nullptr) {
        auto start = detail::makeStartSignal();
        auto task = Concurrency::spawn(
            [wait = std::move(start.wait), operation = std::move(operation)]() mutable
                -> Concurrency::Task<Concurrency::detail::TaskValueOf<Operation>> {
                co_await wait();
                co_return co_await operation();
            },
            {priority, executorPreference});
        return std::make_pair(std::move(task), std::move(start.signal));
    }

    /// Watchdog: cancels `task` once, if it is still running at `deadline`.
    /// Returns at once; the watchdog lives until the task has finished.
    template <class T, class Clock>
    static void cancel(Concurrency::TaskHandle<T> task, typename Clock::Instant deadline,
                       std::optional<Concurrency::Duration> tolerance, Clock clock) {
        (void)Concurrency::spawnDetached([task, deadline, tolerance, clock]() -> Concurrency::Task<void> {
            co_await Concurrency::withTaskGroup<void>(
                [&](Concurrency::TaskGroup<void>& group) -> Concurrency::Task<void> {
                    group.addTask([task]() -> Concurrency::Task<void> { (void)co_await task.result(); });
                    group.addTask([task, deadline, tolerance, clock]() -> Concurrency::Task<void> {
                        bool slept = false;
                        try {
                            co_await clock.sleep(deadline, tolerance);
                            slept = true;
                        } catch (const Concurrency::CancellationError&) {
                        }
                        if (slept) {
                            task.cancel();
                        }
                    });
                    (void)co_await group.next();
                    group.cancelAll();
                });
        });
    }
};

}  // namespace ZKFoundation

#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
