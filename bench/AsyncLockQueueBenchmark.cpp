// The read-write lock and the task queue beside baselines in the same run:
// - 8 reader tasks and 1 writer task contending for an AsyncReadWriteLock,
//   against the same tasks on a std::shared_mutex;
// - throughput of non-barrier items through a concurrent AsyncTaskQueue,
//   against the same operations as plain spawned tasks.

#include <benchmark/benchmark.h>

#include <atomic>
#include <shared_mutex>
#include <vector>

#include "FSModule/Foundation/Concurrency/AsyncReadWriteLock.h"
#include "FSModule/Foundation/Concurrency/AsyncTaskQueue.h"
#include "Platform/Concurrency/TaskGroup.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "support/RatioReporter.h"

namespace {

using Concurrency::runBlocking;
using Concurrency::Task;
using Concurrency::TaskGroup;
using ZKFoundation::AsyncReadWriteLock;
using ZKFoundation::AsyncTaskQueue;

// Two pairs of benchmarks share one shape: each iteration enters coroutine code through
// `runBlocking`, starts many small tasks and waits for them, so starting and waiting are part of
// the measured time. The lock pair goes through `contend`, which fixes the load and leaves only
// the way of locking to its caller. The queue pair does one relaxed increment per item, leaving
// mostly the cost of scheduling. `main` names the pairs whose times are set against each other.
constexpr int kReaders = 8;
constexpr int kHoldsPerTask = 2000;  // holds per task and iteration
constexpr int kItems = 2000;         // queue items per iteration

// The shared data the holders read and write.
struct Table {
    // Plain longs, so only the lock held around `sum` and `bump` keeps readers and writer from
    // racing. Each `bump` adds 8 to the sum: one iteration's 2000 writer holds raise it by 16000.
    long cells[8] = {};
    long sum() const {
        long total = 0;
        for (long cell : cells) {
            total += cell;
        }
        return total;
    }
    void bump() {
        for (long& cell : cells) {
            ++cell;
        }
    }
};

// Runs 8 readers and 1 writer as child tasks; each takes the lock
// kHoldsPerTask times through `read` / `write`.
template <class Read, class Write>
void contend(Read read, Write write) {
    // One call makes 9 * 2000 = 18000 holds, 16000 of them reads. The tasks refer to `read` and
    // `write` by reference, so they must all end before this call returns.
    runBlocking([&]() -> Task<void> {
        co_await Concurrency::withTaskGroup<void>([&](TaskGroup<void>& group) -> Task<void> {
            group.addTask([&]() -> Task<void> {
                for (int i = 0; i < kHoldsPerTask; ++i) {
                    co_await write();
                }
            });
            for (int r = 0; r < kReaders; ++r) {
                group.addTask([&]() -> Task<void> {
                    for (int i = 0; i < kHoldsPerTask; ++i) {
                        co_await read();
                    }
                });
            }
            // Makes this lambda a coroutine: the `co_await`s above belong to the nested lambdas,
            // not to this body.
            co_return;
        });
    });
}

void BM_AsyncReadWriteLock_8Readers1Writer(benchmark::State& state) {
    AsyncReadWriteLock lock;
    Table table;
    for (auto _ : state) {
        contend(
            [&]() -> Task<void> {
                co_await lock.lock(AsyncReadWriteLock::Mode::reading);
                // Keeps the compiler from dropping a sum that nothing else uses.
                benchmark::DoNotOptimize(table.sum());
                lock.unlock();
            },
            [&]() -> Task<void> {
                co_await lock.lock(AsyncReadWriteLock::Mode::writing);
                table.bump();
                lock.unlock();
            });
    }
}
// Wall time is used because work done on other threads is missing from the main thread's CPU time.
BENCHMARK(BM_AsyncReadWriteLock_8Readers1Writer)->UseRealTime();

void BM_SharedMutex_8Readers1Writer(benchmark::State& state) {
    std::shared_mutex mutex;
    Table table;
    for (auto _ : state) {
        contend(
            [&]() -> Task<void> {
                {
                    // The guard's scope holds no `co_await`: a `std::shared_mutex` must be
                    // released by the thread that took it, and a suspended task could resume on
                    // another.
                    std::shared_lock guard(mutex);
                    benchmark::DoNotOptimize(table.sum());
                }
                co_return;
            },
            [&]() -> Task<void> {
                {
                    std::unique_lock guard(mutex);
                    table.bump();
                }
                co_return;
            });
    }
}
BENCHMARK(BM_SharedMutex_8Readers1Writer)->UseRealTime();

void BM_AsyncTaskQueue_NonBarrierItems(benchmark::State& state) {
    std::atomic<long> done{0};
    for (auto _ : state) {
        runBlocking([&]() -> Task<void> {
            // Built anew in each iteration, so its setup and teardown count towards the time.
            AsyncTaskQueue queue(AsyncTaskQueue::Mode::concurrent, true);
            for (int i = 0; i < kItems; ++i) {
                queue.async(false, [&done]() -> Task<void> {
                    // Relaxed order is enough, since no other data is published through the
                    // counter.
                    done.fetch_add(1, std::memory_order_relaxed);
                    co_return;
                });
            }
            co_await queue.wait();
        });
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_AsyncTaskQueue_NonBarrierItems)->UseRealTime();

void BM_SpawnedTasks(benchmark::State& state) {
    std::atomic<long> done{0};
    for (auto _ : state) {
        runBlocking([&]() -> Task<void> {
            std::vector<Concurrency::TaskHandle<void>> handles;
            // Reserved up front so that growing the vector does not add to the baseline.
            handles.reserve(kItems);
            for (int i = 0; i < kItems; ++i) {
                handles.push_back(Concurrency::spawn([&done]() -> Task<void> {
                    done.fetch_add(1, std::memory_order_relaxed);
                    co_return;
                }));
            }
            // Waiting in spawn order costs nothing extra: the loop ends only when the slowest task
            // has finished.
            for (auto& handle : handles) {
                co_await handle.value();
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_SpawnedTasks)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // In each pair the measured benchmark comes first and its baseline second. The names must
    // match the registered ones, including the "/real_time" that `UseRealTime` appends.
    return VornexBench::RatioReporter::run(
        argc, argv,
        {{"BM_AsyncReadWriteLock_8Readers1Writer/real_time", "BM_SharedMutex_8Readers1Writer/real_time"},
         {"BM_AsyncTaskQueue_NonBarrierItems/real_time", "BM_SpawnedTasks/real_time"}});
}
