// A pool of the test's own, with the thread count, polling and watch period
// chosen per test, so that the order in which items run is fixed by the
// pool's rules alone: items wait for each other only through promises, and
// `stop` returns once everything scheduled has run.

#include "Platform/Concurrency/ThreadPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Concurrency::detail {
namespace {

using namespace std::chrono_literals;

ThreadPool::Configuration quietPool(std::size_t threads) {
    ThreadPool::Configuration configuration;
    configuration.threadCount = threads;
    configuration.maxSpinning = 0;
    return configuration;
}

/// Schedules `work` on `pool`: from a worker of the pool into its slot,
/// from anywhere else into the shared queue.
void post(ThreadPool& pool, std::function<void()> work) {
    pool.enqueueCallback(
        [](void* context) {
            std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(context));
            (*owned)();
        },
        new std::function<void()>(std::move(work)));
}

struct Order {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(std::string name) {
        std::lock_guard guard(mutex);
        seen.push_back(std::move(name));
    }
};

/// Runs `body` as an item of a one-worker pool while item "S" waits in the
/// shared queue (queued from outside while `body`'s item runs), then stops
/// the pool and returns the order in which items ran.
std::vector<std::string> orderBesideSharedItem(ThreadPool::Configuration configuration,
                                               const std::function<void(ThreadPool&, Order&)>& body) {
    ThreadPool pool(configuration);
    Order order;
    std::promise<void> started;
    std::promise<void> release;
    post(pool, [&] {
        order.add("X");
        started.set_value();
        release.get_future().wait();
        body(pool, order);
    });
    started.get_future().wait();
    post(pool, [&] { order.add("S"); });
    release.set_value();
    pool.stop();
    return order.seen;
}

TEST(ThreadPool, AnItemScheduledByAWorkerRunsNextAndDisplacesTheOlderOneToTheBackOfTheQueue) {
    const auto seen = orderBesideSharedItem(quietPool(1), [](ThreadPool& pool, Order& order) {
        post(pool, [&order] { order.add("A"); });
        post(pool, [&order] { order.add("B"); });  // takes the slot; A goes behind S
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"X", "B", "S", "A"}));
}

TEST(ThreadPool, AWorkerRunsAtMostMaxSlotRunSlotItemsInARowBeforeSharedWork) {
    auto configuration = quietPool(1);
    configuration.maxSlotRun = 4;
    const auto seen = orderBesideSharedItem(configuration, [](ThreadPool& pool, Order& order) {
        // Each link schedules the next: a chain that would keep the slot for ever.
        auto link = std::make_shared<std::function<void(int)>>();
        *link = [&pool, &order, weak = std::weak_ptr(link)](int number) {
            order.add("C" + std::to_string(number));
            if (number < 10) {
                post(pool, [next = weak.lock(), number] { (*next)(number + 1); });
            }
        };
        post(pool, [link] { (*link)(1); });
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"X", "C1", "C2", "C3", "C4", "S", "C5", "C6", "C7", "C8", "C9",
                                              "C10"}));
}

// A worker schedules an item into its own slot, then blocks until that item
// has run: only another worker taking it from the slot ends the wait.
bool slotItemOfABlockedOwnerRuns(const ThreadPool::Configuration& configuration) {
    ThreadPool pool(configuration);
    std::promise<bool> released;
    post(pool, [&] {
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        post(pool, [ran] { ran->set_value(); });
        // Bounded only so that a fault fails the test instead of hanging it.
        released.set_value(done.wait_for(30s) == std::future_status::ready);
    });
    const bool result = released.get_future().get();
    pool.stop();
    return result;
}

TEST(ThreadPool, ASlotItemWhoseOwnerBlocksIsTakenBySpinnerOrWatcher) {
    struct Case {
        const char* name;
        int maxSpinning;
        std::chrono::nanoseconds spinBudget;
    };
    const Case cases[] = {
        {"the watcher (nobody spins)", 0, 0ns},
        {"a spinner", 1, 1s},  // it spins throughout: the watcher never starts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto configuration = quietPool(2);
        configuration.maxSpinning = c.maxSpinning;
        configuration.spinBudget = c.spinBudget;
        configuration.watchPeriod = 1ms;
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(slotItemOfABlockedOwnerRuns(configuration)) << "round " << round;
        }
    }
}

TEST(ThreadPool, AWatcherThatTakesSharedWorkLeavesTheWatchToAnotherSleeper) {
    // Worker 1 blocks with an item in its slot; of the two others, the one
    // that takes the shared item "S" (which blocks too, until the slot item
    // has run) must leave the watch to the other: whichever it was, the
    // slot item runs.
    auto configuration = quietPool(3);
    // Long enough that the shared item usually comes before the watcher's
    // second look, so that the watcher is often the one to take it.
    configuration.watchPeriod = 20ms;
    for (int round = 0; round < 20; ++round) {
        ThreadPool pool(configuration);
        auto ran = std::make_shared<std::promise<void>>();
        std::shared_future<void> done = ran->get_future().share();
        std::promise<bool> ownerReleased;
        std::promise<bool> sharedReleased;
        std::promise<void> parked;
        post(pool, [&] {
            post(pool, [ran] { ran->set_value(); });
            parked.set_value();
            ownerReleased.set_value(done.wait_for(30s) == std::future_status::ready);
        });
        parked.get_future().wait();
        post(pool, [&] { sharedReleased.set_value(done.wait_for(30s) == std::future_status::ready); });
        ASSERT_TRUE(ownerReleased.get_future().get()) << "round " << round;
        ASSERT_TRUE(sharedReleased.get_future().get()) << "round " << round;
        pool.stop();
    }
}

TEST(ThreadPool, StopRunsWhatIsScheduledAndWhatItSchedules) {
    ThreadPool pool(quietPool(2));
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
        post(pool, [&] {
            ++ran;
            post(pool, [&] { ++ran; });
        });
    }
    pool.stop();
    EXPECT_EQ(ran.load(), 200);
    pool.stop();  // a second stop does nothing
}

}  // namespace
}  // namespace Concurrency::detail
