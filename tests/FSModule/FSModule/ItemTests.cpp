/*
 * Checks a single item: its starting values, its identity by file id, the comparison of lock
 * modes, its file handle and its lock assertions. Locks are taken through Item::withLocks, which
 * runs an operation while the task holds the item. Missing holds are reported by logging and not
 * by throwing, so those tests install a CapturingSink before the calls they check and then inspect
 * its records.
 */
#include "FSModule/FSModule/Item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "ItemTestSupport.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Logging/CapturingSink.h"

namespace ZKFSModule {
namespace {

using Concurrency::Task;
using FSKit::FSItemAttribute;
using FSKit::FSItemID;
using ItemTesting::makeItem;
using LockMode = Item::LockMode;
using Logging::Level;

// An item always stands for a file id: the host's argument-less initialiser
// is not available on the module's item.
static_assert(!std::is_default_constructible_v<Item>);
static_assert(std::is_constructible_v<Item, FSItemID>);

// A host item of another class, used to show that isEqual turns down items that are not of the
// module's type.
class OtherItem final : public FSKit::FSItem {
public:
    OtherItem() = default;
};

TEST(ItemTest, NewItemHoldsItsIdSizeFlagsAndFourEqualTimesAllNotValid) {
    // Taken before the item is made, so the item's added time cannot lie in an earlier second.
    timespec before{};
    timespec_get(&before, TIME_UTC);
    const auto item = makeItem(42);
    EXPECT_EQ(item->fileID(), FSItemID{42});
    EXPECT_EQ(item->state, Item::State::active);
    EXPECT_EQ(item->fh(), nullptr);

    const auto& attributes = *item->attributes;
    EXPECT_EQ(attributes.fileID(), FSItemID{42});
    EXPECT_EQ(attributes.size(), 0u);
    EXPECT_EQ(attributes.flags(), 0u);
    const timespec added = attributes.addedTime();
    EXPECT_GE(added.tv_sec, before.tv_sec);
    // Equality down to the nanosecond requires one clock reading shared by all four times;
    // separate readings could differ.
    for (const timespec time : {attributes.birthTime(), attributes.changeTime(), attributes.modifyTime()}) {
        EXPECT_EQ(time.tv_sec, added.tv_sec);
        EXPECT_EQ(time.tv_nsec, added.tv_nsec);
    }
    // Access time is not among the times set at creation and stays zero.
    EXPECT_EQ(attributes.accessTime().tv_sec, 0);
    // Having a value and being valid are separate: the getters above return what was set, yet none
    // of these attributes is marked valid.
    for (const auto attribute : {FSItemAttribute::fileID, FSItemAttribute::size, FSItemAttribute::flags,
                                 FSItemAttribute::addedTime, FSItemAttribute::birthTime,
                                 FSItemAttribute::changeTime, FSItemAttribute::modifyTime}) {
        EXPECT_FALSE(attributes.isValid(attribute)) << attribute.rawValue;
    }
}

TEST(ItemTest, ItemsOfOneFileIdAreEqualAndFoldAsTableKeys) {
    const auto first = makeItem(7);
    const auto second = makeItem(7);
    const auto other = makeItem(8);
    // This compares the pointers, so there really are two objects; isEqual on the next line
    // compares them as items.
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->isEqual(second.get()));
    EXPECT_EQ(first->hash(), second->hash());
    EXPECT_FALSE(first->isEqual(other.get()));

    const OtherItem stranger;
    EXPECT_FALSE(first->isEqual(nullptr));
    EXPECT_FALSE(first->isEqual(&stranger));

    // With the default functors, shared_ptr keys would be told apart by address and the table
    // would end up with three entries.
    std::unordered_map<std::shared_ptr<Item>, int, Item::Hash, Item::Equal> table;
    table[first] = 1;
    // Finds the entry of the first object and overwrites its value, 1 becoming 2, without
    // replacing the key.
    table[second] = 2;
    table[other] = 3;
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.find(first)->first, first);  // the first object stays the key
    EXPECT_EQ(table[first], 2);
}

// The upgradable flag counts for equality but not for order. Reading with and without it are
// therefore unequal while neither is less or greater, so "not less and not greater" must not be
// taken to mean equal.
TEST(ItemTest, LockModeEqualityAndOrder) {
    struct Case {
        LockMode left;
        LockMode right;
        bool equal;
        bool less;
        bool greater;
    };
    const Case cases[] = {
        {LockMode::reading(false), LockMode::reading(false), true, false, false},
        {LockMode::reading(true), LockMode::reading(true), true, false, false},
        {LockMode::reading(true), LockMode::reading(false), false, false, false},
        {LockMode::reading(false), LockMode::writing, false, true, false},
        {LockMode::reading(true), LockMode::writing, false, true, false},
        {LockMode::writing, LockMode::reading(true), false, false, true},
        {LockMode::writing, LockMode::writing, true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.left == c.right, c.equal);
        EXPECT_EQ(c.left < c.right, c.less);
        EXPECT_EQ(c.left > c.right, c.greater);
    }
}

TEST(ItemTest, FileHandleStartsWithOneOpen) {
    const Item::FileHandle handle(FSKit::FSVolumeOpenModes::read, 0x1234, 2, 7);
    EXPECT_EQ(handle.modes, FSKit::FSVolumeOpenModes::read);
    EXPECT_EQ(handle.fileDescriptor, 0x1234u);
    EXPECT_EQ(handle.flags, 2u);
    EXPECT_EQ(handle.returnedFlags, 7u);
    // The constructor is given no count; a new handle already stands for one open.
    EXPECT_EQ(handle.count, 1);
}

// Reading and writing take the handle before they lock the item, while an
// open or a close may replace it under the lock.
TEST(ItemTest, FileHandleCanBeTakenWhileAnotherTaskReplacesIt) {
    const auto item = makeItem(6);
    std::atomic<bool> done{false};
    auto replacer = Concurrency::spawn([&]() -> Task<void> {
        for (std::uint64_t round = 1; round <= 2000; ++round) {
            co_await Item::withLocks({Item::LockStateConstraint::writing(item)}, [&]() -> Task<void> {
                // Odd rounds install a handle whose descriptor is the round number and even rounds
                // clear it. The last round, 2000, is even, so the item ends without a handle, and
                // 1999 is the largest descriptor that can be seen.
                item->setFh(round % 2 ? std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::read, round, 0, 0)
                                      : nullptr);
                co_return;
            });
        }
        done = true;
    });
    std::uint64_t seen = 0;
    while (!done) {
        // Read without the item's lock, on the test thread, while the task keeps swapping the
        // handle. Null is a normal result here, since every second round clears it.
        if (const auto handle = item->fh()) {
            EXPECT_EQ(handle->fileDescriptor % 2, 1u);
            seen = std::max(seen, handle->fileDescriptor);
        }
    }
    // The flag is set inside the task, which may still be finishing when the loop ends. Waiting
    // keeps the locals it captured by reference alive until it is done.
    replacer.waitBlocking().get();
    EXPECT_EQ(item->fh(), nullptr);
    // Only an upper bound is checked, because the loop may miss any handle, or even all of them,
    // depending on timing.
    EXPECT_LE(seen, 1999u);
}

// assertLocked by what the task holds: a writing hold passes every check, an
// equal mode passes, anything else (no hold, a reading hold when writing is
// asked, a reading hold with the other upgradable flag) logs.
TEST(ItemTest, AssertLockedLogsExactlyWhenTheTaskDoesNotHoldTheItemAsAsked) {
    struct Case {
        const char* name;
        // Empty means that the check runs without taking any lock.
        std::optional<LockMode> held;
        LockMode asked;
        bool logs;
    };
    const Case cases[] = {
        {"writing hold, reading asked", LockMode::writing, LockMode::reading(false), false},
        {"writing hold, writing asked", LockMode::writing, LockMode::writing, false},
        {"reading hold, reading asked", LockMode::reading(false), LockMode::reading(false), false},
        {"upgradable hold, reading asked", LockMode::reading(true), LockMode::reading(false), true},
        {"reading hold, writing asked", LockMode::reading(false), LockMode::writing, true},
        {"no hold, writing asked", std::nullopt, LockMode::writing, true},
        {"no hold, reading asked", std::nullopt, LockMode::reading(false), true},
    };
    // The expected line contains the item's description, so private data stays on while the cases
    // run. The setting is not tied to this test's scope and has to be switched off again at the
    // end.
    Logging::setPrivateDataEnabled(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so that the record count below starts from zero.
        Logging::CapturingSink sink;
        const auto item = makeItem(3);
        Concurrency::runBlocking([&]() -> Task<void> {
            // Shared by the three branches so that the same assertion runs under each kind of
            // hold. It runs within the task that took the lock, because the hold is judged per
            // task.
            auto check = [&]() -> Task<void> {
                item->assertLocked(c.asked);
                co_return;
            };
            if (!c.held) {
                co_await check();
            } else if (c.held->isWriting()) {
                co_await Item::withLocks({Item::LockStateConstraint::writing(item)}, check);
            } else {
                // This constraint type carries the upgradable flag, and its operation is handed an
                // Upgrade. The lambda ignores it, so the hold stays a reading one during the
                // check.
                co_await Item::withLocks({Item::UpgradableLockStateConstraint::reading(item, c.held->isUpgradable())},
                                         [&](Item::Upgrade) { return check(); });
            }
        });
        const std::string line = "State of item " + item->debugDescription() + " accessed without item being locked";
        EXPECT_EQ(sink.contains(Level::error, line), c.logs) << line;
        // The count also catches unrelated messages: a passing case must log nothing at all, and a
        // failing one exactly one line.
        EXPECT_EQ(sink.records().size(), c.logs ? 1u : 0u);
    }
    Logging::setPrivateDataEnabled(false);
}

TEST(ItemTest, DebugNameChecksTheHoldItNeeds) {
    Logging::CapturingSink sink;
    const auto item = makeItem(5);
    Concurrency::runBlocking([&]() -> Task<void> {
        // Setting the name needs a writing hold, whereas a plain reading hold is enough to read it
        // back.
        co_await Item::withLocks({Item::LockStateConstraint::writing(item)}, [&]() -> Task<void> {
            item->setDebugName(FSKit::FSFileName("name"));
            co_return;
        });
        co_await Item::withLocks({Item::LockStateConstraint::reading(item)}, [&]() -> Task<void> {
            EXPECT_EQ(item->debugName(), FSKit::FSFileName("name"));
            co_return;
        });
    });
    EXPECT_TRUE(sink.records().empty());

    // Outside any lock both log, and both still do their work.
    item->setDebugName(FSKit::FSFileName("other"));
    EXPECT_EQ(item->debugName(), FSKit::FSFileName("other"));
    // One record comes from the setter and one from the getter; the sink was still empty before
    // these two calls.
    EXPECT_EQ(sink.records().size(), 2u);
}

}  // namespace
}  // namespace ZKFSModule
