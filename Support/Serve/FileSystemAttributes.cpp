// Attributes: get and set, access checks and extended attributes, each on the
// inode a node's descriptor holds.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "Support/Serve/FileSystem.h"
#include "Support/Serve/Handle.h"

namespace Serve {

using namespace ZKChannel;

namespace {

// Seconds for which the peer may keep the attributes of a reply before asking for them again.
constexpr std::uint64_t kValidity = 1;
/// The host's largest extended-attribute value.
constexpr std::size_t kMaxXattrValue = 64 << 10;
/// The host's largest list of extended-attribute names.
constexpr std::size_t kMaxXattrList = 64 << 10;

// Picks the timespec `utimensat` gets for one of the two times. The "now" bit wins over an
// explicit time, and a time with neither bit becomes UTIME_OMIT, which the host leaves alone: a
// request with just FATTR_MTIME keeps the access time.
timespec timeOf(std::uint32_t valid, std::uint32_t bit, std::uint32_t nowBit, std::int64_t seconds,
                std::int32_t nanoseconds) {
    if ((valid & nowBit) != 0) {
        return {0, UTIME_NOW};
    }
    if ((valid & bit) != 0) {
        return {seconds, nanoseconds};
    }
    return {0, UTIME_OMIT};
}

// Sets the length of a regular file and returns 0 or an errno. A size past the current end extends
// the file with zeros. The type is checked first because opening a FIFO for writing could block.
int truncate(const Node& node, const std::shared_ptr<Handle>& handle, std::uint64_t size) {
    if (node.type == S_IFDIR) {
        return EISDIR;
    }
    if (node.type != S_IFREG) {
        return EINVAL;
    }
    // `off_t` is signed, so 2^63 would turn negative in the casts below.
    if (size > static_cast<std::uint64_t>(INT64_MAX)) {
        return EFBIG;
    }
    // `ftruncate` needs a descriptor open for writing. The peer's own handle got that right when
    // it was opened, so it still works if the file's mode has since lost write permission; without
    // such a handle the file is reopened, and permissions are checked anew.
    if (handle && handle->writable && !handle->directory) {
        return ::ftruncate(handle->fd.get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
    }
    // A regular file (its type never changes), reopened through its own
    // descriptor: no name is involved.
    const int fd = ::open(descriptorPath(node.path.get()).c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return errno;
    }
    // Owns the descriptor on both outcomes. The result, `errno` included, is computed before the
    // destructor closes it.
    UniqueFd file(fd);
    return ::ftruncate(file.get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

}  // namespace

// Takes the attributes from the host at each call, so a reply after a change shows what the host
// really stored. The peer sees the node's id with them.
Answer FileSystem::attributesReply(const Node& node) {
    HostAttributes attributes;
    if (const int error = attributesOf(node.path.get(), attributes); error != 0) {
        return Answer::failure(error);
    }
    fuse_attr_out out{};
    out.attr_valid = kValidity;
    out.attr = wireAttributes(attributes, node.id);
    return Answer::of(out);
}

Answer FileSystem::getAttributes(const Node& node) { return attributesReply(node); }

// Applies the requested changes one after another and stops at the first failure; changes made
// before it stay in place. On success the reply carries the resulting attributes.
Answer FileSystem::setAttributes(const Node& node, BodyReader& body) {
    const auto in = body.record<fuse_setattr_in>();
    if (!in) {
        return Answer::failure(EINVAL);
    }
    const auto valid = in->valid;
    const int fd = node.path.get();
    if ((valid & FATTR_MODE) != 0) {
        // Linux keeps no permissions of its own on a symbolic link.
        if (node.type == S_IFLNK) {
            return Answer::failure(EOPNOTSUPP);
        }
        // `fchmod` refuses a path descriptor, hence the way through its /proc link. The mask drops
        // the file type bits: 0100644 becomes 0644.
        if (::chmod(descriptorPath(fd).c_str(), in->mode & 07777) != 0) {
            return Answer::failure(errno);
        }
    }
    if ((valid & (FATTR_UID | FATTR_GID)) != 0) {
        // An id of -1 tells the host to keep the current one, so owner and group can change
        // separately.
        const uid_t owner = (valid & FATTR_UID) != 0 ? in->uid : static_cast<uid_t>(-1);
        const gid_t group = (valid & FATTR_GID) != 0 ? in->gid : static_cast<gid_t>(-1);
        // The empty name with AT_EMPTY_PATH means the descriptor's own inode, which also works for
        // a symbolic link.
        if (::fchownat(fd, "", owner, group, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
            return Answer::failure(errno);
        }
    }
    if ((valid & FATTR_SIZE) != 0) {
        const auto handle = (valid & FATTR_FH) != 0 ? findHandle(in->fh) : nullptr;
        if (const int error = truncate(node, handle, in->size); error != 0) {
            return Answer::failure(error);
        }
    }
    // Times come after the size because truncating updates the modification time and would
    // overwrite one set earlier.
    if ((valid & (FATTR_ATIME | FATTR_MTIME | FATTR_ATIME_NOW | FATTR_MTIME_NOW)) != 0) {
        const timespec times[2] = {
            timeOf(valid, FATTR_ATIME, FATTR_ATIME_NOW, in->atime, in->atimensec),
            timeOf(valid, FATTR_MTIME, FATTR_MTIME_NOW, in->mtime, in->mtimensec),
        };
        if (::utimensat(fd, "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
            return Answer::failure(errno);
        }
    }
    // The creation, change and backup times and the file flags have no
    // settable counterpart on the host; they are left as they are.
    return attributesReply(node);
}

Answer FileSystem::access(const Node& node, BodyReader& body) {
    const auto in = body.record<fuse_access_in>();
    if (!in) {
        return Answer::failure(EINVAL);
    }
    // The classic bits; the peer's extended bits above them have no host
    // counterpart.
    const int mask = static_cast<int>(in->mask & 7);
    // A mask of 0 asks just whether the inode exists. AT_EACCESS checks with the effective ids,
    // the ones that file operations use.
    if (::syscall(SYS_faccessat2, node.path.get(), "", mask, AT_EMPTY_PATH | AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
        return Answer::empty();
    }
    // ENOSYS comes from a kernel without this call and EINVAL from one that rejects its flags;
    // both go on to the older call below. Any other error is the real answer.
    if (errno != ENOSYS && errno != EINVAL) {
        return Answer::failure(errno);
    }
    if (node.type == S_IFLNK) {
        return Answer::empty();  // a link's own permissions are all granted
    }
    return ::access(descriptorPath(node.path.get()).c_str(), mask) == 0 ? Answer::empty() : Answer::failure(errno);
}

// Extended attributes go through the descriptor's /proc link, which resolves
// to the node's inode; a symbolic link, which that link would not stop at,
// has none (Linux keeps no user attributes on links).

Answer FileSystem::setExtendedAttribute(const Node& node, BodyReader& body) {
    // The body is consumed in order: the record, the name, then the value as whatever remains. A
    // nonzero position is refused because the host sets values whole.
    const auto in = body.record<fuse_setxattr_in>();
    const auto name = in ? body.name() : std::nullopt;
    if (!name || name->empty() || in->position != 0) {
        return Answer::failure(EINVAL);
    }
    const auto value = body.rest();
    // The announced size must match exactly: 5 announced with 4 bytes left is EINVAL.
    if (value.size() != in->size) {
        return Answer::failure(EINVAL);
    }
    int flags = 0;
    // The comparisons are for equality, so create and replace together match neither and end in
    // EINVAL.
    const auto wanted = in->flags & ~WireFlags::kXattrNoFollow;  // the server follows no link anyway
    if (wanted == WireFlags::kXattrCreate) {
        flags = XATTR_CREATE;
    } else if (wanted == WireFlags::kXattrReplace) {
        flags = XATTR_REPLACE;
    } else if (wanted != 0) {
        return Answer::failure(EINVAL);
    }
    if (node.type == S_IFLNK) {
        return Answer::failure(EPERM);
    }
    // The host call needs a terminated string, which the copy provides.
    const std::string key(*name);
    if (::setxattr(descriptorPath(node.path.get()).c_str(), key.c_str(), value.data(), value.size(), flags) != 0) {
        return Answer::failure(errno);
    }
    return Answer::empty();
}

Answer FileSystem::getExtendedAttribute(const Node& node, BodyReader& body) {
    const auto in = body.record<fuse_getxattr_in>();
    const auto name = in ? body.name() : std::nullopt;
    if (!name || name->empty() || in->position != 0) {
        return Answer::failure(EINVAL);
    }
    if (node.type == S_IFLNK) {
        return Answer::failure(ENODATA);
    }
    const std::string key(*name);
    const auto path = descriptorPath(node.path.get());
    // Size 0 asks how long the value is, so that the peer can send a second request with enough
    // room.
    if (in->size == 0) {
        const auto size = ::getxattr(path.c_str(), key.c_str(), nullptr, 0);
        if (size < 0) {
            return Answer::failure(errno);
        }
        fuse_getxattr_out out{};
        out.size = static_cast<std::uint32_t>(size);
        return Answer::of(out);
    }
    Answer answer;
    // The cap bounds what a peer can make the server allocate: a request for 1 MiB gets a 64 KiB
    // buffer. If the value is longer than the buffer, the host fails with ERANGE, which is passed
    // on.
    answer.payload.resize(std::min<std::size_t>(in->size, kMaxXattrValue));
    const auto size = ::getxattr(path.c_str(), key.c_str(), answer.payload.data(), answer.payload.size());
    if (size < 0) {
        return Answer::failure(errno);
    }
    // Drops the unused tail: a 10-byte value read with size 256 is answered with 10 bytes.
    answer.payload.resize(static_cast<std::size_t>(size));
    return answer;
}

Answer FileSystem::listExtendedAttributes(const Node& node, BodyReader& body) {
    const auto in = body.record<fuse_getxattr_in>();
    if (!in) {
        return Answer::failure(EINVAL);
    }
    const auto path = descriptorPath(node.path.get());
    if (in->size == 0) {
        // A symbolic link reports length 0, matching the empty list it gets below.
        const auto size = node.type == S_IFLNK ? 0 : ::listxattr(path.c_str(), nullptr, 0);
        if (size < 0) {
            return Answer::failure(errno);
        }
        fuse_getxattr_out out{};
        out.size = static_cast<std::uint32_t>(size);
        return Answer::of(out);
    }
    Answer answer;
    if (node.type == S_IFLNK) {
        return answer;
    }
    // The host fills this with names that each end in a zero byte, and they go to the peer
    // unchanged.
    answer.payload.resize(std::min<std::size_t>(in->size, kMaxXattrList));
    const auto size = ::listxattr(path.c_str(), reinterpret_cast<char*>(answer.payload.data()), answer.payload.size());
    if (size < 0) {
        return Answer::failure(errno);
    }
    answer.payload.resize(static_cast<std::size_t>(size));
    return answer;
}

Answer FileSystem::removeExtendedAttribute(const Node& node, BodyReader& body) {
    const auto name = body.name();
    if (!name || name->empty()) {
        return Answer::failure(EINVAL);
    }
    // With no attributes on a link, removing one fails as for any missing name.
    if (node.type == S_IFLNK) {
        return Answer::failure(ENODATA);
    }
    const std::string key(*name);
    if (::removexattr(descriptorPath(node.path.get()).c_str(), key.c_str()) != 0) {
        return Answer::failure(errno);
    }
    return Answer::empty();
}

}  // namespace Serve
