// Synchronisation: every item with an open FUSE handle is synced at once, then
// the statistics are refreshed.

#include <exception>

#include "FSModule/FSModule/Volume.h"
#include "Platform/Concurrency/Job.h"

namespace ZKFSModule {

namespace {

bool isSynced(FSKit::FSItemType type) {
    return type == FSKit::FSItemType::file || type == FSKit::FSItemType::directory ||
           type == FSKit::FSItemType::blockDevice;
}

/// Syncs one item's data, if it has an open handle and a type that holds
/// data, under its writing lock (so after any read or write running on it).
/// Once the volume's sync has failed elsewhere, its task is cancelled and
/// sends nothing more.
Concurrency::Task<void> synchronizeItem(std::shared_ptr<ZKChannel::Channel> channel, std::shared_ptr<Item> item) {
    if (Concurrency::isCancelled()) {
        co_return;
    }
    try {
        co_await Item::withLocks({Item::LockStateConstraint::writing(item)}, [&]() -> Concurrency::Task<void> {
            const FSKit::FSItemType type = item->attributes->type();
            const auto handle = item->fh();
            if (item->state == Item::State::reclaimed || !isSynced(type) || !handle) {
                co_return;
            }
            const auto sync = Volume::request(
                type == FSKit::FSItemType::directory ? ZKChannel::FUSE_FSYNCDIR : ZKChannel::FUSE_FSYNC,
                Volume::node(*item),
                {ZKChannel::Request::Part::managed<ZKChannel::fuse_fsync_in>(
                    [&handle](ZKChannel::fuse_fsync_in& record) {
                        record.fh = handle->fileDescriptor;
                        record.fsync_flags = 1;  // data only
                    })});
            if (Concurrency::isCancelled()) {
                co_return;
            }
            (void)co_await Volume::process(*channel, sync);
        });
    } catch (...) {
        throw Volume::posixError(std::current_exception());
    }
}

}  // namespace

Concurrency::Task<void> Volume::synchronize(FSKit::FSSyncFlags) {
    auto channel = takeChannel();
    co_await itemStore.forEach([channel](std::shared_ptr<Item> item) { return synchronizeItem(channel, std::move(item)); });
    co_await updateVolumeStatistics();
}

void Volume::synchronize(FSKit::FSSyncFlags flags, FSKit::ReplyHandler<void> reply) {
    respond(std::move(reply), [self = shared_from_this(), flags]() { return self->synchronize(flags); });
}

}  // namespace ZKFSModule
