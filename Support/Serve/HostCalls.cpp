/*
 * Turns descriptors and single names into opened descriptors and attributes, reporting failure as
 * an errno value. Opening tries openat2 with its resolution limits first and drops to openat only
 * where the kernel lacks that call; reading attributes goes from statx to fstatat in the same way.
 * Both attribute overloads share one helper that fills a `HostAttributes`, and `wireAttributes`
 * copies that record into the form the peer reads. Names are expected to have been through
 * `checkName`, since the openat path relies on a single component.
 */
#include "Support/Serve/HostCalls.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace Serve {

int checkName(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return EINVAL;
    }
    // The length counts bytes, not characters: 255 pass, 256 give ENAMETOOLONG.
    return name.size() > NAME_MAX ? ENAMETOOLONG : 0;
}

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int openBeneath(int directory, std::string_view name, int flags, mode_t mode, UniqueFd& fd) {
    // Cleared before anything can fail, so that no error return leaves the caller with the
    // descriptor it passed in.
    fd.reset();
    const std::string component(name);
    flags |= O_NOFOLLOW | O_CLOEXEC;
#ifdef SYS_openat2
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced with the resolution; a few tries, not
    // an endless loop that a busy directory could keep going.
    long result;
    // At most 16 calls: when the 16th fails too, its EINTR or EAGAIN goes to the caller.
    int tries = 0;
    do {
        result = ::syscall(SYS_openat2, directory, component.c_str(), &how, sizeof how);
    } while (result < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < 16);
    if (result >= 0) {
        fd.reset(static_cast<int>(result));
        return 0;
    }
    // Only a missing openat2 leads on to openat. A refusal such as ELOOP or EXDEV is final;
    // retrying it below would drop the limits set in `how.resolve`.
    if (errno != ENOSYS) {
        return errno;
    }
#endif
    // Older kernels: one component with O_NOFOLLOW cannot leave `directory`
    // or follow a link either.
    int opened;
    do {
        opened = ::openat(directory, component.c_str(), flags, mode);
    } while (opened < 0 && errno == EINTR);
    if (opened < 0) {
        return errno;
    }
    fd.reset(opened);
    return 0;
}

int pathDescriptor(int fd, UniqueFd& path) {
    // This open has to follow the /proc link to reach the inode, hence no O_NOFOLLOW: with O_PATH
    // that flag would give a descriptor of the link itself.
    const int opened = ::open(descriptorPath(fd).c_str(), O_PATH | O_CLOEXEC);
    if (opened < 0) {
        return errno;
    }
    path.reset(opened);
    return 0;
}

namespace {

/// The attributes of what `name` names in `directory` (`flags`: the *at
/// flags besides AT_SYMLINK_NOFOLLOW, which is always given).
int attributesAt(int directory, const char* name, int flags, HostAttributes& attributes) {
    flags |= AT_SYMLINK_NOFOLLOW;
    struct statx extended {};
    if (::statx(directory, name, flags, STATX_BASIC_STATS | STATX_BTIME, &extended) == 0) {
        auto& status = attributes.status;
        status = {};
        // statx splits device numbers into major and minor. They are joined again so that `st_dev`
        // compares equal to what fstatat reports, as nodes are keyed by device and inode.
        status.st_dev = makedev(extended.stx_dev_major, extended.stx_dev_minor);
        status.st_ino = extended.stx_ino;
        status.st_mode = extended.stx_mode;
        status.st_nlink = extended.stx_nlink;
        status.st_uid = extended.stx_uid;
        status.st_gid = extended.stx_gid;
        status.st_rdev = makedev(extended.stx_rdev_major, extended.stx_rdev_minor);
        status.st_size = static_cast<off_t>(extended.stx_size);
        status.st_blksize = extended.stx_blksize;
        status.st_blocks = static_cast<blkcnt_t>(extended.stx_blocks);
        status.st_atim = {extended.stx_atime.tv_sec, extended.stx_atime.tv_nsec};
        status.st_mtim = {extended.stx_mtime.tv_sec, extended.stx_mtime.tv_nsec};
        status.st_ctim = {extended.stx_ctime.tv_sec, extended.stx_ctime.tv_nsec};
        // The mask tells whether the file system supplied a creation time; without it both fields
        // are zeroed, as `wireAttributes` sends them without looking at `hasBirthTime`.
        attributes.hasBirthTime = (extended.stx_mask & STATX_BTIME) != 0;
        attributes.birthSeconds = attributes.hasBirthTime ? extended.stx_btime.tv_sec : 0;
        attributes.birthNanoseconds = attributes.hasBirthTime ? static_cast<std::int32_t>(extended.stx_btime.tv_nsec) : 0;
        return 0;
    }
    if (errno != ENOSYS) {
        return errno;
    }
    attributes.hasBirthTime = false;
    return ::fstatat(directory, name, &attributes.status, flags) == 0 ? 0 : errno;
}

}  // namespace

// The empty name with AT_EMPTY_PATH makes the call examine `fd` itself, which also works for an
// O_PATH descriptor of a symbolic link.
int attributesOf(int fd, HostAttributes& attributes) { return attributesAt(fd, "", AT_EMPTY_PATH, attributes); }

int attributesOf(int directory, std::string_view name, HostAttributes& attributes) {
    // Not an automount point's mount either: an O_PATH open of the name
    // does not trigger it.
    return attributesAt(directory, std::string(name).c_str(), AT_NO_AUTOMOUNT, attributes);
}

ZKChannel::fuse_attr wireAttributes(const HostAttributes& attributes, std::uint64_t node) {
    const auto& status = attributes.status;
    ZKChannel::fuse_attr attr{};
    // The reader takes `ino` as the node's identity, so it is the node id, not
    // the host's inode number.
    attr.ino = node;
    attr.size = static_cast<std::uint64_t>(status.st_size);
    attr.blocks = static_cast<std::uint64_t>(status.st_blocks);
    attr.atime = status.st_atim.tv_sec;
    attr.atimensec = static_cast<std::int32_t>(status.st_atim.tv_nsec);
    attr.mtime = status.st_mtim.tv_sec;
    attr.mtimensec = static_cast<std::int32_t>(status.st_mtim.tv_nsec);
    attr.ctime = status.st_ctim.tv_sec;
    attr.ctimensec = static_cast<std::int32_t>(status.st_ctim.tv_nsec);
    attr.crtime = attributes.birthSeconds;
    attr.crtimensec = attributes.birthNanoseconds;
    attr.mode = status.st_mode;
    attr.nlink = static_cast<std::uint32_t>(status.st_nlink);
    attr.uid = status.st_uid;
    attr.gid = status.st_gid;
    attr.rdev = static_cast<std::uint32_t>(status.st_rdev);
    attr.blksize = static_cast<std::uint32_t>(status.st_blksize);
    return attr;
}

}  // namespace Serve
