// The host's entry points of the volume: each hands its operation to the
// request pattern's `respond`.

#include <cerrno>

#include "FSModule/FSModule/Extensions/FSKit/Errors.h"
#include "FSModule/FSModule/Volume.h"

namespace ZKFSModule {

// Turns each call from the host into a coroutine of the same name and gives it to `respond`
// together with the reply handler. Each lambda captures the volume through `shared_from_this`, so
// the volume must be owned by a shared pointer and lives at least as long as the lambda.
void Volume::mount(FSKit::FSTaskOptions options, FSKit::ReplyHandler<void> reply) {
    respond(std::move(reply), [self = shared_from_this(), options]() { return self->mount(options); });
}

void Volume::unmount(FSKit::ReplyHandler<void> reply) {
    respond(std::move(reply), [self = shared_from_this()]() { return self->unmount(); });
}

void Volume::activate(FSKit::FSTaskOptions options, FSKit::ReplyHandler<std::shared_ptr<FSKit::FSItem>> reply) {
    respond(std::move(reply), [self = shared_from_this(), options]() { return self->activate(options); });
}

void Volume::deactivate(FSKit::FSDeactivateOptions options, FSKit::ReplyHandler<void> reply) {
    respond(std::move(reply), [self = shared_from_this(), options]() { return self->deactivate(options); });
}

void Volume::lookupItem(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                        FSKit::ReplyHandler<FSKit::FSItemAndName> reply) {
    // Leaving out the reply handler selects the coroutine overload; passing one would lead back
    // into this function.
    respond(std::move(reply), [self = shared_from_this(), name, directory]() { return self->lookupItem(name, directory); });
}

void Volume::reclaimItem(std::shared_ptr<FSKit::FSItem> item, FSKit::ReplyHandler<void> reply) {
    respond(std::move(reply), [self = shared_from_this(), item]() { return self->reclaimItem(item); });
}

}  // namespace ZKFSModule
