#pragma once
// The resources a file system is asked to probe and load. This host hands
// file systems block devices (`FSBlockDeviceResource`); the other kind
// exists so that a file system can be shown one it must refuse.
//
// Resources are shared: the host and every volume made from one hold the
// same object. Their operations may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

namespace FSKit {

class FSResource {
public:
    virtual ~FSResource() = default;
    FSResource(const FSResource&) = delete;
    FSResource& operator=(const FSResource&) = delete;

protected:
    FSResource() = default;
};

/// A block device, open for reading.
class FSBlockDeviceResource final : public FSResource {
public:
    /// Opens the block device at `path` read-only. Throws
    /// `Foundation::POSIXError`: the errno of the open (ENOENT for a missing
    /// device, EACCES ...), ENOTBLK when `path` is not a block device, or
    /// the errno of asking the device for its block size.
    static std::shared_ptr<FSBlockDeviceResource> open(const std::string& path);

    /// What a resource made over a regular file reports and does.
    struct FileOptions {
        /// The name it reports as its BSD name, "disk4" for example.
        std::string BSDName;
        /// The block size it reports; any value, 0 included.
        std::uint32_t physicalBlockSize = 512;
        /// When above 0, no read returns more bytes than this: a stand-in
        /// for a device that delivers a request in several parts.
        std::size_t maximumReadLength = 0;
    };

    /// A resource over the regular file open as `descriptor`, for running a
    /// file system without a device (tests). The descriptor is duplicated:
    /// the caller keeps and closes its own. Throws `Foundation::POSIXError`:
    /// EINVAL when `descriptor` is not a regular file, or the errno of
    /// fstat(2) or of the duplication.
    static std::shared_ptr<FSBlockDeviceResource> overFile(int descriptor, FileOptions options);

    ~FSBlockDeviceResource() override;

    /// The name of the device node: "disk4" for /dev/disk4.
    const std::string& BSDName() const { return BSDName_; }

    /// The device's physical block size in bytes (BLKPBSZGET), read once
    /// when the device was opened.
    std::uint32_t physicalBlockSize() const { return physicalBlockSize_; }

    /// Reads up to `length` bytes starting at byte `startingAt` of the device
    /// into the start of `into`, and returns how many arrived: possibly
    /// fewer than asked (a short read), 0 at or past the end. Throws
    /// `Foundation::POSIXError`: EINVAL when `length` exceeds `into`'s size
    /// or `startingAt` is negative, EBADF once the resource is closed, else
    /// the read's errno. Blocks the calling thread for the read; safe from
    /// several threads at once.
    std::size_t read(std::span<std::byte> into, std::int64_t startingAt, std::size_t length) const;

    /// Closes the device for every holder of the resource; later reads fail
    /// with EBADF, and a second close does nothing. Whoever gives the device
    /// back first closes it: the loop driver frees a device only once its
    /// last user has closed it. Waits for reads under way; any thread.
    void close();

private:
    FSBlockDeviceResource(int descriptor, std::string BSDName, std::uint32_t physicalBlockSize,
                          std::size_t maximumReadLength);

    // Reads hold it shared, close exclusively, so that no read can reach a
    // descriptor number that the close has freed for reuse.
    mutable std::shared_mutex descriptorLock_;
    int descriptor_;
    const std::string BSDName_;
    const std::uint32_t physicalBlockSize_;
    const std::size_t maximumReadLength_;
};

/// A resource named by a path that is not a block device (a directory, a
/// file-system image, a network location). Block-device file systems refuse it.
class FSPathURLResource final : public FSResource {
public:
    static std::shared_ptr<FSPathURLResource> make(std::string path) {
        return std::shared_ptr<FSPathURLResource>(new FSPathURLResource(std::move(path)));
    }

    const std::string& path() const { return path_; }

private:
    explicit FSPathURLResource(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace FSKit
