// Many tasks at once on a few items, for the TSan build: random sets of
// items in random modes, with upgrades; and the item store under concurrent
// get and remove. Every task reports its end to a mailbox that the test
// reads with a deadline, so a deadlock or a lost wake-up fails the test
// instead of hanging it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "FSModule/FSModule/Item.h"
#include "FSModule/FSModule/ItemStore.h"
#include "Mailbox.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKFSModule {
namespace {

using Concurrency::Task;
using C = Item::UpgradableLockStateConstraint;

/// Gives the pool's other tasks a turn: the task goes to the back of the
/// pool's queue.
struct Yield {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        Concurrency::globalExecutor().enqueue({handle, Concurrency::currentJobReference()});
    }
    void await_resume() const noexcept {}
};

constexpr int writerWeight = 1000;

// Holders of one item as the operations see them: readers add 1, a writer
// adds `writerWeight`. The item's own size counts the writes, changed without
// atomics under the writing lock, so TSan sees any overlap too.
struct Watched {
    std::shared_ptr<Item> item;
    std::atomic<int> holders{0};
};

Task<void> asReader(Watched& watched, std::atomic<int>& violations) {
    if (watched.holders.fetch_add(1) >= writerWeight) {
        violations.fetch_add(1);
    }
    const auto size = watched.item->attributes->size();
    co_await Yield{};
    if (watched.holders.load() >= writerWeight || watched.item->attributes->size() != size) {
        violations.fetch_add(1);
    }
    watched.holders.fetch_sub(1);
}

Task<void> asWriter(Watched& watched, std::atomic<int>& violations, std::atomic<int>& writes) {
    if (watched.holders.fetch_add(writerWeight) != 0) {
        violations.fetch_add(1);
    }
    const auto size = watched.item->attributes->size();
    co_await Yield{};
    watched.item->attributes->setSize(size + 1);
    writes.fetch_add(1);
    if (watched.holders.load() != writerWeight) {
        violations.fetch_add(1);
    }
    watched.holders.fetch_sub(writerWeight);
}

TEST(ItemStressTest, RandomLockSetsKeepMutualExclusionAndAllFinish) {
    constexpr int itemCount = 6;
    constexpr int taskCount = 48;
    constexpr int roundsPerTask = 150;
    std::array<Watched, itemCount> items;
    std::vector<std::uint64_t> ids{40, 3, 17, 8, 25, 11};
    for (int index = 0; index < itemCount; ++index) {
        items[index].item = std::make_shared<Item>(FSKit::FSItemID{ids[index]});
    }
    std::atomic<int> violations{0};
    std::atomic<int> writes{0};
    std::atomic<int> reruns{0};
    Vornex::Testing::Mailbox<int> finished;
    std::vector<Concurrency::TaskHandle<void>> tasks;

    for (int task = 0; task < taskCount; ++task) {
        tasks.push_back(Concurrency::spawn([&, task]() -> Task<void> {
            std::mt19937 random(static_cast<unsigned>(task));
            for (int round = 0; round < roundsPerTask; ++round) {
                // One to three distinct items in random list order, each read
                // or written; or one item read with an upgrade (an upgrade
                // waits while its call holds its other locks, so the module
                // asks for it on a call of one item only).
                std::array<int, itemCount> order{0, 1, 2, 3, 4, 5};
                std::shuffle(order.begin(), order.end(), random);
                const bool upgradable = random() % 4 == 0;
                const int count = upgradable ? 1 : 1 + static_cast<int>(random() % 3);
                std::array<int, 3> modes{};  // 0 read, 1 write, 2 upgradable read
                for (int k = 0; k < count; ++k) {
                    modes[k] = upgradable ? 2 : static_cast<int>(random() % 2);
                }
                auto constraint = [&](int k) {
                    auto& item = items[order[k]].item;
                    return modes[k] == 1 ? C::writing(item) : C::reading(item, modes[k] == 2);
                };
                int attempts = 0;
                auto operation = [&](Item::Upgrade upgrade) -> Task<void> {
                    ++attempts;
                    for (int k = 0; k < count; ++k) {
                        if (modes[k] == 1) {
                            co_await asWriter(items[order[k]], violations, writes);
                        } else if (modes[k] == 0) {
                            co_await asReader(items[order[k]], violations);
                        }
                    }
                    if (upgradable) {
                        // Before the upgrade the task may be a reader.
                        co_await asReader(items[order[0]], violations);
                        co_await upgrade();
                        co_await asWriter(items[order[0]], violations, writes);
                    }
                };
                if (count == 1) {
                    co_await Item::withLocks({constraint(0)}, operation);
                } else if (count == 2) {
                    co_await Item::withLocks({constraint(0), constraint(1)}, operation);
                } else {
                    co_await Item::withLocks({constraint(0), constraint(1), constraint(2)}, operation);
                }
                if (attempts == 2) {
                    reruns.fetch_add(1);
                }
            }
            finished.put(task);
        }));
    }
    for (int task = 0; task < taskCount; ++task) {
        ASSERT_TRUE(finished.take(std::chrono::seconds(120))) << "a task never finished: deadlock or lost wake-up";
    }
    for (auto& task : tasks) {
        task.waitBlocking().get();
    }
    EXPECT_EQ(violations.load(), 0);
    // No write was lost to an overlapping one.
    std::uint64_t sizes = 0;
    for (auto& watched : items) {
        sizes += watched.item->attributes->size();
        EXPECT_EQ(watched.holders.load(), 0);
    }
    EXPECT_EQ(sizes, static_cast<std::uint64_t>(writes.load()));
    RecordProperty("reruns", reruns.load());
}

TEST(ItemStressTest, StoreLookupCountsAddUpUnderConcurrentGetAndRemove) {
    constexpr int idCount = 8;
    constexpr int taskCount = 32;
    constexpr int roundsPerTask = 400;
    Item::Store store;
    std::array<std::atomic<std::int64_t>, idCount> gets{};
    std::array<std::atomic<std::int64_t>, idCount> removed{};
    std::array<std::atomic<std::int64_t>, idCount> made{};
    std::array<std::atomic<std::int64_t>, idCount> emptied{};
    Vornex::Testing::Mailbox<int> finished;
    std::vector<Concurrency::TaskHandle<void>> tasks;

    for (int task = 0; task < taskCount; ++task) {
        tasks.push_back(Concurrency::spawn([&, task]() -> Task<void> {
            std::mt19937 random(static_cast<unsigned>(task) + 1000);
            for (int round = 0; round < roundsPerTask; ++round) {
                const int index = static_cast<int>(random() % idCount);
                const FSKit::FSItemID id{static_cast<std::uint64_t>(index) + 2};
                auto item = store.get(id, [&](Item& fresh) {
                    made[index].fetch_add(1);
                    fresh.setDebugName(FSKit::FSFileName("x"));
                });
                gets[index].fetch_add(1);
                if (random() % 3 == 0) {
                    try {
                        removed[index].fetch_add(store.remove(*item));
                        emptied[index].fetch_add(1);
                    } catch (const Item::Store::Error&) {
                        // Another task removed the entry first.
                    }
                }
                co_await Yield{};
            }
            finished.put(task);
        }));
    }
    for (int task = 0; task < taskCount; ++task) {
        ASSERT_TRUE(finished.take(std::chrono::seconds(120)));
    }
    for (auto& task : tasks) {
        task.waitBlocking().get();
    }
    for (int index = 0; index < idCount; ++index) {
        const Item probe(FSKit::FSItemID{static_cast<std::uint64_t>(index) + 2});
        try {
            removed[index].fetch_add(store.remove(probe));
            emptied[index].fetch_add(1);
        } catch (const Item::Store::Error&) {
        }
        // Every lookup is returned by exactly one removal, and each entry
        // made is removed once.
        EXPECT_EQ(removed[index].load(), gets[index].load()) << index;
        EXPECT_EQ(emptied[index].load(), made[index].load()) << index;
    }
}

}  // namespace
}  // namespace ZKFSModule
