/*
 * Plays the file system side of a FUSE connection for tests, answering requests from tables in
 * memory that the test fills in. A request enters at handle and goes to answer, which tries the
 * scripted replies first and otherwise picks a handler by opcode. Lookups raise a node's reference
 * count and FUSE_FORGET lowers it, so a test can check that the two balance. The mutex guards the
 * tables, the scripts and the statistics, which the test may change while requests are being
 * answered; in the code here, replies are sent after it is released.
 */
#include "FuseFileSystem.h"

#include <cerrno>
#include <cstring>
#include <optional>

namespace Vornex::Testing {

using namespace ZKChannel;

// The values all differ, so a reader that mixes up two fields gets a visibly wrong result. Blocks
// are counted in units of frsize, not bsize: 1000 blocks of 512 bytes make 512000 bytes in total,
// of which 600 * 512 = 307200 are free.
fuse_kstatfs FuseFileSystem::defaultStatistics() {
    fuse_kstatfs statistics{};
    statistics.blocks = 1000;
    statistics.bfree = 600;
    statistics.bavail = 500;
    statistics.files = 70;
    statistics.ffree = 30;
    statistics.bsize = 65536;
    statistics.namelen = 255;
    statistics.frsize = 512;
    return statistics;
}

// The inode number is overwritten with the node, so the two cannot disagree whatever the caller
// passed. Adding a second name for the same node makes a hard link, and the attributes given last
// hold for both names.
void FuseFileSystem::add(std::uint64_t parent, const std::string& name, std::uint64_t node, fuse_attr attributes) {
    attributes.ino = node;
    std::lock_guard guard(mutex_);
    names_[{parent, name}] = node;
    attributes_[node] = attributes;
}

void FuseFileSystem::setAttributes(std::uint64_t node, fuse_attr attributes) {
    attributes.ino = node;
    std::lock_guard guard(mutex_);
    attributes_[node] = attributes;
}

// Matches the name under any parent and wins over names added with add. The reply carries zero
// attributes, and node 0 makes the lookup fail with ENOENT.
void FuseFileSystem::answerLookup(const std::string& name, std::uint64_t node) {
    std::lock_guard guard(mutex_);
    forcedLookups_[name] = node;
}

// The body is sent exactly as given, so it may be malformed or too short. It wins over
// answerLookup for the same name, and no reference is counted for it.
void FuseFileSystem::answerLookupWith(const std::string& name, Bytes body) {
    std::lock_guard guard(mutex_);
    rawLookups_[name] = std::move(body);
}

void FuseFileSystem::setStatistics(const fuse_kstatfs& statistics) {
    std::lock_guard guard(mutex_);
    settings_.statistics = statistics;
}

// A node never looked up or forgotten counts 0. The count is signed so that forgetting too much
// shows as a negative number: 2 lookups and a forget of 3 give -1.
std::int64_t FuseFileSystem::references(std::uint64_t node) const {
    std::lock_guard guard(mutex_);
    const auto found = references_.find(node);
    return found == references_.end() ? 0 : found->second;
}

// Stops at a zero byte or at the end of the body, so an unterminated name is not read past its
// end. For a body holding "ab", a zero, "cd" and a zero, offset 0 gives "ab" and offset 3 gives
// "cd"; an offset beyond the body gives an empty name.
std::string FuseFileSystem::nameIn(const FuseRequest& request, std::size_t offset) {
    std::string name;
    for (std::size_t i = offset; i < request.body.size() && request.body[i] != std::byte{0}; ++i) {
        name += static_cast<char>(request.body[i]);
    }
    return name;
}

void FuseFileSystem::handle(FusePeer& peer, const FuseRequest& request) {
    answer(peer, request);
    if (settings_.record) {
        // Recorded after the answer, so a test that takes a FUSE_FORGET from requests_ already
        // finds its count lowered.
        requests_.put(request);
    }
}

// Each script serves one request and is then gone. Without a node it matches the opcode on any
// node.
void FuseFileSystem::scriptNext(std::uint32_t opcode, Bytes body, std::int32_t error,
                                std::optional<std::uint64_t> node) {
    std::lock_guard guard(mutex_);
    scripts_.push_back({opcode, node, std::move(body), error});
}

bool FuseFileSystem::scripted(FusePeer& peer, const FuseRequest& request) {
    std::optional<Script> script;
    {
        std::lock_guard guard(mutex_);
        // The oldest matching script wins, and those that do not match stay queued. With a read
        // for node 5 and then a read for any node queued, a read of node 7 uses up the second and
        // leaves the first.
        for (auto each = scripts_.begin(); each != scripts_.end(); ++each) {
            if (each->opcode == request.opcode() && (!each->node || *each->node == request.header.nodeid)) {
                script = std::move(*each);
                // Erasing invalidates the iterator, so the script is moved out before and the loop
                // is left right after.
                scripts_.erase(each);
                break;
            }
        }
    }
    if (script) {
        peer.reply(request.unique(), script->body, script->error);
    }
    return script.has_value();
}

void FuseFileSystem::answer(FusePeer& peer, const FuseRequest& request) {
    const std::uint32_t opcode = request.opcode();
    // A scripted reply replaces the normal handling entirely, side effects included: a scripted
    // lookup, for example, counts no reference.
    if (scripted(peer, request)) {
        return;
    }
    if (opcode == FUSE_INIT.rawValue) {
        if (settings_.closeAtInit) {
            peer.close();
            return;
        }
        fuse_init_out reply{};
        reply.major = settings_.major;
        reply.minor = settings_.minor;
        reply.max_readahead = 0x01000000;
        reply.flags = settings_.initFlags;
        reply.max_write = 0x100000;
        Bytes bytes = bytesOf(reply);
        if (settings_.shortInit) {
            // Eight bytes keep just the major and minor numbers and cut off the fields after them.
            bytes.resize(8);
        }
        peer.reply(request.unique(), bytes);
    } else if (opcode == FUSE_STATFS.rawValue) {
        fuse_statfs_out reply{};
        {
            std::lock_guard guard(mutex_);
            reply.st = settings_.statistics;
        }
        peer.reply(request.unique(), bytesOf(reply));
    } else if (opcode == FUSE_LOOKUP.rawValue) {
        lookup(peer, request);
    } else if (opcode == FUSE_FORGET.rawValue) {
        // FUSE_FORGET has no reply, so the peer is not called here. One request can drop many
        // references at once: after 3 lookups, an nlookup of 3 brings the count back to 0.
        const auto forget = request.record<fuse_forget_in>();
        std::lock_guard guard(mutex_);
        references_[request.header.nodeid] -= static_cast<std::int64_t>(forget.nlookup);
    } else if (opcode == FUSE_DESTROY.rawValue) {
        peer.reply(request.unique(), {}, settings_.failDestroy ? -EIO : 0);
    } else if (opcode == FUSE_RELEASE.rawValue || opcode == FUSE_RELEASEDIR.rawValue) {
        release(peer, request);
    } else if (opcode == FUSE_OPEN.rawValue || opcode == FUSE_OPENDIR.rawValue) {
        open(peer, request);
    } else if (opcode == FUSE_READDIR.rawValue) {
        // The last argument tells the plain listing from the "plus" one. FUSE_READDIRPLUS is
        // served only if the INIT flags offered it; otherwise it falls through to ENOSYS like an
        // unknown opcode.
        readdir(peer, request, false);
    } else if (opcode == FUSE_READDIRPLUS.rawValue && (settings_.initFlags & FUSE_DO_READDIRPLUS) != 0) {
        readdir(peer, request, true);
    } else if (opcode == FUSE_READ.rawValue) {
        read(peer, request);
    } else if (opcode == FUSE_WRITE.rawValue) {
        write(peer, request);
    } else if (opcode == FUSE_GETATTR.rawValue) {
        getattr(peer, request);
    } else if (opcode == FUSE_GETXATTR.rawValue) {
        getxattr(peer, request);
    } else if (opcode == FUSE_LISTXATTR.rawValue) {
        listxattr(peer, request);
    } else if (opcode == FUSE_SETXATTR.rawValue) {
        setxattr(peer, request);
    } else if (opcode == FUSE_REMOVEXATTR.rawValue) {
        removexattr(peer, request);
    } else if (opcode == FUSE_FSYNC.rawValue || opcode == FUSE_FSYNCDIR.rawValue || opcode == FUSE_ACCESS.rawValue) {
        peer.reply(request.unique());
    } else if (opcode == FUSE_SETATTR.rawValue) {
        setattr(peer, request);
    } else if (opcode == FUSE_CREATE.rawValue || opcode == FUSE_MKNOD.rawValue || opcode == FUSE_MKDIR.rawValue ||
               opcode == FUSE_SYMLINK.rawValue) {
        make(peer, request);
    } else if (opcode == FUSE_READLINK.rawValue) {
        readLink(peer, request);
    } else if (opcode == FUSE_LINK.rawValue) {
        link(peer, request);
    } else if (opcode == FUSE_UNLINK.rawValue || opcode == FUSE_RMDIR.rawValue) {
        remove(peer, request);
    } else if (opcode == FUSE_RENAME.rawValue) {
        rename(peer, request);
    } else if (opcode == FUSE_SETVOLNAME.rawValue) {
        setVolumeName(peer, request);
    } else {
        peer.replyError(request.unique(), -ENOSYS);
    }
}

void FuseFileSystem::lookup(FusePeer& peer, const FuseRequest& request) {
    const std::string name = nameIn(request);
    std::optional<Bytes> raw;
    fuse_entry_out entry{};
    {
        std::lock_guard guard(mutex_);
        // The sources are tried in order: raw bodies, forced nodes, then the real names under this
        // parent. The first that knows the name decides, and a name known to none leaves nodeid at
        // 0.
        if (const auto found = rawLookups_.find(name); found != rawLookups_.end()) {
            raw = found->second;
        } else if (const auto forced = forcedLookups_.find(name); forced != forcedLookups_.end()) {
            entry.nodeid = forced->second;
        } else if (const auto found = names_.find({request.header.nodeid, name}); found != names_.end()) {
            entry.nodeid = found->second;
            entry.attr = attributes_[found->second];
        }
        if (!raw && entry.nodeid != 0) {
            // Counted before the reply goes out, so a test that has seen the reply finds the
            // reference already there.
            ++references_[entry.nodeid];
        }
    }
    if (raw) {
        peer.reply(request.unique(), *raw);
    } else if (entry.nodeid == 0) {
        peer.replyError(request.unique(), -ENOENT);
    } else {
        // The kernel protocol counts these in seconds: both the name and the attributes may be
        // cached for one second.
        entry.entry_valid = 1;
        entry.attr_valid = 1;
        peer.reply(request.unique(), bytesOf(entry));
    }
}

}  // namespace Vornex::Testing
