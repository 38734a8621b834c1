#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "AsyncGate.h"
#include "FSModule/FSModule/Item.h"
#include "FSModule/FSModule/ItemStore.h"
#include "ItemTestSupport.h"
#include "ManualExecutor.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKFSModule {
namespace {

using Concurrency::Task;
using ItemTesting::lockState;
using ItemTesting::makeItem;
using LockMode = Item::LockMode;
using Mode = ZKFoundation::AsyncReadWriteLock::Mode;
using VornexTest::ManualExecutor;
using C = Item::LockStateConstraint;
using U = Item::UpgradableLockStateConstraint;

/// The task's table as text: "id:mode ..." in ascending file id, modes "r",
/// "u" (upgradable reading) or "w".
std::string describe(const Item::LockTable& table) {
    std::string text;
    for (const auto& entry : table) {
        if (!text.empty()) {
            text += ' ';
        }
        text += std::to_string(entry.item->fileID().rawValue) + ':';
        text += entry.mode.isWriting() ? "w" : entry.mode.isUpgradable() ? "u" : "r";
    }
    return text;
}

// Locks are taken in ascending file id and given back in the reverse order.
// A holder keeps d (id 9); the call on [d, f] takes f (id 5) first and waits
// for d. Then a task queues behind the call on each lock: when the operation
// ends, the one on d is admitted before the one on f.
TEST(ItemLocksTest, AscendingOrderAndReverseRelease) {
    ManualExecutor executor;
    const auto d = makeItem(9);
    const auto f = makeItem(5);
    auto& dLock = ItemLockProbe::lock(*d);
    auto& fLock = ItemLockProbe::lock(*f);
    ASSERT_TRUE(dLock.tryLock(Mode::writing));

    std::string log;
    auto call = Concurrency::spawn(
        [&]() -> Task<void> {
            co_await Item::withLocks({C::writing(d), C::writing(f)}, [&]() -> Task<void> {
                log += "operation ";
                co_return;
            });
        },
        executor.here());
    executor.drain();
    EXPECT_EQ(log, "");
    EXPECT_EQ(lockState(*f), "write");  // taken before d

    auto waiter = [&](ZKFoundation::AsyncReadWriteLock& lock, std::string name) {
        return Concurrency::spawn(
            [&lock, &log, name]() -> Task<void> {
                co_await lock.lock(Mode::writing);
                log += name + ' ';
                lock.unlock();
            },
            executor.here());
    };
    auto onD = waiter(dLock, "d");
    auto onF = waiter(fLock, "f");
    executor.drain();

    dLock.unlock();
    executor.drain();
    EXPECT_EQ(log, "operation d f ");
    EXPECT_EQ(lockState(*d), "free");
    EXPECT_EQ(lockState(*f), "free");
}

// Folding: each list locks the items shown, in the modes shown, and binds the
// table shown.
TEST(ItemLocksTest, ConstraintsFoldByFileIdInListOrder) {
    const auto x = makeItem(4);
    const auto xAgain = makeItem(4);
    const auto y = makeItem(2);
    struct Case {
        const char* name;
        std::vector<std::pair<bool, std::shared_ptr<Item>>> constraints;  // (writing, item)
        std::string xLock;
        std::string xAgainLock;
        std::string table;
    };
    const std::vector<Case> cases = {
        {"reading then writing locks for writing", {{false, x}, {true, x}}, "write", "free", "4:w"},
        {"writing then reading locks for reading", {{true, x}, {false, x}}, "read", "free", "4:r"},
        {"two objects of one id take the first one's lock", {{true, x}, {true, xAgain}}, "write", "free", "4:w"},
        {"the second object of an id is not locked", {{false, xAgain}, {true, x}}, "free", "write", "4:w"},
        {"absent items are dropped", {{true, nullptr}, {false, y}, {true, nullptr}}, "free", "free", "2:r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto constraint = [](const std::pair<bool, std::shared_ptr<Item>>& pair) {
            return pair.first ? C::writing(pair.second) : C::reading(pair.second);
        };
        Concurrency::runBlocking([&]() -> Task<void> {
            auto operation = [&]() -> Task<void> {
                EXPECT_EQ(lockState(*x), c.xLock);
                EXPECT_EQ(lockState(*xAgain), c.xAgainLock);
                EXPECT_EQ(describe(Item::lockState()), c.table);
                if (!Item::lockState().empty() && Item::lockState().mode(*x)) {
                    EXPECT_EQ(Item::lockState().begin()->item, c.xAgainLock == "free" ? x : xAgain);
                }
                co_return;
            };
            if (c.constraints.size() == 2) {
                co_await Item::withLocks({constraint(c.constraints[0]), constraint(c.constraints[1])}, operation);
            } else {
                co_await Item::withLocks(
                    {constraint(c.constraints[0]), constraint(c.constraints[1]), constraint(c.constraints[2])},
                    operation);
            }
        });
        EXPECT_EQ(lockState(*x), "free");
        EXPECT_EQ(lockState(*xAgain), "free");
        EXPECT_EQ(lockState(*y), "free");
    }
}

// More items than a table keeps in place (a call may name any number): all
// are taken, the table lists them all, and all are free afterwards.
TEST(ItemLocksTest, ACallOnSixItemsLocksAndReleasesThemAll) {
    std::vector<std::shared_ptr<Item>> items;
    for (std::uint64_t id : {12, 3, 40, 7, 25, 9}) {
        items.push_back(makeItem(id));
    }
    std::string table;
    std::vector<std::string> during;
    Concurrency::runBlocking([&]() -> Task<void> {
        co_await Item::withLocks({C::writing(items[0]), C::reading(items[1]), C::writing(items[2]),
                                  C::reading(items[3]), C::writing(items[4]), C::writing(items[5])},
                                 [&]() -> Task<void> {
                                     table = describe(Item::lockState());
                                     for (const auto& item : items) {
                                         during.push_back(lockState(*item));
                                     }
                                     co_return;
                                 });
    });
    EXPECT_EQ(table, "3:r 7:r 9:w 12:w 25:w 40:w");
    EXPECT_EQ(during, (std::vector<std::string>{"write", "read", "write", "read", "write", "write"}));
    for (const auto& item : items) {
        EXPECT_EQ(lockState(*item), "free");
    }
}

// A call borrows the items its caller names. A task started inside the
// operation that runs on after the call has ended, and after the caller has
// let the item go, reads a table whose item is still alive (its copy of the
// table holds it).
TEST(ItemLocksTest, ATaskThatOutlivesTheCallKeepsTheItemsOfItsTable) {
    VornexTest::AsyncGate gate;
    auto item = makeItem(7);
    const std::weak_ptr<Item> watched = item;
    const auto seen = Concurrency::runBlocking([&]() -> Task<std::string> {
        std::optional<Concurrency::TaskHandle<std::string>> later;
        co_await Item::withLocks({C::writing(item)}, [&]() -> Task<void> {
            later = Concurrency::spawn([&gate]() -> Task<std::string> {
                co_await gate.wait();
                co_return describe(Item::lockState());
            });
            co_return;
        });
        item.reset();
        const std::string kept = watched.expired() ? "lost" : "kept";
        gate.open();
        co_return kept + " " + co_await later->value();
    });
    EXPECT_EQ(seen, "kept 7:w");
}

TEST(ItemLocksTest, TableHoldsAskedModesAndNestedCallsMergeAndRestore) {
    const auto a = makeItem(3);
    const auto b = makeItem(8);
    const auto c = makeItem(6);
    std::vector<std::string> seen;
    Concurrency::runBlocking([&]() -> Task<void> {
        seen.push_back(describe(Item::lockState()));
        co_await Item::withLocks({C::writing(nullptr)}, [&]() -> Task<void> {
            seen.push_back(describe(Item::lockState()));  // nothing locked, table untouched
            co_return;
        });
        co_await Item::withLocks({U::reading(a, false), U::writing(b), U::reading(c, true)},
                                 [&](Item::Upgrade) -> Task<void> {
                                     seen.push_back(describe(Item::lockState()));
                                     // A plain read of a held plain read joins it.
                                     co_await Item::withLocks({C::reading(a)}, [&]() -> Task<void> {
                                         seen.push_back(describe(Item::lockState()));
                                         co_return;
                                     });
                                     seen.push_back(describe(Item::lockState()));
                                 });
        seen.push_back(describe(Item::lockState()));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"", "", "3:r 6:u 8:w", "3:r 6:u 8:w", "3:r 6:u 8:w", ""}));
}

// The store's initialiser, run during a lookup that holds the directory for
// writing, sees the directory and the new item both writing; once the store
// call has returned, the directory alone again.
TEST(ItemLocksTest, StoreInitializerInsideALookupSeesBothItems) {
    Item::Store store;
    const auto directory = store.get(FSKit::FSItemID::rootDirectory, [](Item&) {});
    std::vector<std::string> seen;
    Concurrency::runBlocking([&]() -> Task<void> {
        co_await Item::withLocks({C::writing(directory)}, [&]() -> Task<void> {
            store.get(FSKit::FSItemID{5}, [&](Item& item) {
                seen.push_back(describe(Item::lockState()));
                item.setDebugName(FSKit::FSFileName("entry"));
            });
            seen.push_back(describe(Item::lockState()));
            co_return;
        });
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"2:w 5:w", "2:w"}));
}

TEST(ItemLocksTest, OperationErrorReachesTheCallerAndFreesEveryLock) {
    const auto a = makeItem(1);
    const auto b = makeItem(2);
    EXPECT_THROW(Concurrency::runBlocking([&]() -> Task<int> {
                     co_return co_await Item::withLocks({C::writing(b), C::reading(a)}, [&]() -> Task<int> {
                         throw std::runtime_error("operation failed");
                         co_return 0;
                     });
                 }),
                 std::runtime_error);
    EXPECT_THROW(Concurrency::runBlocking([&]() -> Task<void> {
                     co_await Item::withLocks({U::reading(a, true)}, [&](Item::Upgrade upgrade) -> Task<void> {
                         co_await upgrade();
                         throw std::logic_error("after the upgrade");
                     });
                 }),
                 std::logic_error);
    EXPECT_EQ(lockState(*a), "free");
    EXPECT_EQ(lockState(*b), "free");
}

// The settled form hands the operation's outcome over as a result: a value,
// or its error as the very exception it ended with (passed on with
// `Failure`, nothing rethrown). Either way the caller sees it with every lock
// free again, both when the locks were free and when one had to be waited for.
TEST(ItemLocksTest, SettledCallHandsTheOutcomeOverWithTheLocksFree) {
    const auto a = makeItem(1);
    const auto b = makeItem(2);
    const auto error = std::make_exception_ptr(std::runtime_error("no such name"));
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "a lock waited for" : "free locks");
        ManualExecutor executor;
        auto& bLock = ItemLockProbe::lock(*b);
        if (busy) {
            ASSERT_TRUE(bLock.tryLock(Mode::writing));
        }
        std::vector<std::string> seen;
        auto call = Concurrency::spawn(
            [&]() -> Task<void> {
                auto value = co_await Item::withLocks({C::writing(b), C::reading(a)}, [&]() -> Task<int> {
                                 co_return 7;
                             }).settled();
                seen.push_back(value.isSuccess() ? std::to_string(std::move(value).get()) : "error");
                seen.push_back(lockState(*a) + "," + lockState(*b));
                auto failure = co_await Item::withLocks({C::writing(a)}, [&]() -> Task<int> {
                                   co_return Concurrency::Failure(error);
                               }).settled();
                seen.push_back(failure.exception() == error ? "same error" : "another outcome");
                seen.push_back(lockState(*a));
            },
            executor.here());
        executor.drain();
        if (busy) {
            EXPECT_TRUE(seen.empty());
            bLock.unlock();
            executor.drain();
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"7", "free,free", "same error", "free"}));
    }
}

// Two upgraders of one item: both hold it for reading; the first to upgrade
// waits for the other reader; the second is refused at once, so its first
// attempt is abandoned (which lets the first finish) and its operation runs
// again as a writer. Its caller sees only the second run's outcome.
TEST(ItemLocksTest, UpgradeRaceRunsTheRefusedOperationAgainAsWriter) {
    ManualExecutor executor;
    const auto item = makeItem(11);
    VornexTest::AsyncGate bothReading;
    std::string log;
    int runs[2] = {0, 0};
    auto upgrader = [&](int index) {
        return Concurrency::spawn(
            [&, index]() -> Task<int> {
                co_return co_await Item::withLocks(
                    {U::reading(item, true)}, [&, index](Item::Upgrade upgrade) -> Task<int> {
                        const int run = ++runs[index];
                        log += std::to_string(index) + ":run" + std::to_string(run) + ' ';
                        co_await bothReading.wait();
                        co_await upgrade();
                        log += std::to_string(index) + ":upgraded ";
                        co_return run;
                    });
            },
            executor.here());
    };
    auto first = upgrader(0);
    auto second = upgrader(1);
    executor.drain();
    EXPECT_EQ(log, "0:run1 1:run1 ");
    EXPECT_EQ(lockState(*item), "read");

    bothReading.open();
    executor.drain();
    EXPECT_EQ(log, "0:run1 1:run1 0:upgraded 1:run2 1:upgraded ");
    EXPECT_EQ(first.waitBlocking().get(), 1);
    EXPECT_EQ(second.waitBlocking().get(), 2);
    EXPECT_EQ(lockState(*item), "free");
}

// The non-waiting form: when any lock of the list is busy, the operation does
// not run, nothing is returned, and no lock of the list stays taken.
TEST(ItemLocksTest, NonWaitingFormLeavesOtherItemsFreeWhenOneIsBusy) {
    const auto a = makeItem(3);
    const auto b = makeItem(7);
    struct Case {
        const char* name;
        bool aBusy;
        Mode busyMode;
    };
    const Case cases[] = {
        {"the later item is written by another task", false, Mode::writing},
        {"the earlier item is written by another task", true, Mode::writing},
        {"the later item is read by another task", false, Mode::reading},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& busy = ItemLockProbe::lock(c.aBusy ? *a : *b);
        ASSERT_TRUE(busy.tryLock(c.busyMode));
        bool ran = false;
        const auto outcome = Concurrency::runBlocking([&]() -> Task<std::optional<int>> {
            co_return Item::withLocks(Item::trying, {C::writing(a), C::writing(b)}, [&] {
                ran = true;
                return 1;
            });
        });
        EXPECT_EQ(outcome, std::nullopt);
        EXPECT_FALSE(ran);
        EXPECT_EQ(lockState(c.aBusy ? *b : *a), "free");
        busy.unlock();
    }

    // Free locks: the operation runs with both held and its value comes back.
    const auto outcome = Concurrency::runBlocking([&]() -> Task<std::optional<std::string>> {
        co_return Item::withLocks(Item::trying, {C::writing(b), C::reading(a)}, [&] {
            return describe(Item::lockState()) + " " + lockState(*b);
        });
    });
    EXPECT_EQ(outcome, "3:r 7:w write");
    EXPECT_EQ(lockState(*a), "free");
    EXPECT_EQ(lockState(*b), "free");
    // Without items the operation runs unlocked.
    EXPECT_TRUE(Item::withLocks(Item::trying, {C::reading(nullptr)}, [] {}));
}

// A nested request that would wait for the task itself stops the process
// with a message that names the item, instead of hanging.
TEST(ItemLocksDeathTest, NestedRequestThatWouldWaitForTheTaskItselfStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        bool outerWriting;
        int inner;  // 0 reading, 1 writing, 2 upgradable reading, 3 non-waiting writing
    };
    const Case cases[] = {
        {"writing inside writing", true, 1},
        {"reading inside writing", true, 0},
        {"writing inside reading", false, 1},
        {"upgradable reading inside reading", false, 2},
        {"non-waiting writing inside writing", true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                const auto item = makeItem(12);
                Concurrency::runBlocking([&]() -> Task<void> {
                    auto inner = [&]() -> Task<void> {
                        auto nothing = []() -> Task<void> { co_return; };
                        switch (c.inner) {
                            case 0:
                                co_await Item::withLocks({C::reading(item)}, nothing);
                                break;
                            case 1:
                                co_await Item::withLocks({C::writing(item)}, nothing);
                                break;
                            case 2:
                                co_await Item::withLocks({U::reading(item, true)},
                                                         [&](Item::Upgrade) { return nothing(); });
                                break;
                            default:
                                (void)Item::withLocks(Item::trying, {C::writing(item)}, [] {});
                        }
                    };
                    co_await Item::withLocks({c.outerWriting ? C::writing(item) : C::reading(item)}, inner);
                });
            },
            "Fatal error: Item <ZKFSModule.Item: 0x[0-9a-f]+> with file id 12 is held by this task for "
            "[a-z ]+; locking it again for [a-z ]+ would wait for the task itself");
    }
}

}  // namespace
}  // namespace ZKFSModule
