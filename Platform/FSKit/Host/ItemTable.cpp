/*
 * Tracks which items the kernel or a running operation still refers to, and decides when an item
 * leaves the table and is handed to `reclaim_`. admit() creates an entry or adds to one of its two
 * counts; forget() and release() lower them, and once both are zero the entry becomes a retired
 * record. reclaimFinished() closes that record and runs what afterReclaim() queued on it. A second
 * index leads from parent and name to an id, and each entry lists its own keys so that both sides
 * can be cleared together. One mutex guards all of this, and callbacks run after it is released,
 * so they may call the table again.
 */
#include "Platform/FSKit/Host/ItemTable.h"

#include <utility>

namespace FSKit::Host {

// FUSE fixes the root's node number at 1, so only the root needs translating; itemID() is the way
// back.
std::uint64_t kernelNode(FSItemID id) {
    return id == FSItemID::rootDirectory ? 1 : id.rawValue;
}

FSItemID itemID(std::uint64_t kernelNode) {
    return kernelNode == 1 ? FSItemID::rootDirectory : FSItemID{kernelNode};
}

// This one reference stays for good: forget() returns early for the root and retireIfUnused()
// refuses it.
void ItemTable::insertRoot(std::shared_ptr<FSItem> root) {
    std::lock_guard lock(mutex_);
    auto& entry = entries_[FSItemID::rootDirectory.rawValue];
    entry.item = std::move(root);
    entry.kernelReferences = 1;
}

std::shared_ptr<FSItem> ItemTable::find(FSItemID id) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id.rawValue);
    return found == entries_.end() ? nullptr : found->second.item;
}

std::uint64_t ItemTable::mark() const {
    std::lock_guard lock(mutex_);
    return reclaimsFinished_;
}

// The caller holds `mutex_`. `startedAt` is an earlier mark(): if it was 4 and the item's reclaim
// finished as number 5, then 5 > 4 and the item is stale; with a mark of 5 it is not.
bool ItemTable::stale(const FSItem* item, std::uint64_t startedAt) const {
    const Retired* record = retiredRecord(item);
    return record != nullptr && (record->reclaiming || record->finishedAt > startedAt);
}

ItemTable::Admission ItemTable::admit(const std::shared_ptr<FSItem>& item, FSItemID id, Reference kind,
                                      std::uint64_t startedAt) {
    std::lock_guard lock(mutex_);
    if (stale(item.get(), startedAt)) {
        return Admission::retired;
    }
    // Refused before try_emplace, so that no empty entry is left behind for these ids.
    if (id == FSItemID::invalid || id == FSItemID::parentOfRoot) {
        return Admission::conflict;
    }
    auto [position, inserted] = entries_.try_emplace(id.rawValue);
    Entry& entry = position->second;
    if (inserted) {
        entry.item = item;
        // The item is live again, so the record of its earlier reclaim must not count against it.
        retired_.erase(item.get());
    } else if (entry.item.get() != item.get()) {
        // The id already stands for another object; nothing is counted, so the caller has no
        // reference to give back.
        return Admission::conflict;
    }
    ++(kind == Reference::kernel ? entry.kernelReferences : entry.holds);
    return Admission::counted;
}

const ItemTable::Retired* ItemTable::retiredRecord(const FSItem* item) const {
    const auto found = retired_.find(item);
    // A record whose object has died belongs to an earlier object at the same
    // address; the caller holds `item`, so a live record is this object's.
    if (found == retired_.end() || found->second.item.expired()) {
        return nullptr;
    }
    return &found->second;
}

ItemTable::Retired* ItemTable::retiredRecord(const FSItem* item) {
    return const_cast<Retired*>(std::as_const(*this).retiredRecord(item));
}

bool ItemTable::isRetired(const FSItem* item, std::uint64_t startedAt) const {
    std::lock_guard lock(mutex_);
    return stale(item, startedAt);
}

// Runs `then` at once on the calling thread unless the item is being reclaimed. Checking and
// queueing happen under one lock, so reclaimFinished() cannot slip in between and leave `then`
// waiting for ever.
void ItemTable::afterReclaim(const FSItem* item, std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        Retired* record = retiredRecord(item);
        if (record != nullptr && record->reclaiming) {
            record->waiters.push_back(std::move(then));
            return;
        }
    }
    then();
}

void ItemTable::reclaimFinished(const FSItem* item) {
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(mutex_);
        const auto found = retired_.find(item);
        if (found != retired_.end()) {
            found->second.reclaiming = false;
            // Incremented first, so the number is greater than every mark taken before this point.
            found->second.finishedAt = ++reclaimsFinished_;
            waiters.swap(found->second.waiters);
        }
    }
    for (auto& waiter : waiters) {
        waiter();
    }
}

// The caller holds `mutex_` and passes the result to reclaim() after unlocking. Null means the
// item is still in use, unknown or the root.
std::shared_ptr<FSItem> ItemTable::retireIfUnused(FSItemID id) {
    const auto found = entries_.find(id.rawValue);
    if (id == FSItemID::rootDirectory || found == entries_.end() || found->second.kernelReferences != 0 ||
        found->second.holds != 0) {
        return nullptr;
    }
    std::shared_ptr<FSItem> item = std::move(found->second.item);
    for (const auto& key : found->second.names) {
        names_.erase(key);
    }
    entries_.erase(found);
    // Sweeping only at a threshold keeps retiring cheap: if 100 records survive, the next sweep
    // comes at 200; if 10 do, at 64. Records still reclaiming stay, since they may hold waiters.
    if (retired_.size() >= retiredSweepAt_) {
        std::erase_if(retired_, [](const auto& record) {
            return !record.second.reclaiming && record.second.item.expired();
        });
        retiredSweepAt_ = std::max<std::size_t>(64, retired_.size() * 2);
    }
    // Marked as reclaiming before the lock is released, so admit() refuses the item even before
    // `reclaim_` has been called.
    retired_.insert_or_assign(item.get(), Retired{item, true, 0, {}});
    return item;
}

void ItemTable::reclaim(std::shared_ptr<FSItem> item) {
    if (item) {
        reclaim_(std::move(item));
    }
}

// The caller holds `mutex_`. Clears the key from both the index and its owner's list.
void ItemTable::dropName(const NameKey& key) {
    const auto named = names_.find(key);
    if (named == names_.end()) {
        return;
    }
    if (const auto entry = entries_.find(named->second); entry != entries_.end()) {
        std::erase(entry->second.names, key);
    }
    names_.erase(named);
}

void ItemTable::name(std::uint64_t parent, const std::string& name, FSItemID id) {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(id.rawValue);
    if (entry == entries_.end()) {
        return;
    }
    NameKey key(parent, name);
    // Takes the name from whichever item had it; if that was this same item, its key moves to the
    // end of the list instead of appearing twice.
    dropName(key);
    names_.emplace(key, id.rawValue);
    // The latest name last: a directory's parent is the one it was last handed in.
    entry->second.names.push_back(std::move(key));
}

// Looks up and counts under one lock, so the item cannot be retired in between. The caller owes a
// release(id); on a miss `id` is left untouched.
std::shared_ptr<FSItem> ItemTable::holdNamed(std::uint64_t parent, const std::string& name, FSItemID& id) {
    std::lock_guard lock(mutex_);
    const auto named = names_.find(NameKey(parent, name));
    if (named == names_.end()) {
        return nullptr;
    }
    Entry& entry = entries_.at(named->second);  // an entry takes its names along when it leaves
    ++entry.holds;
    id = FSItemID{named->second};
    return entry.item;
}

std::optional<std::uint64_t> ItemTable::parentOf(FSItemID id) const {
    std::lock_guard lock(mutex_);
    const auto entry = entries_.find(id.rawValue);
    if (entry == entries_.end() || entry->second.names.empty()) {
        return std::nullopt;
    }
    return entry->second.names.back().first;
}

void ItemTable::unname(std::uint64_t parent, const std::string& name, FSItemID id) {
    std::lock_guard lock(mutex_);
    NameKey key(parent, name);
    // The name may have passed to another item since; then it stays.
    if (const auto named = names_.find(key); named != names_.end() && named->second == id.rawValue) {
        dropName(key);
    }
}

void ItemTable::rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent,
                       const std::string& newName, FSItemID id) {
    std::lock_guard lock(mutex_);
    NameKey from(parent, name);
    if (const auto named = names_.find(from); named != names_.end() && named->second == id.rawValue) {
        dropName(from);
    }
    NameKey to(newParent, newName);
    // Whatever the target name stood for is replaced, so it is dropped even when `id` has no
    // entry.
    dropName(to);
    if (const auto entry = entries_.find(id.rawValue); entry != entries_.end()) {
        names_.emplace(to, id.rawValue);
        entry->second.names.push_back(std::move(to));
    }
}

void ItemTable::forget(FSItemID id, std::uint64_t count) {
    std::shared_ptr<FSItem> unused;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(id.rawValue);
        if (found == entries_.end() || id == FSItemID::rootDirectory) {
            return;
        }
        auto& references = found->second.kernelReferences;
        // Clamped so that the unsigned count cannot wrap: 3 references less 5 gives 0.
        references -= std::min(references, count);
        unused = retireIfUnused(id);
    }
    reclaim(std::move(unused));
}

void ItemTable::release(FSItemID id) {
    std::shared_ptr<FSItem> unused;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(id.rawValue);
        if (found == entries_.end() || found->second.holds == 0) {
            return;
        }
        --found->second.holds;
        unused = retireIfUnused(id);
    }
    reclaim(std::move(unused));
}

// Opens for both modes have their own count, and modes with neither bit count as reading.
// removeOpen() picks the counter the same way, so it must be given the same modes.
void ItemTable::addOpen(FSItemID id, FSVolumeOpenModes modes) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id.rawValue);
    if (found == entries_.end()) {
        return;
    }
    Entry& entry = found->second;
    const bool reads = modes.contains(FSVolumeOpenModes::read);
    const bool writes = modes.contains(FSVolumeOpenModes::write);
    ++(reads && writes ? entry.both : writes ? entry.writers : entry.readers);
}

// Returns the modes the remaining opens still need: with one read-only and one read-write open,
// removing the read-write one leaves read.
FSVolumeOpenModes ItemTable::removeOpen(FSItemID id, FSVolumeOpenModes modes) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id.rawValue);
    if (found == entries_.end()) {
        return {};
    }
    Entry& entry = found->second;
    const bool reads = modes.contains(FSVolumeOpenModes::read);
    const bool writes = modes.contains(FSVolumeOpenModes::write);
    auto& count = reads && writes ? entry.both : writes ? entry.writers : entry.readers;
    if (count > 0) {
        --count;
    }
    FSVolumeOpenModes keeping;
    if (entry.readers > 0 || entry.both > 0) {
        keeping.insert(FSVolumeOpenModes::read);
    }
    if (entry.writers > 0 || entry.both > 0) {
        keeping.insert(FSVolumeOpenModes::write);
    }
    return keeping;
}

// Runs an item's open and close steps one at a time, in order. Each step must end in
// openCloseFinished(), or those behind it never run. Queued steps live in the entry and vanish
// with it, so the item must stay counted until the last has finished.
void ItemTable::enqueueOpenClose(FSItemID id, std::function<void()> step) {
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(id.rawValue);
        if (found != entries_.end()) {
            Entry& entry = found->second;
            if (entry.openCloseRunning) {
                entry.openCloseSteps.push_back(std::move(step));
                return;
            }
            entry.openCloseRunning = true;
        }
    }
    step();
}

void ItemTable::openCloseFinished(FSItemID id) {
    std::function<void()> next;
    {
        std::lock_guard lock(mutex_);
        const auto found = entries_.find(id.rawValue);
        if (found == entries_.end()) {
            return;
        }
        Entry& entry = found->second;
        if (entry.openCloseSteps.empty()) {
            entry.openCloseRunning = false;
            return;
        }
        // `openCloseRunning` stays set during the handover, so a step arriving now queues up
        // behind this one.
        next = std::move(entry.openCloseSteps.front());
        entry.openCloseSteps.pop_front();
    }
    next();
}

// Empties the table whatever the counts say; a later forget() or release() of these ids finds
// nothing. The items are recorded as reclaiming but not passed to `reclaim_`: that is left to the
// caller, as is reclaimFinished() for each.
std::vector<std::shared_ptr<FSItem>> ItemTable::takeAllButRoot() {
    std::vector<std::shared_ptr<FSItem>> items;
    std::lock_guard lock(mutex_);
    for (auto position = entries_.begin(); position != entries_.end();) {
        if (position->first == FSItemID::rootDirectory.rawValue) {
            ++position;
            continue;
        }
        // Has to come before the item is moved out below, because it reads the pointer.
        retired_.insert_or_assign(position->second.item.get(), Retired{position->second.item, true, 0, {}});
        for (const auto& key : position->second.names) {
            names_.erase(key);
        }
        items.push_back(std::move(position->second.item));
        position = entries_.erase(position);
    }
    return items;
}

std::uint64_t ItemTable::kernelReferences(FSItemID id) const {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(id.rawValue);
    return found == entries_.end() ? 0 : found->second.kernelReferences;
}

}  // namespace FSKit::Host
