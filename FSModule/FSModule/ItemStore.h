#pragma once
// The items a volume has handed to the host, by file id, with the number of
// times each was handed out.
//
// The store makes every item, so one file id has one item object while it is
// in the store; it gives reclaiming the count that FUSE_FORGET returns; and it
// lets synchronisation visit every known item.
//
// `get`, `remove` and the snapshot of `forEach` run under one short lock (they
// may be called from any task or thread). An initialiser runs under that lock
// and under the new item's writing lock: it is synchronous, short, never
// waits and never calls back into the store. The bodies of `forEach` run
// without the store's lock, concurrently, and take their own item locks.

#include <cstdint>
#include <exception>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FSModule/Foundation/Concurrency/Protected.h"
#include "FSModule/FSModule/Item.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskGroup.h"

namespace ZKFSModule {

class Item::Store {
public:
    class Error final : public std::exception {
    public:
        enum Case { itemNotFound };

        Error(Case value) noexcept : case_(value) {}
        Case value() const noexcept { return case_; }
        const char* what() const noexcept override { return "Item.Store.Error.itemNotFound"; }
        friend bool operator==(const Error& left, const Error& right) noexcept { return left.case_ == right.case_; }

    private:
        Case case_;
    };

    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// The item of `id`, counting one more lookup. An item already in the
    /// store is returned as it is (the initialiser does not run). Otherwise a
    /// new item is made, `initializer(Item&)` runs on it while the task holds
    /// it for writing (its table says so, merged with what the task already
    /// holds), and it enters the store with one lookup. An error of the
    /// initialiser leaves the store unchanged and is rethrown.
    template <class Initializer>
    std::shared_ptr<Item> get(FSKit::FSItemID id, Initializer&& initializer) {
        return table_.withLock([&](Table& table) {
            if (auto found = table.find(id); found != table.end()) {
                ++found->second.lookups;
                return found->second.item;
            }
            auto item = std::make_shared<Item>(id);
            const bool ran = Item::withLocks(Item::trying, {LockStateConstraint::writing(item)},
                                             [&] { initializer(*item); });
            if (!ran) {
                newItemAlreadyLocked();
            }
            table.emplace(id, Entry{item, 1});
            return item;
        });
    }

    /// Takes the entry of the item's file id out of the store, whatever
    /// object it holds, and returns its lookup count. Throws `itemNotFound`
    /// when there is none.
    std::int64_t remove(const Item& item);

    /// Runs `body(std::shared_ptr<Item>)` (returning Task<void>) for each item
    /// in the store when the call starts, all concurrently, each in a child
    /// task. The first error cancels the other bodies and is rethrown once all
    /// have ended. Items added later are not visited; items removed later
    /// still are.
    template <class Body>
    Concurrency::Task<void> forEach(Body body) {
        std::vector<std::shared_ptr<Item>> items = snapshot();
        if (items.empty()) {
            co_return;
        }
        co_await Concurrency::withThrowingTaskGroup<void>(
            [&items, &body](Concurrency::TaskGroup<void>& group) -> Concurrency::Task<void> {
                for (auto& item : items) {
                    group.addTask([&body, item]() -> Concurrency::Task<void> { co_await body(item); });
                }
                co_await group.waitForAll();
            });
    }

private:
    struct Entry {
        std::shared_ptr<Item> item;
        std::int64_t lookups;
    };
    using Table = std::unordered_map<FSKit::FSItemID, Entry>;

    std::vector<std::shared_ptr<Item>> snapshot();
    [[noreturn]] static void newItemAlreadyLocked();

    ZKFoundation::Protected<Table> table_{Table{}};
};

}  // namespace ZKFSModule
