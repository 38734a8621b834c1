#pragma once
// A host directory served over the FUSE protocol variant the module speaks:
// the answer to each request, from the FUSE process's side.
//
// Safety: everything is reached from the served directory's root through
// node descriptors (see NodeTable.h) and one-component names (see
// HostCalls.h). No symbolic link inside the directory is ever followed, a
// name holding "/" or the names "." and ".." are refused, and nothing outside
// the directory can be named. Device nodes are not created (a peer that
// cannot be told apart from root must not make a device readable to anyone)
// and only regular files, directories and symbolic links are opened.
//
// Threading: `handle` may run on many threads at once; each request takes
// what it needs from the node and handle tables under their own locks, and
// a directory handle's listing position is guarded by the handle.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "Support/Serve/NodeTable.h"
#include "Support/Serve/Wire.h"

namespace Serve {

/// An open file or directory of the peer (its FUSE file handle).
struct Handle;

class FileSystem {
public:
    /// The largest read or write the peer is told about and served.
    static constexpr std::uint32_t kMaxIO = 1u << 20;
    /// Open handles at most; a peer that keeps opening without releasing gets
    /// EMFILE instead of exhausting the process's descriptors.
    static constexpr std::size_t kMaxHandles = 1u << 16;

    /// Serves the directory `root` (an O_PATH descriptor) whose attributes
    /// are `status`.
    FileSystem(UniqueFd root, const struct stat& status);
    ~FileSystem();

    /// Opens `path` (an existing directory, not itself a symbolic link) for
    /// serving. Returns nullptr with `error` set when it cannot.
    static std::unique_ptr<FileSystem> open(const std::string& path, int& error);

    /// The answer to one request. Never throws for anything in the request.
    Answer handle(const ZKChannel::fuse_in_header& header, std::span<const std::byte> body);
    /// The answer to a request that can be given without waiting for the
    /// disk (a read of bytes the host's page cache holds), the same as
    /// `handle`'s; nullopt for any other request, which `handle` answers.
    std::optional<Answer> handleWithoutWaiting(const ZKChannel::fuse_in_header& header,
                                               std::span<const std::byte> body);

    /// True once FUSE_DESTROY has been answered.
    bool destroyed() const { return destroyed_.load(std::memory_order_acquire); }

    const NodeTable& nodes() const { return nodes_; }
    /// The volume name last set by FUSE_SETVOLNAME.
    std::string volumeName() const;

private:
    using Header = ZKChannel::fuse_in_header;

    Answer dispatch(const Header& header, BodyReader& body);

    // Session
    Answer init(BodyReader& body);
    Answer statfs();
    Answer setVolumeName(BodyReader& body);

    // Names
    Answer lookup(const Node& parent, BodyReader& body);
    Answer forget(const Header& header, BodyReader& body);
    Answer makeNode(const Node& parent, BodyReader& body);
    Answer makeDirectory(const Node& parent, BodyReader& body);
    Answer makeSymbolicLink(const Node& parent, BodyReader& body);
    Answer readSymbolicLink(const Node& node);
    Answer link(const Node& parent, BodyReader& body);
    Answer remove(const Node& parent, BodyReader& body, bool directory);
    Answer rename(const Node& parent, BodyReader& body);
    /// The entry reply for `name` just made or found in `parent`, as a
    /// lookup gives it.
    Answer entryOf(const Node& parent, std::string_view name);
    /// The entry reply for the inode `path` is open on (one more reference).
    Answer entryFor(UniqueFd path);
    /// Fills `entry` for the inode `path` is open on, counting one more
    /// reference; 0 or the errno of its attributes (no reference then).
    int enter(UniqueFd path, ZKChannel::fuse_entry_out& entry);
    /// The same with the inode's `attributes` already taken through `path`.
    ZKChannel::fuse_entry_out enter(UniqueFd path, const HostAttributes& attributes);
    /// The same for `name` in `parent`, as a lookup finds it; 0 or an errno.
    int enter(const Node& parent, std::string_view name, ZKChannel::fuse_entry_out& entry);

    // Attributes
    Answer getAttributes(const Node& node);
    Answer setAttributes(const Node& node, BodyReader& body);
    Answer access(const Node& node, BodyReader& body);
    Answer setExtendedAttribute(const Node& node, BodyReader& body);
    Answer getExtendedAttribute(const Node& node, BodyReader& body);
    Answer listExtendedAttributes(const Node& node, BodyReader& body);
    Answer removeExtendedAttribute(const Node& node, BodyReader& body);
    Answer attributesReply(const Node& node);

    // Data
    Answer open(const Node& node, BodyReader& body);
    Answer openDirectory(const Node& node, BodyReader& body);
    Answer create(const Node& parent, BodyReader& body);
    Answer read(BodyReader& body);
    /// A read; nullopt when it would have to wait for the disk and
    /// `mayWait` is false.
    std::optional<Answer> read(BodyReader& body, bool mayWait);
    Answer write(BodyReader& body);
    /// FUSE_READDIR, or FUSE_READDIRPLUS when `plus`: each entry but "." and
    /// ".." then comes with its entry reply, one reference more on its node.
    Answer readDirectory(const Node& node, BodyReader& body, bool plus);
    Answer release(BodyReader& body);
    Answer synchronize(BodyReader& body);
    /// Stores an open descriptor as a new handle (`writable` when it was
    /// opened for writing); its id, or 0 when too many are open.
    std::uint64_t addHandle(UniqueFd fd, bool directory, bool writable);
    std::shared_ptr<Handle> findHandle(std::uint64_t id) const;

    NodeTable nodes_;
    std::atomic<bool> initialized_{false};
    std::atomic<bool> destroyed_{false};
    // Granted by FUSE_INIT.
    std::atomic<bool> readDirectoryPlus_{false};

    mutable std::mutex mutex_;  // guards the handles and the volume name
    std::unordered_map<std::uint64_t, std::shared_ptr<Handle>> handles_;
    std::uint64_t nextHandle_ = 1;
    std::string volumeName_;
};

}  // namespace Serve
