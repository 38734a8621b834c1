/*
 * Exercises a future that hands one result from a promise to one consumer, whichever side comes
 * first. A result can be taken once; a wait that ends by deadline or cancellation takes nothing
 * and leaves the future ready for a later resolve. The tests cover both orders, deadlines,
 * cancellation, resuming the consumer on the resolver's thread, and the misuses that stop the
 * process. Where a consumer must already be suspended, they start it with spawnHere or drain its
 * serial executor; a gate only shows that it is about to wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>

#include "AsyncGate.h"
#include "SerialOrdering.h"
#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKFoundation {
namespace {

using namespace std::chrono_literals;
using Concurrency::CancellationError;
using Concurrency::DispatchTime;
using Concurrency::runBlocking;
using Concurrency::spawn;
using Concurrency::Task;
using VornexTest::AsyncGate;

// The error type these futures declare. Having a type of its own lets the tests tell it from a
// CancellationError or from what a timeout handler throws.
struct Failure : std::runtime_error {
    Failure() : std::runtime_error("failure") {}
};

using IntFuture = AsyncFuture<int, Failure>;

// Turns a duration into a point in time counted from the call. A negative duration gives a
// deadline that has already passed.
DispatchTime in(std::chrono::nanoseconds duration) { return DispatchTime::now() + duration; }

TEST(AsyncFuture, ResolveBeforeTakeReturnsAtOnceEvenPastTheDeadline) {
    auto made = IntFuture::makeFuture();
    auto future = made.future;
    auto promise = made.promise;
    promise.resolveReturning(5);
    bool timedOut = false;
    EXPECT_EQ(runBlocking([&]() -> Task<int> {
                  // Time 0 lies in the past, so the deadline has expired before get is even
                  // called. The stored 5 still wins: a result is looked for before the deadline
                  // counts, and the handler, which would return -1, is not run.
                  co_return co_await future->get(DispatchTime{0}, [&] {
                      timedOut = true;
                      return -1;
                  });
              }),
              5);
    EXPECT_FALSE(timedOut);
}

TEST(AsyncFuture, TakeBeforeResolveGetsTheValueOrTypedFailure) {
    for (bool fail : {false, true}) {
        auto made = IntFuture::makeFuture();
        auto future = made.future;
        auto promise = made.promise;
        // The gate opens just before the consumer calls value, so the resolve below may arrive
        // shortly before or after it suspends. The result has to be the same either way.
        AsyncGate waiting;
        auto consumer = spawn([&, future = future]() -> Task<int> {
            waiting.open();
            co_return co_await future->value();
        });
        runBlocking([&]() -> Task<void> { co_await waiting.wait(); });
        if (fail) {
            promise.resolveThrowing(Failure());
            EXPECT_THROW(consumer.waitBlocking().get(), Failure);
        } else {
            promise.resolveReturning(8);
            EXPECT_EQ(consumer.waitBlocking().get(), 8);
        }
    }
}

TEST(AsyncFuture, DeadlineOutcomesAndTheFutureGoesBackToNeutral) {
    struct Case {
        const char* name;
        // Decides what an expired get does: its return value becomes the result, its exception
        // goes to the caller, and an empty function makes get throw CancellationError.
        std::function<int()> onTimeout;
        std::string expected;  // value, or the error's what()
    };
    const Case cases[] = {
        {"onTimeout returns", [] { return 11; }, "11"},
        {"onTimeout throws", []() -> int { throw std::logic_error("late"); return 0; }, "late"},
        {"no onTimeout", nullptr, "CancellationError"},
    };
    for (const auto& c : cases) {
        for (std::chrono::nanoseconds deadline : {std::chrono::nanoseconds(-1s), std::chrono::nanoseconds(0s),
                                                  std::chrono::nanoseconds(20ms)}) {  // past deadlines fire without waiting
            auto made = IntFuture::makeFuture();
    auto future = made.future;
    auto promise = made.promise;
            // Returned values and errors are both turned into text, so one comparison serves all
            // cases: 11 becomes "11", and the logic_error is seen as "late".
            std::string outcome;
            try {
                outcome = std::to_string(
                    runBlocking([&]() -> Task<int> { co_return co_await future->get(in(deadline), c.onTimeout); }));
            } catch (const std::exception& error) {
                outcome = error.what();
            }
            EXPECT_EQ(outcome, c.expected) << c.name;
            // Neutral again: a later resolve is stored and taken at once.
            promise.resolveReturning(3);
            // This would wait forever if the timeout had left its consumer registered and the 3
            // had been delivered to that one.
            EXPECT_EQ(runBlocking([&]() -> Task<int> { co_return co_await future->value(); }), 3) << c.name;
        }
    }
}

TEST(AsyncFuture, CancellingAWaitingGetEndsItLikeADeadline) {
    auto made = IntFuture::makeFuture();
    auto future = made.future;
    // A serial executor lets drain show that the consumer has run as far as its wait. Cancelled
    // any earlier, it would not be woken, as the next test shows, and with this deadline it would
    // never end.
    auto serial = Concurrency::SerialExecutor::create();
    auto consumer = VornexTest::spawnOnSerial(serial, [future]() -> Task<int> {
        co_return co_await future->get(DispatchTime::distantFuture(), [] { return 42; });
    });
    VornexTest::drain(serial);  // the consumer now waits inside get
    consumer.cancel();
    // The deadline is never reached, so the 42 can only come from the handler that the
    // cancellation set off.
    EXPECT_EQ(consumer.waitBlocking().get(), 42);
}

TEST(AsyncFuture, AnAlreadyCancelledTaskIsNotWokenByItsCancellation) {
    auto made = IntFuture::makeFuture();
    auto future = made.future;
    auto promise = made.promise;
    // Taken before the deadline is worked out, so the measured time cannot fall below 30 ms when
    // get waits as it should.
    const auto start = DispatchTime::now();
    std::string outcome = runBlocking([&]() -> Task<std::string> {
        // The task cancels itself before it waits. get does not end at once for that; it runs on
        // to its deadline and, having no handler, throws CancellationError then.
        Concurrency::currentJob()->cancel();
        try {
            co_return std::to_string(co_await future->get(in(30ms)));
        } catch (const CancellationError&) {
            co_return "deadline";
        }
    });
    EXPECT_EQ(outcome, "deadline");
    EXPECT_GE(DispatchTime::now().uptimeNanoseconds - start.uptimeNanoseconds, 30'000'000u);
}

TEST(AsyncFuture, ValueOfACancelledTaskKeepsWaiting) {
    auto made = IntFuture::makeFuture();
    auto future = made.future;
    auto promise = made.promise;
    AsyncGate started;
    auto consumer = spawn([&, future = future]() -> Task<int> {
        started.open();
        co_return co_await future->value();
    });
    runBlocking([&]() -> Task<void> { co_await started.wait(); });
    // Unlike get, value has no timeout outcome to fall back on, so the cancellation neither wakes
    // it nor makes it throw. It may arrive before or after the consumer suspends, and 6 is
    // expected in both cases.
    consumer.cancel();
    promise.resolveReturning(6);
    EXPECT_EQ(consumer.waitBlocking().get(), 6);
}

TEST(AsyncFuture, ClockFormAndVoidWait) {
    // With Void and Never there is neither a value nor an error to carry, only the fact that it
    // was resolved.
    auto made = AsyncFuture<Void, Never>::makeFuture();
    auto future = made.future;
    auto promise = made.promise;
    Concurrency::SuspendingClock clock;
    EXPECT_THROW(runBlocking([&]() -> Task<void> {
                     co_await future->wait(clock.now() + 10ms, std::nullopt, clock);
                 }),
                 CancellationError);
    // The expired wait above left the future neutral, so this resolve is stored. The next wait
    // finds it at once and does not use its hour.
    promise.resolve();
    runBlocking([&]() -> Task<void> { co_await future->wait(clock.now() + 1h, std::nullopt, clock); });
}

TEST(AsyncFuture, ResolveHereRunsAConsumerWaitingOnThePoolOnTheResolversThread) {
    struct Seen {
        std::thread::id thread;
        Concurrency::Executor* executor = nullptr;
        int value = 0;
    };
    // Has to be called inside the consumer, right after it resumes, because it records the thread
    // and executor it is called on.
    const auto here = [](int value) {
        return Seen{std::this_thread::get_id(), Concurrency::currentExecutor(), value};
    };

    // Waiting on the pool (started here, it waits before spawnHere returns):
    // it goes on on this thread up to its next suspension, as a task of the
    // pool, and this thread leaves the runtime again after it.
    {
        auto made = IntFuture::makeFuture();
        std::optional<Seen> resumed;
        AsyncGate later;
        auto consumer = Concurrency::spawnHere([&, future = made.future]() -> Task<int> {
            const int value = co_await future->value();
            resumed = here(value);
            co_await later.wait();
            co_return value + 1;
        });
        ASSERT_FALSE(resumed.has_value());
        // Runs the consumer inside this call up to later.wait(), so resumed is set when the call
        // returns and can be read without further synchronisation.
        made.promise.resolveHere(IntFuture::Outcome::success(5));
        ASSERT_TRUE(resumed.has_value());
        EXPECT_EQ(resumed->thread, std::this_thread::get_id());
        EXPECT_EQ(resumed->executor, &Concurrency::globalExecutor());
        EXPECT_EQ(resumed->value, 5);
        EXPECT_EQ(Concurrency::currentExecutor(), nullptr);
        EXPECT_EQ(Concurrency::currentJob(), nullptr);
        // Lets the consumer past its second suspension to return 5 + 1. Which thread runs that
        // last part is not checked.
        later.open();
        EXPECT_EQ(consumer.waitBlocking().get(), 6);
    }

    // A failure reaches it the same way.
    {
        auto made = IntFuture::makeFuture();
        std::optional<std::thread::id> failedOn;
        // Nothing suspends after the catch, so failedOn is already set when resolveHere returns.
        auto consumer = Concurrency::spawnHere([&, future = made.future]() -> Task<void> {
            try {
                (void)co_await future->value();
            } catch (const Failure&) {
                failedOn = std::this_thread::get_id();
            }
        });
        made.promise.resolveHere(IntFuture::Outcome::failure(Failure()));
        EXPECT_EQ(failedOn, std::optional(std::this_thread::get_id()));
        consumer.waitBlocking().get();
    }

    // Not waiting yet: the result is kept for it.
    {
        auto made = IntFuture::makeFuture();
        made.promise.resolveHere(IntFuture::Outcome::success(7));
        EXPECT_EQ(runBlocking([future = made.future]() -> Task<int> { co_return co_await future->value(); }), 7);
    }

    // Bound to a serial executor: it goes on there, never here.
    {
        auto serial = Concurrency::SerialExecutor::create();
        auto made = IntFuture::makeFuture();
        auto consumer = VornexTest::spawnOnSerial(serial, [&, future = made.future]() -> Task<Seen> {
            const int value = co_await future->value();
            co_return here(value);
        });
        VornexTest::drain(serial);  // it waits for the value now
        // The consumer belongs to another executor, so this call only hands over the value and the
        // consumer resumes there. Its own record of thread and executor therefore comes back as
        // the task's result.
        made.promise.resolveHere(IntFuture::Outcome::success(8));
        const auto seen = consumer.waitBlocking().get();
        EXPECT_NE(seen.thread, std::this_thread::get_id());
        EXPECT_EQ(seen.executor, serial.get());
        EXPECT_EQ(seen.value, 8);
    }
}

TEST(AsyncFutureDeathTest, BrokenInvariantsStop) {
    // This style runs the test binary anew for each death check instead of only forking, which
    // suits a process that already has runtime threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second resolve finds the first result still stored and not taken, which is fatal. The
    // pattern also expects the header's name and a line number in the message.
    EXPECT_DEATH(
        {
            auto pair = IntFuture::makeFuture();
            pair.promise.resolveReturning(1);
            pair.promise.resolveReturning(2);
        },
        "AsyncFuture.h:[0-9]+: Fatal error\n");
    // The first value() takes the 1. Asking again is fatal rather than a wait for another result,
    // unlike after a timeout.
    EXPECT_DEATH(runBlocking([]() -> Task<void> {
                     auto made = IntFuture::makeFuture();
    auto future = made.future;
    auto promise = made.promise;
                     promise.resolveReturning(1);
                     (void)co_await future->value();
                     (void)co_await future->value();
                 }),
                 "Fatal error");
    EXPECT_DEATH(runBlocking([]() -> Task<void> {
                     auto made = IntFuture::makeFuture();
    auto future = made.future;
    auto promise = made.promise;
                     // The first consumer is waiting once the serial executor has run it.
                     auto serial = Concurrency::SerialExecutor::create();
                     auto first = VornexTest::spawnOnSerial(
                         serial, [future = future]() -> Task<int> { co_return co_await future->value(); });
                     // The hop queues behind the first consumer on the same executor, so once this
                     // task goes on there, that consumer is already waiting.
                     co_await Concurrency::hopTo(*serial);
                     // A second consumer must stop here; with a deadline, a
                     // runtime that let it wait would end the test instead of hanging.
                     (void)co_await future->get(in(1s), [] { return 0; });
                 }),
                 "Fatal error");
}

TEST(ResultCatching, CapturesTheValueOrTheDeclaredError) {
    auto success = runBlocking([]() -> Task<Result<int, Failure>> {
        co_return co_await resultCatching<Failure>([]() -> Task<int> { co_return 4; });
    });
    EXPECT_EQ(success.get(), 4);
    auto failure = runBlocking([]() -> Task<Result<int, Failure>> {
        co_return co_await resultCatching<Failure>([]() -> Task<int> {
            // The co_return after this is never reached, but it makes the lambda a coroutine, so
            // the error arises inside the task and not while the lambda is being called.
            throw Failure();
            co_return 0;
        });
    });
    // The failure is held as a value, and only get() throws it again, with its own type.
    EXPECT_FALSE(failure.isSuccess());
    EXPECT_THROW(failure.get(), Failure);
}

}  // namespace
}  // namespace ZKFoundation
