/*
 * Implements item identity, the lock table and the steps of locking that need no template. A
 * `withLocks` call folds its constraints into a table sorted by file id, checks it against the
 * table the task already has, binds it (merged if need be) and takes the locks in table order.
 * `assertLocked` later reads that bound table, not the lock itself. The sorting done by `insert`
 * is therefore what keeps the lock order the same in every call.
 */
#include "FSModule/FSModule/Item.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <memory>
#include <functional>
#include <string>
#include <utility>

#include "FSModule/Common/Loggers.h"
#include "Platform/Base/Fatal.h"

namespace ZKFSModule {

Item::Item(FSKit::FSItemID fileID)
    : attributes(std::make_shared<FSKit::FSItemAttributes>()), fileID_(fileID) {
    attributes->setFileID(fileID);
    attributes->setSize(0);
    attributes->setFlags(0);
    timespec now{};
    timespec_get(&now, TIME_UTC);
    attributes->setAddedTime(now);
    attributes->setBirthTime(now);
    attributes->setChangeTime(now);
    attributes->setModifyTime(now);
    // Nothing is known of the node until a FUSE reply is applied.
    attributes->invalidateAllProperties();
}

bool Item::isEqual(const FSKit::FSItem* other) const noexcept {
    // Null and items of another class both fail the cast and compare unequal.
    const auto* item = dynamic_cast<const Item*>(other);
    return item != nullptr && item->fileID_ == fileID_;
}

std::size_t Item::hash() const noexcept {
    return std::hash<FSKit::FSItemID>{}(fileID_);
}

void Item::assertLocked(LockMode mode) const {
    const auto held = lockState().mode(*this);
    // A writing hold passes every check. A reading hold must match exactly, flag included:
    // `reading(true)` does not satisfy a check for `reading()`.
    if (held && (held->isWriting() || *held == mode)) {
        return;
    }
    Logger::fsModule().error("State of item %s accessed without item being locked", debugDescription());
}

std::optional<FSKit::FSFileName> Item::debugName() const {
    assertLocked(LockMode::reading());
    return debugName_;
}

void Item::setDebugName(std::optional<FSKit::FSFileName> name) {
    assertLocked(LockMode::writing);
    debugName_ = std::move(name);
}

const Item::LockTable& Item::lockState() {
    return Locking::lockState().get();
}

// MARK: Lock table

std::optional<Item::LockMode> Item::LockTable::mode(const Item& item) const noexcept {
    for (const Entry& entry : *this) {
        if (entry.item->fileID_ == item.fileID_) {
            return entry.mode;
        }
    }
    return std::nullopt;
}

namespace {

// A reference to the item of a table's entry, whether the entry borrows it
// (a call's own table) or holds one. An item that no shared_ptr made with its
// object owns has nothing to count on, and stays borrowed.
std::shared_ptr<Item> owning(const std::shared_ptr<Item>& item) noexcept {
    // A borrowed reference has a count of zero but still points at the item, because
    // `borrowedItem` aliases an empty shared_ptr.
    if (item.use_count() != 0) {
        return item;
    }
    auto held = item->weak_from_this().lock();
    return held ? held : item;
}

}  // namespace

Item::LockTable::LockTable(const LockTable& other) : size_(other.size_) {
    if (!other.spilled_.empty()) {
        spilled_.reserve(other.spilled_.size());
        for (const Entry& entry : other.spilled_) {
            spilled_.push_back(Entry{owning(entry.item), entry.mode});
        }
        return;
    }
    for (std::size_t index = 0; index < size_; ++index) {
        const Entry& entry = other.inline_.entries[index];
        // Inline slots are raw storage until constructed, so a copy must construct the entry here;
        // assigning would use an object that does not exist.
        std::construct_at(&inline_.entries[index], Entry{owning(entry.item), entry.mode});
    }
}

Item::LockTable::LockTable(LockTable&& other) noexcept
    : spilled_(std::move(other.spilled_)), size_(std::exchange(other.size_, 0)) {
    if (spilled_.empty()) {
        std::uninitialized_move_n(other.inline_.entries, size_, inline_.entries);
        // The moved-from entries hold nothing; the source is empty now.
    }
}

Item::LockTable::~LockTable() {
    // The union destroys nothing itself. Once the table has spilled, its inline entries are
    // already destroyed, and doing it again would be undefined.
    if (spilled_.empty()) {
        std::destroy_n(inline_.entries, size_);
    }
}

void Item::LockTable::insert(std::shared_ptr<Item> item, LockMode mode) {
    Entry* entries = data();
    std::size_t index = 0;
    for (; index < size_ && entries[index].item->fileID_ <= item->fileID_; ++index) {
        if (entries[index].item->fileID_ == item->fileID_) {
            // Same file id: only the mode changes, so the first object stays the key and the size
            // stays the same.
            entries[index].mode = mode;
            return;
        }
    }
    if (spilled_.empty() && size_ < inlineCapacity) {
        // Shift the larger entries up one place (index < size_ here: a larger
        // id than every entry's is appended by `set`).
        Entry* const slots = inline_.entries;
        // Only the slot past the end needs constructing; the others are assigned. Inserting id 20
        // into 10, 30, 40 gives index 1: 40 is constructed in slot 3, 30 moves to slot 2 and 20
        // goes into slot 1.
        std::construct_at(&slots[size_], std::move(slots[size_ - 1]));
        for (std::size_t slot = size_ - 1; slot > index; --slot) {
            slots[slot] = std::move(slots[slot - 1]);
        }
        slots[index] = Entry{std::move(item), mode};
        ++size_;
        return;
    }
    // A fifth distinct item moves all entries to the vector in the same order, so `index` still
    // fits. `entries` points at destroyed slots from here on and must not be used.
    if (spilled_.empty()) {
        spilled_.reserve(inlineCapacity * 2);
        std::move(inline_.entries, inline_.entries + size_, std::back_inserter(spilled_));
        std::destroy_n(inline_.entries, size_);
    }
    spilled_.insert(spilled_.begin() + static_cast<std::ptrdiff_t>(index), Entry{std::move(item), mode});
    ++size_;
}

Item::LockTable Item::LockTable::merging(const LockTable& current, const LockTable& set) {
    LockTable merged = current;
    for (const Entry& entry : set) {
        // With 5 and 7 held for reading, merging 7 for writing and 9 for reading gives 5 reading,
        // 7 writing, 9 reading. Calls that lock run `checkNotHeld` first, so there an item in both
        // tables is a plain read in both.
        const auto held = current.mode(*entry.item);
        if (!held) {
            merged.set(owning(entry.item), entry.mode);
        } else if (entry.mode.isWriting()) {
            merged.set(owning(entry.item), LockMode::writing);
        }
    }
    return merged;
}

// MARK: Locking

namespace {

std::string describe(Item::LockMode mode) {
    if (mode.isWriting()) {
        return "writing";
    }
    return mode.isUpgradable() ? "upgradable reading" : "reading";
}

}  // namespace

void Item::Locking::checkNotHeld(const LockTable& current, const LockTable& set) {
    for (const Entry& entry : set) {
        const auto held = current.mode(*entry.item);
        if (!held) {
            continue;
        }
        // Equality includes the upgradable flag, so an upgradable read on either side is not plain
        // and stops the process.
        const bool plainReads = *held == LockMode::reading() && entry.mode == LockMode::reading();
        if (!plainReads) {
            Base::fatalError("Item " + entry.item->debugDescription() + " with file id " +
                                    std::to_string(entry.item->fileID_.rawValue) + " is held by this task for " +
                                    describe(*held) + "; locking it again for " + describe(entry.mode) +
                                    " would wait for the task itself");
        }
    }
}

void Item::Locking::BoundTable::beginMerged(const LockTable& current, const LockTable& set) {
    // `merged_` keeps the table alive while it is bound; `end` drops the binding before it frees
    // the table.
    merged_ = std::make_unique<LockTable>(LockTable::merging(current, set));
    binding_.begin(lockState(), *merged_);
}

Concurrency::Task<void> Item::Upgrade::operator()() const {
    // No set means there is nothing to upgrade: in the second attempt these items are already
    // locked for writing.
    if (set_ == nullptr) {
        co_return;
    }
    for (const LockTable::Entry& entry : *set_) {
        if (entry.mode.isUpgradable() && !entry.mode.isWriting()) {
            const bool upgraded = co_await Locking::lockOf(entry).upgrade();
            if (!upgraded) {
                // Leaving the operation this way lets the attempt's `Releaser` unlock everything,
                // including locks this loop already upgraded, before `lockedUpgradable` catches
                // the error and starts again.
                throw Locking::LockUpgradeError{};
            }
        }
    }
}

}  // namespace ZKFSModule
