#pragma once
// The few loop-device operations the tool needs, over the loop driver's
// ioctls. Loop devices are reached through descriptors the caller opens (on the
// tool's own device nodes), so the tool does not depend on /dev/loopN nodes,
// which a system without a device manager may lack for new loop devices.

#include "Platform/DiskImageTool/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace DiskImageTool::LoopDevice {

/// The number of a free loop device, which the driver makes if it has to
/// (LOOP_CTL_GET_FREE on /dev/loop-control).
unsigned freeNumber();

/// The device number of loop device `number`, from /sys/block/loopN/dev.
dev_t deviceNumber(unsigned number);

/// Binds the loop device open as `loopFd` (read-write) to the image open as
/// `imageFd`, with no automatic clearing and no partition scan. Returns false
/// when the loop device was taken by someone else in the meantime (EBUSY);
/// throws `Failure` on any other error.
bool bind(int loopFd, int imageFd, const std::string& imagePath);

/// What a loop device is bound to: the backing file's device and inode numbers.
struct Binding {
    std::uint64_t imageDevice = 0;
    std::uint64_t imageInode = 0;
    bool operator==(const Binding&) const = default;
};

/// The binding of the loop device open as `loopFd`; nothing when it is free.
std::optional<Binding> binding(int loopFd);

/// Unbinds loop device `device`, open as `loop`, closes that descriptor and
/// waits at most `limit` until the driver has let go of the image; returns
/// whether it has. The driver unbinds a device only when the last descriptor
/// open on it is closed, and others may hold one for a moment (a concurrent
/// attach that was handed the same free device and lost the race for it).
/// Once let go, the device may at once be bound again by someone else, so the
/// wait is for "no longer bound to this image", not for "free". A device that
/// is already free counts as released.
bool release(UniqueFd loop, dev_t device, std::chrono::milliseconds limit);

}  // namespace DiskImageTool::LoopDevice
