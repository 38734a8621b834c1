// The test file system's extended attributes, answered as a Linux FUSE
// process answers them: a request of size 0 asks for the size, a size too
// small gives ERANGE, an absent attribute ENODATA (the host's "no such
// attribute").

#include <cerrno>

#include "FuseFileSystem.h"

namespace Vornex::Testing {

using namespace ZKChannel;

void FuseFileSystem::setXattr(std::uint64_t node, const std::string& name, Bytes value) {
    std::lock_guard guard(mutex_);
    xattrs_[node][name] = std::move(value);
}

std::optional<Bytes> FuseFileSystem::xattr(std::uint64_t node, const std::string& name) const {
    std::lock_guard guard(mutex_);
    // Looks up in two steps with `find`, so asking for a missing node or name adds nothing to the
    // tables. An attribute with an empty value is returned as present.
    const auto found = xattrs_.find(node);
    if (found == xattrs_.end()) {
        return std::nullopt;
    }
    const auto value = found->second.find(name);
    return value == found->second.end() ? std::nullopt : std::optional<Bytes>(value->second);
}

void FuseFileSystem::replySized(FusePeer& peer, const FuseRequest& request, std::uint32_t size, const Bytes& value) {
    // Must be tested first, or asking for the size of a value that isn't empty would end in
    // ERANGE. For a 12-byte value, size 0 answers a record saying 12, size 8 gives ERANGE, and 12
    // or more gives the bytes.
    if (size == 0) {
        fuse_getxattr_out out{};
        out.size = static_cast<std::uint32_t>(value.size());
        peer.reply(request.unique(), bytesOf(out));
    } else if (size < value.size()) {
        peer.replyError(request.unique(), -ERANGE);
    } else {
        peer.reply(request.unique(), value);
    }
}

void FuseFileSystem::getxattr(FusePeer& peer, const FuseRequest& request) {
    const auto in = request.record<fuse_getxattr_in>();
    // `xattr` locks `mutex_` itself and returns a copy, so this method must not hold the lock when
    // calling it.
    const auto value = xattr(request.header.nodeid, nameIn(request, sizeof(fuse_getxattr_in)));
    if (!value) {
        peer.replyError(request.unique(), -ENODATA);
        return;
    }
    replySized(peer, request, in.size, *value);
}

void FuseFileSystem::listxattr(FusePeer& peer, const FuseRequest& request) {
    const auto in = request.record<fuse_getxattr_in>();
    Bytes list;
    {
        std::lock_guard guard(mutex_);
        // Names come in map order, each closed by a zero byte: "a" and "bc" make a list of 5
        // bytes. A node without attributes gives an empty list, not an error.
        for (const auto& [name, value] : xattrs_[request.header.nodeid]) {
            for (const char byte : name) {
                list.push_back(static_cast<std::byte>(byte));
            }
            list.push_back(std::byte{0});
        }
    }
    replySized(peer, request, in.size, list);
}

void FuseFileSystem::setxattr(FusePeer& peer, const FuseRequest& request) {
    const auto in = request.record<fuse_setxattr_in>();
    const std::string name = nameIn(request, sizeof(fuse_setxattr_in));
    // The value follows the name and its zero byte, so a 6-character name puts it 7 bytes after
    // the record.
    const std::size_t valueStart = sizeof(fuse_setxattr_in) + name.size() + 1;
    // Checked before any iterator is formed, since the size is the request's own claim and could
    // reach past the body.
    if (valueStart + in.size > request.body.size()) {
        peer.replyError(request.unique(), -EINVAL);
        return;
    }
    const auto first = request.body.begin() + static_cast<std::ptrdiff_t>(valueStart);
    Bytes value(first, first + in.size);
    std::lock_guard guard(mutex_);
    auto& attributes = xattrs_[request.header.nodeid];
    const bool exists = attributes.contains(name);
    // Bit 2 asks for creation only and refuses a name that exists; bit 4 asks for replacement only
    // and refuses a missing one. With neither bit, the value is stored in both cases.
    if ((in.flags & 2) && exists) {
        peer.replyError(request.unique(), -EEXIST);
    } else if ((in.flags & 4) && !exists) {
        peer.replyError(request.unique(), -ENODATA);
    } else {
        attributes[name] = std::move(value);
        peer.reply(request.unique());
    }
}

void FuseFileSystem::removexattr(FusePeer& peer, const FuseRequest& request) {
    std::lock_guard guard(mutex_);
    // `erase` reports how many names it removed, 0 or 1, so one call both removes the attribute
    // and tells whether it was there.
    const bool removed = xattrs_[request.header.nodeid].erase(nameIn(request)) == 1;
    peer.reply(request.unique(), {}, removed ? 0 : -ENODATA);
}

}  // namespace Vornex::Testing
