/*
 * Drives the item store through get, remove and forEach and pins down the entry they share: one
 * object per file id, together with a count of lookups. get runs its initializer only when it
 * makes an object, while remove finds the entry by the file id of the item passed in and returns
 * the lookups counted so far. The forEach tests run inside runBlocking because the bodies are
 * tasks, and they keep their tallies in atomics because those bodies overlap.
 */
#include "FSModule/FSModule/ItemStore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "AsyncGate.h"
#include "ItemTestSupport.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Logging/CapturingSink.h"

namespace ZKFSModule {
namespace {

using Concurrency::Task;
using FSKit::FSItemID;

TEST(ItemStoreTest, GetReturnsOneObjectPerIdAndCountsLookups) {
    Item::Store store;
    int initialised = 0;
    auto initializer = [&](Item& item) {
        ++initialised;
        item.attributes->setParentID(FSItemID::parentOfRoot);
    };
    const auto first = store.get(FSItemID{2}, initializer);
    const auto second = store.get(FSItemID{2}, initializer);
    EXPECT_EQ(first, second);
    EXPECT_EQ(initialised, 1);
    EXPECT_EQ(first->attributes->parentID(), FSItemID::parentOfRoot);
    // The count covers both the get that made the item and the one that found it, hence 2 although
    // the initializer ran once.
    EXPECT_EQ(store.remove(*first), 2);

    // Gone: the next get makes a new object, equal by file id, with one lookup.
    const auto third = store.get(FSItemID{2}, initializer);
    EXPECT_NE(third, first);
    EXPECT_TRUE(third->isEqual(first.get()));
    EXPECT_EQ(initialised, 2);
    // Removing by the old object removes the entry of its id, whatever object it holds.
    EXPECT_EQ(store.remove(*first), 1);
}

TEST(ItemStoreTest, RemoveOfAnIdNotInTheStoreThrowsAndChangesNothing) {
    Item::Store store;
    const auto kept = store.get(FSItemID{4}, [](Item&) {});
    // Built directly, not through get, so the store has no entry for id 5.
    const Item stranger(FSItemID{5});
    try {
        store.remove(stranger);
        FAIL() << "no error";
    } catch (const Item::Store::Error& error) {
        EXPECT_EQ(error, Item::Store::Error::itemNotFound);
    }
    EXPECT_EQ(store.remove(*kept), 1);
}

TEST(ItemStoreTest, FailingInitializerLeavesTheStoreWithoutTheId) {
    Item::Store store;
    // The initializer only receives a reference, and the object behind it never reaches the
    // caller. A separate item with the same id therefore serves as the key for the remove below,
    // which works because removal goes by id.
    std::shared_ptr<Item> failed;
    EXPECT_THROW(store.get(FSItemID{9},
                           [&](Item& item) {
                               failed = std::make_shared<Item>(item.fileID());
                               throw std::runtime_error("reply did not convert");
                           }),
                 std::runtime_error);
    EXPECT_THROW(store.remove(*failed), Item::Store::Error);

    int initialised = 0;
    // The initializer has to run again here; a half-made entry left by the throw would be returned
    // without it and leave the counter at 0.
    const auto item = store.get(FSItemID{9}, [&](Item&) { ++initialised; });
    EXPECT_EQ(initialised, 1);
    EXPECT_EQ(ItemTesting::lockState(*item), "free");  // the failed attempt left no lock behind
    EXPECT_EQ(store.remove(*item), 1);
}

TEST(ItemStoreTest, InitializerRunsWithTheNewItemHeldForWriting) {
    Logging::CapturingSink sink;
    Item::Store store;
    Concurrency::runBlocking([&]() -> Task<void> {
        store.get(FSItemID{3}, [](Item& item) {
            // Both this check and setDebugName log an error when the task lacks the writing hold,
            // so the empty sink at the end is the proof that get took the lock first.
            item.assertLocked(Item::LockMode::writing);
            item.setDebugName(FSKit::FSFileName("new"));
        });
        // Nothing is awaited here; this statement is what makes the lambda a coroutine.
        co_return;
    });
    EXPECT_TRUE(sink.records().empty());
}

TEST(ItemStoreTest, ForEachOnAnEmptyStoreReturnsAtOnce) {
    Item::Store store;
    int bodies = 0;
    Concurrency::runBlocking([&]() -> Task<void> {
        co_await store.forEach([&](std::shared_ptr<Item>) -> Task<void> {
            ++bodies;
            co_return;
        });
    });
    EXPECT_EQ(bodies, 0);
}

TEST(ItemStoreTest, ForEachVisitsTheSnapshotConcurrently) {
    Item::Store store;
    for (std::uint64_t id = 2; id < 10; ++id) {
        store.get(FSItemID{id}, [](Item&) {});
    }
    // One bit per file id: ids 2 to 9 set bits 2 to 9, which gives 0x3FC.
    std::atomic<std::uint64_t> visited{0};
    std::atomic<int> running{0};
    std::atomic<int> together{0};
    VornexTest::AsyncGate allStarted;
    Concurrency::runBlocking([&]() -> Task<void> {
        co_await store.forEach([&](std::shared_ptr<Item> item) -> Task<void> {
            visited.fetch_or(std::uint64_t{1} << item->fileID().rawValue);
            // Every body waits until all eight run at once: they do not run
            // one after another.
            if (running.fetch_add(1) + 1 == 8) {
                allStarted.open();
            }
            co_await allStarted.wait();
            // Counts bodies that got past the gate. The mask cannot show an id visited twice, but
            // this count would then exceed 8.
            together.fetch_add(1);
            // Items added meanwhile are not visited.
            store.get(FSItemID{item->fileID().rawValue + 100}, [](Item&) {});
        });
    });
    EXPECT_EQ(visited.load(), 0x3FCu);
    EXPECT_EQ(together.load(), 8);
}

// The first error cancels the other bodies and is thrown once all have ended.
TEST(ItemStoreTest, ForEachErrorCancelsTheOtherBodiesAndIsRethrownAfterAllEnd) {
    Item::Store store;
    for (std::uint64_t id = 2; id < 8; ++id) {
        store.get(FSItemID{id}, [](Item&) {});
    }
    std::atomic<int> cancelled{0};
    std::atomic<int> ended{0};
    try {
        Concurrency::runBlocking([&]() -> Task<void> {
            co_await store.forEach([&](std::shared_ptr<Item> item) -> Task<void> {
                // The destructor runs on every way out of the body, whether by the error or by
                // cancellation, so the count shows how many bodies have really ended.
                struct End {
                    std::atomic<int>& ended;
                    ~End() { ended.fetch_add(1); }
                } end{ended};
                if (item->fileID() == FSItemID{5}) {
                    throw std::runtime_error("sync failed");
                }
                try {
                    // Far longer than a test run, so in practice only cancellation can end this
                    // wait.
                    co_await Concurrency::sleep(std::chrono::hours(1));
                } catch (const Concurrency::CancellationError&) {
                    cancelled.fetch_add(1);
                    // Passed on so that the cancelled bodies fail too; forEach must still report
                    // the first error and not one of these.
                    throw;
                }
            });
        });
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "sync failed");
    }
    // Of the six ids 2 to 7, id 5 throws and the other five are cancelled. Reading 6 ended bodies
    // right after the catch shows that none was still running when the error came out.
    EXPECT_EQ(cancelled.load(), 5);
    EXPECT_EQ(ended.load(), 6);
}

}  // namespace
}  // namespace ZKFSModule
