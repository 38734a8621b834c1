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
        // Borrowed (counting no reference) in a call's own table; a copy of
        // a table holds a reference.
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
    void set(std::shared_ptr<Item> item, LockMode mode) {
        // Most calls name one item, or items already in ascending file id.
        if (spilled_.empty() && size_ < inlineCapacity &&
            (size_ == 0 || inline_.entries[size_ - 1].item->fileID_ < item->fileID_)) {
            std::construct_at(&inline_.entries[size_], Entry{std::move(item), mode});
            ++size_;
            return;
        }
        insert(std::move(item), mode);
    }

    /// `set` merged into `current`: an item of only one keeps its mode; an
    /// item of both is writing when either says so, else keeps `current`'s.
    static LockTable merging(const LockTable& current, const LockTable& set);

private:
    static constexpr std::size_t inlineCapacity = 4;  // a rename names four items

    void insert(std::shared_ptr<Item> item, LockMode mode);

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

// How a constraint holds its item. A named reference (an lvalue) is
// borrowed: the constraint points at the item without counting a reference,
// and whoever holds that reference keeps the item alive until the call
// returns (the caller's variable, which the expression awaiting the call
// outlives; do not reset it inside the operation). A temporary is taken over.
// Either way the call's own table needs no reference count of its own; a
// copy of it (for a task started inside the operation, which may outlive the
// call) holds a reference to each item.
namespace detail {
inline std::shared_ptr<Item> borrowedItem(const std::shared_ptr<Item>& item) noexcept {
    return std::shared_ptr<Item>(std::shared_ptr<Item>(), item.get());
}
}  // namespace detail

/// One item and the mode wanted; an absent item is ignored.
class Item::LockStateConstraint {
public:
    static LockStateConstraint reading(const std::shared_ptr<Item>& item) noexcept {
        return {detail::borrowedItem(item), LockMode::reading()};
    }
    static LockStateConstraint reading(std::shared_ptr<Item>&& item) noexcept {
        return {std::move(item), LockMode::reading()};
    }
    static LockStateConstraint writing(const std::shared_ptr<Item>& item) noexcept {
        return {detail::borrowedItem(item), LockMode::writing};
    }
    static LockStateConstraint writing(std::shared_ptr<Item>&& item) noexcept {
        return {std::move(item), LockMode::writing};
    }

private:
    friend class Item;
    LockStateConstraint(std::shared_ptr<Item> item, LockMode mode) noexcept : item_(std::move(item)), mode_(mode) {}
    // A call's list holds constraints made for that call alone, and the call
    // takes their items (an initializer list gives only const access).
    mutable std::shared_ptr<Item> item_;
    LockMode mode_;
};

/// One item and the mode wanted, where reading may be upgradable.
class Item::UpgradableLockStateConstraint {
public:
    static UpgradableLockStateConstraint reading(const std::shared_ptr<Item>& item, bool upgradable) noexcept {
        return {detail::borrowedItem(item), LockMode::reading(upgradable)};
    }
    static UpgradableLockStateConstraint reading(std::shared_ptr<Item>&& item, bool upgradable) noexcept {
        return {std::move(item), LockMode::reading(upgradable)};
    }
    static UpgradableLockStateConstraint writing(const std::shared_ptr<Item>& item) noexcept {
        return {detail::borrowedItem(item), LockMode::writing};
    }
    static UpgradableLockStateConstraint writing(std::shared_ptr<Item>&& item) noexcept {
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

    static const Concurrency::TaskLocal<LockTable>& lockState() noexcept { return lockStateKey; }
    static inline const Concurrency::TaskLocal<LockTable> lockStateKey{};

    /// Stops the process when the running task's table already holds an item
    /// of `set` in a way that makes taking it again wait for the task itself.
    static void checkNotHeldByTask(const LockTable& current, const LockTable& set) {
        if (!current.empty()) {
            checkNotHeld(current, set);
        }
    }
    static void checkNotHeld(const LockTable& current, const LockTable& set);
    /// The lock mode an entry is taken in for an attempt.
    static ZKFoundation::AsyncReadWriteLock::Mode lockMode(LockMode mode, bool upgrade) noexcept {
        return mode.isWriting() || (upgrade && mode.isUpgradable()) ? ZKFoundation::AsyncReadWriteLock::Mode::writing
                                                                    : ZKFoundation::AsyncReadWriteLock::Mode::reading;
    }
    static ZKFoundation::AsyncReadWriteLock& lockOf(const Entry& entry) noexcept { return entry.item->lock_; }
    /// Releases the first `count` locks of `set`, last first.
    static void release(const LockTable& set, std::size_t count) noexcept {
        const Entry* entries = set.begin();
        while (count > 0) {
            --count;
            lockOf(entries[count]).unlock();
        }
    }
    /// Tries the locks of `set` from the `taken`th on, in order, counting
    /// each one taken in `taken`; stops at the first busy one (false).
    static bool tryAcquire(const LockTable& set, std::size_t& taken) {
        const Entry* entries = set.begin();
        for (; taken < set.size(); ++taken) {
            if (!lockOf(entries[taken]).tryLock(lockMode(entries[taken].mode, false))) {
                return false;
            }
        }
        return true;
    }

    /// The task's table while the operation of `set` runs: `set` itself when
    /// the task holds nothing else (no copy is made), else `set` merged with
    /// what it holds. Begun before the locks are taken; ended after they are
    /// released.
    class BoundTable {
    public:
        void begin(const LockTable& current, const LockTable& set) {
            if (current.empty()) {
                binding_.begin(lockState(), set);
            } else {
                beginMerged(current, set);
            }
        }
        void end() noexcept {
            binding_.end();
            merged_.reset();
        }

    private:
        void beginMerged(const LockTable& current, const LockTable& set);

        std::unique_ptr<LockTable> merged_;  // only inside an enclosing call
        Concurrency::TaskLocal<LockTable>::Binding binding_;
    };

    struct Releaser {
        const LockTable& set;
        std::size_t count = 0;
        ~Releaser() { release(set, count); }
    };

    // One attempt of an upgradable call, in a frame of its own: bind, acquire
    // in order, run, then release in reverse and unbind.
    template <class T, class Operation>
    static Concurrency::Task<T> attempt(const LockTable& set, bool upgrade, Operation& operation, Upgrade handler) {
        const LockTable& current = lockState().get();
        checkNotHeldByTask(current, set);
        BoundTable table;
        table.begin(current, set);
        Releaser releaser{set};
        for (const Entry& entry : set) {
            co_await lockOf(entry).lock(lockMode(entry.mode, upgrade));
            ++releaser.count;
        }
        co_return co_await operation(handler);
    }

    // A call with upgradable reads: a first attempt, and after a refused
    // upgrade a second one as the writer.
    template <class T, class Operation>
    static Concurrency::Task<T> lockedUpgradable(const LockTable& set, Operation& operation) {
        try {
            co_return co_await attempt<T>(set, false, operation, Upgrade(&set));
        } catch (const LockUpgradeError&) {
            // Abandoned; its locks are free again. Run again as the writer.
        }
        co_return co_await attempt<T>(set, true, operation, Upgrade());
    }

    template <class T, class Operation, bool passesUpgrade>
    class Call;
};

// What the waiting forms return: `co_await` it, in the expression that made
// it. Awaited, it lives in the caller's frame and does its work there: it
// binds the task's table, takes the locks that are free at once, and starts
// the operation's own task with the caller as its continuation, so a call
// whose locks are free makes no frame of its own. A lock that is busy is
// waited for in a small frame that takes the rest in order and then runs the
// operation; an upgradable call runs its attempts in a frame of their own.
// The locks are released and the table unbound when the caller resumes,
// before it sees the operation's value or error (on the caller's executor:
// an operation that ends elsewhere holds its locks until the caller is back).
template <class T, class Operation, bool passesUpgrade>
class [[nodiscard]] Item::Locking::Call {
public:
    template <class Constraint>
    Call(std::initializer_list<Constraint> constraints, Operation&& operation) : operation_(std::move(operation)) {
        for (const auto& constraint : constraints) {
            if (constraint.item_) {
                upgradable_ = upgradable_ || (constraint.mode_.isUpgradable() && !constraint.mode_.isWriting());
                set_.set(std::move(constraint.item_), constraint.mode_);
            }
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // Ends what is still held after an error out of `await_suspend`, or when
    // the caller's frame is destroyed before the call resumed it.
    ~Call() { finish(); }

    bool await_ready() const noexcept { return false; }

    bool await_suspend(std::coroutine_handle<> caller) {
        if (set_.empty()) {
            inner_ = invoke(Upgrade());
        } else if (upgradable_) {
            if constexpr (passesUpgrade) {  // only its constraints can be upgradable
                inner_ = lockedUpgradable<T>(set_, operation_);
            }
        } else {
            const LockTable& current = lockState().get();
            checkNotHeldByTask(current, set_);
            table_.begin(current, set_);
            inner_ = tryAcquire(set_, taken_) ? invoke(Upgrade()) : acquireThenInvoke(*this);
        }
        return std::move(inner_).operator co_await().await_suspend(caller);
    }

    T await_resume() {
        Finish finish{*this};
        return std::move(inner_).operator co_await().await_resume();
    }

    /// Awaited like the call itself, but gives the operation's outcome as a
    /// result instead of throwing its error (`Concurrency::settled` of a
    /// task): an error answer on a busy path (a name that is not there)
    /// crosses the locks without being thrown. The call is the temporary of
    /// the awaiting expression, which lives until that expression ends.
    auto settled() && {
        struct Settled {
            Call& call;
            bool await_ready() const noexcept { return false; }
            bool await_suspend(std::coroutine_handle<> caller) { return call.await_suspend(caller); }
            Concurrency::Result<T> await_resume() {
                Finish finish{call};
                // The operation's frame goes with this statement, before the
                // locks (the same order as `finish`).
                return Concurrency::settled(std::move(call.inner_)).await_resume();
            }
        };
        return Settled{*this};
    }

private:
    struct Finish {
        Call& call;
        ~Finish() { call.finish(); }
    };

    Concurrency::Task<T> invoke(Upgrade handler) {
        if constexpr (passesUpgrade) {
            return operation_(handler);
        } else {
            return operation_();
        }
    }

    // A lock was busy: take it and the rest in order, waiting as long as
    // needed, then run the operation.
    static Concurrency::Task<T> acquireThenInvoke(Call& call) {
        const Entry* entries = call.set_.begin();
        while (call.taken_ < call.set_.size()) {
            co_await lockOf(entries[call.taken_]).lock(lockMode(entries[call.taken_].mode, false));
            ++call.taken_;
        }
        co_return co_await call.invoke(Upgrade());
    }

    // The operation's frame goes first, then the locks are released in
    // reverse order and the table unbound.
    void finish() noexcept {
        if (inner_.isValid()) {
            inner_ = Concurrency::Task<T>();
        }
        release(set_, std::exchange(taken_, 0));
        table_.end();
    }

    LockTable set_;
    Operation operation_;
    Concurrency::Task<T> inner_;
    std::size_t taken_ = 0;
    bool upgradable_ = false;
    BoundTable table_;
};

template <class Operation>
auto Item::withLocks(std::initializer_list<LockStateConstraint> constraints, Operation operation) {
    using T = Concurrency::detail::TaskValueOf<Operation>;
    return Locking::Call<T, Operation, false>(constraints, std::move(operation));
}

template <class Operation>
auto Item::withLocks(std::initializer_list<UpgradableLockStateConstraint> constraints, Operation operation) {
    using T = typename std::invoke_result_t<Operation&, Upgrade>::ValueType;
    return Locking::Call<T, Operation, true>(constraints, std::move(operation));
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
    std::size_t taken = 0;
    if (!Locking::tryAcquire(set, taken)) {
        Locking::release(set, taken);
        return Outcome();
    }
    Locking::Releaser releaser{set, taken};
    Locking::BoundTable table;  // ends before the releaser runs
    table.begin(current, set);
    return runOperation();
}

}  // namespace ZKFSModule
