#pragma once
// `FSUnaryFileSystem`: the base of a file system that makes one volume of
// each resource it loads. It carries `FSUnaryFileSystemOperations`, which the
// derived file system implements, and keeps the container status the file
// system reports to the host.
//
// Entry points, as for volumes (FSVolumeOperations.h): each answers through
// its reply handler exactly once, from any thread; the host calls them from
// any thread.

#include <memory>
#include <mutex>

#include "Platform/FSKit/FSContainerStatus.h"
#include "Platform/FSKit/FSProbeResult.h"
#include "Platform/FSKit/FSResource.h"
#include "Platform/FSKit/FSVolume.h"
#include "Platform/FSKit/FSVolumeValues.h"
#include "Platform/FSKit/ReplyHandler.h"

namespace FSKit {

class FSUnaryFileSystemOperations {
public:
    virtual ~FSUnaryFileSystemOperations() = default;

    /// Replies whether the file system can use `resource`, and as what.
    virtual void probeResource(std::shared_ptr<FSResource> resource, ReplyHandler<FSProbeResult> reply) = 0;
    /// Replies with a new volume made of `resource`.
    virtual void loadResource(std::shared_ptr<FSResource> resource, FSTaskOptions options,
                              ReplyHandler<std::shared_ptr<FSVolume>> reply) = 0;
    /// The host is done with `resource` and the volume made of it.
    virtual void unloadResource(std::shared_ptr<FSResource> resource, FSTaskOptions options,
                                ReplyHandler<void> reply) = 0;
    /// The host has finished loading the file system's program. Does nothing
    /// unless a file system overrides it.
    virtual void didFinishLoading() {}
};

class FSUnaryFileSystem : public FSUnaryFileSystemOperations {
public:
    ~FSUnaryFileSystem() override = default;
    FSUnaryFileSystem(const FSUnaryFileSystem&) = delete;
    FSUnaryFileSystem& operator=(const FSUnaryFileSystem&) = delete;

    /// Where the container stands; `notReady` until the file system says
    /// otherwise. Safe from any thread, also while it changes.
    FSContainerStatus containerStatus() const;
    void setContainerStatus(FSContainerStatus status);

protected:
    FSUnaryFileSystem() = default;

private:
    mutable std::mutex statusMutex_;
    FSContainerStatus containerStatus_ = FSContainerStatus::notReady();
};

}  // namespace FSKit
