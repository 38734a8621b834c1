// The in-memory file system's names: nodes made, linked, removed and renamed,
// symbolic links and the volume's name. Each answer is
// what a POSIX file system would do, on the tables the lookups read.

#include <cerrno>
#include <cstring>
#include <optional>

#include "FuseFileSystem.h"

namespace Vornex::Testing {

using namespace ZKChannel;

namespace {

constexpr std::uint32_t typeMask = 0170000;
constexpr std::uint32_t directoryType = 0040000;
constexpr std::uint32_t regularType = 0100000;
constexpr std::uint32_t linkType = 0120000;
constexpr std::uint32_t exclusiveCreate = 0x800;  // O_EXCL on the wire
constexpr std::uint32_t renameReplacing = 0;
constexpr std::uint32_t renameExclusive = 4;

bool isDirectory(const fuse_attr& attributes) {
    return (attributes.mode & typeMask) == directoryType;
}

// The zero-terminated names a request carries after `offset` bytes.
std::pair<std::string, std::string> twoNamesIn(const FuseRequest& request, std::size_t offset) {
    std::string first = FuseFileSystem::nameIn(request, offset);
    // The second name begins after the first and its zero byte: with offset 0 and "ab" first, it
    // is read from byte 3.
    std::string second = FuseFileSystem::nameIn(request, offset + first.size() + 1);
    return {std::move(first), std::move(second)};
}

}  // namespace

std::optional<std::uint64_t> FuseFileSystem::node(std::uint64_t parent, const std::string& name) const {
    std::lock_guard guard(mutex_);
    const auto found = names_.find({parent, name});
    return found == names_.end() ? std::nullopt : std::optional(found->second);
}

std::optional<fuse_attr> FuseFileSystem::attributes(std::uint64_t node) const {
    std::lock_guard guard(mutex_);
    const auto found = attributes_.find(node);
    return found == attributes_.end() ? std::nullopt : std::optional(found->second);
}

std::string FuseFileSystem::volumeName() const {
    std::lock_guard guard(mutex_);
    return volumeName_;
}

fuse_entry_out FuseFileSystem::entryOf(std::uint64_t node) {
    fuse_entry_out entry{};
    entry.nodeid = node;
    entry.attr = attributes_[node];
    entry.entry_valid = 1;
    entry.attr_valid = 1;
    // The kernel side owes a forget for each entry it is sent, so this must run once per entry
    // answered and not on paths that end in an error.
    ++references_[node];
    return entry;
}

// Serves every request that makes a new name. The opcode decides how the body is read and which
// attributes a new node starts with; the common part below then finds or adds the name, counts the
// reference and answers.
void FuseFileSystem::make(FusePeer& peer, const FuseRequest& request) {
    const std::uint32_t opcode = request.opcode();
    const std::uint64_t parent = request.header.nodeid;
    std::string name;
    Bytes target;
    fuse_attr attributes{};
    attributes.nlink = 1;
    // Only FUSE_CREATE can clear this; the other requests fail with EEXIST when the name is taken.
    bool exclusive = true;
    if (opcode == FUSE_CREATE.rawValue) {
        const auto in = request.record<fuse_create_in>();
        name = nameIn(request, sizeof(in));
        attributes.mode = regularType | (in.mode & 07777);
        exclusive = (in.flags & exclusiveCreate) != 0;
    } else if (opcode == FUSE_MKNOD.rawValue) {
        const auto in = request.record<fuse_mknod_in>();
        name = nameIn(request, sizeof(in));
        // mknod(2) makes a regular file when the mode carries no type.
        attributes.mode = (in.mode & typeMask) == 0 ? regularType | in.mode : in.mode;
        attributes.rdev = in.rdev;
    } else if (opcode == FUSE_MKDIR.rawValue) {
        const auto in = request.record<fuse_mkdir_in>();
        name = nameIn(request, sizeof(in));
        attributes.mode = directoryType | (in.mode & 07777);
        // A new directory counts two links, its name in the parent and its own ".".
        attributes.nlink = 2;
    } else {
        // This request has no fixed record: its body is the link's name followed directly by the
        // target, hence offset 0.
        auto [linkName, linkTarget] = twoNamesIn(request, 0);
        name = std::move(linkName);
        target.resize(linkTarget.size());
        std::memcpy(target.data(), linkTarget.data(), linkTarget.size());
        attributes.mode = linkType | 0777;
        // A symbolic link's size is the length of its target, without the zero byte.
        attributes.size = target.size();
    }

    fuse_entry_out entry{};
    fuse_open_out open{};
    {
        std::lock_guard guard(mutex_);
        std::optional<std::uint64_t> node;
        // The search and the insertion share one lock, so two requests for the same name can't
        // both make a node.
        if (const auto existing = names_.find({parent, name}); existing != names_.end()) {
            if (exclusive) {
                peer.replyError(request.unique(), -EEXIST);
                return;
            }
            // A FUSE_CREATE that isn't exclusive opens the node already there. The attributes
            // prepared above are dropped, so the existing mode stays in force.
            node = existing->second;
        } else {
            // Numbers only go up, so a removed node's id isn't handed out again by this counter.
            node = nextNode_++;
            attributes.ino = *node;
            names_[{parent, name}] = *node;
            attributes_[*node] = attributes;
            if (!target.empty()) {
                linkTargets_[*node] = target;
            }
        }
        // Runs after the attributes are stored, because the entry copies them from `attributes_`.
        entry = entryOf(*node);
        if (opcode == FUSE_CREATE.rawValue) {
            open.fh = ++lastHandle_;
            handles_.insert(open.fh);
        }
    }
    if (opcode == FUSE_CREATE.rawValue) {
        // FUSE_CREATE is a lookup and an open in one, so its reply carries the entry first and the
        // handle after it.
        peer.reply(request.unique(), concat({bytesOf(entry), bytesOf(open)}));
    } else {
        peer.reply(request.unique(), bytesOf(entry));
    }
}

void FuseFileSystem::readLink(FusePeer& peer, const FuseRequest& request) {
    Bytes target;
    {
        std::lock_guard guard(mutex_);
        const auto found = linkTargets_.find(request.header.nodeid);
        if (found == linkTargets_.end()) {
            // Every node without a stored target ends here, with the error readlink(2) gives for
            // something that isn't a link.
            peer.replyError(request.unique(), -EINVAL);
            return;
        }
        target = found->second;
    }
    // The target goes out without a zero byte; the reply's length marks its end.
    peer.reply(request.unique(), target);
}

// The request's own node is the directory that gets the name, while `oldnodeid` is the node being
// linked.
void FuseFileSystem::link(FusePeer& peer, const FuseRequest& request) {
    const auto in = request.record<fuse_link_in>();
    const std::string name = nameIn(request, sizeof(in));
    fuse_entry_out entry{};
    {
        std::lock_guard guard(mutex_);
        const auto linked = attributes_.find(in.oldnodeid);
        int error = 0;
        // Must come first: the directory test after it dereferences `linked`, which is only valid
        // for a known node.
        if (linked == attributes_.end()) {
            error = ENOENT;
        } else if (isDirectory(linked->second)) {
            error = EPERM;
        } else if (names_.contains({request.header.nodeid, name})) {
            error = EEXIST;
        }
        if (error != 0) {
            peer.replyError(request.unique(), -error);
            return;
        }
        names_[{request.header.nodeid, name}] = in.oldnodeid;
        // Raised before `entryOf` copies the attributes, so the reply already shows the new link
        // count.
        ++linked->second.nlink;
        entry = entryOf(in.oldnodeid);
    }
    peer.reply(request.unique(), bytesOf(entry));
}

// Answers both FUSE_UNLINK and FUSE_RMDIR; `directory` tells which kind of node the request may
// remove.
void FuseFileSystem::remove(FusePeer& peer, const FuseRequest& request) {
    const bool directory = request.opcode() == FUSE_RMDIR.rawValue;
    const std::uint64_t parent = request.header.nodeid;
    const std::string name = nameIn(request);
    std::lock_guard guard(mutex_);
    const auto found = names_.find({parent, name});
    int error = 0;
    if (found == names_.end()) {
        error = ENOENT;
    } else if (isDirectory(attributes_[found->second]) != directory) {
        // FUSE_RMDIR on a file gives ENOTDIR, and unlinking a directory gives EISDIR.
        error = directory ? ENOTDIR : EISDIR;
    } else if (directory) {
        for (const auto& [key, node] : names_) {
            // A directory's children are the keys that have its node id as parent, so a single
            // match proves it isn't empty.
            if (key.first == found->second) {
                error = ENOTEMPTY;
                break;
            }
        }
    }
    if (error != 0) {
        peer.replyError(request.unique(), -error);
        return;
    }
    // Only the name goes away. The attributes and contents stay in their tables, so a node that is
    // still open or referenced can be used after its removal. The count is lowered first because
    // `found` is invalid after the erase.
    --attributes_[found->second].nlink;
    names_.erase(found);
    peer.reply(request.unique());
}

void FuseFileSystem::rename(FusePeer& peer, const FuseRequest& request) {
    const auto in = request.record<fuse_rename_in>();
    const auto [from, to] = twoNamesIn(request, sizeof(in));
    std::lock_guard guard(mutex_);
    const auto source = names_.find({request.header.nodeid, from});
    const auto destination = names_.find({in.newdir, to});
    int error = 0;
    // Only plain replacing and exclusive renames are modelled; any other flag value, combinations
    // included, is refused before the names matter.
    if (in.flags != renameReplacing && in.flags != renameExclusive) {
        error = EINVAL;
    } else if (source == names_.end()) {
        error = ENOENT;
    } else if (destination != names_.end() && in.flags == renameExclusive) {
        error = EEXIST;
    }
    if (error != 0) {
        peer.replyError(request.unique(), -error);
        return;
    }
    // Copied out because erasing `source` below invalidates the iterator.
    const std::uint64_t moved = source->second;
    // Renaming a name to itself succeeds and changes nothing. An exclusive rename of this kind
    // never gets here, since its target exists and gave EEXIST above.
    if (source == destination) {
        peer.reply(request.unique());
        return;
    }
    // A different node that held the target name loses that link; its attributes stay in the
    // table.
    if (destination != names_.end() && destination->second != moved) {
        --attributes_[destination->second].nlink;
    }
    names_.erase(source);
    names_[{in.newdir, to}] = moved;
    peer.reply(request.unique());
}

void FuseFileSystem::setVolumeName(FusePeer& peer, const FuseRequest& request) {
    {
        std::lock_guard guard(mutex_);
        volumeName_ = nameIn(request);
    }
    peer.reply(request.unique());
}

}  // namespace Vornex::Testing
