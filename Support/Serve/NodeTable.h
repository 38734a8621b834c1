#pragma once
// The nodes the peer knows: node id -> the inode it names, with the number
// of lookup references the peer holds on it.
//
// A node is keyed by its inode (device and inode number), so every name of
// a hard-linked file gives the one node id, and bytes written through one
// name are read at once through another. Each node holds an O_PATH
// descriptor of its inode: the server reaches it through that descriptor,
// never through a path, so a name replaced meanwhile (by a symbolic link,
// say) cannot redirect it.
//
// Every reply that hands the peer a node (lookup, creation, link) counts one
// reference; FUSE_FORGET takes references back, and a node whose count
// reaches 0 is dropped with its descriptor. The root (node 1) is never
// dropped. Node ids count up from 2 and skip the unknown-inode value.
//
// An inode keeps its id after its node is dropped: the peer lists a
// directory's entries it holds no node for by looking each up and forgetting
// it at once, so the inode number a listing shows must be the one a later
// lookup gives. A dropped id names nothing until its inode is looked up
// again. The ids of inodes without a node are let go, all at once, when more
// than `kRememberedIds` are kept.
//
// Threading: all operations may be called from any thread; a node found is
// kept alive by its shared pointer while a request uses it.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "Support/Serve/HostCalls.h"

namespace Serve {

struct Node {
    std::uint64_t id;
    dev_t device;
    ino_t inode;
    mode_t type;  // the S_IFMT bits, which an inode never changes
    UniqueFd path;  // O_PATH
};

class NodeTable {
public:
    static constexpr std::uint64_t kRoot = 1;
    static constexpr std::size_t kRememberedIds = 1u << 20;

    /// The table with its root, `root` (an O_PATH descriptor of a directory).
    NodeTable(UniqueFd root, const struct stat& status);

    /// The node `id`, or nothing when the peer holds no reference to it.
    std::shared_ptr<const Node> find(std::uint64_t id) const;

    /// The node of the inode `path` is open on (`status` its attributes),
    /// counting one reference; made (keeping `path`) when it is new.
    std::shared_ptr<const Node> remember(UniqueFd path, const struct stat& status);

    /// The node of the inode `status` describes, counting one reference,
    /// when the inode has one; nothing (and no reference) otherwise.
    std::shared_ptr<const Node> rememberKnown(const struct stat& status);

    /// Counts one more reference on a node the peer holds.
    void addReference(const Node& node);

    /// Takes back `count` references; a node at 0 is dropped (never the root).
    /// Unknown ids and counts above what is held only drop what there is.
    void forget(std::uint64_t id, std::uint64_t count);

    /// The id of a node the peer holds for this inode, if any.
    std::optional<std::uint64_t> idOf(dev_t device, ino_t inode) const;

    /// Nodes held, the root included.
    std::size_t count() const;
    /// References held on `id` (0 when unknown).
    std::uint64_t references(std::uint64_t id) const;

private:
    struct Entry {
        std::shared_ptr<const Node> node;
        std::uint64_t references;
    };

    std::uint64_t nextId();
    /// `rememberKnown` with the lock held.
    std::shared_ptr<const Node> referenceKnown(const std::pair<dev_t, ino_t>& inode);

    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> nodes_;
    std::map<std::pair<dev_t, ino_t>, std::uint64_t> byInode_;  // inodes with a node
    std::map<std::pair<dev_t, ino_t>, std::uint64_t> ids_;      // inodes ever given an id
    std::uint64_t next_ = 2;
};

}  // namespace Serve
