// The in-memory file system's handles, file contents and attributes:
// FUSE_OPEN/FUSE_OPENDIR, FUSE_RELEASE/FUSE_RELEASEDIR, FUSE_READ, FUSE_WRITE
// and FUSE_SETATTR.

#include <algorithm>
#include <cerrno>

#include "FuseFileSystem.h"

namespace Vornex::Testing {

using namespace ZKChannel;

void FuseFileSystem::setContents(std::uint64_t node, Bytes contents) {
    std::lock_guard guard(mutex_);
    attributes_[node].ino = node;
    attributes_[node].size = contents.size();
    contents_[node] = std::move(contents);
}

// Hands out a copy made under the lock, so later writes don't alter what the test holds. A node
// that has no contents gives empty bytes; `find` is used because this const method must not add an
// entry.
Bytes FuseFileSystem::contents(std::uint64_t node) const {
    std::lock_guard guard(mutex_);
    const auto found = contents_.find(node);
    return found == contents_.end() ? Bytes() : found->second;
}

std::size_t FuseFileSystem::openHandles() const {
    std::lock_guard guard(mutex_);
    return handles_.size();
}

void FuseFileSystem::open(FusePeer& peer, const FuseRequest& request) {
    fuse_open_out reply{};
    {
        std::lock_guard guard(mutex_);
        // FUSE_CREATE in `make` draws from the same counter, so no two opens share a handle. It is
        // raised before use, which makes the first handle 1, and a released number is not given
        // out again.
        reply.fh = ++lastHandle_;
        handles_.insert(reply.fh);
    }
    peer.reply(request.unique(), bytesOf(reply));
}

void FuseFileSystem::release(FusePeer& peer, const FuseRequest& request) {
    // With `failRelease` set the handle stays in `handles_`, so `openHandles()` goes on counting
    // it after the EIO answer. Otherwise releasing an unknown handle erases nothing and still
    // succeeds.
    if (!settings_.failRelease) {
        std::lock_guard guard(mutex_);
        handles_.erase(request.record<fuse_release_in>().fh);
    }
    peer.reply(request.unique(), {}, settings_.failRelease ? -EIO : 0);
}

void FuseFileSystem::read(FusePeer& peer, const FuseRequest& request) {
    const auto read = request.record<fuse_read_in>();
    Bytes data;
    {
        std::lock_guard guard(mutex_);
        // A node without contents gets an empty entry here, so reading it answers zero bytes, not
        // an error.
        const Bytes& contents = contents_[request.header.nodeid];
        // An offset at or past the end leaves `data` empty, and the test also keeps the
        // subtraction below from wrapping. With 10 bytes stored, offset 8 and size 4 give min(4,
        // 2) = 2 bytes.
        if (read.offset < contents.size()) {
            const std::size_t count = std::min<std::size_t>(read.size, contents.size() - read.offset);
            data.assign(contents.begin() + static_cast<std::ptrdiff_t>(read.offset),
                        contents.begin() + static_cast<std::ptrdiff_t>(read.offset + count));
        }
    }
    peer.reply(request.unique(), data);
}

void FuseFileSystem::write(FusePeer& peer, const FuseRequest& request) {
    const auto write = request.record<fuse_write_in>();
    // Takes no more than the bytes that really follow the record, whatever size the request
    // claims.
    const std::size_t count = std::min<std::size_t>(write.size, request.body.size() - sizeof(fuse_write_in));
    {
        std::lock_guard guard(mutex_);
        Bytes& contents = contents_[request.header.nodeid];
        // Grows the contents only when the write ends beyond them, filling a gap with zeros: 4
        // bytes stored, offset 6 and count 3 give 9 bytes, with bytes 4 and 5 zero. A write inside
        // the contents never shortens them.
        if (contents.size() < write.offset + count) {
            contents.resize(write.offset + count);
        }
        std::copy_n(request.body.begin() + sizeof(fuse_write_in), count,
                    contents.begin() + static_cast<std::ptrdiff_t>(write.offset));
        attributes_[request.header.nodeid].size = contents.size();
    }
    fuse_write_out reply{};
    reply.size = static_cast<std::uint32_t>(count);
    peer.reply(request.unique(), bytesOf(reply));
}

void FuseFileSystem::setattr(FusePeer& peer, const FuseRequest& request) {
    const auto change = request.record<fuse_setattr_in>();
    fuse_attr_out reply{};
    {
        std::lock_guard guard(mutex_);
        const auto found = attributes_.find(request.header.nodeid);
        if (found == attributes_.end()) {
            peer.replyError(request.unique(), -ENOENT);
            return;
        }
        fuse_attr& attributes = found->second;
        if (change.valid & FATTR_MODE) {
            // Only the permission bits change and the file type stays: mode 0100644 with a
            // requested 0600 becomes 0100600.
            attributes.mode = (attributes.mode & 0170000) | (change.mode & 07777);
        }
        if (change.valid & FATTR_UID) {
            attributes.uid = change.uid;
        }
        if (change.valid & FATTR_GID) {
            attributes.gid = change.gid;
        }
        if (change.valid & FATTR_SIZE) {
            // Contents and reported size must change together, or reads would disagree with
            // FUSE_GETATTR.
            contents_[request.header.nodeid].resize(change.size);
            attributes.size = change.size;
        }
        if (change.valid & FATTR_ATIME) {
            attributes.atime = change.atime;
            attributes.atimensec = change.atimensec;
        }
        if (change.valid & FATTR_MTIME) {
            attributes.mtime = change.mtime;
            attributes.mtimensec = change.mtimensec;
        }
        if (change.valid & FATTR_FLAGS) {
            attributes.flags = change.flags;
        }
        // Copied after all changes and still under the lock, so the reply shows the attributes
        // this request left behind.
        reply.attr = attributes;
    }
    reply.attr_valid = 1;
    peer.reply(request.unique(), bytesOf(reply));
}

}  // namespace Vornex::Testing
