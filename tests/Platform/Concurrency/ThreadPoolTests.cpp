// The global pool's per-worker next slot: work a worker schedules for itself
// must still run when that worker's thread blocks before getting back to it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "Platform/Concurrency/Continuation.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace Concurrency {
namespace {

using namespace std::chrono_literals;

// A task resumes a suspended task (which lands in its own worker's slot),
// then blocks its thread until the resumed task has run. Only another worker
// taking the slot item can end the wait.
bool blockedOwnerReleased(std::chrono::milliseconds idleFirst) {
    std::optional<CheckedContinuation<void>> waiting;
    std::promise<void> parked;
    std::promise<void> ran;
    auto waiter = spawn([&]() -> Task<void> {
        co_await withCheckedContinuation<void>([&](CheckedContinuation<void> continuation) {
            waiting = continuation;
            parked.set_value();
        });
        ran.set_value();
    });
    parked.get_future().wait();
    // Let the spinning workers give up and sleep, so that the watcher is
    // the one to notice (or not, with no pause).
    std::this_thread::sleep_for(idleFirst);
    auto blocker = spawn([&]() -> Task<bool> {
        auto done = ran.get_future();
        waiting->resume();
        // Bounded only so that a fault fails the test instead of hanging it.
        co_return done.wait_for(30s) == std::future_status::ready;
    });
    const bool released = blocker.waitBlocking().get();
    waiter.waitBlocking();
    return released;
}

TEST(ThreadPool, AnItemScheduledByAWorkerThatThenBlocksStillRuns) {
    for (const auto idle : {0ms, 20ms}) {
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(blockedOwnerReleased(idle)) << "idle " << idle.count() << " ms, round " << round;
        }
    }
}

}  // namespace
}  // namespace Concurrency
