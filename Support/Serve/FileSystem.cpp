// The session requests and the dispatch of every request to its operation.

#include "Support/Serve/FileSystem.h"

#include <fcntl.h>
#include <sys/statfs.h>

#include <cerrno>
#include <new>

#include "Support/Serve/Handle.h"

namespace Serve {

using namespace ZKChannel;

namespace {

/// The protocol version this side speaks.
constexpr std::uint32_t kMajor = 7;
constexpr std::uint32_t kMinor = 19;
/// FUSE_INIT flag: the volume may be renamed (FUSE_SETVOLNAME is served).
constexpr std::uint32_t kVolumeRename = 0x40000000;

}  // namespace

// The node table takes over the root's descriptor; statfs later finds it there under kRoot.
FileSystem::FileSystem(UniqueFd root, const struct stat& status) : nodes_(std::move(root), status) {}

FileSystem::~FileSystem() = default;

std::unique_ptr<FileSystem> FileSystem::open(const std::string& path, int& error) {
    // O_PATH only names the directory, so no read permission on it is needed. O_NOFOLLOW together
    // with O_DIRECTORY makes a symbolic link as the last component fail.
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    UniqueFd root(fd);
    struct stat status {};
    if (::fstat(root.get(), &status) != 0) {
        // Copied before `root` goes out of scope, as its clean-up could change errno.
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::make_unique<FileSystem>(std::move(root), status);
}

std::string FileSystem::volumeName() const {
    // setVolumeName may replace the name from another thread, so the copy is made under the same
    // mutex.
    std::lock_guard lock(mutex_);
    return volumeName_;
}

namespace {

/// `answer()`, or the failure that stands for what it threw.
template <class Answering>
auto answerCatching(Answering answer) -> decltype(answer()) {
    // Turns exceptions into answers, so that a request that ran out of memory still gets its
    // reply. bad_alloc has to be caught first, or the general clause would report it as EIO.
    try {
        return answer();
    } catch (const std::bad_alloc&) {
        return Answer::failure(ENOMEM);
    } catch (...) {
        return Answer::failure(EIO);
    }
}

}  // namespace

Answer FileSystem::handle(const fuse_in_header& header, std::span<const std::byte> body) {
    BodyReader reader(body);
    return answerCatching([&] { return dispatch(header, reader); });
}

// Answers a read at once where that is possible. An empty result is not an error: the request is
// still unanswered, and handle can take it with the same header and body.
std::optional<Answer> FileSystem::handleWithoutWaiting(const fuse_in_header& header,
                                                       std::span<const std::byte> body) {
    // Reads outside a live session are left to dispatch, which picks the right error: EIO before
    // FUSE_INIT, ENOTCONN after FUSE_DESTROY.
    if (fuse_opcode{header.opcode} != FUSE_READ || !initialized_.load(std::memory_order_acquire) || destroyed()) {
        return std::nullopt;
    }
    BodyReader reader(body);
    return answerCatching([&] { return read(reader, false); });
}

// The order of the tests matters. FUSE_INIT has to pass before the session exists, and FUSE_FORGET
// must never reach a test that answers with a failure, because the protocol gives it no reply.
Answer FileSystem::dispatch(const fuse_in_header& header, BodyReader& body) {
    const fuse_opcode opcode{header.opcode};
    if (opcode == FUSE_INIT) {
        return init(body);
    }
    if (opcode == FUSE_FORGET) {
        return forget(header, body);
    }
    if (!initialized_.load(std::memory_order_acquire)) {
        return Answer::failure(EIO);
    }
    if (destroyed()) {
        return Answer::failure(ENOTCONN);
    }
    if (opcode == FUSE_DESTROY) {
        // Set only in a session that is still live, so a second FUSE_DESTROY gets ENOTCONN like
        // any other later request that expects a reply.
        destroyed_.store(true, std::memory_order_release);
        return Answer::empty();
    }
    if (opcode == FUSE_STATFS) {
        // Answered from the root whatever node the header names, so it works for a forgotten node
        // too.
        return statfs();
    }
    if (opcode == FUSE_SETVOLNAME) {
        return setVolumeName(body);
    }
    // Requests on an open handle name it in their record.
    if (opcode == FUSE_READ) {
        return read(body);
    }
    if (opcode == FUSE_WRITE) {
        return write(body);
    }
    // Stays above the node lookup: a handle can be released even when its node is no longer in the
    // table.
    if (opcode == FUSE_RELEASE || opcode == FUSE_RELEASEDIR) {
        return release(body);
    }
    if (opcode == FUSE_FSYNC || opcode == FUSE_FSYNCDIR) {
        return synchronize(body);
    }

    // A node the peer does not hold (forgotten, or never handed out) is
    // answered as a name removed meanwhile, which a reader that raced with
    // its own forget skips.
    const auto node = nodes_.find(header.nodeid);
    if (!node) {
        return Answer::failure(ENOENT);
    }
    switch (header.opcode) {
    case FUSE_LOOKUP.rawValue: return lookup(*node, body);
    case FUSE_GETATTR.rawValue: return getAttributes(*node);
    case FUSE_SETATTR.rawValue: return setAttributes(*node, body);
    case FUSE_READLINK.rawValue: return readSymbolicLink(*node);
    case FUSE_SYMLINK.rawValue: return makeSymbolicLink(*node, body);
    case FUSE_MKNOD.rawValue: return makeNode(*node, body);
    case FUSE_MKDIR.rawValue: return makeDirectory(*node, body);
    case FUSE_UNLINK.rawValue: return remove(*node, body, false);
    case FUSE_RMDIR.rawValue: return remove(*node, body, true);
    case FUSE_RENAME.rawValue: return rename(*node, body);
    case FUSE_LINK.rawValue: return link(*node, body);
    case FUSE_OPEN.rawValue: return open(*node, body);
    case FUSE_OPENDIR.rawValue: return openDirectory(*node, body);
    case FUSE_READDIR.rawValue: return readDirectory(*node, body, false);
    case FUSE_READDIRPLUS.rawValue:
        // Served only when FUSE_INIT settled on it; otherwise the peer gets the same ENOSYS as for
        // an unknown request.
        return readDirectoryPlus_.load(std::memory_order_acquire) ? readDirectory(*node, body, true) : Answer::failure(ENOSYS);
    case FUSE_CREATE.rawValue: return create(*node, body);
    case FUSE_ACCESS.rawValue: return access(*node, body);
    case FUSE_SETXATTR.rawValue: return setExtendedAttribute(*node, body);
    case FUSE_GETXATTR.rawValue: return getExtendedAttribute(*node, body);
    case FUSE_LISTXATTR.rawValue: return listExtendedAttributes(*node, body);
    case FUSE_REMOVEXATTR.rawValue: return removeExtendedAttribute(*node, body);
    default: return Answer::failure(ENOSYS);
    }
}

Answer FileSystem::init(BodyReader& body) {
    const auto in = body.record<fuse_init_in>();
    if (!in) {
        return Answer::failure(EINVAL);
    }
    // A peer with major 6 is refused; one with a higher major is answered with 7.19, the version
    // spoken here.
    if (in->major < kMajor) {
        return Answer::failure(EPROTO);
    }
    // Comes after the checks, so a malformed or too old FUSE_INIT does not use up the session. The
    // exchange tests and sets in one step: of two requests racing here, only one sees false.
    if (initialized_.exchange(true, std::memory_order_acq_rel)) {
        return Answer::failure(EPROTO);  // one session per connection
    }
    fuse_init_out out{};
    out.major = kMajor;
    out.minor = kMinor;
    out.max_readahead = in->max_readahead;
    // Keeps only flags that the peer offered and this side serves. A peer offering kVolumeRename
    // alone gets 0x40000000 back, and its FUSE_READDIRPLUS requests then fail with ENOSYS.
    out.flags = in->flags & (kVolumeRename | FUSE_DO_READDIRPLUS);
    readDirectoryPlus_.store((out.flags & FUSE_DO_READDIRPLUS) != 0, std::memory_order_release);
    out.max_background = 64;
    // Three quarters of max_background (64 * 3 / 4 = 48), so the peer sees congestion before it
    // reaches the limit.
    out.congestion_threshold = 48;
    out.max_write = kMaxIO;
    return Answer::of(out);
}

Answer FileSystem::statfs() {
    struct statfs host {};
    // The result of find is used without a test, so the root must stay in the table as long as
    // requests are served. fstatfs accepts an O_PATH descriptor.
    if (::fstatfs(nodes_.find(NodeTable::kRoot)->path.get(), &host) != 0) {
        return Answer::failure(errno);
    }
    fuse_statfs_out out{};
    out.st.blocks = host.f_blocks;
    out.st.bfree = host.f_bfree;
    out.st.bavail = host.f_bavail;
    out.st.files = host.f_files;
    out.st.ffree = host.f_ffree;
    out.st.bsize = static_cast<std::uint32_t>(host.f_bsize);
    out.st.namelen = static_cast<std::uint32_t>(host.f_namelen);
    out.st.frsize = static_cast<std::uint32_t>(host.f_frsize);
    return Answer::of(out);
}

Answer FileSystem::setVolumeName(BodyReader& body) {
    const auto name = body.name();
    if (!name) {
        return Answer::failure(EINVAL);
    }
    std::lock_guard lock(mutex_);
    // The name is kept in memory only; nothing in the served directory changes.
    volumeName_ = std::string(*name);
    return Answer::empty();
}

Answer FileSystem::forget(const fuse_in_header& header, BodyReader& body) {
    if (const auto in = body.record<fuse_forget_in>()) {
        // nlookup is the number of lookups given back, so one request can settle several. A record
        // that cannot be read is dropped silently, as no reply could report it.
        nodes_.forget(header.nodeid, in->nlookup);
    }
    return Answer::none();
}

// Returns the new handle's number, or 0 when the table is full; callers must test for 0. The
// Handle is built before the lock to keep the allocation out of it.
std::uint64_t FileSystem::addHandle(UniqueFd fd, bool directory, bool writable) {
    auto handle = std::make_shared<Handle>();
    handle->fd = std::move(fd);
    handle->directory = directory;
    handle->writable = writable;
    std::lock_guard lock(mutex_);
    // Tested under the same lock as the insertion, so openings running at the same time cannot
    // push the table past kMaxHandles.
    if (handles_.size() >= kMaxHandles) {
        return 0;
    }
    // Numbers count upwards and are not given out again after a release, so a stale one finds
    // nothing instead of another file.
    const auto id = nextHandle_++;
    handles_.emplace(id, std::move(handle));
    return id;
}

// The caller gets a share in the handle: a release arriving meanwhile removes the table entry, but
// the descriptor stays open until the running request lets go.
std::shared_ptr<Handle> FileSystem::findHandle(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto found = handles_.find(id);
    return found == handles_.end() ? nullptr : found->second;
}

Answer FileSystem::release(BodyReader& body) {
    const auto in = body.record<fuse_release_in>();
    if (!in) {
        return Answer::failure(EINVAL);
    }
    std::shared_ptr<Handle> released;  // closed after the lock, once no request uses it
    std::lock_guard lock(mutex_);
    const auto found = handles_.find(in->fh);
    if (found == handles_.end()) {
        return Answer::failure(EBADF);
    }
    // Moved out before the erase, which would otherwise drop what may be the last reference while
    // the mutex is held and make other requests wait for the close.
    released = std::move(found->second);
    handles_.erase(found);
    return Answer::empty();
}

Answer FileSystem::synchronize(BodyReader& body) {
    const auto in = body.record<fuse_fsync_in>();
    if (!in) {
        return Answer::failure(EINVAL);
    }
    // The lock is gone once findHandle returns, so a slow sync does not hold up requests on other
    // handles.
    const auto handle = findHandle(in->fh);
    if (!handle) {
        return Answer::failure(EBADF);
    }
    // Bit 0 asks for the data only.
    const int result = (in->fsync_flags & 1) != 0 ? ::fdatasync(handle->fd.get()) : ::fsync(handle->fd.get());
    return result == 0 ? Answer::empty() : Answer::failure(errno);
}

}  // namespace Serve
