// Names: lookup, creation of nodes, links, removal and renaming. Each works on
// one name inside a directory node's descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "Support/Serve/FileSystem.h"

namespace Serve {

using namespace ZKChannel;

namespace {

/// Validity of entries and attributes the peer may cache, in seconds.
constexpr std::uint64_t kValidity = 1;

/// The name of a request, checked; `error` says why there is none.
std::optional<std::string_view> checkedName(BodyReader& body, int& error) {
    const auto name = body.name();
    if (!name) {
        error = EINVAL;
        return std::nullopt;
    }
    error = checkName(*name);
    return error == 0 ? name : std::nullopt;
}

fuse_entry_out entryOfNode(const Node& node, const HostAttributes& attributes) {
    fuse_entry_out entry{};
    entry.nodeid = node.id;
    entry.entry_valid = kValidity;
    entry.attr_valid = kValidity;
    entry.attr = wireAttributes(attributes, node.id);
    return entry;
}

}  // namespace

int FileSystem::enter(UniqueFd path, fuse_entry_out& entry) {
    HostAttributes attributes;
    if (const int error = attributesOf(path.get(), attributes); error != 0) {
        return error;
    }
    entry = enter(std::move(path), attributes);
    return 0;
}

fuse_entry_out FileSystem::enter(UniqueFd path, const HostAttributes& attributes) {
    return entryOfNode(*nodes_.remember(std::move(path), attributes.status), attributes);
}

int FileSystem::enter(const Node& parent, std::string_view name, fuse_entry_out& entry) {
    // The name's attributes first: an inode that already has a node needs no
    // descriptor of its own (its node holds one, which keeps the inode and
    // so its number), and most lookups find such an inode again, the kernel
    // checking a name it holds. That spares the open and close of a
    // descriptor the node would not keep.
    HostAttributes attributes;
    const int error = attributesOf(parent.path.get(), name, attributes);
    if (error == ENOENT) {
        return error;
    }
    if (error == 0) {
        if (const auto node = nodes_.rememberKnown(attributes.status)) {
            entry = entryOfNode(*node, attributes);
            return 0;
        }
    }
    // A new inode (or a name that could not be examined): the node is made
    // from a descriptor and its own attributes, never from what the name
    // showed a moment before.
    UniqueFd path;
    if (const int failed = openBeneath(parent.path.get(), name, O_PATH, 0, path); failed != 0) {
        return failed;
    }
    return enter(std::move(path), entry);
}

Answer FileSystem::entryFor(UniqueFd path) {
    fuse_entry_out entry;
    if (const int error = enter(std::move(path), entry); error != 0) {
        return Answer::failure(error);
    }
    return Answer::of(entry);
}

Answer FileSystem::entryOf(const Node& parent, std::string_view name) {
    fuse_entry_out entry;
    if (const int error = enter(parent, name, entry); error != 0) {
        return Answer::failure(error);
    }
    return Answer::of(entry);
}

Answer FileSystem::lookup(const Node& parent, BodyReader& body) {
    int error;
    const auto name = checkedName(body, error);
    return name ? entryOf(parent, *name) : Answer::failure(error);
}

Answer FileSystem::makeNode(const Node& parent, BodyReader& body) {
    const auto in = body.record<fuse_mknod_in>();
    int error = EINVAL;
    const auto name = in ? checkedName(body, error) : std::nullopt;
    if (!name) {
        return Answer::failure(error);
    }
    mode_t type = in->mode & S_IFMT;
    if (type == 0) {
        type = S_IFREG;
    }
    if (type == S_IFCHR || type == S_IFBLK) {
        return Answer::failure(EPERM);  // see FileSystem.h: no device nodes
    }
    if (type != S_IFREG && type != S_IFIFO && type != S_IFSOCK) {
        return Answer::failure(EINVAL);
    }
    const std::string component(*name);
    if (::mknodat(parent.path.get(), component.c_str(), type | (in->mode & 07777 & ~in->umask), 0) != 0) {
        return Answer::failure(errno);
    }
    return entryOf(parent, *name);
}

Answer FileSystem::makeDirectory(const Node& parent, BodyReader& body) {
    const auto in = body.record<fuse_mkdir_in>();
    int error = EINVAL;
    const auto name = in ? checkedName(body, error) : std::nullopt;
    if (!name) {
        return Answer::failure(error);
    }
    const std::string component(*name);
    if (::mkdirat(parent.path.get(), component.c_str(), in->mode & 07777 & ~in->umask) != 0) {
        return Answer::failure(errno);
    }
    return entryOf(parent, *name);
}

Answer FileSystem::makeSymbolicLink(const Node& parent, BodyReader& body) {
    int error;
    const auto name = checkedName(body, error);
    if (!name) {
        return Answer::failure(error);
    }
    // The target is stored as it is: the server never follows it.
    const auto target = body.name();
    if (!target) {
        return Answer::failure(EINVAL);
    }
    if (target->size() >= PATH_MAX) {
        return Answer::failure(ENAMETOOLONG);
    }
    const std::string component(*name);
    const std::string contents(*target);
    if (::symlinkat(contents.c_str(), parent.path.get(), component.c_str()) != 0) {
        return Answer::failure(errno);
    }
    return entryOf(parent, *name);
}

Answer FileSystem::readSymbolicLink(const Node& node) {
    if (node.type != S_IFLNK) {
        return Answer::failure(EINVAL);
    }
    Answer answer;
    answer.payload.resize(PATH_MAX);
    const auto count = ::readlinkat(node.path.get(), "", reinterpret_cast<char*>(answer.payload.data()), PATH_MAX);
    if (count < 0) {
        return Answer::failure(errno);
    }
    answer.payload.resize(static_cast<std::size_t>(count));
    return answer;
}

Answer FileSystem::link(const Node& parent, BodyReader& body) {
    const auto in = body.record<fuse_link_in>();
    int error = EINVAL;
    const auto name = in ? checkedName(body, error) : std::nullopt;
    if (!name) {
        return Answer::failure(error);
    }
    const auto existing = nodes_.find(in->oldnodeid);
    if (!existing) {
        return Answer::failure(ENOENT);
    }
    if (existing->type == S_IFDIR) {
        return Answer::failure(EPERM);
    }
    const std::string component(*name);
    if (::linkat(existing->path.get(), "", parent.path.get(), component.c_str(), AT_EMPTY_PATH) != 0) {
        // Linking a descriptor needs a capability a non-root server lacks;
        // the descriptor's link in /proc names the same inode. A symbolic
        // link is only ever linked through its descriptor, never through a
        // path that could be followed.
        if (errno != ENOENT || existing->type == S_IFLNK ||
            ::linkat(AT_FDCWD, descriptorPath(existing->path.get()).c_str(), parent.path.get(), component.c_str(),
                     AT_SYMLINK_FOLLOW) != 0) {
            return Answer::failure(errno);
        }
    }
    const int duplicate = ::fcntl(existing->path.get(), F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        return Answer::failure(errno);
    }
    return entryFor(UniqueFd(duplicate));
}

Answer FileSystem::remove(const Node& parent, BodyReader& body, bool directory) {
    int error;
    const auto name = checkedName(body, error);
    if (!name) {
        return Answer::failure(error);
    }
    const std::string component(*name);
    if (::unlinkat(parent.path.get(), component.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
        return Answer::failure(errno);
    }
    return Answer::empty();
}

Answer FileSystem::rename(const Node& parent, BodyReader& body) {
    const auto in = body.record<fuse_rename_in>();
    int error = EINVAL;
    const auto from = in ? checkedName(body, error) : std::nullopt;
    if (!from) {
        return Answer::failure(error);
    }
    const auto to = checkedName(body, error);
    if (!to) {
        return Answer::failure(error);
    }
    unsigned int flags = 0;
    switch (in->flags) {
    case 0: break;
    case WireFlags::kRenameNoReplace: flags = RENAME_NOREPLACE; break;
    case WireFlags::kRenameExchange: flags = RENAME_EXCHANGE; break;
    default: return Answer::failure(EINVAL);
    }
    const auto destination = nodes_.find(in->newdir);
    if (!destination) {
        return Answer::failure(ENOENT);
    }
    const std::string source(*from);
    const std::string target(*to);
    if (::renameat2(parent.path.get(), source.c_str(), destination->path.get(), target.c_str(), flags) != 0) {
        return Answer::failure(errno);
    }
    return Answer::empty();
}

}  // namespace Serve
