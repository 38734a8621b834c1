/*
 * Opens a block device, or wraps a regular file, as a resource that serves positional reads until
 * it is closed. Both factories check the descriptor's kind with fstat and give the private
 * constructor a descriptor the resource then owns, so read() treats the two alike. Reads share a
 * lock that close() takes exclusively, and failed system calls surface as POSIXError.
 */
#include "Platform/FSKit/FSResource.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "Platform/Foundation/POSIXError.h"

namespace FSKit {

namespace {

// Takes the code by value, so errno is captured before unwinding runs a guard's close, which could
// overwrite it.
[[noreturn]] void throwErrno(int code) {
    throw Foundation::POSIXError(code);
}

// Closes a descriptor unless it has been handed on.
class DescriptorGuard {
public:
    explicit DescriptorGuard(int descriptor) : descriptor_(descriptor) {}
    DescriptorGuard(const DescriptorGuard&) = delete;
    DescriptorGuard& operator=(const DescriptorGuard&) = delete;
    ~DescriptorGuard() {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
    }
    int get() const { return descriptor_; }
    // Leaves -1 behind, so the destructor skips the descriptor its new owner must now close.
    int release() { return std::exchange(descriptor_, -1); }

private:
    int descriptor_;
};

}  // namespace

std::shared_ptr<FSBlockDeviceResource> FSBlockDeviceResource::open(const std::string& path) {
    DescriptorGuard device(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (device.get() < 0) {
        throwErrno(errno);
    }
    struct stat status {};
    if (::fstat(device.get(), &status) != 0) {
        throwErrno(errno);
    }
    if (!S_ISBLK(status.st_mode)) {
        throwErrno(ENOTBLK);
    }
    unsigned int blockSize = 0;
    if (::ioctl(device.get(), BLKPBSZGET, &blockSize) != 0) {
        throwErrno(errno);
    }
    std::string name = std::filesystem::path(path).filename().string();
    // The final 0 means no cap on read length.
    return std::shared_ptr<FSBlockDeviceResource>(
        new FSBlockDeviceResource(device.release(), std::move(name), blockSize, 0));
}

std::shared_ptr<FSBlockDeviceResource> FSBlockDeviceResource::overFile(int descriptor, FileOptions options) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        throwErrno(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throwErrno(EINVAL);
    }
    // The duplicate shares the caller's file offset, but pread neither uses nor moves it.
    DescriptorGuard copy(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
    if (copy.get() < 0) {
        throwErrno(errno);
    }
    return std::shared_ptr<FSBlockDeviceResource>(new FSBlockDeviceResource(
        copy.release(), std::move(options.BSDName), options.physicalBlockSize, options.maximumReadLength));
}

FSBlockDeviceResource::FSBlockDeviceResource(int descriptor, std::string BSDName, std::uint32_t physicalBlockSize,
                                             std::size_t maximumReadLength)
    : descriptor_(descriptor), BSDName_(std::move(BSDName)), physicalBlockSize_(physicalBlockSize),
      maximumReadLength_(maximumReadLength) {}

FSBlockDeviceResource::~FSBlockDeviceResource() {
    close();
}

void FSBlockDeviceResource::close() {
    const std::unique_lock lock(descriptorLock_);
    if (descriptor_ >= 0) {
        ::close(std::exchange(descriptor_, -1));
    }
}

std::size_t FSBlockDeviceResource::read(std::span<std::byte> into, std::int64_t startingAt,
                                        std::size_t length) const {
    // Checked before the cap below: a length of 4096 into a 512-byte span is refused even when the
    // cap is 512.
    if (length > into.size() || startingAt < 0) {
        throwErrno(EINVAL);
    }
    if (maximumReadLength_ > 0 && length > maximumReadLength_) {
        length = maximumReadLength_;
    }
    const std::shared_lock lock(descriptorLock_);
    if (descriptor_ < 0) {
        throwErrno(EBADF);
    }
    // Only an interrupted call is repeated. A short count is returned as it is, so a caller that
    // needs the rest must ask again at a later offset.
    for (;;) {
        const ssize_t count = ::pread(descriptor_, into.data(), length, static_cast<off_t>(startingAt));
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            throwErrno(errno);
        }
    }
}

}  // namespace FSKit
