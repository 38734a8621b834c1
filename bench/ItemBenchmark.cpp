// Items beside baselines in the same run:
// - uncontended Item::withLocks on one and on three items, against taking and
//   releasing the same AsyncReadWriteLocks by hand around the same operation;
// - Item::Store::get of an id already in the store, against the same lookup
//   in a Protected map.
// Each iteration runs a batch of holds or lookups inside one task, so the
// cost of entering the runtime is spread over the batch.

#include <benchmark/benchmark.h>

#include <array>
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
    for (auto _ : state) {
        runBlocking([&]() -> Task<void> {
            for (int i = 0; i < kBatch; ++i) {
                co_await Item::withLocks({C::writing(item)}, [&] { return operation(counter); });
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WithLocks_OneItem)->UseRealTime();

void BM_BareLock_OneLock(benchmark::State& state) {
    AsyncReadWriteLock lock;
    long counter = 0;
    for (auto _ : state) {
        runBlocking([&]() -> Task<void> {
            for (int i = 0; i < kBatch; ++i) {
                co_await lock.lock(AsyncReadWriteLock::Mode::writing);
                co_await operation(counter);
                lock.unlock();
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareLock_OneLock)->UseRealTime();

void BM_WithLocks_ThreeItems(benchmark::State& state) {
    // A rename's shape: two directories and the item, listed out of order.
    const auto source = makeItem(9);
    const auto moved = makeItem(30);
    const auto destination = makeItem(4);
    long counter = 0;
    for (auto _ : state) {
        runBlocking([&]() -> Task<void> {
            for (int i = 0; i < kBatch; ++i) {
                co_await Item::withLocks({C::writing(source), C::writing(moved), C::writing(destination)},
                                         [&] { return operation(counter); });
            }
        });
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WithLocks_ThreeItems)->UseRealTime();

void BM_BareLock_ThreeLocks(benchmark::State& state) {
    std::array<AsyncReadWriteLock, 3> locks;
    long counter = 0;
    for (auto _ : state) {
        runBlocking([&]() -> Task<void> {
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
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_BareLock_ThreeLocks)->UseRealTime();

constexpr std::uint64_t kStoredItems = 64;

void BM_ItemStore_GetPresent(benchmark::State& state) {
    Item::Store store;
    for (std::uint64_t id = 2; id < 2 + kStoredItems; ++id) {
        (void)store.get(FSKit::FSItemID{id}, [](Item&) {});
    }
    std::uint64_t next = 0;
    for (auto _ : state) {
        const FSKit::FSItemID id{2 + next++ % kStoredItems};
        benchmark::DoNotOptimize(store.get(id, [](Item&) {}));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ItemStore_GetPresent)->UseRealTime();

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
        const FSKit::FSItemID id{2 + next++ % kStoredItems};
        benchmark::DoNotOptimize(table.withLock([&](Table& entries) {
            auto found = entries.find(id);
            ++found->second.lookups;
            return found->second.item;
        }));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProtectedMap_Lookup)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return VornexBench::RatioReporter::run(
        argc, argv,
        {{"BM_WithLocks_OneItem/real_time", "BM_BareLock_OneLock/real_time"},
         {"BM_WithLocks_ThreeItems/real_time", "BM_BareLock_ThreeLocks/real_time"},
         {"BM_ItemStore_GetPresent/real_time", "BM_ProtectedMap_Lookup/real_time"}});
}
