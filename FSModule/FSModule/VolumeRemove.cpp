// Removing a name from a directory.

#include <cerrno>

#include "FSModule/FSModule/Volume.h"

namespace ZKFSModule {

Concurrency::Task<void> Volume::removeItem(std::shared_ptr<FSKit::FSItem> removedItem, FSKit::FSFileName name,
                                           std::shared_ptr<FSKit::FSItem> directoryItem) {
    // An item the module did not make names nothing in this volume.
    auto removed = item(removedItem, ENOENT);
    auto directory = item(directoryItem, ENOENT);
    auto channel = takeChannel();
    const std::uint64_t directoryNode = node(*directory);
    auto parts = this->name(name);
    co_await Item::withLocks(
        {Item::LockStateConstraint::writing(directory), Item::LockStateConstraint::writing(removed)},
        [&]() -> Concurrency::Task<void> {
            const bool isDirectory = removed->attributes->type() == FSKit::FSItemType::directory;
            (void)co_await process(*channel, request(isDirectory ? ZKChannel::FUSE_RMDIR : ZKChannel::FUSE_UNLINK,
                                                     directoryNode, std::move(parts)));
            // The item keeps its state until the host reclaims it.
        });
}

void Volume::removeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name,
                        std::shared_ptr<FSKit::FSItem> directory, FSKit::ReplyHandler<void> reply) {
    respond(std::move(reply), [self = shared_from_this(), item, name, directory]() {
        return self->removeItem(item, name, directory);
    });
}

}  // namespace ZKFSModule
