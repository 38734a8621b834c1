/*
 * Hands out locks by name from a table of counted entries, each with a one-permit semaphore that
 * callers wait on outside the table's lock and that the destruction of the returned Lock signals.
 */
#include "FSModule/Daemon/DeviceLocks.h"

namespace ZKDaemon {

DeviceLocks::Lock::~Lock() {
    // A moved-from Lock has a null owner, so a lock passed along by moves is released once.
    if (owner_ != nullptr) {
        owner_->release(name_);
    }
}

Concurrency::Task<DeviceLocks::Lock> DeviceLocks::lock(std::string name) {
    auto semaphore = entries_.withLock([&](auto& entries) {
        Entry& entry = entries[name];
        if (!entry.semaphore) {
            entry.semaphore = std::make_shared<ZKFoundation::AsyncSemaphore>(1);
        }
        // Counted before the wait, so a release in between leaves the entry in place; otherwise a
        // newcomer could create a second semaphore for the same name.
        ++entry.users;
        return entry.semaphore;
    });
    auto waiting = semaphore->wait();
    co_await std::move(waiting);
    co_return Lock(this, std::move(name));
}

void DeviceLocks::release(const std::string& name) {
    auto semaphore = entries_.withLock([&](auto& entries) {
        const auto found = entries.find(name);
        // This copy keeps the semaphore alive for the signal below even when the entry is erased.
        auto held = found->second.semaphore;
        if (--found->second.users == 0) {
            entries.erase(found);
        }
        return held;
    });
    // Outside the table's lock: a waiter it wakes is only scheduled, but the
    // table stays free for everyone else meanwhile.
    semaphore->signal();
}

std::size_t DeviceLocks::users(std::string_view name) const {
    return entries_.withLock([&](const auto& entries) -> std::size_t {
        const auto found = entries.find(name);
        return found == entries.end() ? 0 : found->second.users;
    });
}

}  // namespace ZKDaemon
