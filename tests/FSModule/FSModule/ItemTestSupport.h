#pragma once
// Helpers of the item tests: items of chosen file ids, and a view of an
// item's lock as one line of text.

#include <memory>
#include <string>

#include "FSModule/FSModule/Item.h"

namespace ZKFSModule {

/// The tests' access to an item's lock.
struct ItemLockProbe {
    static ZKFoundation::AsyncReadWriteLock& lock(Item& item) { return item.lock_; }
};

}  // namespace ZKFSModule

namespace ItemTesting {

inline std::shared_ptr<ZKFSModule::Item> makeItem(std::uint64_t id) {
    return std::make_shared<ZKFSModule::Item>(FSKit::FSItemID{id});
}

/// "free", "read" or "write", by trying the lock: a free lock takes a
/// writer, a read-held one a reader (both given back at once). Only for a
/// lock nobody waits on, from a test thread that does not hold it.
inline std::string lockState(ZKFSModule::Item& item) {
    auto& lock = ZKFSModule::ItemLockProbe::lock(item);
    if (lock.tryLock(ZKFoundation::AsyncReadWriteLock::Mode::writing)) {
        lock.unlock();
        return "free";
    }
    if (lock.tryLock(ZKFoundation::AsyncReadWriteLock::Mode::reading)) {
        lock.unlock();
        return "read";
    }
    return "write";
}

}  // namespace ItemTesting
