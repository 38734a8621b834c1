/*
 * Checks the coroutine task runtime from the outside: results and errors through co_await,
 * continuations, cancellation, task locals, executors, sleep and task groups. A test enters the
 * runtime with runBlocking() or a spawned handle, and waitBlocking().get() hands back the task's
 * value or throws its error. Gates hold tasks at a chosen point, so that a cancel, a scope's end
 * or a count surely comes before they go on. Many tasks capture the test's locals by reference, so
 * each such task is awaited before those locals go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AsyncGate.h"
#include "OpenDescriptors.h"
#include "Platform/Concurrency/Cancellation.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Continuation.h"
#include "Platform/Concurrency/TaskGroup.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Concurrency/TaskLocal.h"

namespace Concurrency {
namespace {

using namespace std::chrono_literals;

using Gate = VornexTest::AsyncGate;

using VornexTest::threadCount;

Task<int> answer() { co_return 42; }
Task<int> fails() {
    throw std::runtime_error("failed");
    // Never reached, but it makes the function a coroutine. Without a co_ keyword the exception
    // would leave the call to fails() itself and no task would carry it.
    co_return 0;
}

TEST(Task, ValuesAndErrorsReachTheAwaitingTask) {
    EXPECT_EQ(runBlocking([]() -> Task<int> { co_return co_await answer() + 1; }), 43);
    EXPECT_THROW(runBlocking([]() -> Task<int> { co_return co_await fails(); }), std::runtime_error);
}

// A layer that hands an error on as a result, not thrown: the awaiting task
// still receives the very error that was made.
Task<int> passedOn(Task<int> inner) {
    // settled() gives the result as a value, so an error of the inner task is not thrown here.
    // exception() is null on success, and then 42 becomes 43 below.
    auto outcome = co_await settled(std::move(inner));
    if (auto error = outcome.exception()) {
        co_return Failure(std::move(error));
    }
    co_return std::move(outcome).get() + 1;
}

TEST(Task, SettledAwaitsAndFailuresHandOnTheSameError) {
    // Made once and shared, because exception_ptrs compare equal only when they refer to the same
    // exception object. A copy with the same text would fail the comparisons below.
    const auto original = std::make_exception_ptr(std::runtime_error("gone"));
    const auto failing = [original]() -> Task<int> { co_return Failure(original); };
    runBlocking([&]() -> Task<void> {
        EXPECT_EQ(*(co_await settled(passedOn(answer()))).successValue(), 43);
        EXPECT_EQ((co_await settled(passedOn(failing()))).exception(), original);
        // fails() makes its own exception, so there is no pointer to compare with; being non-null
        // is all that can be checked.
        EXPECT_NE((co_await settled(passedOn(fails()))).exception(), nullptr);
        // Awaited plainly, a failure is thrown like any error.
        try {
            (void)co_await passedOn(passedOn(failing()));
            ADD_FAILURE() << "the failure was not thrown";
        } catch (...) {
            // The error has passed through two layers of passedOn() and is still the same object.
            EXPECT_EQ(std::current_exception(), original);
        }
        const auto voidOutcome = co_await settled([]() -> Task<void> { throw std::logic_error("void"); co_return; }());
        EXPECT_FALSE(voidOutcome.isSuccess());
        // A continuation resumed with an error from another thread.
        const auto resumed = co_await settled(withCheckedThrowingContinuation<int>([original](CheckedContinuation<int> c) {
            // The thread is detached and may outlive this body, so it takes its own copies of the
            // continuation and the error.
            std::thread([c, original] { c.resume(original); }).detach();
        }));
        EXPECT_EQ(resumed.exception(), original);
    });
}

TEST(Task, AMillionSynchronousAwaitsUseNoStack) {
    const auto total = runBlocking([]() -> Task<long> {
        long sum = 0;
        // answer() finishes without ever suspending. If each await resumed its caller through a
        // nested call, a million turns would exhaust the stack. The sum is 1,000,000 times 42.
        for (int i = 0; i < 1'000'000; ++i) {
            sum += co_await answer();
        }
        co_return sum;
    });
    EXPECT_EQ(total, 42'000'000L);
}

TEST(Continuation, ResumedFromAnotherThreadWithValueOrError) {
    EXPECT_EQ(runBlocking([]() -> Task<int> {
                  co_return co_await withCheckedContinuation<int>([](CheckedContinuation<int> c) {
                      // The resume may come before or after the body returns, and the awaiting
                      // task must get its value either way.
                      std::thread([c] { c.resume(7); }).detach();
                  });
              }),
              7);
    EXPECT_THROW(runBlocking([]() -> Task<void> {
                     co_await withCheckedThrowingContinuation<void>([](CheckedContinuation<void> c) {
                         // Here the resume happens while the body is still running, on the same
                         // thread.
                         c.resumeThrowing(std::runtime_error("no"));
                     });
                 }),
                 std::runtime_error);
}

TEST(ContinuationDeathTest, SecondResumeStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(runBlocking([]() -> Task<void> {
                     co_await withCheckedContinuation<void>([](CheckedContinuation<void> c) {
                         c.resume();
                         c.resume();
                     });
                 }),
                 "Fatal error: Continuation misuse");
}

TEST(Task, ManySuspendedTasksCostNoThreads) {
    constexpr int count = 100'000;
    (void)runBlocking([]() -> Task<int> { co_return 0; });  // the pool exists
    // Taken once the pool's threads exist, so that later growth could only come from the suspended
    // tasks.
    const auto before = threadCount();
    Gate gate;
    std::atomic<int> suspended{0};
    std::atomic<int> finished{0};
    std::vector<TaskHandle<void>> handles;
    handles.reserve(count);
    for (int i = 0; i < count; ++i) {
        handles.push_back(spawnDetached([&]() -> Task<void> {
            // Counted just before the wait, so some tasks may not have reached the gate when the
            // loop below ends. They must still get through once it is open.
            ++suspended;
            co_await gate.wait();
            ++finished;
        }));
    }
    while (suspended.load() < count) {
        std::this_thread::yield();
    }
    EXPECT_EQ(threadCount(), before);
    gate.open();
    // Every task refers to the gate and the counters on this stack, so all must end before the
    // test returns.
    for (auto& handle : handles) {
        handle.waitBlocking().get();
    }
    EXPECT_EQ(finished.load(), count);
    EXPECT_EQ(threadCount(), before);
}

TEST(Cancellation, HandlerRunsOnCancelAndNeverAfterTheOperation) {
    Gate started;
    Gate release;
    // Atomic because the handler runs on whichever thread cancels, while the task itself runs on
    // the pool.
    std::atomic<int> handlerRuns{0};
    auto handle = spawn([&]() -> Task<bool> {
        co_await withTaskCancellationHandler(
            [&]() -> Task<void> {
                started.open();
                co_await release.wait();
            },
            [&] { ++handlerRuns; });
        co_return isCancelled();
    });
    // The operation must be under way before the cancel, so that the handler is already installed.
    // A task cancelled earlier takes the path of the next test.
    runBlocking([&]() -> Task<void> { co_await started.wait(); });
    handle.cancel();
    // Checked with no wait in between, so the handler must run inside cancel() itself.
    EXPECT_EQ(handlerRuns.load(), 1);
    release.open();
    // Cancelling does not stop the operation. It ends normally once released, and the task then
    // sees itself as cancelled.
    EXPECT_TRUE(handle.waitBlocking().get());
    handle.cancel();  // a second cancel does nothing
    EXPECT_EQ(handlerRuns.load(), 1);
}

TEST(Cancellation, HandlerRunsAtOnceOnAnAlreadyCancelledTask) {
    auto result = runBlocking([]() -> Task<std::vector<std::string>> {
        std::vector<std::string> events;
        auto handle = spawn([&]() -> Task<void> {
            // The task cancels itself before it installs the handler, so no later cancel() is
            // there to trigger it. The handler must run on installation, ahead of the operation,
            // which still runs.
            currentJob()->cancel();
            co_await withTaskCancellationHandler(
                [&]() -> Task<void> {
                    events.push_back("operation");
                    co_return;
                },
                [&] { events.push_back("handler"); });
        });
        // Keeps `events` alive while the spawned task writes to it, and makes the read below come
        // after those writes.
        co_await handle.value();
        co_return events;
    });
    EXPECT_EQ(result, (std::vector<std::string>{"handler", "operation"}));
}

TEST(Cancellation, ReachesGroupChildrenButNotUnstructuredTasks) {
    Gate childrenStarted;
    Gate release;
    std::atomic<int> started{0};
    // Starts as true so that the test also fails if the unstructured task never stores its answer.
    std::atomic<bool> unstructuredCancelled{true};
    auto handle = spawn([&]() -> Task<int> {
        auto unstructured = spawn([&]() -> Task<void> {
            co_await release.wait();
            unstructuredCancelled = isCancelled();
        });
        const int cancelledChildren = co_await withTaskGroup<bool>([&](TaskGroup<bool>& group) -> Task<int> {
            for (int i = 0; i < 3; ++i) {
                group.addTask([&]() -> Task<bool> {
                    // The increment returns a different value to each child, so exactly one of
                    // them sees 3 and opens the gate.
                    if (++started == 3) {
                        childrenStarted.open();
                    }
                    co_await release.wait();
                    co_return isCancelled();
                });
            }
            int cancelled = 0;
            // next() returns an empty value once every child's result has been delivered. Each
            // true adds 1, so three cancelled children give 3.
            for (;;) {
                auto value = co_await group.next();
                if (!value) {
                    break;
                }
                cancelled += *value;
            }
            co_return cancelled;
        });
        // The unstructured task is not awaited by the group, so it is awaited here before the
        // outer task ends.
        co_await unstructured.value();
        co_return cancelledChildren;
    });
    runBlocking([&]() -> Task<void> { co_await childrenStarted.wait(); });
    // Comes after all three children have started and before the release, so each task reads
    // isCancelled() after the cancel has happened.
    handle.cancel();
    release.open();
    EXPECT_EQ(handle.waitBlocking().get(), 3);
    EXPECT_FALSE(unstructuredCancelled.load());
}

TaskLocal<std::string> traceID{"none"};

TEST(TaskLocal, InheritedByChildrenAndUnstructuredTasksNotDetached) {
    auto seen = runBlocking([]() -> Task<std::vector<std::string>> {
        co_return co_await traceID.withValue("outer", []() -> Task<std::vector<std::string>> {
            // The entries follow the expected list in order: the binding itself, a spawned task, a
            // detached task that falls back to the default "none", a group child, a nested
            // binding, and the outer binding again.
            std::vector<std::string> seen{traceID.get()};
            seen.push_back(co_await spawn([]() -> Task<std::string> { co_return traceID.get(); }).value());
            seen.push_back(co_await spawnDetached([]() -> Task<std::string> { co_return traceID.get(); }).value());
            seen.push_back(co_await withTaskGroup<std::string>([](auto& group) -> Task<std::string> {
                group.addTask([]() -> Task<std::string> { co_return traceID.get(); });
                co_return *co_await group.next();
            }));
            seen.push_back(co_await traceID.withValue("inner", []() -> Task<std::string> {
                // The value is read after an await, so the binding has to belong to the task and
                // not to the thread it started on.
                co_await sleep(0ns);
                co_return traceID.get();
            }));
            seen.push_back(traceID.get());
            co_return seen;
        });
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "outer", "none", "outer", "inner", "outer"}));
    // Outside any task and any binding, the default is read.
    EXPECT_EQ(traceID.get(), "none");
}

TaskLocal<std::string> spanID{"none"};

// A binding lives in the frame that binds it; tasks made inside its scope
// that run on after the scope has ended (an unstructured task, and a child of
// a group made outside the scope) still read every value they inherited.
TEST(TaskLocal, TasksThatOutliveTheBindingScopeKeepWhatTheyInherited) {
    Gate gate;
    // Waits before reading, so the values are looked up only after both bindings have gone.
    auto readLater = [&gate]() -> Task<std::string> {
        co_await gate.wait();
        co_return traceID.get() + "/" + spanID.get();
    };
    auto seen = runBlocking([&]() -> Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        // Declared outside the bindings because the handle is set inside them and awaited after
        // they end.
        std::optional<TaskHandle<std::string>> unstructured;
        co_await withTaskGroup<std::string>([&](TaskGroup<std::string>& group) -> Task<void> {
            co_await spanID.withValue("span", [&]() -> Task<void> {
                co_await traceID.withValue("trace", [&]() -> Task<void> {
                    unstructured = spawn(readLater);
                    // The group was made before either binding, so "trace/span" shows that a child
                    // inherits from the place where it is added, not from where its group was
                    // created.
                    group.addTask(readLater);
                    co_return;
                });
            });
            // Both scopes have ended here, as "none/none" confirms, and only then does the gate
            // let the two readers go on.
            seen.push_back(traceID.get() + "/" + spanID.get());
            gate.open();
            seen.push_back(*co_await group.next());
        });
        seen.push_back(co_await unstructured->value());
        co_return seen;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"none/none", "trace/span", "trace/span"}));
}

TEST(SerialExecutor, SegmentsNeverOverlapAndCallersHopBack) {
    auto serial = SerialExecutor::create();
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> returnedToPool{true};
    // Left non-atomic on purpose of the check: 200 tasks with 3 steps each reach 600 only if no
    // increment is lost.
    long counter = 0;  // only touched on the serial executor
    auto isolated = [&]() -> Task<void> {
        co_await hopTo(*serial);
        for (int step = 0; step < 3; ++step) {
            // fetch_add returns the value before the addition, so anything but 0 means another
            // task is between its add and its sub at this moment.
            if (inside.fetch_add(1) != 0) {
                overlapped = true;
            }
            ++counter;
            inside.fetch_sub(1);
            co_await sleep(0ns);  // a suspension point: others may run between segments
            // Puts the next segment on the serial executor again, wherever the sleep resumed. The
            // last hop also means that isolated() ends there.
            co_await hopTo(*serial);
        }
    };
    runBlocking([&]() -> Task<void> {
        co_await withTaskGroup<void>([&](TaskGroup<void>& group) -> Task<void> {
            for (int i = 0; i < 200; ++i) {
                group.addTask([&]() -> Task<void> {
                    co_await isolated();
                    // isolated() finished on the serial executor, so this is false only if the
                    // return to the caller switched back to the caller's own executor.
                    if (serial->isCurrent()) {
                        returnedToPool = false;
                    }
                });
            }
            co_await group.waitForAll();
        });
    });
    EXPECT_FALSE(overlapped.load());
    EXPECT_TRUE(returnedToPool.load());
    EXPECT_EQ(counter, 600);
}

TEST(Spawn, HereRunsOnTheCallersThreadUntilTheFirstSuspension) {
    struct Seen {
        std::thread::id thread;
        Executor* executor = nullptr;
        Job* job = nullptr;
    };
    // Takes a snapshot of thread, executor and job, so that the state before and after a
    // suspension can be compared.
    const auto here = [] { return Seen{std::this_thread::get_id(), currentExecutor(), currentJob()}; };
    Gate gate;
    std::optional<Seen> before;
    std::optional<Seen> after;
    auto handle = spawnHere([&]() -> Task<int> {
        before = here();
        co_await gate.wait();
        after = here();
        co_return 7;
    });
    // Its start ran before the call returned, on this thread, as a task of
    // the pool; this thread is outside the runtime again.
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->thread, std::this_thread::get_id());
    EXPECT_EQ(before->executor, &globalExecutor());
    EXPECT_NE(before->job, nullptr);
    EXPECT_EQ(currentExecutor(), nullptr);
    EXPECT_EQ(currentJob(), nullptr);
    // The rest of the task must run elsewhere: this thread goes on to block in waitBlocking(), and
    // the checks below expect another thread but the same job.
    gate.open();
    EXPECT_EQ(handle.waitBlocking().get(), 7);
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->thread, std::this_thread::get_id());
    EXPECT_EQ(after->job, before->job);

    // Started inside a task, it leaves that task's context as it found it.
    runBlocking([&]() -> Task<void> {
        const Seen outer = here();
        Gate inner;
        // The child's first part runs in the middle of the outer task, on its thread. When the
        // child suspends, the current job and executor must be the outer task's again.
        auto child = spawnHere([&]() -> Task<void> { co_await inner.wait(); });
        EXPECT_EQ(currentJob(), outer.job);
        EXPECT_EQ(currentExecutor(), outer.executor);
        inner.open();
        // The child refers to `inner`, so it must end before this frame does.
        co_await child.value();
    });

    // A task bound to a serial executor starts only there.
    auto serial = SerialExecutor::create();
    // The calling thread is not on the serial executor, so running the start in place would make
    // isCurrent() false.
    auto onSerial = spawnHere([&]() -> Task<bool> { co_return serial->isCurrent(); },
                              SpawnOptions{std::nullopt, serial.get()});
    EXPECT_TRUE(onSerial.waitBlocking().get());
}

TEST(Sleep, CancellationEndsItEarlyWithCancellationError) {
    auto handle = spawn([&]() -> Task<void> {
        // The sleep is nested inside a handler scope, so the error also has to pass through that
        // scope. With an hour to wait, the test finishes quickly only if the cancel wakes the
        // sleeper.
        co_await withTaskCancellationHandler([&]() -> Task<void> { co_await sleep(1h); }, [] {});
    });
    // Cancel once the sleep is underway or before it starts: both end with the error.
    handle.cancel();
    EXPECT_THROW(handle.waitBlocking().get(), CancellationError);
}

TEST(Sleep, DeadlinesInThePastReturnAtOnceUnlessCancelled) {
    EXPECT_NO_THROW(runBlocking([]() -> Task<void> {
        co_await SuspendingClock().sleep(SuspendingClock::now() - 1s);
        // This deadline is no longer in the future by the time sleep() looks at it, so there is
        // nothing to wait for.
        co_await ContinuousClock().sleep(ContinuousClock::now());
        co_await sleep(0ns);
    }));
    EXPECT_THROW(runBlocking([]() -> Task<void> {
                     // Even with a deadline one second past, sleep() must look at cancellation
                     // before it returns.
                     currentJob()->cancel();
                     co_await SuspendingClock().sleep(SuspendingClock::now() - 1s);
                 }),
                 CancellationError);
}

TEST(Sleep, WakesAfterTheDeadline) {
    const auto start = SuspendingClock::now();
    runBlocking([]() -> Task<void> { co_await sleep(20ms); });
    // Only the lower bound is checked, since a busy machine may wake the task much later.
    EXPECT_GE(SuspendingClock::now() - start, 20ms);
}

TEST(TaskGroup, BodyErrorCancelsChildrenAndIsThrown) {
    std::atomic<int> cancelledChildren{0};
    EXPECT_THROW(runBlocking([&]() -> Task<void> {
                     co_await withThrowingTaskGroup<void>([&](TaskGroup<void>& group) -> Task<void> {
                         for (int i = 0; i < 4; ++i) {
                             group.addTask([&]() -> Task<void> {
                                 try {
                                     co_await sleep(1h);
                                 } catch (const CancellationError&) {
                                     // Each child swallows the error after counting it, so the
                                     // group has only the body's error to throw.
                                     ++cancelledChildren;
                                 }
                             });
                         }
                         // The body may throw before some children have started. Those still
                         // count, because sleep() throws in a task that is already cancelled.
                         throw std::runtime_error("body");
                         co_return;
                     });
                 }),
                 std::runtime_error);
    // Reading 4 without a further wait relies on the group letting all children finish before it
    // throws.
    EXPECT_EQ(cancelledChildren.load(), 4);
}

TEST(TaskGroup, NextDeliversInCompletionOrderAndChildErrors) {
    auto order = runBlocking([]() -> Task<std::vector<int>> {
        Gate first;
        co_return co_await withThrowingTaskGroup<int>([&](TaskGroup<int>& group) -> Task<std::vector<int>> {
            // Added first but held at the gate, while the second child fails at once. Completion
            // order is therefore the reverse of the order of adding.
            group.addTask([&]() -> Task<int> {
                co_await first.wait();
                co_return 1;
            });
            group.addTask([&]() -> Task<int> {
                throw std::runtime_error("child");
                co_return 2;
            });
            std::vector<int> seen;
            try {
                (void)co_await group.next();
            } catch (const std::runtime_error&) {
                // Stands for the child's error. Taking it from next() does not end the group, so
                // the other child can still deliver its 1.
                seen.push_back(-1);
            }
            first.open();
            seen.push_back(*co_await group.next());
            auto last = co_await group.next();
            // Both children have been delivered, so next() must come back empty and give 0; 99
            // would mark a result too many.
            seen.push_back(last.has_value() ? 99 : 0);
            co_return seen;
        });
    });
    EXPECT_EQ(order, (std::vector<int>{-1, 1, 0}));
}

}  // namespace
}  // namespace Concurrency
