// Renaming the volume.

#include "FSModule/FSModule/Volume.h"

namespace ZKFSModule {

Concurrency::Task<FSKit::FSFileName> Volume::setVolumeName(FSKit::FSFileName newName) {
    auto channel = takeChannel();
    (void)co_await process(*channel, request(ZKChannel::FUSE_SETVOLNAME, 0, name(newName)));
    // Only a name the FUSE process has accepted becomes the volume's.
    setName(newName);
    co_return newName;
}

void Volume::setVolumeName(FSKit::FSFileName name, FSKit::ReplyHandler<FSKit::FSFileName> reply) {
    respond(std::move(reply), [self = shared_from_this(), name]() { return self->setVolumeName(name); });
}

}  // namespace ZKFSModule
