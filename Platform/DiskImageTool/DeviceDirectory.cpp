/*
 * Validates the device directory once, then does the node operations relative to the descriptor it
 * opened, so the path is not resolved again for them. The private constructor is reached after the
 * path and ownership checks have passed. A node is identified by name and device number together:
 * opening and removing both compare the number, so a name that now stands for another device is
 * refused or left alone. The stored path is used here for text, not for system calls.
 */
#include "Platform/DiskImageTool/DeviceDirectory.h"

#include "Platform/DiskImageTool/Failure.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace DiskImageTool {

namespace {

// Absolute, no trailing slash, every component non-empty and neither "." nor
// "..": the printed device paths are then plain and their last component is
// the device's name.
bool isPlainAbsolutePath(std::string_view path) {
    // An empty path fails the first test and "/" alone the second, so at least one component
    // follows.
    if (!path.starts_with('/') || path.ends_with('/')) {
        return false;
    }
    std::string_view rest = path.substr(1);
    while (true) {
        // For "/a/b" the components are "a", then "b", where no slash is left and the path is
        // accepted; "/a//b" stops at the empty second component.
        const std::size_t slash = rest.find('/');
        const std::string_view component = rest.substr(0, slash);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        rest = rest.substr(slash + 1);
    }
}

}  // namespace

DeviceDirectory DeviceDirectory::open() {
    return open(deviceDirectoryPath());
}

DeviceDirectory DeviceDirectory::open(std::string path) {
    if (!isPlainAbsolutePath(path)) {
        throw Failure("device directory \"" + path + "\" is not a plain absolute path");
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        failWithErrno("cannot open device directory \"" + path + "\"", errno);
    }
    // Examining the descriptor rather than the path ensures that the directory checked is the one
    // used afterwards.
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        failWithErrno("cannot examine device directory \"" + path + "\"", errno);
    }
    if (status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw Failure("device directory \"" + path +
                      "\" must be owned by root and not writable by group or others");
    }
    return DeviceDirectory(std::move(path), std::move(fd));
}

std::string DeviceDirectory::pathOf(std::string_view name) const {
    return devicePath(path_, name);
}

bool DeviceDirectory::contains(const std::string& name) const {
    struct stat status {};
    // A dangling link counts as present, which matches mknodat: it would fail on that name too.
    if (::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return true;
    }
    // ENOENT alone proves that the name is unused; any other error leaves the question open and
    // must not be reported as "absent".
    if (errno != ENOENT) {
        failWithErrno("cannot examine \"" + pathOf(name) + "\"", errno);
    }
    return false;
}

bool DeviceDirectory::hasNode(const std::string& name, dev_t device) const {
    struct stat status {};
    // Unlike `contains`, any failure here simply means "not our node".
    if (::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    return S_ISBLK(status.st_mode) && status.st_rdev == device;
}

void DeviceDirectory::makeNode(const std::string& name, dev_t device) const {
    // The tool is single-threaded, so lifting the umask around the call is
    // safe; mknodat fails with EEXIST rather than replacing anything.
    const mode_t previous = ::umask(0);
    const int result = ::mknodat(fd_.get(), name.c_str(), S_IFBLK | 0640, device);
    // Saved at once, since the calls and string building before the message may change errno.
    const int error = errno;
    ::umask(previous);
    if (result != 0) {
        failWithErrno("cannot make device node \"" + pathOf(name) + "\"", error);
    }
}

UniqueFd DeviceDirectory::openNode(const std::string& name, int flags, dev_t device) const {
    if (auto fd = openNodeIfPresent(name, flags, device)) {
        return std::move(*fd);
    }
    // Both ENXIO and ENODEV arrive here as an empty result, so the message uses ENXIO for either.
    failWithErrno("cannot open \"" + pathOf(name) + "\"", ENXIO);
}

std::optional<UniqueFd> DeviceDirectory::openNodeIfPresent(const std::string& name, int flags, dev_t device) const {
    UniqueFd fd(::openat(fd_.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A missing node (ENOENT) is not among these and still throws.
        if (errno == ENXIO || errno == ENODEV) {
            return std::nullopt;
        }
        failWithErrno("cannot open \"" + pathOf(name) + "\"", errno);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        failWithErrno("cannot examine \"" + pathOf(name) + "\"", errno);
    }
    if (!S_ISBLK(status.st_mode) || status.st_rdev != device) {
        throw Failure("\"" + pathOf(name) + "\" is not the device node this tool made");
    }
    return fd;
}

bool DeviceDirectory::removeNode(const std::string& name, dev_t device) const {
    // Only root can change this directory and the tool's own invocations are
    // serialised by the registry lock, so the node checked is the node removed.
    if (!hasNode(name, device)) {
        return false;
    }
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) {
        failWithErrno("cannot remove \"" + pathOf(name) + "\"", errno);
    }
    return true;
}

}  // namespace DiskImageTool
