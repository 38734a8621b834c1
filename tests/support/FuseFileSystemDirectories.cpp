// The test file system's directory listings and attribute fetches.

#include <cerrno>
#include <iterator>

#include "FuseFileSystem.h"

namespace Vornex::Testing {

using namespace ZKChannel;

Bytes FuseFileSystem::dirent(std::uint64_t ino, std::uint64_t off, std::uint32_t type, std::string_view name) {
    fuse_dirent head{};
    head.ino = ino;
    head.off = off;
    // The length leaves out the padding, so a reader can tell where the name ends.
    head.namelen = static_cast<std::uint32_t>(name.size());
    head.type = type;
    Bytes bytes = bytesOf(head);
    for (const char character : name) {
        bytes.push_back(static_cast<std::byte>(character));
    }
    // Pads the record so that the next one starts aligned: a 24-byte head and a 5-character name
    // make 29 bytes, extended to 32.
    bytes.resize(fuse_dirent::entrySize(head.namelen));
    return bytes;
}

void FuseFileSystem::readdir(FusePeer& peer, const FuseRequest& request, bool plus) {
    const auto read = request.record<fuse_read_in>();
    const std::uint64_t directory = request.header.nodeid;
    constexpr std::uint32_t directoryMode = 0040000;
    // Positions: 0 is ".", 1 is "..", then the directory's names in order;
    // an entry's `off` is the position after it.
    std::uint64_t position = read.offset;
    Bytes body;
    bool full = false;
    // Appends one entry at `position`. It touches `attributes_` and `references_`, so it runs only
    // while `mutex_` is held.
    auto put = [&](std::uint64_t ino, std::uint32_t mode, std::string_view name) {
        // Shifting the mode by 12 bits leaves the directory entry type: 0040000 becomes 4 for a
        // directory and 0100000 becomes 8 for a regular file.
        Bytes entry = dirent(ino, position + 1, mode >> 12, name);
        const bool dot = name == "." || name == "..";
        if (plus) {
            // An entry other than "." and ".." comes with its lookup.
            fuse_entry_out found{};
            if (!dot) {
                found.nodeid = ino;
                found.entry_valid = 1;
                found.attr_valid = 1;
                found.attr = attributes_[ino];
            }
            const Bytes head = bytesOf(found);
            // FUSE_READDIRPLUS puts the lookup record ahead of the entry it belongs to; for "."
            // and ".." that record stays zero.
            entry.insert(entry.begin(), head.begin(), head.end());
        }
        // Entries are sent whole or not at all. One that doesn't fit sets `full`, leaves
        // `position` alone and counts no reference, so `references_` matches what the reply really
        // carries.
        full = body.size() + entry.size() > read.size;
        if (!full) {
            body.insert(body.end(), entry.begin(), entry.end());
            ++position;
            if (plus && !dot) {
                ++references_[ino];
            }
        }
    };
    {
        std::lock_guard guard(mutex_);
        if (position == 0) {
            put(directory, directoryMode, ".");
        }
        // `put` has moved `position` to 1 if "." was just added, so a fresh listing continues
        // here, as does one resumed at offset 1.
        if (!full && position == 1) {
            put(directory, directoryMode, "..");
        }
        // Keys sort by directory and then name, so the empty string leads to the directory's first
        // name.
        auto child = names_.lower_bound({directory, std::string()});
        // Two positions belong to "." and "..", so offset 5 passes over three names (positions 2,
        // 3 and 4).
        for (std::uint64_t skip = position >= 2 ? position - 2 : 0; !full && skip > 0 && child != names_.end() &&
                                                child->first.first == directory;
             --skip) {
            ++child;
        }
        for (; !full && child != names_.end() && child->first.first == directory; ++child) {
            put(child->second, attributes_[child->second].mode, child->first.second);
        }
    }
    // Past the last name the body is empty, which is how FUSE marks the end of a listing.
    peer.reply(request.unique(), body);
}

void FuseFileSystem::getattr(FusePeer& peer, const FuseRequest& request) {
    // Copied under the lock and sent after it is released; an empty optional stands for an unknown
    // node.
    std::optional<fuse_attr> attributes;
    {
        std::lock_guard guard(mutex_);
        if (const auto found = attributes_.find(request.header.nodeid); found != attributes_.end()) {
            attributes = found->second;
        }
    }
    if (!attributes) {
        peer.replyError(request.unique(), -ENOENT);
        return;
    }
    fuse_attr_out reply{};
    reply.attr_valid = 1;
    reply.attr = *attributes;
    peer.reply(request.unique(), bytesOf(reply));
}

}  // namespace Vornex::Testing
