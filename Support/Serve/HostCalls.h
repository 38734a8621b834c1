#pragma once
// The host calls the server makes, in the forms that never follow a symbolic
// link and never leave the directory they are given.
//
// Every name handed to these functions has passed `checkName`: one path
// component, so a call relative to a directory descriptor stays in that
// directory. Nodes are held as O_PATH descriptors of their inodes; calls that
// have no descriptor-relative form reach the inode through the process's
// descriptor link in /proc, which names that very inode and is never walked
// as a path.
//
// Every function returns 0 or an errno value instead of throwing.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "FSModule/Channel/Messages/FuseKernel.h"
#include "Platform/Base/UniqueFd.h"

namespace Serve {

using Base::UniqueFd;

/// 0 when `name` can name an entry of a directory; EINVAL for an empty name,
/// one holding "/" or a zero byte, "." and ".."; ENAMETOOLONG above 255 bytes.
int checkName(std::string_view name);

/// The /proc link of an open descriptor.
std::string descriptorPath(int fd);

/// Opens `name` inside `directory` without following a symbolic link in it:
/// `flags` gain O_NOFOLLOW and O_CLOEXEC, and where the kernel offers it the
/// resolution is also held beneath `directory` with no symbolic or magic link
/// followed. On failure `fd` is invalid and the errno is returned.
int openBeneath(int directory, std::string_view name, int flags, mode_t mode, UniqueFd& fd);

/// An O_PATH descriptor of the inode `fd` is open on.
int pathDescriptor(int fd, UniqueFd& path);

/// The attributes of the inode behind `fd` (not following it), with its
/// creation time when the host file system keeps one.
struct HostAttributes {
    struct stat status {};
    bool hasBirthTime = false;
    std::int64_t birthSeconds = 0;
    std::int32_t birthNanoseconds = 0;
};
int attributesOf(int fd, HostAttributes& attributes);
/// The same for the entry `name` of `directory`, not following it: what a
/// name shows at this moment, to be checked against a descriptor before it
/// is trusted to describe one.
int attributesOf(int directory, std::string_view name, HostAttributes& attributes);

/// The wire's attribute record for `attributes`, reported under node `node`.
ZKChannel::fuse_attr wireAttributes(const HostAttributes& attributes, std::uint64_t node);

}  // namespace Serve
