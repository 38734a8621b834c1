// Items beside baselines in the same run:
// - uncontended Item::withLocks on one and on three items, against taking and
//   releasing the same AsyncReadWriteLocks by hand around the same operation;
// - Item::Store::get of an id already in the store, against the same lookup
//   in a Protected map.
// Each iteration runs a batch of holds or lookups on one thread (inside one
// task for the locks: uncontended, it never suspends) and is timed by that
// thread's CPU clock, so time the machine gives to other work does not count.

#include <benchmark/benchmark.h>

#include <array>
#include <ctime>
#include <memory>
#include <unordered_map>

#include "FSModule/Foundation/Concurrency/AsyncReadWriteLock.h"
#include "FSModule/Foundation/Concurrency/Protected.h"
#include "FSModule/FSModule/Item.h"
#include "FSModule/FSModule/ItemStore.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "support/RatioReporter.h"

namespace {

using Concurrency::runBlocking;
using Concurrency::Task;
using ZKFoundation::AsyncReadWriteLock;
using ZKFSModule::Item;
using C = Item::LockStateConstraint;

constexpr int kBatch = 1000;

double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// Runs `batch()` (returning Task<void>) once per iteration in a task and
/// reports the CPU time of the thread that ran it.
template <class Batch>
void timedBatches(benchmark::State& state, Batch batch) {
    for (auto _ : state) {
        const double seconds = runBlocking([&]() -> Task<double> {
            const double start = threadSeconds();
            co_await batch();
            co_return threadSeconds() - start;
        });
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// What every hold does: a coroutine of its own, as an item operation is.
Task<void> operation(long& counter) {
    benchmark::DoNotOptimize(++counter);
    co_return;
}

std::shared_ptr<Item> makeItem(std::uint64_t id) {
    return std::make_shared<Item>(FSKit::FSItemID{id});
}

void BM_WithLocks_OneItem(benchmark::State& state) {
    const auto item = makeItem(5);
    long counter = 0;
    timedBatches(state, [&]() -> Task<void> {
        for (int i = 0; i < kBatch; ++i) {
            co_await Item::withLocks({C::writing(item)}, [&] { return operation(counter); });
        }
    });
}
BENCHMARK(BM_WithLocks_OneItem)->UseManualTime();

void BM_BareLock_OneLock(benchmark::State& state) {
    AsyncReadWriteLock lock;
    long counter = 0;
    timedBatches(state, [&]() -> Task<void> {
        for (int i = 0; i < kBatch; ++i) {
            co_await lock.lock(AsyncReadWriteLock::Mode::writing);
            co_await operation(counter);
            lock.unlock();
        }
    });
}
BENCHMARK(BM_BareLock_OneLock)->UseManualTime();

void BM_WithLocks_ThreeItems(benchmark::State& state) {
    // A rename's shape: two directories and the item, listed out of order.
    const auto source = makeItem(9);
    const auto moved = makeItem(30);
    const auto destination = makeItem(4);
    long counter = 0;
    timedBatches(state, [&]() -> Task<void> {
        for (int i = 0; i < kBatch; ++i) {
            co_await Item::withLocks({C::writing(source), C::writing(moved), C::writing(destination)},
                                     [&] { return operation(counter); });
        }
    });
}
BENCHMARK(BM_WithLocks_ThreeItems)->UseManualTime();

void BM_BareLock_ThreeLocks(benchmark::State& state) {
    std::array<AsyncReadWriteLock, 3> locks;
    long counter = 0;
    timedBatches(state, [&]() -> Task<void> {
        for (int i = 0; i < kBatch; ++i) {
            for (auto& lock : locks) {
                co_await lock.lock(AsyncReadWriteLock::Mode::writing);
            }
            co_await operation(counter);
            for (auto lock = locks.rbegin(); lock != locks.rend(); ++lock) {
                lock->unlock();
            }
        }
    });
}
BENCHMARK(BM_BareLock_ThreeLocks)->UseManualTime();

constexpr std::uint64_t kStoredItems = 64;

void BM_ItemStore_GetPresent(benchmark::State& state) {
    Item::Store store;
    for (std::uint64_t id = 2; id < 2 + kStoredItems; ++id) {
        (void)store.get(FSKit::FSItemID{id}, [](Item&) {});
    }
    std::uint64_t next = 0;
    for (auto _ : state) {
        const double start = threadSeconds();
        for (int i = 0; i < kBatch; ++i) {
            const FSKit::FSItemID id{2 + next++ % kStoredItems};
            benchmark::DoNotOptimize(store.get(id, [](Item&) {}));
        }
        state.SetIterationTime(threadSeconds() - start);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ItemStore_GetPresent)->UseManualTime();

void BM_ProtectedMap_Lookup(benchmark::State& state) {
    struct Entry {
        std::shared_ptr<Item> item;
        std::int64_t lookups;
    };
    using Table = std::unordered_map<FSKit::FSItemID, Entry>;
    ZKFoundation::Protected<Table> table{Table{}};
    table.withLock([](Table& entries) {
        for (std::uint64_t id = 2; id < 2 + kStoredItems; ++id) {
            entries.emplace(FSKit::FSItemID{id}, Entry{makeItem(id), 1});
        }
    });
    std::uint64_t next = 0;
    for (auto _ : state) {
        const double start = threadSeconds();
        for (int i = 0; i < kBatch; ++i) {
            const FSKit::FSItemID id{2 + next++ % kStoredItems};
            benchmark::DoNotOptimize(table.withLock([&](Table& entries) {
                auto found = entries.find(id);
                ++found->second.lookups;
                return found->second.item;
            }));
        }
        state.SetIterationTime(threadSeconds() - start);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ProtectedMap_Lookup)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    return VornexBench::RatioReporter::run(
        argc, argv,
        {{"BM_WithLocks_OneItem/manual_time", "BM_BareLock_OneLock/manual_time"},
         {"BM_WithLocks_ThreeItems/manual_time", "BM_BareLock_ThreeLocks/manual_time"},
         {"BM_ItemStore_GetPresent/manual_time", "BM_ProtectedMap_Lookup/manual_time"}});
}
