// The worker pool on its own, with a short idle timeout: every worker it
// starts is joined, whether it exits on its own or for a quiesce.

#include "Platform/Dispatch/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "tests/Platform/Dispatch/Gate.h"

namespace Dispatch {
namespace {

using namespace std::chrono_literals;
using Testing::Counter;
using Testing::Gate;

constexpr WorkerPool::Settings kShortIdle{std::chrono::milliseconds(5)};

/// Waits (at most `limit`) until the pool's census has been `workers` live
/// and `unjoined` exited-but-not-joined workers for many idle timeouts in a
/// row (a census that only passes through that state does not count);
/// returns the last census seen.
WorkerPool::Census settle(WorkerPool& pool, std::size_t workers, std::size_t unjoined,
                          std::chrono::seconds limit = 20s) {
    const auto hold = 20 * kShortIdle.idleTimeout;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto since = std::chrono::steady_clock::now();
    for (;;) {
        const WorkerPool::Census census = pool.census();
        const auto now = std::chrono::steady_clock::now();
        if (census.workers != workers || census.unjoined != unjoined) {
            since = now;
        } else if (now - since >= hold) {
            return census;
        }
        if (now > deadline) {
            return census;
        }
        std::this_thread::yield();
    }
}

/// Runs `width` items at once, each on its own queue and each holding its
/// worker until all of them have started, so that the pool has at least
/// `width` workers.
void burst(WorkerPool& pool, int width) {
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    Counter started;
    Gate release;
    Counter done;
    for (int i = 0; i < width; ++i) {
        queues.push_back(pool.makeQueue("burst"));
        queues.back()->async([&] {
            started.increment();
            EXPECT_TRUE(release.wait());
            done.increment();
        });
    }
    ASSERT_TRUE(started.waitFor(width));
    EXPECT_GE(pool.census().workers, static_cast<std::size_t>(width));
    release.open();
    ASSERT_TRUE(done.waitFor(width));
}

TEST(WorkerPool, WorkersThatRunOutOfWorkExitAndAreJoinedLeavingOneIdleWorker) {
    WorkerPool pool(kShortIdle);
    for (int width : {1, 2, 8, 3, 16, 2}) {
        burst(pool, width);
        // One idle worker stays to join the others, however their idle
        // timeouts fall; none is left exited and unjoined.
        const WorkerPool::Census census = settle(pool, 1, 0);
        EXPECT_EQ(census.workers, 1u) << "after a burst of " << width;
        EXPECT_EQ(census.unjoined, 0u) << "after a burst of " << width;
    }
    ASSERT_TRUE(pool.quiesce(20s));
    EXPECT_EQ(pool.census().workers, 0u);
    EXPECT_EQ(pool.census().unjoined, 0u);
}

TEST(WorkerPool, QuiesceRunsWorkArrivingMeanwhileAndJoinsEveryWorker) {
    constexpr int kQueues = 6;
    constexpr int kItemsPerQueue = 400;
    WorkerPool pool(kShortIdle);
    std::vector<std::shared_ptr<DispatchQueue>> queues;
    for (int i = 0; i < kQueues; ++i) {
        queues.push_back(pool.makeQueue("feed"));
    }
    std::atomic<int> ran{0};
    std::thread feeder([&] {
        for (int i = 0; i < kItemsPerQueue; ++i) {
            for (auto& queue : queues) {
                queue->async([&] { ran.fetch_add(1); });
            }
            if (i % 50 == 0) {
                std::this_thread::yield();
            }
        }
    });
    // Quiesces racing the feeder: each either finds a quiet moment and joins
    // every worker, or gives up at its short deadline; the work goes on.
    for (int i = 0; i < 20; ++i) {
        (void)pool.quiesce(std::chrono::milliseconds(2));
    }
    feeder.join();
    ASSERT_TRUE(pool.quiesce(20s));
    // True only once nothing was queued or running.
    EXPECT_EQ(ran.load(), kQueues * kItemsPerQueue);
    EXPECT_EQ(pool.census().workers, 0u);
    EXPECT_EQ(pool.census().unjoined, 0u);
    // New work after a quiesce starts workers again.
    Counter after;
    queues.front()->async([&] { after.increment(); });
    EXPECT_TRUE(after.waitFor(1));
}

}  // namespace
}  // namespace Dispatch
