#pragma once
// One lock per device name, so that the daemon's activations and
// deactivations of one device never overlap: a deactivation's look-up of the
// image behind a name, its detach and its removal of the image form one step,
// and so do an activation's steps from the moment it learns its device's
// name. Different names never wait for each other.
//
// A name's entry exists only while someone holds or waits for its lock.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "FSModule/Foundation/Concurrency/AsyncSemaphore.h"
#include "FSModule/Foundation/Concurrency/Protected.h"
#include "Platform/Concurrency/Task.h"

namespace ZKDaemon {

class DeviceLocks {
public:
    /// A held lock; released when destroyed. Move-only.
    class Lock {
    public:
        Lock(Lock&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), name_(std::move(other.name_)) {}
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock();

        const std::string& name() const { return name_; }

    private:
        friend class DeviceLocks;
        Lock(DeviceLocks* owner, std::string name) : owner_(owner), name_(std::move(name)) {}

        DeviceLocks* owner_;
        std::string name_;
    };

    DeviceLocks() = default;
    DeviceLocks(const DeviceLocks&) = delete;
    DeviceLocks& operator=(const DeviceLocks&) = delete;

    /// Returns once the caller holds the lock of `name`. Suspends while another
    /// holds it; waiters get it in arrival order and resume on their own
    /// executors. Not cancellable.
    Concurrency::Task<Lock> lock(std::string name);

    /// How many hold or wait for the lock of `name` (tests watch a waiter
    /// arrive). Any thread.
    std::size_t users(std::string_view name) const;

private:
    struct Entry {
        std::shared_ptr<ZKFoundation::AsyncSemaphore> semaphore;
        std::size_t users = 0;
    };

    void release(const std::string& name);

    mutable ZKFoundation::Protected<std::map<std::string, Entry, std::less<>>> entries_ {{}};
};

}  // namespace ZKDaemon
