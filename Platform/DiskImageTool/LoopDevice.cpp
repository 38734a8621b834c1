/*
 * Drives loop devices through the loop driver's ioctls and its entries under /sys. Attaching goes
 * from a free number to its device number and then to `bind`, on a descriptor the caller has
 * opened. `release` works the other way and polls the driver's backing file entry, because a
 * successful clear request does not mean that the image has been let go.
 */
#include "Platform/DiskImageTool/LoopDevice.h"

#include "Platform/DiskImageTool/Failure.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace DiskImageTool::LoopDevice {

unsigned freeNumber() {
    UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control) {
        failWithErrno("cannot open /dev/loop-control", errno);
    }
    // The number is not reserved: another process may be given the same one until somebody binds
    // it, which `bind` reports by returning false.
    const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (number < 0) {
        failWithErrno("no free loop device", errno);
    }
    return static_cast<unsigned>(number);
}

dev_t deviceNumber(unsigned number) {
    const std::string path = "/sys/block/loop" + std::to_string(number) + "/dev";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        failWithErrno("cannot open " + path, errno);
    }
    char text[64] = {};
    // One byte is held back so that the zeroed buffer stays terminated for sscanf.
    const ssize_t count = ::read(fd.get(), text, sizeof text - 1);
    if (count <= 0) {
        // A read of zero bytes sets no errno, so EIO stands in for it.
        failWithErrno("cannot read " + path, count < 0 ? errno : EIO);
    }
    unsigned deviceMajor = 0;
    unsigned deviceMinor = 0;
    if (std::sscanf(text, "%u:%u", &deviceMajor, &deviceMinor) != 2) {
        throw Failure(path + " does not hold a device number");
    }
    return makedev(deviceMajor, deviceMinor);
}

bool bind(int loopFd, int imageFd, const std::string& imagePath) {
    // Zeroed fields mean no flags, offset 0 and no size limit, so the whole image is exposed.
    loop_config config {};
    config.fd = static_cast<__u32>(imageFd);
    // The name is only shown by listing tools; a long path is cut short.
    const std::size_t length = std::min(imagePath.size(), sizeof config.info.lo_file_name - 1);
    std::memcpy(config.info.lo_file_name, imagePath.data(), length);
    if (::ioctl(loopFd, LOOP_CONFIGURE, &config) == 0) {
        return true;
    }
    if (errno == EBUSY) {
        return false;
    }
    failWithErrno("cannot bind the loop device to \"" + imagePath + "\"", errno);
}

std::optional<Binding> binding(int loopFd) {
    loop_info64 info {};
    if (::ioctl(loopFd, LOOP_GET_STATUS64, &info) != 0) {
        if (errno == ENXIO) {
            return std::nullopt;
        }
        failWithErrno("cannot read the loop device's status", errno);
    }
    return Binding {info.lo_device, info.lo_inode};
}

namespace {

// The path the driver shows for the file loop device `device` is bound to;
// empty when it is bound to nothing (the driver shows the "loop" attributes of
// a device only while it is bound).
std::string backingFile(dev_t device) {
    const std::string path = "/sys/dev/block/" + std::to_string(major(device)) + ":" +
                             std::to_string(minor(device)) + "/loop/backing_file";
    std::string text;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return text;
    }
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    // A failed read discards partial text and looks the same as "not bound".
    return count < 0 ? std::string() : text;
}

}  // namespace

bool release(UniqueFd loop, dev_t device, std::chrono::milliseconds limit) {
    // Must be read before the clear request, after which the entry may already be gone and there
    // would be nothing to compare with.
    const std::string bound = backingFile(device);
    if (::ioctl(loop.get(), LOOP_CLR_FD, 0) != 0 && errno != ENXIO) {  // ENXIO: already free
        failWithErrno("cannot free the loop device", errno);
    }
    // Closed before the wait, since this descriptor would itself keep the device bound.
    loop.reset();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::microseconds(100);
    // If no backing file was found at the start, the loop is skipped and the result is true.
    while (!bound.empty() && backingFile(device) == bound) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        // The pause doubles from 100 µs to 12.8 ms, then stays at 20 ms, so quick releases return
        // quickly and slow ones cost little polling.
        pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace DiskImageTool::LoopDevice
