/*
 * Keeps three maps in step under one mutex: nodes by id, the ids of inodes that have a node, and
 * the ids handed out so far. `remember` and `rememberKnown` share `referenceKnown` to find an
 * existing node and count a reference; `forget` takes references back and removes a node from the
 * first two maps together. The third map outlives the node, which is how an inode gets its old id
 * again.
 */
#include "Support/Serve/NodeTable.h"

#include <sys/stat.h>

#include "Support/Serve/Wire.h"

namespace Serve {

NodeTable::NodeTable(UniqueFd root, const struct stat& status) {
    auto node = std::make_shared<Node>(Node{kRoot, status.st_dev, status.st_ino, status.st_mode & S_IFMT, std::move(root)});
    byInode_[{status.st_dev, status.st_ino}] = kRoot;
    ids_[{status.st_dev, status.st_ino}] = kRoot;
    // The root starts with no reference; it stays because `forget` excludes its id.
    nodes_.emplace(kRoot, Entry{std::move(node), 0});
}

std::shared_ptr<const Node> NodeTable::find(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(id);
    return found == nodes_.end() ? nullptr : found->second.node;
}

std::shared_ptr<const Node> NodeTable::remember(UniqueFd path, const struct stat& status) {
    std::lock_guard lock(mutex_);
    const auto key = std::make_pair(status.st_dev, status.st_ino);
    if (auto node = referenceKnown(key)) {
        return node;  // `path` closes: the node already holds the inode
    }
    // An inode that had a node before finds its old id here: dropped as node 5, it comes back as
    // 5. The 0 is a placeholder until `nextId` replaces it.
    auto [known, isNew] = ids_.try_emplace(key, 0);
    if (isNew) {
        known->second = nextId();
    }
    const auto id = known->second;
    if (isNew && ids_.size() > kRememberedIds) {
        // The new inode must be spared by its key, as it enters `byInode_` only further down.
        std::erase_if(ids_, [&](const auto& each) { return each.first != key && !byInode_.contains(each.first); });
    }
    auto node = std::make_shared<Node>(Node{id, status.st_dev, status.st_ino, status.st_mode & S_IFMT, std::move(path)});
    byInode_.emplace(key, id);
    nodes_.emplace(id, Entry{node, 1});
    return node;
}

std::shared_ptr<const Node> NodeTable::rememberKnown(const struct stat& status) {
    std::lock_guard lock(mutex_);
    return referenceKnown({status.st_dev, status.st_ino});
}

std::shared_ptr<const Node> NodeTable::referenceKnown(const std::pair<dev_t, ino_t>& inode) {
    const auto known = byInode_.find(inode);
    if (known == byInode_.end()) {
        return nullptr;
    }
    // `at` cannot miss: both maps gain and lose an inode under the same lock.
    auto& entry = nodes_.at(known->second);
    ++entry.references;
    return entry.node;
}

void NodeTable::addReference(const Node& node) {
    std::lock_guard lock(mutex_);
    if (const auto found = nodes_.find(node.id); found != nodes_.end()) {
        ++found->second.references;
    }
}

void NodeTable::forget(std::uint64_t id, std::uint64_t count) {
    std::shared_ptr<const Node> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(id);
    if (found == nodes_.end()) {
        return;
    }
    auto& references = found->second.references;
    // Clamped so the unsigned count cannot wrap: taking 5 from 2 leaves 0.
    references -= std::min(references, count);
    if (references == 0 && id != kRoot) {
        dropped = std::move(found->second.node);
        byInode_.erase({dropped->device, dropped->inode});
        nodes_.erase(found);
    }
}

// Asks `byInode_`, not `ids_`: an id merely remembered from a dropped node is not reported.
std::optional<std::uint64_t> NodeTable::idOf(dev_t device, ino_t inode) const {
    std::lock_guard lock(mutex_);
    const auto found = byInode_.find({device, inode});
    return found == byInode_.end() ? std::nullopt : std::optional(found->second);
}

std::size_t NodeTable::count() const {
    std::lock_guard lock(mutex_);
    return nodes_.size();
}

std::uint64_t NodeTable::references(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = nodes_.find(id);
    return found == nodes_.end() ? 0 : found->second.references;
}

std::uint64_t NodeTable::nextId() {
    // A new inode never gets an id another inode had while the server runs.
    auto id = next_++;
    if (id == kUnknownNode) {
        id = next_++;
    }
    return id;
}

}  // namespace Serve
