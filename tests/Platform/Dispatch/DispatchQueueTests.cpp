/*
 * Exercises the serial queue from several threads: order, mutual exclusion, lifetime, exceptions
 * and the fatal check on self-synchronisation. Items submitted with async report back through a
 * Counter or Gate, and the test thread waits on those before it reads results or lets captured
 * locals go. Work passed to sync needs no such signal, because the call returns after the work has
 * run. Many tests share plain variables on purpose, relying on the queue as their only lock.
 */
#include "Platform/Dispatch/DispatchQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/Platform/Dispatch/Gate.h"

namespace Dispatch {
namespace {

using Testing::Counter;
using Testing::Gate;

TEST(DispatchQueue, KeepsItsLabel) {
    auto queue = DispatchQueue::create("com.orvane.vornex.queue.test.label");
    EXPECT_EQ(queue->label(), "com.orvane.vornex.queue.test.label");
}

TEST(DispatchQueue, RunsItemsOneAtATimeInSubmissionOrderFromEachThread) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    auto queue = DispatchQueue::create("order");
    std::vector<std::vector<int>> seen(kThreads);  // touched only on the queue
    std::atomic<int> inFlight{0};
    std::atomic<bool> overlapped{false};
    Counter done;

    std::vector<std::thread> submitters;
    for (int t = 0; t < kThreads; ++t) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // t and i are captured by value because the loop has usually moved on by the time
                // the item runs.
                queue->async([&, t, i] {
                    // fetch_add returns the previous value, so anything but zero means another
                    // item had started and not yet finished.
                    if (inFlight.fetch_add(1) != 0) {
                        overlapped = true;
                    }
                    EXPECT_TRUE(DispatchQueue::isCurrent(*queue));
                    seen[t].push_back(i);
                    inFlight.fetch_sub(1);
                    // Counted last, so when the total arrives every item has already written to
                    // seen.
                    done.increment();
                });
            }
        });
    }
    for (auto& thread : submitters) {
        thread.join();
    }
    // The total is 4 * 500 = 2000 items. The check is fatal because reading seen while items still
    // run would be a race.
    ASSERT_TRUE(done.waitFor(kThreads * kPerThread));
    EXPECT_FALSE(overlapped);
    // Each submitter's numbers must be 0 to 499 in order. How the four threads interleave is left
    // open.
    for (const auto& order : seen) {
        ASSERT_EQ(order.size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i) {
            ASSERT_EQ(order[i], i);
        }
    }
    EXPECT_FALSE(DispatchQueue::isCurrent(*queue));
}

TEST(DispatchQueue, QueuedItemsRunAfterTheLastReferenceIsDropped) {
    Counter done;
    auto queue = DispatchQueue::create("dropped");
    Gate release;
    // This item holds the queue, so the ten behind it are certain to be still waiting when the
    // last outside reference goes.
    queue->async([&] { ASSERT_TRUE(release.wait()); });
    for (int i = 0; i < 10; ++i) {
        queue->async([&] { done.increment(); });
    }
    queue.reset();
    release.open();
    EXPECT_TRUE(done.waitFor(10));
}

TEST(DispatchQueue, SyncRunsOnTheCallerAfterEarlierItemsAndBeforeLaterOnes) {
    auto queue = DispatchQueue::create("sync");
    std::vector<int> order;  // touched only on the queue
    Gate release;
    Gate blocked;
    queue->async([&] {
        blocked.open();
        ASSERT_TRUE(release.wait());
        order.push_back(1);
    });
    // Waits until the first item is really running, so the sync below has to queue up behind it.
    ASSERT_TRUE(blocked.wait());

    const auto caller = std::this_thread::get_id();
    // The gate is opened from another thread because the test thread may already be blocked inside
    // sync, waiting for the first item.
    std::thread opener([&] { release.open(); });
    queue->sync([&] {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        EXPECT_TRUE(DispatchQueue::isCurrent(*queue));
        order.push_back(2);
        // This is only queued, since the current item still occupies the queue. It must run before
        // the 4 that is submitted later.
        queue->async([&] { order.push_back(3); });
    });
    opener.join();
    // Besides adding 4, this waits for the queued 3, so order can be read afterwards without a
    // race.
    queue->sync([&] { order.push_back(4); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(DispatchQueue, SyncPassesAnExceptionAndTheQueueGoesOn) {
    auto queue = DispatchQueue::create("throws");
    EXPECT_THROW(queue->sync([] { throw std::runtime_error("work"); }), std::runtime_error);
    int ran = 0;
    // If the exception had left the queue marked as busy, this call would hang. The async item
    // afterwards checks the other way in.
    queue->sync([&] { ++ran; });
    Counter done;
    queue->async([&] { done.increment(); });
    EXPECT_TRUE(done.waitFor(1));
    EXPECT_EQ(ran, 1);
}

TEST(DispatchQueue, MixedSyncAndAsyncFromManyThreadsNeverOverlap) {
    // The plain counter is only safe if the queue serialises every item;
    // the thread sanitizer reports it otherwise.
    auto queue = DispatchQueue::create("mixed");
    long counter = 0;
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                queue->async([&] { ++counter; });
                queue->sync([&] { ++counter; });
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    long result = 0;
    // All submitters have been joined, so every async item is already queued ahead of this one and
    // the value read is final: 2 * 6 * 300 = 3600.
    queue->sync([&] { result = counter; });
    EXPECT_EQ(result, 2L * kThreads * kRounds);
}

TEST(DispatchQueue, NestedSyncKeepsTheOuterQueueCurrent) {
    auto outer = DispatchQueue::create("outer");
    auto inner = DispatchQueue::create("inner");
    bool outerSeen = false;
    bool innerSeen = false;
    outer->sync([&] {
        // Both sync calls run on the same thread, so being current cannot be a single value that
        // the inner call overwrites.
        inner->sync([&] {
            outerSeen = DispatchQueue::isCurrent(*outer);
            innerSeen = DispatchQueue::isCurrent(*inner);
        });
        // Once the inner call has returned, its queue must no longer count as current.
        EXPECT_FALSE(DispatchQueue::isCurrent(*inner));
    });
    EXPECT_TRUE(outerSeen);
    EXPECT_TRUE(innerSeen);
}

TEST(DispatchQueue, BlockedItemsDoNotHoldUpOtherQueues) {
    // Every queue's item waits until the last queue's item has run: this
    // finishes only if each queue gets a thread of its own when the others
    // are all blocked.
    constexpr int kQueues = 32;
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    Gate last;
    Counter finished;
    for (int i = 0; i < kQueues; ++i) {
        queues.push_back(DispatchQueue::create("blocked"));
    }
    for (int i = 0; i < kQueues - 1; ++i) {
        // These 31 items block their threads until the last queue's item opens the gate. A pool
        // capped at 31 threads or fewer could leave that item without a thread.
        queues[i]->async([&] {
            EXPECT_TRUE(last.wait());
            finished.increment();
        });
    }
    queues.back()->async([&] {
        last.open();
        finished.increment();
    });
    EXPECT_TRUE(finished.waitFor(kQueues));
}

TEST(DispatchQueueDeathTest, SyncOntoTheCurrentQueueStops) {
    // The threadsafe style starts the test binary afresh for the child, because forking a process
    // that already has worker threads is unreliable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto queue = DispatchQueue::create("self");
            queue->sync([&] { queue->sync([] {}); });
        },
        "Fatal error: DispatchQueue.sync called on the queue the caller is running on");
    EXPECT_DEATH(
        {
            auto queue = DispatchQueue::create("self-async");
            Gate never;
            queue->async([&] { queue->sync([] {}); });
            (void)never.wait(std::chrono::seconds(60));
        },
        "Fatal error: DispatchQueue.sync called on the queue the caller is running on");
    // Queue a is not the innermost one here, so the check has to consider every queue the thread
    // is inside. Otherwise the last call would wait for an item that cannot finish before it.
    EXPECT_DEATH(
        {
            auto a = DispatchQueue::create("a");
            auto b = DispatchQueue::create("b");
            a->sync([&] { b->sync([&] { a->sync([] {}); }); });
        },
        "Fatal error: DispatchQueue.sync called on the queue the caller is running on");
}

}  // namespace
}  // namespace Dispatch
