#pragma once
// The few loop-device operations the tool needs, over the loop driver's
// ioctls. Loop devices are reached through descriptors the caller opens (on the
// tool's own device nodes), so the tool does not depend on /dev/loopN nodes,
// which a system without a device manager may lack for new loop devices.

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

/// Asks the driver to unbind the loop device open as `loopFd`. The driver
/// does so when the last descriptor open on the device is closed, which may be
/// later than the caller's own (see `waitUntilFree`).
void unbind(int loopFd);

/// Waits, at most `limit`, until loop device `device` is bound to nothing;
/// returns whether it is. Others may hold a loop device open for a moment (a
/// concurrent attach that was handed the same free device and lost the race
/// for it), which delays the unbinding until they close it.
bool waitUntilFree(dev_t device, std::chrono::milliseconds limit);

}  // namespace DiskImageTool::LoopDevice
