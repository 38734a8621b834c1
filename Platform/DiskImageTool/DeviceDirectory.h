#pragma once
// The directory in which the tool makes the device nodes diskN and rdiskN.
//
// It is "/dev" unless the environment variable VORNEX_DEVICE_DIRECTORY names
// another one (DevicePath.h, shared with the device daemon). The tool runs as root, so
// whichever directory it uses must be one that only root can change: an
// absolute path without "." or ".." components, empty components or a trailing
// slash, whose last component is a directory (not a symbolic link) owned by
// root and writable by neither group nor others. Anything else is refused.
//
// The directory is opened once and every node is made, checked, opened and
// removed relative to that descriptor, never following a symbolic link.

#include "Platform/DiskImageTool/DevicePath.h"
#include "Platform/DiskImageTool/UniqueFd.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace DiskImageTool {

class DeviceDirectory {
public:
    /// Opens the device directory that the environment selects, checking it as
    /// described above; throws `Failure` when it is refused or cannot be opened.
    static DeviceDirectory open();

    /// Opens and checks `path` (same rules as for the environment's value).
    static DeviceDirectory open(std::string path);

    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

    /// The full path of `name` in this directory (what the tool prints).
    std::string pathOf(std::string_view name) const;

    /// True when anything at all (file, node, link, directory) is named `name`.
    bool contains(const std::string& name) const;

    /// True when `name` is a block node (not a link to one) for `device`.
    bool hasNode(const std::string& name, dev_t device) const;

    /// Makes the block node `name` for `device`, owned by the caller (root),
    /// mode 0640 whatever the umask; fails if `name` exists.
    void makeNode(const std::string& name, dev_t device) const;

    /// Opens `name` without following a link and checks that the opened file is
    /// the block device `device`; throws `Failure` otherwise.
    UniqueFd openNode(const std::string& name, int flags, dev_t device) const;

    /// Like `openNode`, but gives nothing when the device behind the node is
    /// gone or being torn down (ENXIO, ENODEV) instead of failing.
    std::optional<UniqueFd> openNodeIfPresent(const std::string& name, int flags, dev_t device) const;

    /// Removes `name` if, and only if, it is a block node for `device`;
    /// returns whether it did.
    bool removeNode(const std::string& name, dev_t device) const;

private:
    DeviceDirectory(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    std::string path_;
    UniqueFd fd_;
};

}  // namespace DiskImageTool
