/*
 * Guards the volume's name with a mutex; readers get a copy made under it.
 */
#include "Platform/FSKit/FSVolume.h"

namespace FSKit {

FSFileName FSVolume::name() const {
    std::lock_guard lock(nameMutex_);
    return name_;
}

void FSVolume::setName(FSFileName name) {
    std::lock_guard lock(nameMutex_);
    name_ = std::move(name);
}

}  // namespace FSKit
