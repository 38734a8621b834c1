/*
 * Exercises a counting semaphore and an async box that guards a value for one body at a time.
 * Where arrival order matters, tasks are spawned on one serial executor, and the semaphore tests
 * drain it so that each task has either passed or queued before a count is checked. The tasks
 * refer to locals of the test, so the tests wait for their handles before those locals go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AsyncGate.h"
#include "SerialOrdering.h"
#include "FSModule/Foundation/Concurrency/AsyncProtected.h"
#include "FSModule/Foundation/Concurrency/AsyncSemaphore.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKFoundation {
namespace {

using Concurrency::runBlocking;
using Concurrency::spawn;
using Concurrency::Task;
using Concurrency::TaskHandle;
using VornexTest::AsyncGate;

/// Records the order in which tasks passed a point.
struct Order {
    // Held while appending, since tasks may run on different threads. The test reads `seen`
    // without it, but only after waiting for the tasks.
    std::mutex mutex;
    std::vector<int> seen;
    void add(int i) {
        std::lock_guard guard(mutex);
        seen.push_back(i);
    }
};

using VornexTest::drain;
using VornexTest::spawnOnSerial;

TEST(AsyncSemaphore, InitialPermitsAreTakenAtOnceAndEachSignalAdmitsOneWaiter) {
    for (int permits : {0, 1, 2}) {
        auto serial = Concurrency::SerialExecutor::create();
        AsyncSemaphore semaphore(permits);
        std::atomic<int> passed{0};
        std::vector<TaskHandle<void>> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.push_back(spawnOnSerial(serial, [&]() -> Task<void> {
                co_await semaphore.wait();
                ++passed;
            }));
        }
        // Every waiter has passed or is queued: exactly those with a permit passed.
        drain(serial);
        EXPECT_EQ(passed.load(), permits) << permits;
        // With one permit, task 0 has passed already, so this runs for 2 and 3 and waits for
        // waiters[1] and then waiters[2]. With two permits only waiters[2] is left.
        for (int admitted = permits + 1; admitted <= 3; ++admitted) {
            semaphore.signal();
            waiters[admitted - 1].waitBlocking().get();  // the longest-waiting one
            // Gives a second waiter, if the signal had wrongly admitted one, the chance to run and
            // be counted before the check.
            drain(serial);
            EXPECT_EQ(passed.load(), admitted) << permits;
        }
        // Covers the tasks that passed on an initial permit, whose handles have not been waited
        // for yet; the semaphore and the counter must outlive them.
        for (auto& waiter : waiters) {
            waiter.waitBlocking().get();
        }
    }
}

TEST(AsyncSemaphore, WaitersResumeInArrivalOrderEvenWhenCancelled) {
    auto serial = Concurrency::SerialExecutor::create();
    AsyncSemaphore semaphore(0);
    Order order;
    std::vector<TaskHandle<void>> waiters;
    for (int i = 0; i < 3; ++i) {
        // The index is copied because the task may run after the loop has moved on.
        waiters.push_back(spawnOnSerial(serial, [&, i]() -> Task<void> {
            co_await semaphore.wait();
            order.add(i);
        }));
    }
    waiters[0].cancel();  // a cancelled waiter keeps its place and takes its permit
    // Hand out permits one at a time so the order of wake-ups is the order of the queue.
    for (int i = 0; i < 3; ++i) {
        semaphore.signal();
        waiters[i].waitBlocking().get();
    }
    EXPECT_EQ(order.seen, (std::vector<int>{0, 1, 2}));
}

TEST(AsyncSemaphore, ASignalWithoutWaiterLetsOnlyTheNextWaitPass) {
    auto serial = Concurrency::SerialExecutor::create();
    AsyncSemaphore semaphore(0);
    // The count goes from 0 to 1 with nobody queued. The first task below uses that permit up, and
    // the second stays queued until the next signal.
    semaphore.signal();
    std::atomic<int> passed{0};
    std::vector<TaskHandle<void>> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.push_back(spawnOnSerial(serial, [&]() -> Task<void> {
            co_await semaphore.wait();
            ++passed;
        }));
    }
    drain(serial);
    EXPECT_EQ(passed.load(), 1);  // the stored permit, and only one
    semaphore.signal();
    for (auto& waiter : waiters) {
        waiter.waitBlocking().get();
    }
    EXPECT_EQ(passed.load(), 2);
}

TEST(AsyncSemaphore, StressNeverAdmitsMoreThanThePermits) {
    constexpr int permits = 3;
    AsyncSemaphore semaphore(permits);
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 2000; ++i) {
        tasks.push_back(spawn([&]() -> Task<void> {
            co_await semaphore.wait();
            const int now = ++inside;
            int seen = maxInside.load();
            // A failed exchange reloads `seen`, so the loop ends once `now` is stored or another
            // task has recorded at least as much. With now 3 and seen 2, it stores 3; if another
            // task stored 3 first, seen becomes 3 and the loop stops.
            while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
            }
            // Leaves the count before giving the permit back. The other way round, a newly
            // admitted task could raise `inside` to 4 while this one was still counted.
            --inside;
            semaphore.signal();
        }));
    }
    for (auto& task : tasks) {
        task.waitBlocking().get();
    }
    EXPECT_LE(maxInside.load(), permits);
    // Every permit came back.
    runBlocking([&]() -> Task<void> {
        // These three waits pass without suspending if the count is back at 3. A lost permit would
        // show as a hang here, not as a failed expectation.
        for (int i = 0; i < permits; ++i) {
            co_await semaphore.wait();
        }
    });
}

TEST(AsyncSemaphoreDeathTest, NegativeInitialValueStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(AsyncSemaphore semaphore(-1), "Fatal error");
}

TEST(AsyncProtected, CallersRunInArrivalOrderWhileABodySuspends) {
    AsyncProtected<std::vector<int>> box({});
    AsyncGate firstInside;
    AsyncGate releaseFirst;
    auto first = spawn([&]() -> Task<void> {
        co_await box.withLock([&](std::vector<int>& v) -> Task<void> {
            v.push_back(1);
            firstInside.open();
            co_await releaseFirst.wait();
        });
    });
    // The first body must hold the box before the others are spawned, or one of them could get in
    // ahead of it.
    runBlocking([&]() -> Task<void> { co_await firstInside.wait(); });
    auto serial = Concurrency::SerialExecutor::create();
    std::vector<TaskHandle<void>> later;
    for (int i = 2; i <= 3; ++i) {
        later.push_back(spawnOnSerial(serial, [&, i]() -> Task<void> {
            co_await box.withLock([i](std::vector<int>& v) -> Task<void> {
                v.push_back(i);
                co_return;
            });
        }));
    }
    // Sharing the serial executor makes 2, 3 and this unwrap ask for the box in that order, even
    // if the first body finishes early. An unwrap that got ahead of a withLock would end the
    // process.
    auto unwrapped = spawnOnSerial(serial, [&]() -> Task<std::vector<int>> { co_return co_await box.unwrap(); });
    releaseFirst.open();
    first.waitBlocking().get();
    for (auto& task : later) {
        task.waitBlocking().get();
    }
    const auto value = unwrapped.waitBlocking().get();
    EXPECT_EQ(value, (std::vector<int>{1, 2, 3}));
}

TEST(AsyncProtected, ABodyErrorReleasesTheBox) {
    AsyncProtected<int> box(1);
    EXPECT_THROW(runBlocking([&]() -> Task<void> {
                     co_await box.withLock([](int& v) -> Task<void> {
                         v = 9;
                         throw std::runtime_error("body");
                         // Never reached, but it makes this lambda a coroutine. Without it the
                         // throw would happen in a plain call, before any Task exists.
                         co_return;
                     });
                 }),
                 std::runtime_error);
    // Unwrapping has to acquire the box, so it gets 9 only if the error released it and the change
    // stayed.
    EXPECT_EQ(runBlocking([&]() -> Task<int> { co_return co_await box.unwrap(); }), 9);
}

TEST(AsyncProtected, IsolatedFormRunsOnTheGivenExecutor) {
    auto serial = Concurrency::SerialExecutor::create();
    AsyncProtected<int> box(0);
    const bool onSerial = runBlocking([&]() -> Task<bool> {
        co_return co_await box.withLock(serial.get(), [&](Concurrency::Executor* executor, int& v) -> Task<bool> {
            ++v;
            // Checks both that the body was handed the executor and that it really runs there.
            co_return executor == serial.get() && serial->isCurrent();
        });
    });
    EXPECT_TRUE(onSerial);
}

TEST(AsyncProtectedDeathTest, UseAfterUnwrapStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(runBlocking([]() -> Task<void> {
                     AsyncProtected<int> box(1);
                     (void)co_await box.unwrap();
                     co_await box.withLock([](int&) -> Task<void> { co_return; });
                 }),
                 "Fatal error: Protected value has been unwrapped");
}

}  // namespace
}  // namespace ZKFoundation
