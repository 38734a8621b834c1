/*
 * Answers the host's probe, load and unload calls. Probe and load first check the kind of resource
 * and refuse anything but a block device with the same error. A probe then answers at once, while
 * a load hands its reply handler to a task that waits for `Volume::make`, bounded by the time
 * given to `make`.
 */
#include "FSModule/FSModule/FileSystem.h"

#include "FSModule/Common/Loggers.h"
#include "FSModule/FSModule/Volume.h"
#include "Platform/Concurrency/TaskHandle.h"

namespace ZKFSModule {

FSKit::FSContainerIdentifier FileSystem::containerIdentifier() {
    // "Tessvar" in its last seven bytes.
    return FSKit::FSContainerIdentifier(Foundation::UUID(
        Foundation::UUID::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x54, 0x65, 0x73, 0x73, 0x76, 0x61, 0x72}));
}

const std::shared_ptr<FileSystem>& FileSystem::shared() {
    // Never destroyed: loads may still be running while the process exits.
    static const auto* const fileSystem = new std::shared_ptr<FileSystem>(make(Volume::handOverTimeout));
    return *fileSystem;
}

std::shared_ptr<FileSystem> FileSystem::make(Concurrency::Duration handOverTimeout) {
    // `loadResource` calls `shared_from_this`, which throws `std::bad_weak_ptr` unless a
    // shared_ptr owns the object.
    return std::make_shared<FileSystem>(Construction{}, handOverTimeout);
}

void FileSystem::probeResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::ReplyHandler<FSKit::FSProbeResult> reply) {
    // A null resource casts to null too and gets the same refusal.
    if (!std::dynamic_pointer_cast<FSKit::FSBlockDeviceResource>(resource)) {
        reply.fail(std::make_exception_ptr(Error(Error::unsupportedResource)));
        return;
    }
    reply.succeed(FSKit::FSProbeResult::usable(volumeName, containerIdentifier()));
}

void FileSystem::loadResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::FSTaskOptions,
                              FSKit::ReplyHandler<std::shared_ptr<FSKit::FSVolume>> reply) {
    auto device = std::dynamic_pointer_cast<FSKit::FSBlockDeviceResource>(resource);
    if (!device) {
        reply.fail(std::make_exception_ptr(Error(Error::unsupportedResource)));
        return;
    }
    // The reply handler moves into the task; only the task answers it.
    Concurrency::spawn([self = shared_from_this(), device = std::move(device),
                        reply = std::move(reply)]() mutable -> Concurrency::Task<void> {
        std::shared_ptr<Volume> volume;
        std::exception_ptr failure;
        try {
            volume = co_await Volume::make(device, self->handOverTimeout_);
        } catch (...) {
            failure = std::current_exception();
        }
        // Replying outside the try block keeps an exception from the success path from being
        // caught and answered a second time through `fail`.
        if (failure) {
            reply.fail(failure);
            co_return;
        }
        // Set before the reply, so the container is ready when the host is given the volume.
        self->setContainerStatus(FSKit::FSContainerStatus::ready());
        reply.succeed(std::move(volume));
    });
}

void FileSystem::unloadResource(std::shared_ptr<FSKit::FSResource> resource, FSKit::FSTaskOptions options,
                                FSKit::ReplyHandler<void> reply) {
    // Two arguments select the coroutine overload below, not this method again.
    Volume::respond(std::move(reply), [this, resource, options]() { return unloadResource(resource, options); });
}

Concurrency::Task<void> FileSystem::unloadResource(std::shared_ptr<FSKit::FSResource>, FSKit::FSTaskOptions) {
    // `co_return` makes this a coroutine; with an empty body no task would be returned.
    co_return;
}

void FileSystem::didFinishLoading() {
    Logger::fsModule().info("File system did finish loading");
}

}  // namespace ZKFSModule
