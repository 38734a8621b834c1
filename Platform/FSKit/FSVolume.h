#pragma once
// `FSVolume`: the base of a file system's volumes. It holds the volume's
// identity and its name and carries `FSVolumeOperations`, which the derived
// volume implements; the optional operation interfaces (FSVolumeOperations.h)
// it adds as further bases.
//
// Construction. The base's constructor (volume id, volume name) is protected:
// only a derived class's own constructor runs it, as the step of its own
// construction where identity and name are known. It is never a way to make
// a derived volume: a derived class that brought it in with `using
// FSVolume::FSVolume;` still could not be made with it from outside, since
// an inherited constructor keeps the base's protected access. A derived
// volume is made only by the constructors it declares itself.
//
// Shared: the host and the file system that made it hold the volume.

#include <memory>
#include <mutex>
#include <utility>

#include "Platform/FSKit/FSEntityIdentifier.h"
#include "Platform/FSKit/FSFileName.h"
#include "Platform/FSKit/FSVolumeOperations.h"

namespace FSKit {

class FSVolume : public FSVolumeOperations {
public:
    ~FSVolume() override = default;
    FSVolume(const FSVolume&) = delete;
    FSVolume& operator=(const FSVolume&) = delete;

    const FSVolumeIdentifier& volumeID() const { return volumeID_; }

    /// The volume's name. Safe from any thread, also while it changes.
    FSFileName name() const;
    void setName(FSFileName name);

protected:
    FSVolume(FSVolumeIdentifier volumeID, FSFileName volumeName)
        : volumeID_(std::move(volumeID)), name_(std::move(volumeName)) {}

private:
    const FSVolumeIdentifier volumeID_;
    mutable std::mutex nameMutex_;
    FSFileName name_;
};

}  // namespace FSKit
