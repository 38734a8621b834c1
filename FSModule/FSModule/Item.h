#pragma once
// The module's item: the object the host receives for every file, directory
// or other node of a volume, and passes back to every item operation.
//
// An item carries the node's attributes (the object the host reads), the
// node's asynchronous read-write lock, a lifecycle state, the FUSE file handle
// shared by the node's opens, and a name for logs. Items are made only by the
// item store (`Item::Store`, ItemStore.h), one live object per file id in the
// store, and locked only through `Item::withLocks` (ItemLocks.h).
//
// Identity: an item is the node whose file id it was made with. Equality,
// hashing, the lock order and the store all use that id (`fileID()`), never
// the attribute object's `fileID`, which FUSE replies rewrite: a peer that
// answers with another inode number can change what the host is shown, but
// not which item an object is. Two objects made for one id are equal, so a
// table keyed by items (with `Item::Hash` and `Item::Equal`) folds them.
//
// Everything an item holds except its id and its lock is read and changed by
// a task that holds the item's lock through `Item::withLocks`; only the debug
// name checks that, and only by logging (`assertLocked(for:)`).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "FSModule/Foundation/Concurrency/AsyncReadWriteLock.h"
#include "FSModule/Foundation/Concurrency/Protected.h"
#include "Platform/FSKit/FSFileName.h"
#include "Platform/FSKit/FSItem.h"
#include "Platform/FSKit/FSItemAttributes.h"
#include "Platform/FSKit/FSItemID.h"
#include "Platform/FSKit/FSVolumeOpenModes.h"

namespace ZKFSModule {

class Item final : public FSKit::FSItem, public std::enable_shared_from_this<Item> {
public:
    /// Lifecycle: every item starts `active`; reclaiming it (after it left the
    /// store) makes it `reclaimed`. Nothing enters `dangling`.
    enum class State : std::uint8_t { active, reclaimed, dangling };

    /// The open FUSE file handle, one object shared by all the host's opens of
    /// the node.
    class FileHandle {
    public:
        FileHandle(FSKit::FSVolumeOpenModes modes, std::uint64_t fileDescriptor, std::uint32_t flags,
                   std::uint32_t returnedFlags)
            : modes(modes), fileDescriptor(fileDescriptor), flags(flags), returnedFlags(returnedFlags) {}

        /// The modes of the open that made the handle.
        const FSKit::FSVolumeOpenModes modes;
        /// The FUSE file handle (`fh`) of the open or create reply.
        const std::uint64_t fileDescriptor;
        /// The open flags sent in the request that made the handle.
        const std::uint32_t flags;
        /// `open_flags` of that request's reply, kept uninterpreted.
        const std::uint32_t returnedFlags;
        /// Opens sharing the handle; 1 when it is made.
        std::int64_t count = 1;
    };

    /// How a task holds an item: reading (possibly allowed to become the
    /// writer) or writing. Equal when the case and, for reading, the
    /// `upgradable` flag agree. Ordered: any reading is less than writing; two
    /// readings are neither less nor greater than each other (and unequal when
    /// their flags differ).
    class LockMode {
    public:
        static constexpr LockMode reading(bool upgradable = false) noexcept { return LockMode(false, upgradable); }
        static const LockMode writing;

        constexpr bool isWriting() const noexcept { return writing_; }
        constexpr bool isUpgradable() const noexcept { return upgradable_; }

        friend constexpr bool operator==(LockMode, LockMode) = default;
        friend constexpr bool operator<(LockMode left, LockMode right) noexcept {
            return !left.writing_ && right.writing_;
        }
        friend constexpr bool operator>(LockMode left, LockMode right) noexcept { return right < left; }

    private:
        constexpr LockMode(bool writing, bool upgradable) noexcept : writing_(writing), upgradable_(upgradable) {}
        bool writing_;
        bool upgradable_;
    };

    /// Items keyed by file id with the mode a task holds each in; the task's
    /// table is `Item::lockState()`. Defined in ItemLocks.h.
    class LockTable;
    class LockStateConstraint;
    class UpgradableLockStateConstraint;
    class Upgrade;
    class Store;

    /// Hashing and equality of item references by file id, for tables keyed
    /// by items. A null reference equals only a null reference.
    struct Hash {
        std::size_t operator()(const std::shared_ptr<Item>& item) const noexcept { return item ? item->hash() : 0; }
    };
    struct Equal {
        bool operator()(const std::shared_ptr<Item>& left, const std::shared_ptr<Item>& right) const noexcept {
            return left && right ? left->isEqual(right.get()) : left == right;
        }
    };

    /// A new, active, unlocked item for `fileID`, whose attributes hold that
    /// file id, size 0, flags 0 and the current time as added, birth, change
    /// and modify time, every one of them marked not valid. The item store
    /// makes the module's items; nothing else calls this.
    explicit Item(FSKit::FSItemID fileID);

    // The host's argument-less initialiser makes no item of the module: an
    // item always stands for a file id.
    Item() = delete;

    /// The id the item was made with: its identity.
    FSKit::FSItemID fileID() const noexcept { return fileID_; }

    /// True when `other` is an item made with the same file id.
    bool isEqual(const FSKit::FSItem* other) const noexcept override;
    /// The hash of the file id alone.
    std::size_t hash() const noexcept override;

    /// Checks that the running task holds the item in `mode` (or for
    /// writing), by its lock table. Otherwise logs an error on the module's
    /// logger, "State of item %s accessed without item being locked". Never
    /// throws or stops.
    void assertLocked(LockMode mode) const;

    /// The name under which the node was last looked up, created or renamed;
    /// for logs only. Reading checks a reading hold, setting a writing hold
    /// (`assertLocked`).
    std::optional<FSKit::FSFileName> debugName() const;
    void setDebugName(std::optional<FSKit::FSFileName> name);

    /// The open FUSE file handle, while at least one open is outstanding.
    /// Opening and closing set it under the item's writing lock; reading and
    /// writing take it before they lock the item, so both are safe against
    /// each other from any task.
    std::shared_ptr<FileHandle> fh() const { return fh_.withLock([](const auto& handle) { return handle; }); }
    void setFh(std::shared_ptr<FileHandle> handle) {
        fh_.withLock([&](auto& stored) { stored.swap(handle); });
    }

    State state = State::active;
    /// The attributes the volume reports to the host; changed in place.
    const std::shared_ptr<FSKit::FSItemAttributes> attributes;

    // Per-item locks (ItemLocks.h).
    template <class Operation>
    static auto withLocks(std::initializer_list<LockStateConstraint> constraints, Operation operation);
    template <class Operation>
    static auto withLocks(std::initializer_list<UpgradableLockStateConstraint> constraints, Operation operation);
    struct Trying {};
    static constexpr Trying trying{};
    template <class Operation>
    static auto withLocks(Trying, std::initializer_list<LockStateConstraint> constraints, Operation&& operation);

    /// The lock table bound to the running task.
    static const LockTable& lockState();

protected:
    std::string_view className() const noexcept override { return "ZKFSModule.Item"; }

private:
    friend struct ItemLockProbe;  // tests reach the lock
    struct Locking;

    const FSKit::FSItemID fileID_;
    ZKFoundation::AsyncReadWriteLock lock_;
    std::optional<FSKit::FSFileName> debugName_;
    // The previous handle is released outside the box's lock (setFh swaps).
    mutable ZKFoundation::Protected<std::shared_ptr<FileHandle>> fh_{nullptr};
};

inline constexpr Item::LockMode Item::LockMode::writing{true, false};

}  // namespace ZKFSModule

#include "FSModule/FSModule/ItemLocks.h"
