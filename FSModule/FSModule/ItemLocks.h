#pragma once
// Per-item locks: `Item::withLocks` takes the locks of the items an operation
// touches, records them in a table bound to the running task, runs the
// operation and releases them. Included by Item.h; include that.
//
// Three forms, one implementation:
//
//   co_await Item::withLocks({Item::LockStateConstraint::writing(directory),
//                             Item::LockStateConstraint::writing(item)},
//                            [&]() -> Task<T> { ... });
//   co_await Item::withLocks({Item::UpgradableLockStateConstraint::reading(item, true)},
//                            [&](Item::Upgrade upgrade) -> Task<T> { co_await upgrade(); ... });
//   Item::withLocks(Item::trying, {Item::LockStateConstraint::writing(item)}, [&] { ... });
//
// What a call does:
// - Constraints without an item are dropped. The rest fold, in list order,
//   into a lock set keyed by file id: a later constraint on an item already
//   present replaces its mode, and the first object of that file id stays
//   the key (only its lock is taken). No constraint left: the operation runs
//   at once, unlocked, and the task's table is left as it is.
// - Locks are taken one after another in ascending file id, each waiting as
//   long as needed, and released in the reverse order when the operation
//   returns or throws. Every call takes them in that order, so calls that
//   lock several items never wait for each other in a cycle.
// - While the operation runs, `Item::lockState()` is the lock set merged
//   with the table the task already had: an item in both is `writing` when
//   either says so, else keeps the enclosing call's mode. Tasks started
//   inside that inherit task-local values see the table too. Afterwards the
//   previous table is in force again.
// - The operation's value is returned and its error rethrown unchanged.
//
// Upgradable form: an item asked for as `reading(item, true)` is first
// locked for reading and the operation receives a real upgrade function.
// Calling it (at most once, before any effect that must not happen twice)
// makes each such lock the writer: at once when the task is its only reader,
// else after the other readers leave. When another reader already waits to
// upgrade the same lock the upgrade is refused; the operation must let that
// error pass, this first attempt is abandoned (its locks released, which lets
// the other upgrader finish), and the operation runs again from the start
// holding those items for writing. The caller sees only the second run's
// outcome; the refusal never leaves `withLocks`. The table keeps saying
// `reading(upgradable: true)` for such items, upgraded or not. An upgrade
// waits while the call holds its other locks, and a reader of the upgraded
// item may itself be waiting for one of those: ask for an upgradable read on
// a call of that one item only (as the module does).
//
// Non-waiting form: synchronous and never suspends. Each lock is tried in
// the same order; when one is busy, those taken are released in reverse, the
// operation does not run and the call returns nothing (false for an operation
// without value). It cannot ask for upgradable reads. The item store runs it
// under its own lock, on brand-new items.
//
// Locks are not re-entrant. A task may ask again, inside an operation, for an
// item it holds only when both holds are plain reads; any other nested
// request for an item in the task's table (writing inside anything, anything
// inside writing, an upgradable read where an upgrade would wait for the
// task's own share) would wait for the task itself and is a fatal stop that
// names the item. Nested calls on items the task does not hold are fine:
// they take their locks after the enclosing call's, which is safe for the
// module's one such use, locking a brand-new item that no other task can know
// yet.

#include <array>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Concurrency/Task.h"
#include "Platform/Concurrency/TaskLocal.h"

namespace ZKFSModule {

class Item::LockTable {
public:
    struct Entry {
        std::shared_ptr<Item> item;
        LockMode mode = LockMode::reading();
    };

    LockTable() noexcept {}
    LockTable(const LockTable& other);
    LockTable(LockTable&& other) noexcept;
    LockTable& operator=(const LockTable&) = delete;
    LockTable& operator=(LockTable&&) = delete;
    ~LockTable();

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    /// The entries, in ascending file id.
    const Entry* begin() const noexcept { return data(); }
    const Entry* end() const noexcept { return data() + size_; }

    /// The mode the table holds `item` in (by file id), if any.
    std::optional<LockMode> mode(const Item& item) const noexcept;

    /// Gives `item` the mode `mode`: a new entry, or a new mode for the entry
    /// of the same file id (whose item stays the key).
    void set(std::shared_ptr<Item> item, LockMode mode);

    /// `set` merged into `current`: an item of only one keeps its mode; an
    /// item of both is writing when either says so, else keeps `current`'s.
    static LockTable merging(const LockTable& current, const LockTable& set);

private:
    static constexpr std::size_t inlineCapacity = 4;  // a rename names four items

    Entry* data() noexcept { return spilled_.empty() ? inline_.entries : spilled_.data(); }
    const Entry* data() const noexcept { return spilled_.empty() ? inline_.entries : spilled_.data(); }

    // Up to four entries live here, constructed only as far as `size_`
    // says (a table is made for every call, most often for one item); more
    // move to `spilled_`, which then holds them all.
    union Inline {
        Inline() noexcept {}
        ~Inline() {}
        Entry entries[inlineCapacity];
    } inline_;
    std::vector<Entry> spilled_;
    std::size_t size_ = 0;
};

/// One item and the mode wanted; an absent item is ignored.
class Item::LockStateConstraint {
public:
    static LockStateConstraint reading(std::shared_ptr<Item> item) noexcept {
        return {std::move(item), LockMode::reading()};
    }
    static LockStateConstraint writing(std::shared_ptr<Item> item) noexcept {
        return {std::move(item), LockMode::writing};
    }

private:
    friend class Item;
    LockStateConstraint(std::shared_ptr<Item> item, LockMode mode) noexcept : item_(std::move(item)), mode_(mode) {}
    // A call's list holds copies made for that call alone, and the call
    // takes their items (an initializer list gives only const access).
    mutable std::shared_ptr<Item> item_;
    LockMode mode_;
};

/// One item and the mode wanted, where reading may be upgradable.
class Item::UpgradableLockStateConstraint {
public:
    static UpgradableLockStateConstraint reading(std::shared_ptr<Item> item, bool upgradable) noexcept {
        return {std::move(item), LockMode::reading(upgradable)};
    }
    static UpgradableLockStateConstraint writing(std::shared_ptr<Item> item) noexcept {
        return {std::move(item), LockMode::writing};
    }

private:
    friend class Item;
    UpgradableLockStateConstraint(std::shared_ptr<Item> item, LockMode mode) noexcept
        : item_(std::move(item)), mode_(mode) {}
    mutable std::shared_ptr<Item> item_;  // taken by the call, as above
    LockMode mode_;
};

/// The upgrade function an upgradable operation receives: `co_await
/// upgrade()`. Does nothing in a call without upgradable reads and in the
/// second attempt.
class Item::Upgrade {
public:
    Upgrade() = default;
    Concurrency::Task<void> operator()() const;

private:
    friend struct Item::Locking;
    explicit Upgrade(const LockTable* set) noexcept : set_(set) {}
    const LockTable* set_ = nullptr;
};

// The implementation behind the three forms.
struct Item::Locking {
    using Entry = LockTable::Entry;

    /// Thrown by a refused upgrade; ends the first attempt. Never leaves
    /// `withLocks`.
    struct LockUpgradeError {
        enum Case { lockUpgradeFailed };
        Case value = lockUpgradeFailed;
    };

    static const Concurrency::TaskLocal<LockTable>& lockState();

    /// Stops the process when the running task's table already holds an item
    /// of `set` in a way that makes taking it again wait for the task itself.
    static void checkNotHeldByTask(const LockTable& current, const LockTable& set);
    /// The lock mode an entry is taken in for an attempt.
    static ZKFoundation::AsyncReadWriteLock::Mode lockMode(LockMode mode, bool upgrade) noexcept {
        return mode.isWriting() || (upgrade && mode.isUpgradable()) ? ZKFoundation::AsyncReadWriteLock::Mode::writing
                                                                    : ZKFoundation::AsyncReadWriteLock::Mode::reading;
    }
    static ZKFoundation::AsyncReadWriteLock& lockOf(const Entry& entry) noexcept { return entry.item->lock_; }
    /// Releases the first `count` locks of `set`, last first.
    static void release(const LockTable& set, std::size_t count) noexcept;
    /// Tries every lock of `set` in order; on a busy one releases those taken.
    static bool tryAcquire(const LockTable& set);
    /// The table to bind while the operation of `set` runs, given the
    /// task's table `current`.
    static LockTable bound(const LockTable& current, const LockTable& set) {
        return current.empty() ? LockTable(set) : LockTable::merging(current, set);
    }

    struct Releaser {
        const LockTable& set;
        std::size_t count = 0;
        ~Releaser() { release(set, count); }
    };

    // One attempt: acquire in order, bind, run, then unbind and release in
    // reverse. The table's scope is made after the releaser, so it ends
    // first.
    template <class T, class Operation>
    static Concurrency::Task<T> attempt(const LockTable& set, bool upgrade, Operation& operation, Upgrade handler) {
        const LockTable& current = lockState().get();
        checkNotHeldByTask(current, set);
        Releaser releaser{set};
        for (const Entry& entry : set) {
            co_await lockOf(entry).lock(lockMode(entry.mode, upgrade));
            ++releaser.count;
        }
        const auto scope = lockState().bind(bound(current, set));
        co_return co_await operation(handler);
    }

    // A call with upgradable reads: a first attempt, and after a refused
    // upgrade a second one as the writer.
    template <class T, class Operation>
    static Concurrency::Task<T> lockedUpgradable(LockTable set, Operation operation) {
        try {
            co_return co_await attempt<T>(set, false, operation, Upgrade(&set));
        } catch (const LockUpgradeError&) {
            // Abandoned; its locks are free again. Run again as the writer.
        }
        co_return co_await attempt<T>(set, true, operation, Upgrade());
    }

    // Every other call: one attempt, in this frame, which is made for every
    // item operation and so kept small (a frame this size is recycled by the
    // allocator's per-thread cache). The table is bound before the locks are
    // taken and unbound after they are released: nothing of the task runs in
    // between, and a task holding no other item binds the lock set itself,
    // which the locks are then taken and released from, instead of a copy.
    template <class T, class Operation>
    static Concurrency::Task<T> locked(LockTable set, Operation operation) {
        if (set.empty()) {
            co_return co_await operation();
        }
        const LockTable& current = lockState().get();
        checkNotHeldByTask(current, set);
        const bool bindsSet = current.empty() && Concurrency::currentJob() != nullptr;
        const auto scope = lockState().bind(bindsSet ? std::move(set) : bound(current, set));
        const LockTable& taken = bindsSet ? *scope.value() : set;
        Releaser releaser{taken};
        for (const Entry& entry : taken) {
            co_await lockOf(entry).lock(lockMode(entry.mode, false));
            ++releaser.count;
        }
        co_return co_await operation();
    }
};

template <class Operation>
auto Item::withLocks(std::initializer_list<LockStateConstraint> constraints, Operation operation) {
    using T = Concurrency::detail::TaskValueOf<Operation>;
    LockTable set;
    for (const auto& constraint : constraints) {
        if (constraint.item_) {
            set.set(std::move(constraint.item_), constraint.mode_);
        }
    }
    return Locking::locked<T>(std::move(set), std::move(operation));
}

template <class Operation>
auto Item::withLocks(std::initializer_list<UpgradableLockStateConstraint> constraints, Operation operation) {
    using T = typename std::invoke_result_t<Operation&, Upgrade>::ValueType;
    LockTable set;
    bool upgradable = false;
    for (const auto& constraint : constraints) {
        if (constraint.item_) {
            set.set(std::move(constraint.item_), constraint.mode_);
            upgradable = upgradable || constraint.mode_.isUpgradable();
        }
    }
    if (upgradable) {
        return Locking::lockedUpgradable<T>(std::move(set), std::move(operation));
    }
    return Locking::locked<T>(std::move(set), [operation = std::move(operation)]() mutable {
        return operation(Upgrade());
    });
}

template <class Operation>
auto Item::withLocks(Trying, std::initializer_list<LockStateConstraint> constraints, Operation&& operation) {
    using R = std::invoke_result_t<Operation&>;
    using Outcome = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    LockTable set;
    for (const auto& constraint : constraints) {
        if (constraint.item_) {
            set.set(std::move(constraint.item_), constraint.mode_);
        }
    }
    auto runOperation = [&]() -> Outcome {
        if constexpr (std::is_void_v<R>) {
            operation();
            return true;
        } else {
            return Outcome(operation());
        }
    };
    if (set.empty()) {
        return runOperation();
    }
    const LockTable& current = Locking::lockState().get();
    Locking::checkNotHeldByTask(current, set);
    if (!Locking::tryAcquire(set)) {
        return Outcome();
    }
    Locking::Releaser releaser{set, set.size()};
    const auto scope = Locking::lockState().bind(Locking::bound(current, set));
    return runOperation();
}

}  // namespace ZKFSModule
