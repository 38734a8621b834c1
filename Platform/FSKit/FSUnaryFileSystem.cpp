/*
 * Keeps the container status behind a mutex; the getter returns a copy, so callers never hold the
 * lock.
 */
#include "Platform/FSKit/FSUnaryFileSystem.h"

namespace FSKit {

FSContainerStatus FSUnaryFileSystem::containerStatus() const {
    std::lock_guard lock(statusMutex_);
    return containerStatus_;
}

void FSUnaryFileSystem::setContainerStatus(FSContainerStatus status) {
    std::lock_guard lock(statusMutex_);
    containerStatus_ = status;
}

}  // namespace FSKit
