/*
 * Exercises tasks whose operation is held back until a deadline or until a signal is called, and a
 * watchdog that cancels a running task at its deadline. Results come back through
 * waitBlocking().get(), which returns the operation's value or throws the error that ended the
 * task. Cancelling ends the wait for a deadline, so the operation is skipped, but it does not end
 * the wait for a signal. Deadlines an hour away stand for a moment the test never reaches.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "AsyncGate.h"
#include "FSModule/Foundation/Extensions/Concurrency/Task.h"

namespace ZKFoundation {
namespace {

using namespace std::chrono_literals;
using Concurrency::CancellationError;
using Concurrency::DispatchTime;
using Concurrency::runBlocking;
using Concurrency::SuspendingClock;
using Concurrency::Task;
using VornexTest::AsyncGate;

TEST(DeferredTask, PastDeadlinesRunTheOperationWithoutWaiting) {
    // The second deadline is read before the task exists, so it has passed by the time the task
    // can check it.
    const DispatchTime deadlines[] = {DispatchTime{0}, DispatchTime::now()};
    for (auto deadline : deadlines) {
        auto task = Tasks::deferred(deadline, std::nullopt, []() -> Task<int> { co_return 1; });
        EXPECT_EQ(task.waitBlocking().get(), 1);
    }
    SuspendingClock clock;
    auto task = Tasks::deferred(clock.now() - 1s, std::nullopt, clock, std::nullopt,
                                []() -> Task<int> { co_return 2; });
    EXPECT_EQ(task.waitBlocking().get(), 2);
}

TEST(DeferredTask, CancelledBeforeTheDeadlineNeverRunsTheOperation) {
    std::atomic<bool> ran{false};
    // With an hour to go, the test would hang here if cancelling did not end the wait.
    auto task = Tasks::deferred(DispatchTime::now() + 1h, std::nullopt, [&]() -> Task<void> {
        ran = true;
        co_return;
    });
    task.cancel();
    EXPECT_THROW(task.waitBlocking().get(), CancellationError);
    EXPECT_FALSE(ran.load());
}

TEST(DeferredTask, CancelledAfterTheDeadlineReachesTheOperation) {
    AsyncGate running;
    AsyncGate release;
    auto task = Tasks::deferred(DispatchTime::now(), std::nullopt, [&]() -> Task<bool> {
        running.open();
        co_await release.wait();
        co_return Concurrency::isCancelled();
    });
    // Holds the cancellation back until the operation has started; cancelling earlier could end
    // the wait instead and make get() throw.
    runBlocking([&]() -> Task<void> { co_await running.wait(); });
    task.cancel();
    release.open();
    EXPECT_TRUE(task.waitBlocking().get());
}

TEST(DeferredTask, SignalFormWaitsForTheSignalNotForCancellation) {
    auto [task, signal] = Tasks::deferred(std::nullopt, []() -> Task<bool> { co_return Concurrency::isCancelled(); });
    task.cancel();  // does not end the wait
    signal();
    EXPECT_TRUE(task.waitBlocking().get());  // the operation runs in a cancelled task
}

TEST(DeferredTaskDeathTest, SignallingTwiceStops) {
    // This style starts the test program afresh for the child instead of continuing from a bare
    // fork, which matters once the process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto started = Tasks::deferred(std::nullopt, []() -> Task<void> { co_return; });
            started.second();
            started.second();
        },
        "Fatal error");
}

TEST(Watchdog, CancelsOnlyATaskStillRunningAtTheDeadline) {
    SuspendingClock clock;
    // Finishes first: never cancelled.
    auto quick = Concurrency::spawn([]() -> Task<bool> { co_return Concurrency::isCancelled(); });
    Tasks::cancel(quick, clock.now() + 1h, std::nullopt, clock);
    EXPECT_FALSE(quick.waitBlocking().get());
    // Still running at the deadline: cancelled, and its sleep ends early.
    auto slow = Concurrency::spawn([]() -> Task<void> { co_await Concurrency::sleep(1h); });
    Tasks::cancel(slow, clock.now() + 10ms, std::nullopt, clock);
    EXPECT_THROW(slow.waitBlocking().get(), CancellationError);
    // A watched task that fails does not disturb the watchdog.
    auto failing = Concurrency::spawn([]() -> Task<void> {
        throw std::runtime_error("failed");
        // Never reached, but it makes the lambda a coroutine, so the throw happens inside the task
        // and not in the call that creates it.
        co_return;
    });
    Tasks::cancel(failing, clock.now() + 1h, std::nullopt, clock);
    EXPECT_THROW(failing.waitBlocking().get(), std::runtime_error);
}

}  // namespace
}  // namespace ZKFoundation
