// The foundation's primitives beside the standard library's, in the same run:
// an uncontended Protected.withLock against a std::mutex section, a future
// resolved then taken against a std::promise/std::future pair, and a
// semaphore hand-off between two tasks against one between two threads.

#include <benchmark/benchmark.h>

#include <future>
#include <mutex>
#include <thread>

#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "FSModule/Foundation/Concurrency/AsyncSemaphore.h"
#include "FSModule/Foundation/Concurrency/Protected.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "support/RatioReporter.h"

namespace {

using Concurrency::runBlocking;
using Concurrency::Task;
using ZKFoundation::AsyncFuture;
using ZKFoundation::AsyncSemaphore;
using ZKFoundation::Protected;

// Sizes both sides of each async pair, so the per-iteration times cover equal work; it also
// spreads the one runBlocking call of an iteration over 1000 operations.
constexpr int kBatch = 1000;  // operations per iteration of the async benchmarks

void BM_ProtectedWithLock(benchmark::State& state) {
    Protected<long> box(0);
    for (auto _ : state) {
        box.withLock([](long& v) { ++v; });
    }
    // Reading the total through the lock and handing it to DoNotOptimize gives the increments a
    // visible result, so the loop cannot be dropped as dead work.
    benchmark::DoNotOptimize(box.withLock([](long& v) { return v; }));
}
BENCHMARK(BM_ProtectedWithLock);

void BM_StdMutexSection(benchmark::State& state) {
    std::mutex mutex;
    long value = 0;
    for (auto _ : state) {
        // The guard lives for one pass of the loop, so each iteration pays for a full lock and
        // unlock, as withLock does.
        std::lock_guard guard(mutex);
        ++value;
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_StdMutexSection);

void BM_FutureResolvedThenTaken(benchmark::State& state) {
    for (auto _ : state) {
        runBlocking([]() -> Task<void> {
            for (int i = 0; i < kBatch; ++i) {
                // A fresh pair for each operation, resolved before it is awaited: the value is
                // already there when the task asks for it.
                auto [future, promise] = AsyncFuture<int, ZKFoundation::Never>::makeFuture();
                promise.resolveReturning(i);
                benchmark::DoNotOptimize(co_await future->value());
            }
        });
    }
}
// Wall time, because the work may run on threads other than the benchmark's own, whose CPU time is
// the default measure. It also adds "/real_time" to the reported name, which main has to repeat.
BENCHMARK(BM_FutureResolvedThenTaken)->UseRealTime();

void BM_StdPromiseResolvedThenTaken(benchmark::State& state) {
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            std::promise<int> promise;
            auto future = promise.get_future();
            promise.set_value(i);
            benchmark::DoNotOptimize(future.get());
        }
    }
}
BENCHMARK(BM_StdPromiseResolvedThenTaken)->UseRealTime();

// Both semaphores start at 0, so the two tasks take strict turns: in round 0 the partner waits
// until ping is signalled, then signals pong, which lets the outer task begin round 1. One
// iteration is 1000 such round trips, or 2000 hand-offs.
void BM_SemaphoreHandOffBetweenTasks(benchmark::State& state) {
    for (auto _ : state) {
        runBlocking([]() -> Task<void> {
            AsyncSemaphore ping(0);
            AsyncSemaphore pong(0);
            auto partner = Concurrency::spawn([&]() -> Task<void> {
                for (int i = 0; i < kBatch; ++i) {
                    co_await ping.wait();
                    pong.signal();
                }
            });
            for (int i = 0; i < kBatch; ++i) {
                ping.signal();
                co_await pong.wait();
            }
            // The partner uses ping and pong by reference from this coroutine's frame, so it has
            // to finish before they are destroyed.
            co_await partner.value();
        });
    }
}
BENCHMARK(BM_SemaphoreHandOffBetweenTasks)->UseRealTime();

void BM_StdPromiseHandOffBetweenThreads(benchmark::State& state) {
    for (auto _ : state) {
        // A std::promise can be set only once, so each round needs its own pair; building them,
        // like starting the thread, falls inside the timed iteration.
        std::vector<std::promise<void>> ping(kBatch), pong(kBatch);
        std::thread partner([&] {
            for (int i = 0; i < kBatch; ++i) {
                ping[i].get_future().wait();
                pong[i].set_value();
            }
        });
        for (int i = 0; i < kBatch; ++i) {
            ping[i].set_value();
            pong[i].get_future().wait();
        }
        // Must precede the end of the scope: the thread refers to both vectors, and destroying a
        // joinable std::thread terminates the program.
        partner.join();
    }
}
BENCHMARK(BM_StdPromiseHandOffBetweenThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Each pair names the foundation's benchmark first and its standard counterpart second. The
    // strings must match the reported names, so only those registered with UseRealTime carry the
    // suffix.
    return VornexBench::RatioReporter::run(
        argc, argv,
        {{"BM_ProtectedWithLock", "BM_StdMutexSection"},
         {"BM_FutureResolvedThenTaken/real_time", "BM_StdPromiseResolvedThenTaken/real_time"},
         {"BM_SemaphoreHandOffBetweenTasks/real_time", "BM_StdPromiseHandOffBetweenThreads/real_time"}});
}
