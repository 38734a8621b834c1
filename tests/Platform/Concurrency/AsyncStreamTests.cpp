/*
 * Checks a stream that one consumer reads through an iterator while producers yield into it
 * through a continuation. Each test makes the two halves with makeStream(), then compares what
 * came out with what was yielded or with how many owners an element has. Where the order of yield
 * and wait matters, the consumer is a task on a ManualExecutor and moves only when the test calls
 * drain(). The stress test gives up that control for real threads and the pool.
 */
#include "Platform/Concurrency/AsyncStream.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ManualExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace Concurrency {
namespace {

using VornexTest::ManualExecutor;

/// What a consumer saw: elements, then "end" or "error:<what>".
template <class Element>
Task<std::vector<std::string>> readAll(typename AsyncStream<Element>::Iterator iterator, std::size_t limit = 100) {
    // An error is recorded and the loop goes on, so the result also shows what next() gives after
    // the error. Only an empty element ends the reading early; the limit stops a stream that would
    // throw without end.
    std::vector<std::string> seen;
    while (seen.size() < limit) {
        try {
            auto element = co_await iterator.next();
            if (!element) {
                seen.push_back("end");
                break;
            }
            seen.push_back(std::to_string(*element));
        } catch (const std::exception& error) {
            seen.push_back(std::string("error:") + error.what());
        }
    }
    co_return seen;
}

struct Ending {
    std::string name;
    // Takes the optional, not the continuation inside it, so that an ending can also destroy the
    // continuation with reset().
    std::function<void(std::optional<AsyncStream<int>::Continuation>&)> end;
    std::vector<std::string> seen;  // after the elements 1 and 2
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class AsyncStreamEnding : public testing::TestWithParam<Ending> {};

// Elements yielded before the end all arrive, in order, then the end: with an
// error end the error comes once and later calls return nothing; yields after
// the end are dropped.
TEST_P(AsyncStreamEnding, DeliversEverythingBeforeTheEndThenTheEnd) {
    for (const bool consumerFirst : {false, true}) {
        SCOPED_TRACE(consumerFirst ? "consumer waits first" : "elements buffered first");
        ManualExecutor executor;
        auto [stream, continuation] = AsyncStream<int>::makeStream();
        // Moved, not copied, so that the optional holds the only continuation and reset() really
        // drops the last one.
        std::optional<AsyncStream<int>::Continuation> producer(std::move(continuation));
        auto consumer = spawn([iterator = stream.makeAsyncIterator()]() { return readAll<int>(iterator); },
                              executor.here());
        // Draining here runs the consumer up to its first next(), with nothing buffered yet.
        // Without it the consumer starts only after the elements and the end are in place.
        if (consumerFirst) {
            executor.drain();
        }
        producer->yield(1);
        producer->yield(2);
        GetParam().end(producer);
        // Empty after the ending that resets it. For the other endings, a 3 in the result would
        // show that the stream took an element after its end.
        if (producer) {
            producer->yield(3);
        }
        executor.drain();
        std::vector<std::string> expected = {"1", "2"};
        // For FinishThrowing this gives {"1", "2", "error:gone", "end"}.
        expected.insert(expected.end(), GetParam().seen.begin(), GetParam().seen.end());
        EXPECT_EQ(consumer.waitBlocking().get(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, AsyncStreamEnding,
    testing::Values(
        Ending{"Finish", [](auto& producer) { producer->finish(); }, {"end"}},
        Ending{"FinishThrowing",
               [](auto& producer) { producer->finish(std::make_exception_ptr(std::runtime_error("gone"))); },
               {"error:gone", "end"}},
        Ending{"SecondFinishChangesNothing",
               [](auto& producer) {
                   producer->finish();
                   // The expected list has no "error:late", so the first finish decides how the
                   // stream ends.
                   producer->finish(std::make_exception_ptr(std::runtime_error("late")));
               },
               {"end"}},
        Ending{"LastContinuationDropped", [](auto& producer) { producer.reset(); }, {"end"}}),
    [](const auto& info) { return info.param.name; });

TEST(AsyncStream, YieldOnlySchedulesTheWaitingConsumer) {
    ManualExecutor executor;
    auto [stream, continuation] = AsyncStream<int>::makeStream();
    std::optional<int> received;
    auto consumer = spawn(
        [&, iterator = stream.makeAsyncIterator()]() -> Task<void> { received = co_await iterator.next(); },
        executor.here());
    // Brings the consumer to its wait. Otherwise yield() would find nobody waiting and the test
    // would only see buffering.
    executor.drain();
    continuation.yield(7);
    EXPECT_FALSE(received.has_value()) << "the consumer ran inside yield()";
    // The one pending item is the consumer's resumption, which the next drain() runs.
    EXPECT_EQ(executor.pending(), 1u);
    executor.drain();
    EXPECT_EQ(received, 7);
    consumer.waitBlocking().get();
}

TEST(AsyncStream, MoveOnlyElementsPassWithoutCopies) {
    auto [stream, continuation] = AsyncStream<std::unique_ptr<int>>::makeStream();
    continuation.yield(std::make_unique<int>(5));
    continuation.finish();
    auto value = runBlocking([iterator = stream.makeAsyncIterator()]() -> Task<int> {
        auto element = co_await iterator.next();
        // The first star opens the optional, the second reads through the unique_ptr.
        co_return **element;
    });
    EXPECT_EQ(value, 5);
}

TEST(AsyncStream, ConsumerGoneDropsBufferAndLaterYields) {
    auto tracked = std::make_shared<int>(0);
    auto [stream, continuation] = AsyncStream<std::shared_ptr<int>>::makeStream();
    continuation.yield(tracked);
    // One owner is the local, the other is the copy held in the stream's buffer.
    EXPECT_EQ(tracked.use_count(), 2);
    {
        // Destroyed at the closing brace, which ends the consumer side while the continuation
        // lives on.
        auto gone = std::move(stream);
    }
    EXPECT_EQ(tracked.use_count(), 1);
    continuation.yield(tracked);
    EXPECT_EQ(tracked.use_count(), 1);
}

// Both tasks get a copy of the same reader, so their iterators belong to one stream. Neither
// starts before drain(), which runs the first to its wait and then lets the second call next() as
// well.
void twoConsumersWaitAtOnce() {
    ManualExecutor executor;
    auto pair = AsyncStream<int>::makeStream();
    auto reader = [iterator = pair.stream.makeAsyncIterator()]() -> Task<void> { (void)co_await iterator.next(); };
    auto first = spawn(reader, executor.here());
    auto second = spawn(reader, executor.here());
    executor.drain();
}

TEST(AsyncStreamDeathTest, TwoWaitingConsumersStop) {
    // This style runs the test binary afresh for the dying child, which matters when the process
    // may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(twoConsumersWaitAtOnce(), "Fatal error: AsyncStream: next\\(\\) awaited by two tasks at once");
}

// Stress: producers on their own threads yield while the consumer drains on
// the pool. Nothing is lost or duplicated, each producer's elements keep their
// order, and the end comes after all of them.
TEST(AsyncStreamStress, ManyProducersOneConsumer) {
    constexpr int producers = 8;
    constexpr int perProducer = 20000;
    auto [stream, continuation] = AsyncStream<std::pair<int, int>>::makeStream();
    auto consumer = spawnDetached([iterator = stream.makeAsyncIterator()]() -> Task<std::vector<int>> {
        // next[p] is the sequence number due from producer p. It starts at 0 and ends at
        // perProducer if nothing is missing.
        std::vector<int> next(producers, 0);
        std::vector<int> errors;
        for (;;) {
            auto element = co_await iterator.next();
            if (!element) {
                break;
            }
            auto [producer, sequence] = *element;
            // A lost, repeated or reordered element shows up here: if 3 is due and 4 arrives, the
            // producer's index is recorded.
            if (next[producer] != sequence) {
                errors.push_back(producer);
            }
            next[producer] = sequence + 1;
        }
        // Appending the errors makes the vector longer than the expected 8 entries, so even one
        // mismatch fails the comparison.
        next.insert(next.end(), errors.begin(), errors.end());
        co_return next;
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // Each thread yields through its own copy; the original stays behind for finish().
        threads.emplace_back([p, producer = continuation] {
            for (int i = 0; i < perProducer; ++i) {
                producer.yield({p, i});
            }
        });
    }
    for (auto& thread : threads) {
        // All threads must be done before finish(), because yields after the end are dropped and
        // the counts would fall short.
        thread.join();
    }
    continuation.finish();
    EXPECT_EQ(consumer.waitBlocking().get(), std::vector<int>(producers, perProducer));
}

}  // namespace
}  // namespace Concurrency
