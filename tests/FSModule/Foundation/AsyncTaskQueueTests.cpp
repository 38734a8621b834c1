#include "FSModule/Foundation/Concurrency/AsyncTaskQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "AsyncGate.h"
#include "Platform/Concurrency/TaskGroup.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKFoundation {
namespace {

using Concurrency::Task;
using Mode = AsyncTaskQueue::Mode;
using VornexTest::AsyncGate;

/// Events in the order they happened, from any thread; the test thread can
/// block until an event has happened.
class Journal {
public:
    void add(const std::string& event) {
        {
            std::lock_guard guard(mutex_);
            events_.push_back(event);
        }
        changed_.notify_all();
    }

    /// Blocks the test thread until `event` happened. The time limit only
    /// guards against hanging for ever; it orders nothing.
    void waitFor(const std::string& event) {
        std::unique_lock lock(mutex_);
        const bool seen = changed_.wait_for(lock, std::chrono::minutes(1), [&] { return contains(event); });
        if (!seen) {
            Base::fatalError("never happened: " + event);
        }
    }

    std::vector<std::string> events() const {
        std::lock_guard guard(mutex_);
        return events_;
    }

    /// Whether `first` happened before `second` (both must have happened).
    bool before(const std::string& first, const std::string& second) const {
        std::lock_guard guard(mutex_);
        auto a = std::find(events_.begin(), events_.end(), first);
        auto b = std::find(events_.begin(), events_.end(), second);
        return a != events_.end() && b != events_.end() && a < b;
    }

private:
    bool contains(const std::string& event) const {
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
};

/// An operation that logs "name+" when it starts and "name-" when it ends,
/// waiting on `gate` (if any) in between.
auto step(Journal& journal, std::string name, AsyncGate* gate = nullptr) {
    return [&journal, name, gate]() -> Task<void> {
        journal.add(name + "+");
        if (gate) {
            co_await gate->wait();
        }
        journal.add(name + "-");
    };
}

void drain(AsyncTaskQueue& queue) {
    Concurrency::runBlocking([&queue] { return queue.wait(); });
}

TEST(AsyncTaskQueue, SerialQueueRunsItemsOneAfterAnother) {
    Journal journal;
    AsyncGate gate;
    AsyncTaskQueue queue(Mode::serial, true);
    EXPECT_EQ(queue.mode(), Mode::serial);
    queue.async(false, step(journal, "A", &gate));
    queue.async(false, step(journal, "B"));
    queue.async(false, step(journal, "C"));
    journal.waitFor("A+");
    gate.open();
    drain(queue);
    EXPECT_EQ(journal.events(), (std::vector<std::string>{"A+", "A-", "B+", "B-", "C+", "C-"}));
}

// A and B overlap (each still waits on its gate when the other has started);
// the barrier C starts only after both finished, D only after C.
TEST(AsyncTaskQueue, ConcurrentBarrierWaitsForEarlierAndHoldsBackLater) {
    Journal journal;
    AsyncGate gateA, gateB;
    AsyncTaskQueue queue(Mode::concurrent, true);
    queue.async(false, step(journal, "A", &gateA));
    queue.async(false, step(journal, "B", &gateB));
    queue.async(true, step(journal, "C"));
    queue.async(false, step(journal, "D"));
    journal.waitFor("A+");
    journal.waitFor("B+");
    gateB.open();
    journal.waitFor("B-");
    gateA.open();
    drain(queue);
    EXPECT_TRUE(journal.before("A-", "C+"));
    EXPECT_TRUE(journal.before("B-", "C+"));
    EXPECT_TRUE(journal.before("C-", "D+"));
    EXPECT_EQ(journal.events().size(), 8u);
}

TEST(AsyncTaskQueue, NonBarrierItemsStartAsSoonAsSubmitted) {
    Journal journal;
    AsyncGate gate;
    AsyncTaskQueue queue(Mode::concurrent, true);
    for (const char* name : {"A", "B", "C"}) {
        queue.async(false, step(journal, name, &gate));
        journal.waitFor(std::string(name) + "+");  // while the earlier ones still wait
    }
    gate.open();
    drain(queue);
    EXPECT_EQ(journal.events().size(), 6u);
}

// `wait()` returns once the items submitted before it have finished; an item
// submitted after the call starts only after that.
TEST(AsyncTaskQueue, WaitCoversEarlierItemsAndHoldsBackLaterOnes) {
    Journal journal;
    AsyncGate gateA, gateB;
    AsyncTaskQueue queue(Mode::concurrent, true);
    queue.async(false, step(journal, "A", &gateA));
    queue.async(false, step(journal, "B", &gateB));
    auto waiter = Concurrency::spawn([&journal, waited = queue.wait()]() mutable -> Task<void> {
        co_await std::move(waited);
        journal.add("waited");
    });
    queue.async(false, step(journal, "C"));
    journal.waitFor("A+");
    journal.waitFor("B+");
    gateA.open();
    gateB.open();
    waiter.waitBlocking().get();
    drain(queue);
    EXPECT_TRUE(journal.before("A-", "waited"));
    EXPECT_TRUE(journal.before("B-", "waited"));
    EXPECT_TRUE(journal.before("A-", "C+"));
    EXPECT_TRUE(journal.before("B-", "C+"));
}

TEST(AsyncTaskQueue, ItemsWaitForActivationThenKeepTheRules) {
    for (const Mode mode : {Mode::serial, Mode::concurrent}) {
        SCOPED_TRACE(mode == Mode::serial ? "serial" : "concurrent");
        Journal journal;
        AsyncTaskQueue queue(mode, false);
        queue.async(false, step(journal, "A"));
        queue.async(true, step(journal, "B"));
        queue.async(false, step(journal, "C"));
        EXPECT_TRUE(journal.events().empty());
        queue.activate();
        drain(queue);
        EXPECT_EQ(journal.events(), (std::vector<std::string>{"A+", "A-", "B+", "B-", "C+", "C-"}));
    }
}

struct Refused : std::exception {
    explicit Refused(int code) : code(code) {}
    int code;
};

TEST(AsyncTaskQueue, SyncReturnsValueOrErrorToItsCallerOnly) {
    for (const Mode mode : {Mode::serial, Mode::concurrent}) {
        for (const bool barrier : {false, true}) {
            SCOPED_TRACE(testing::Message() << (mode == Mode::serial ? "serial" : "concurrent") << " barrier "
                                            << barrier);
            Journal journal;
            AsyncTaskQueue queue(mode, true);
            const int value = Concurrency::runBlocking(
                [&] { return queue.sync(barrier, []() -> Task<int> { co_return 42; }); });
            EXPECT_EQ(value, 42);
            const int code = Concurrency::runBlocking([&]() -> Task<int> {
                std::exception_ptr caught;
                try {
                    co_await queue.sync(barrier, []() -> Task<void> {
                        throw Refused(7);
                        co_return;
                    });
                } catch (const Refused&) {
                    caught = std::current_exception();
                }
                // The error object's reference count lives in the uninstrumented
                // C++ runtime, so the thread sanitizer cannot see that the
                // item's last reference was dropped before ours was read; a
                // barrier after the item makes that order visible to it.
                co_await queue.wait();
                try {
                    if (caught) {
                        std::rethrow_exception(caught);
                    }
                } catch (const Refused& error) {
                    co_return error.code;
                }
                co_return 0;
            });
            EXPECT_EQ(code, 7);
            queue.async(barrier, step(journal, "after"));
            drain(queue);
            EXPECT_EQ(journal.events(), (std::vector<std::string>{"after+", "after-"}));
        }
    }
}

TEST(AsyncTaskQueue, WaitersIgnoreTheirCancellation) {
    Journal journal;
    AsyncGate gate;
    AsyncTaskQueue queue(Mode::concurrent, true);
    auto syncCaller = Concurrency::spawn([&]() -> Task<int> {
        co_return co_await queue.sync(true, [&]() -> Task<int> {
            journal.add("running");
            co_await gate.wait();
            co_return 5;
        });
    });
    auto waitCaller = Concurrency::spawn([&] { return queue.wait(); });
    journal.waitFor("running");
    syncCaller.cancel();
    waitCaller.cancel();
    gate.open();
    EXPECT_EQ(syncCaller.waitBlocking().get(), 5);
    waitCaller.waitBlocking().get();
}

// The worker does not keep the queue alive, and still runs what was queued:
// after the queue is gone, the queued items run by the rules, and callers of
// `sync` and `wait` made before still get their results.
TEST(AsyncTaskQueue, DroppedQueueStillDrainsItsItems) {
    Journal journal;
    AsyncGate gate;
    auto queue = std::make_unique<AsyncTaskQueue>(Mode::concurrent, true);
    queue->async(false, step(journal, "A", &gate));
    queue->async(true, step(journal, "B"));
    queue->async(false, step(journal, "C"));
    Task<int> answer = queue->sync(false, []() -> Task<int> { co_return 9; });
    Task<void> waited = queue->wait();
    journal.waitFor("A+");
    queue.reset();
    gate.open();
    EXPECT_EQ(Concurrency::runBlocking([&]() -> Task<int> { co_return co_await std::move(answer); }), 9);
    Concurrency::runBlocking([&]() -> Task<void> { co_await std::move(waited); });
    journal.waitFor("C-");
    EXPECT_TRUE(journal.before("A-", "B+"));
    EXPECT_TRUE(journal.before("B-", "C+"));
}

TEST(AsyncTaskQueueDeathTest, SecondActivationStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(AsyncTaskQueue(Mode::concurrent, true).activate(), "Fatal error: AsyncTaskQueue active");
    EXPECT_DEATH(
        {
            AsyncTaskQueue queue(Mode::serial, false);
            queue.activate();
            queue.activate();
        },
        "Fatal error: AsyncTaskQueue active");
}

// Operations given to `async` cannot fail; one that throws anyway has nobody
// to report to, and must not leave the queue's worker dead and later callers
// waiting for ever.
void asyncOperationThrows(bool barrier) {
    AsyncTaskQueue queue(Mode::concurrent, true);
    queue.async(barrier, []() -> Task<void> {
        throw std::runtime_error("broken");
        co_return;
    });
    drain(queue);
}

TEST(AsyncTaskQueueDeathTest, ThrowingAsyncOperationStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(asyncOperationThrows(false), "Fatal error: AsyncTaskQueue operation threw an error");
    EXPECT_DEATH(asyncOperationThrows(true), "Fatal error: AsyncTaskQueue operation threw an error");
}

// Stress: many tasks submit a random mix of barriers and non-barriers through
// `async`, `sync` and `wait`. Checked as each item starts: a barrier finds
// nothing else running, a non-barrier finds no barrier running (in a serial
// queue, nothing at all). At the end every item ran once and every caller of
// `sync` and `wait` returned.
class Occupancy {
public:
    explicit Occupancy(Mode mode) : mode_(mode) {}

    Task<void> run(bool barrier) {
        const bool exclusive = barrier || mode_ == Mode::serial;
        if (exclusive) {
            if (running_.fetch_add(1) != 0 || barriers_.fetch_add(1) != 0) {
                ++violations_;
            }
        } else {
            running_.fetch_add(1);
            if (barriers_.load() != 0) {
                ++violations_;
            }
        }
        // Suspend inside, so that overlaps get a chance to show.
        co_await Concurrency::withCheckedContinuation<void>(
            [](Concurrency::CheckedContinuation<void> c) { c.resume(); });
        if (exclusive) {
            barriers_.fetch_sub(1);
        }
        running_.fetch_sub(1);
        ++ran_;
    }

    int violations() const { return violations_.load(); }
    int ran() const { return ran_.load(); }

private:
    const Mode mode_;
    std::atomic<int> running_{0};
    std::atomic<int> barriers_{0};
    std::atomic<int> violations_{0};
    std::atomic<int> ran_{0};
};

class AsyncTaskQueueStress : public testing::TestWithParam<Mode> {};

TEST_P(AsyncTaskQueueStress, RandomMixKeepsBarriersAlone) {
    constexpr int submitters = 8;
    constexpr int perSubmitter = 300;
    Occupancy occupancy(GetParam());
    AsyncTaskQueue queue(GetParam(), true);
    std::atomic<int> submitted{0};
    Concurrency::runBlocking([&]() -> Task<void> {
        co_await Concurrency::withTaskGroup<void>([&](Concurrency::TaskGroup<void>& group) -> Task<void> {
            for (int s = 0; s < submitters; ++s) {
                group.addTask([&, s]() -> Task<void> {
                    std::mt19937 random(77 + s);
                    for (int i = 0; i < perSubmitter; ++i) {
                        const bool barrier = random() % 4 == 0;
                        switch (random() % 5) {
                            case 0: {
                                const int echoed = co_await queue.sync(barrier, [&, i, barrier]() -> Task<int> {
                                    co_await occupancy.run(barrier);
                                    co_return i;
                                });
                                EXPECT_EQ(echoed, i);
                                ++submitted;
                                break;
                            }
                            case 1:
                                co_await queue.wait();
                                break;
                            default:
                                queue.async(barrier, [&occupancy, barrier] { return occupancy.run(barrier); });
                                ++submitted;
                                break;
                        }
                    }
                });
            }
            co_return;
        });
        co_await queue.wait();
    });
    EXPECT_EQ(occupancy.ran(), submitted.load());
    EXPECT_EQ(occupancy.violations(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, AsyncTaskQueueStress, testing::Values(Mode::serial, Mode::concurrent),
                         [](const auto& info) { return info.param == Mode::serial ? "Serial" : "Concurrent"; });

}  // namespace
}  // namespace ZKFoundation
