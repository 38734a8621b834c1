// Renaming an item, within a directory or from one directory to another.

#include "FSModule/FSModule/Volume.h"

namespace ZKFSModule {

using ZKChannel::Request;

namespace {

// Rename flags as the FUSE wire carries them. Over an existing item, none:
// the item at the destination is replaced, as rename(2) does. To a free
// name, "fail if the destination exists", so that a name taken meanwhile is
// not silently replaced.
constexpr std::uint32_t replacing = 0;
constexpr std::uint32_t exclusive = 4;

}  // namespace

Concurrency::Task<FSKit::FSFileName> Volume::renameItem(std::shared_ptr<FSKit::FSItem> movedItem,
                                                       std::shared_ptr<FSKit::FSItem> sourceItem,
                                                       FSKit::FSFileName sourceName,
                                                       FSKit::FSFileName destinationName,
                                                       std::shared_ptr<FSKit::FSItem> destinationItem,
                                                       std::shared_ptr<FSKit::FSItem> overItem) {
    auto moved = item(movedItem);
    auto source = item(sourceItem);
    auto destination = item(destinationItem);
    auto over = overItem ? item(overItem) : nullptr;
    auto channel = takeChannel();
    const std::uint64_t sourceNode = node(*source);
    const std::uint64_t destinationNode = node(*destination);
    auto parts = name(sourceName);
    for (auto& part : name(destinationName)) {
        parts.push_back(std::move(part));
    }
    parts.insert(parts.begin(), Request::Part::managed<ZKChannel::fuse_rename_in>([&](ZKChannel::fuse_rename_in& record) {
        record.newdir = destinationNode;
        record.flags = over ? replacing : exclusive;
    }));
    // Every call locks its items in file-id order, so renames between two
    // directories in opposite directions never wait for each other in a
    // cycle.
    co_await Item::withLocks({Item::LockStateConstraint::writing(source), Item::LockStateConstraint::writing(moved),
                              Item::LockStateConstraint::writing(destination),
                              Item::LockStateConstraint::writing(over)},
                             [&]() -> Concurrency::Task<void> {
                                 (void)co_await process(
                                     *channel, request(ZKChannel::FUSE_RENAME, sourceNode, std::move(parts)));
                                 // The replaced item keeps its name and parent
                                 // until the host reclaims it.
                                 moved->setDebugName(destinationName);
                                 moved->attributes->setParentID(destination->fileID());
                             });
    co_return destinationName;
}

void Volume::renameItem(std::shared_ptr<FSKit::FSItem> item, std::shared_ptr<FSKit::FSItem> sourceDirectory,
                        FSKit::FSFileName sourceName, FSKit::FSFileName destinationName,
                        std::shared_ptr<FSKit::FSItem> destinationDirectory, std::shared_ptr<FSKit::FSItem> overItem,
                        FSKit::ReplyHandler<FSKit::FSFileName> reply) {
    respond(std::move(reply), [self = shared_from_this(), item, sourceDirectory, sourceName, destinationName,
                               destinationDirectory, overItem]() {
        return self->renameItem(item, sourceDirectory, sourceName, destinationName, destinationDirectory, overItem);
    });
}

}  // namespace ZKFSModule
