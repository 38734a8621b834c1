// Data: opening and creating files, reading, writing and listing directories
// through open handles.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Support/Serve/FileSystem.h"
#include "Support/Serve/Handle.h"
#include "Support/Serve/HostCalls.h"

namespace Serve {

using namespace ZKChannel;

namespace {

/// The host's open flags for the wire's, or -1 when they are not valid.
int hostOpenFlags(std::uint32_t wire) {
    int flags;
    switch (wire & WireFlags::kAccessMode) {
    case 0: flags = O_RDONLY; break;
    case 1: flags = O_WRONLY; break;
    case 2: flags = O_RDWR; break;
    default: return -1;
    }
    if ((wire & WireFlags::kAppend) != 0) {
        flags |= O_APPEND;
    }
    if ((wire & WireFlags::kTruncate) != 0) {
        flags |= O_TRUNC;
    }
    return flags | O_CLOEXEC | O_NOCTTY;
}

/// Whether host open flags open for writing.
bool opensForWriting(int flags) {
    const int accessMode = flags & O_ACCMODE;
    return accessMode == O_WRONLY || accessMode == O_RDWR;
}

std::uint64_t align8(std::uint64_t value) { return (value + 7) & ~std::uint64_t{7}; }

}  // namespace

Answer FileSystem::open(const Node& node, BodyReader& body) {
    const auto in = body.record<fuse_open_in>();
    if (!in) {
        return Answer::failure(EINVAL);
    }
    const int flags = hostOpenFlags(in->flags);
    if (flags < 0) {
        return Answer::failure(EINVAL);
    }
    UniqueFd fd;
    switch (node.type) {
    case S_IFREG: {
        // Reopened through the node's own descriptor: the inode is a regular
        // file (its type never changes), so nothing is followed and nothing
        // can block.
        const int opened = ::open(descriptorPath(node.path.get()).c_str(), flags);
        if (opened < 0) {
            return Answer::failure(errno);
        }
        fd.reset(opened);
        break;
    }
    case S_IFDIR:
        if ((flags & O_ACCMODE) != O_RDONLY) {
            return Answer::failure(EISDIR);
        }
        return openDirectory(node, body);
    case S_IFLNK: {
        // Only the link itself may be opened, never what it points to.
        if ((in->flags & WireFlags::kSymlink) == 0) {
            return Answer::failure(ELOOP);
        }
        const int duplicate = ::fcntl(node.path.get(), F_DUPFD_CLOEXEC, 0);
        if (duplicate < 0) {
            return Answer::failure(errno);
        }
        fd.reset(duplicate);
        break;
    }
    default:
        return Answer::failure(EPERM);  // FIFOs, sockets and devices are not served
    }
    // A link is opened as itself (a path descriptor), never for writing.
    const auto id = addHandle(std::move(fd), false, node.type == S_IFREG && opensForWriting(flags));
    if (id == 0) {
        return Answer::failure(EMFILE);
    }
    fuse_open_out out{};
    out.fh = id;
    return Answer::of(out);
}

Answer FileSystem::openDirectory(const Node& node, BodyReader&) {
    if (node.type != S_IFDIR) {
        return Answer::failure(ENOTDIR);
    }
    const int opened = ::openat(node.path.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) {
        return Answer::failure(errno);
    }
    const auto id = addHandle(UniqueFd(opened), true, false);
    if (id == 0) {
        return Answer::failure(EMFILE);
    }
    fuse_open_out out{};
    out.fh = id;
    return Answer::of(out);
}

Answer FileSystem::create(const Node& parent, BodyReader& body) {
    const auto in = body.record<fuse_create_in>();
    const auto name = in ? body.name() : std::nullopt;
    if (!name) {
        return Answer::failure(EINVAL);
    }
    if (const int error = checkName(*name); error != 0) {
        return Answer::failure(error);
    }
    int flags = hostOpenFlags(in->flags);
    if (flags < 0) {
        return Answer::failure(EINVAL);
    }
    // An exclusive open makes a regular file or fails; any other may find an
    // existing FIFO, whose open must not block.
    const bool exclusive = (in->flags & WireFlags::kExclusive) != 0;
    flags |= O_CREAT | (exclusive ? O_EXCL : O_NONBLOCK);
    UniqueFd file;
    if (const int error = openBeneath(parent.path.get(), *name, flags, in->mode & 07777 & ~in->umask, file); error != 0) {
        return Answer::failure(error);
    }
    UniqueFd path;
    HostAttributes attributes;
    if (const int error = pathDescriptor(file.get(), path); error != 0) {
        return Answer::failure(error);
    }
    if (const int error = attributesOf(path.get(), attributes); error != 0) {
        return Answer::failure(error);
    }
    if (!S_ISREG(attributes.status.st_mode)) {
        return Answer::failure(EEXIST);  // an existing node of another type
    }
    if (!exclusive) {
        // F_SETFL changes only the status flags (O_NONBLOCK, O_APPEND, ...):
        // the flags the file was opened with, without O_NONBLOCK, are what
        // it keeps.
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    }
    fuse_open_out open{};
    open.fh = addHandle(std::move(file), false, opensForWriting(flags));
    if (open.fh == 0) {
        return Answer::failure(EMFILE);
    }
    return Answer::of(enter(std::move(path), attributes), open);
}

Answer FileSystem::read(BodyReader& body) {
    return *read(body, true);
}

std::optional<Answer> FileSystem::read(BodyReader& body, bool mayWait) {
    const auto in = body.record<fuse_read_in>();
    if (!in) {
        return Answer::failure(EINVAL);
    }
    const auto handle = findHandle(in->fh);
    if (!handle) {
        return Answer::failure(EBADF);
    }
    if (handle->directory) {
        return Answer::failure(EISDIR);
    }
    if (in->offset > static_cast<std::uint64_t>(INT64_MAX)) {
        return Answer::failure(EINVAL);
    }
    Answer answer;
    answer.payload.resize(std::min(in->size, kMaxIO));
    std::size_t done = 0;
    while (done < answer.payload.size()) {
        iovec rest{answer.payload.data() + done, answer.payload.size() - done};
        const auto count = ::preadv2(handle->fd.get(), &rest, 1, static_cast<off_t>(in->offset + done),
                                     mayWait ? 0 : RWF_NOWAIT);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Some bytes are not in the host's page cache (EAGAIN), or its file
        // system cannot tell without waiting (EOPNOTSUPP).
        if (count < 0 && !mayWait && (errno == EAGAIN || errno == EOPNOTSUPP)) {
            return std::nullopt;
        }
        if (count < 0) {
            return Answer::failure(errno);
        }
        if (count == 0) {
            break;  // end of file
        }
        done += static_cast<std::size_t>(count);
    }
    answer.payload.resize(done);
    return answer;
}

Answer FileSystem::write(BodyReader& body) {
    const auto in = body.record<fuse_write_in>();
    if (!in) {
        return Answer::failure(EINVAL);
    }
    const auto data = body.rest();
    if (data.size() != in->size) {
        return Answer::failure(EINVAL);
    }
    const auto handle = findHandle(in->fh);
    if (!handle) {
        return Answer::failure(EBADF);
    }
    if (handle->directory) {
        return Answer::failure(EISDIR);
    }
    if (in->offset > static_cast<std::uint64_t>(INT64_MAX) - data.size()) {
        return Answer::failure(EFBIG);
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const auto count = ::pwrite(handle->fd.get(), data.data() + done, data.size() - done,
                                    static_cast<off_t>(in->offset + done));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            if (done > 0) {
                break;  // report what was written
            }
            return Answer::failure(errno);
        }
        done += static_cast<std::size_t>(count);
    }
    fuse_write_out out{};
    out.size = static_cast<std::uint32_t>(done);
    return Answer::of(out);
}

Answer FileSystem::readDirectory(const Node& node, BodyReader& body, bool plus) {
    const auto in = body.record<fuse_read_in>();
    if (!in) {
        return Answer::failure(EINVAL);
    }
    const auto handle = findHandle(in->fh);
    if (!handle) {
        return Answer::failure(EBADF);
    }
    if (!handle->directory) {
        return Answer::failure(ENOTDIR);
    }
    const std::size_t limit = std::min(in->size, kMaxIO);
    std::lock_guard lock(handle->listing);
    auto& stream = handle->stream;
    if (const int error = stream.seek(handle->fd.get(), in->offset); error != 0) {
        return Answer::failure(error);
    }
    Answer answer;
    for (;;) {
        int error;
        const auto* entry = stream.peek(handle->fd.get(), error);
        if (entry == nullptr) {
            if (error != 0 && answer.payload.empty()) {
                return Answer::failure(error);
            }
            break;
        }
        const std::size_t nameLength = std::strlen(entry->d_name);
        const auto size = plus ? fuse_direntplus::entrySize(static_cast<std::uint32_t>(nameLength))
                               : align8(sizeof(fuse_dirent) + nameLength);
        if (answer.payload.size() + size > limit) {
            if (answer.payload.empty()) {
                return Answer::failure(EINVAL);  // not even one entry fits
            }
            break;
        }
        const std::string_view name(entry->d_name, nameLength);
        fuse_dirent head{};
        fuse_entry_out found{};  // nodeid 0: no node handed out
        if (name == ".") {
            head.ino = node.id;
        } else if (name == "..") {
            head.ino = kUnknownNode;  // the parent is not looked up through a listing
        } else if (plus) {
            // The reader gets the entry as a lookup would give it. A name
            // removed since the listing was read is not an entry any more; one
            // that cannot be opened or examined goes without its node, which
            // the reader then looks up itself.
            const int failed = enter(node, name, found);
            if (failed == ENOENT) {
                stream.advance();
                continue;
            }
            head.ino = failed == 0 ? found.nodeid : nodes_.idOf(node.device, entry->d_ino).value_or(kUnknownNode);
        } else {
            // Entries already known carry their node; the others make the
            // reader look the name up.
            head.ino = nodes_.idOf(node.device, entry->d_ino).value_or(kUnknownNode);
        }
        head.off = stream.position() + 1;
        head.namelen = static_cast<std::uint32_t>(nameLength);
        head.type = entry->d_type;  // DT_* is the type bits of a mode shifted right by 12
        auto at = answer.payload.size();
        answer.payload.resize(at + size);  // zero-filled padding
        if (plus) {
            std::memcpy(answer.payload.data() + at, &found, sizeof found);
            at += sizeof found;
        }
        std::memcpy(answer.payload.data() + at, &head, sizeof head);
        std::memcpy(answer.payload.data() + at + sizeof head, entry->d_name, nameLength);
        stream.advance();
    }
    return answer;
}

}  // namespace Serve
