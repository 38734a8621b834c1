/*
 * Tests that copies of a SendableAsyncIterator can be read from several tasks while the iterator
 * it wraps is asked by one caller at a time. Elements enter through the stream's continuation,
 * pass through a counting wrapper and reach whichever task called next() on a copy. Wrapper and
 * test share one counters object, so a test can read afterwards how often the wrapped iterator was
 * called and whether calls overlapped. Arrival order is checked on a manually drained executor,
 * exactly-once delivery under load on the pool.
 */
#include "FSModule/Foundation/Concurrency/AsyncIterator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ManualExecutor.h"
#include "Platform/Concurrency/AsyncStream.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKFoundation {
namespace {

using Concurrency::AsyncStream;
using Concurrency::Task;
using VornexTest::ManualExecutor;

struct Counters {
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
};

// The wrapped iterator: a stream's iterator that counts its calls and any
// overlap between them; a negative element comes out as an error instead.
struct CountingIterator {
    AsyncStream<int>::Iterator source;
    std::shared_ptr<Counters> counters;

    Task<std::optional<int>> next() {
        ++counters->calls;
        const int inside = ++counters->inside;
        int most = counters->mostInside.load();
        // Raises the maximum without a mutex. A failed exchange reloads most, so the loop ends
        // once this value is stored or another call has stored one at least as high.
        while (inside > most && !counters->mostInside.compare_exchange_weak(most, inside)) {
        }
        std::optional<int> element = co_await source.next();
        // Counted out before the throw below, so a call that ends in an error does not look like
        // one still running: -1 brings inside back to 0, then throws "step 1".
        --counters->inside;
        if (element && *element < 0) {
            throw std::runtime_error("step " + std::to_string(-*element));
        }
        co_return element;
    }
};

struct Fixture {
    AsyncStream<int>::Pair channel = AsyncStream<int>::makeStream();
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    // The initialiser uses channel and counters, so both must stay declared above it.
    SendableAsyncIterator<int> iterator{CountingIterator{channel.stream.makeAsyncIterator(), counters}};
};

// Copies share one wrapped iterator: callers are served one at a time in the
// order they called, each element goes to one of them, and the end reaches
// both, the second without asking the wrapped iterator again.
TEST(SendableAsyncIterator, CopiesShareElementsInArrivalOrder) {
    ManualExecutor executor;
    Fixture fixture;
    std::vector<std::string> log;
    auto reader = [&log](std::string name, SendableAsyncIterator<int> iterator) -> Task<void> {
        for (;;) {
            auto element = co_await iterator.next();
            log.push_back(name + ":" + (element ? std::to_string(*element) : "end"));
            if (!element) {
                break;
            }
        }
    };
    auto a = Concurrency::spawn([&] { return reader("A", fixture.iterator); }, executor.here());
    // Lets A reach its first wait before B is spawned, which fixes the arrival order the expected
    // log depends on.
    executor.drain();
    auto b = Concurrency::spawn([&] { return reader("B", fixture.iterator); }, executor.here());
    executor.drain();
    for (int element : {1, 2, 3}) {
        fixture.channel.continuation.yield(element);
        executor.drain();
    }
    fixture.channel.continuation.finish();
    executor.drain();
    EXPECT_EQ(log, (std::vector<std::string>{"A:1", "B:2", "A:3", "B:end", "A:end"}));
    EXPECT_EQ(fixture.counters->calls, 4);
    EXPECT_EQ(fixture.counters->mostInside, 1);
    a.waitBlocking().get();
    b.waitBlocking().get();
}

TEST(SendableAsyncIterator, EndIsStickyAndErrorsAreNot) {
    Fixture fixture;
    fixture.channel.continuation.yield(-1);
    fixture.channel.continuation.yield(5);
    fixture.channel.continuation.finish();
    const auto seen = Concurrency::runBlocking([iterator = fixture.iterator]() -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        // Three of the five calls reach the wrapped iterator: for -1, for 5 and for the end. The
        // error is caught inside the loop, so the next call shows that 5 still comes through.
        for (int call = 0; call < 5; ++call) {
            try {
                auto element = co_await iterator.next();
                seen.push_back(element ? std::to_string(*element) : "end");
            } catch (const std::runtime_error& error) {
                seen.push_back(error.what());
            }
        }
        co_return seen;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"step 1", "5", "end", "end", "end"}));
    EXPECT_EQ(fixture.counters->calls, 3) << "the wrapped iterator was asked again after its end";
}

// Stress: many tasks on the pool share copies while a thread produces.
TEST(SendableAsyncIteratorStress, EveryElementToExactlyOneCaller) {
    constexpr int consumers = 16;
    constexpr int elements = 20000;
    Fixture fixture;
    std::vector<Concurrency::TaskHandle<std::vector<int>>> handles;
    for (int i = 0; i < consumers; ++i) {
        handles.push_back(Concurrency::spawnDetached([iterator = fixture.iterator]() -> Task<std::vector<int>> {
            std::vector<int> taken;
            for (;;) {
                auto element = co_await iterator.next();
                if (!element) {
                    co_return taken;
                }
                taken.push_back(*element);
            }
        }));
    }
    std::thread producer([continuation = fixture.channel.continuation] {
        for (int i = 0; i < elements; ++i) {
            continuation.yield(i);
        }
        continuation.finish();
    });
    producer.join();
    std::vector<int> all;
    for (auto& handle : handles) {
        auto taken = handle.waitBlocking().get();
        // The producer yields ascending numbers, so each caller's share must ascend too, though
        // with gaps where other callers were served.
        EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end())) << "a caller got elements out of order";
        all.insert(all.end(), taken.begin(), taken.end());
    }
    std::sort(all.begin(), all.end());
    std::vector<int> expected(elements);
    for (int i = 0; i < elements; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(all, expected);
    EXPECT_EQ(fixture.counters->mostInside, 1);
    // One call per element plus the one that found the end, 20001 in all, although each of the 16
    // consumers is told of the end.
    EXPECT_EQ(fixture.counters->calls, elements + 1);
}

}  // namespace
}  // namespace ZKFoundation
