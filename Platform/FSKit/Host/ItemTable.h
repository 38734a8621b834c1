#pragma once
// The items the kernel holds, as the host keeps them for it.
//
// The kernel names an item by its node id: the item's FSKit id, except that
// the root (FSKit id 2) is the kernel's node 1. For each item the table counts
// the kernel's references (one per successful entry reply, minus what FORGET
// takes away) and the host's own short holds (an item looked up for a
// removal or a rename while that request runs). When both reach zero the item
// leaves the table and the table's reclaim function is called for it, once;
// the root is never reclaimed.
//
// A lookup that raced with a reclaim can hand back the very object being
// reclaimed, whose references the file system is giving up: such a lookup
// is repeated once the reclaim has finished. An object the file system hands
// out again by a lookup that started after its reclaim finished is simply
// taken back.
//
// The table also keeps, per item, the modes of its open handles (so that a
// close can tell the file system which modes stay open) and a queue that
// runs the item's opens and closes one after the other.
//
// And it keeps the names under which the kernel was handed each item it
// holds (directory node and name), as the kernel's own name cache has them:
// the kernel removes or renames a name it has resolved itself and tells the
// host only the directory and the name, so the host takes the item from
// here instead of asking the file system to look the name up once more. A
// name is recorded before the kernel hears of it, moves with a rename,
// leaves with a removal, and every name of an item leaves with the item.
//
// Thread-safe; no callback runs under the table's lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/FSKit/FSItem.h"
#include "Platform/FSKit/FSItemID.h"
#include "Platform/FSKit/FSVolumeOpenModes.h"

namespace FSKit::Host {

/// The kernel's node id of the item `id`, and back.
std::uint64_t kernelNode(FSItemID id);
FSItemID itemID(std::uint64_t kernelNode);

class ItemTable {
public:
    /// Starts the reclaim of an item that left the table; the host calls
    /// `reclaimFinished` when the file system has answered.
    using Reclaim = std::function<void(std::shared_ptr<FSItem> item)>;

    explicit ItemTable(Reclaim reclaim) : reclaim_(std::move(reclaim)) {}
    ItemTable(const ItemTable&) = delete;
    ItemTable& operator=(const ItemTable&) = delete;

    /// Enters the root item (id 2), which the kernel holds from the mount on.
    void insertRoot(std::shared_ptr<FSItem> root);

    /// The item the table holds as `id`, or null.
    std::shared_ptr<FSItem> find(FSItemID id) const;

    enum class Reference { kernel, hold };
    enum class Admission {
        counted,   ///< one reference more on the item
        retired,   ///< the item is (being) reclaimed: repeat what produced it
        conflict,  ///< `id` is reserved, or another object holds it
    };
    /// A mark taken when an operation that produces items starts.
    std::uint64_t mark() const;

    /// Counts one reference of `kind` on `item`, which the file system says
    /// is `id` and handed out to an operation started at `startedAt`;
    /// enters the item when it is new.
    Admission admit(const std::shared_ptr<FSItem>& item, FSItemID id, Reference kind, std::uint64_t startedAt);

    /// Whether `item`, handed out to an operation started at `startedAt`,
    /// is being reclaimed or was reclaimed since.
    bool isRetired(const FSItem* item, std::uint64_t startedAt) const;
    /// Runs `then` once `item`'s reclaim has finished: at once when it has
    /// (or when the item is not retired), else on the thread that finishes it.
    void afterReclaim(const FSItem* item, std::function<void()> then);
    void reclaimFinished(const FSItem* item);

    /// Records that the kernel is handed `id`, which the table holds, as
    /// `name` in the directory of kernel node `parent`.
    void name(std::uint64_t parent, const std::string& name, FSItemID id);
    /// The item last recorded as `name` in `parent`, with one hold counted
    /// on it (give it back with `release`), and its id; null when no item the
    /// table holds goes by that name.
    std::shared_ptr<FSItem> holdNamed(std::uint64_t parent, const std::string& name, FSItemID& id);
    /// The directory node under which the kernel was last handed `id`, if
    /// any: a directory's parent, as the kernel knows it.
    std::optional<std::uint64_t> parentOf(FSItemID id) const;
    /// `name` in `parent` was removed: it no longer names `id`.
    void unname(std::uint64_t parent, const std::string& name, FSItemID id);
    /// `id` was moved from `name` in `parent` to `newName` in `newParent`,
    /// replacing whatever went by that name.
    void rename(std::uint64_t parent, const std::string& name, std::uint64_t newParent, const std::string& newName,
                FSItemID id);

    /// Takes `count` kernel references (FORGET), or one hold, away from `id`.
    void forget(FSItemID id, std::uint64_t count);
    void release(FSItemID id);

    /// Records an open of `id` with `modes`, and takes one away; the latter
    /// returns the modes the item's remaining opens still use.
    void addOpen(FSItemID id, FSVolumeOpenModes modes);
    FSVolumeOpenModes removeOpen(FSItemID id, FSVolumeOpenModes modes);

    /// Runs `step` when the item's earlier opens and closes have finished;
    /// the step calls `openCloseFinished(id)` when it is done.
    void enqueueOpenClose(FSItemID id, std::function<void()> step);
    void openCloseFinished(FSItemID id);

    /// Removes every item but the root and returns them, for reclaiming at
    /// unmount.
    std::vector<std::shared_ptr<FSItem>> takeAllButRoot();

    /// The number of references the kernel holds on `id` (tests, logs).
    std::uint64_t kernelReferences(FSItemID id) const;

private:
    struct Entry {
        std::shared_ptr<FSItem> item;
        std::uint64_t kernelReferences = 0;
        std::uint64_t holds = 0;
        std::uint64_t readers = 0;  // opens for reading only
        std::uint64_t writers = 0;  // opens for writing only
        std::uint64_t both = 0;     // opens for both
        std::deque<std::function<void()>> openCloseSteps;
        bool openCloseRunning = false;
        std::vector<std::pair<std::uint64_t, std::string>> names;  // keys of `names_` naming this item
    };
    using NameKey = std::pair<std::uint64_t, std::string>;
    struct Retired {
        std::weak_ptr<FSItem> item;
        bool reclaiming = true;
        std::uint64_t finishedAt = 0;
        std::vector<std::function<void()>> waiters;
    };

    // Both counts at zero: the entry leaves, and its item is returned for
    // reclaiming (null for the root or a live entry). Lock held.
    std::shared_ptr<FSItem> retireIfUnused(FSItemID id);
    // The live retired record of `item`, or null. Lock held.
    Retired* retiredRecord(const FSItem* item);
    const Retired* retiredRecord(const FSItem* item) const;
    bool stale(const FSItem* item, std::uint64_t startedAt) const;
    void reclaim(std::shared_ptr<FSItem> item);
    // Drops `key` from `names_` and from the names of the entry it named. Lock held.
    void dropName(const NameKey& key);

    const Reclaim reclaim_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::unordered_map<const FSItem*, Retired> retired_;
    std::map<NameKey, std::uint64_t> names_;  // (directory node, name) -> item id
    std::size_t retiredSweepAt_ = 64;
    std::uint64_t reclaimsFinished_ = 0;
};

}  // namespace FSKit::Host
