/*
 * Turns the requests libfuse delivers into asynchronous calls on an FSVolume and answers the
 * kernel when the volume replies. A request goes from the operations table to a session method,
 * which counts it in flight with begin, finds the item of the kernel's node in the item table,
 * calls the volume and answers from the reply handler. Replies that hand the kernel an item go
 * through enter and admitEntry, which count a kernel reference and record the name before the
 * reply is sent. Opens and closes of one item run in that item's queue, and a created file's open
 * at the volume is put off until something needs it. Reclaims share the in-flight count with
 * requests, so waitUntilIdle waits for both.
 */
#include "Platform/FSKit/Host/KernelSession.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Logging/Logger.h"

namespace FSKit::Host {

namespace {

const Logging::Logger& logger() {
    // Allocated once and not deleted, so a reply that arrives while the process's static objects
    // are being destroyed can still log.
    static const auto* const instance = new Logging::Logger("com.orvane.vornex", "fskit-host");
    return *instance;
}

// The attributes the host asks for whenever it needs an item's attributes.
std::shared_ptr<FSItemGetAttributesRequest> everyAttribute() {
    auto request = std::make_shared<FSItemGetAttributesRequest>();
    // toStat refuses attributes without type and fileID, so these two must stay in the set;
    // without them lookups, creations and getattr would end in EIO.
    request->wantedAttributes = FSItemAttribute::type | FSItemAttribute::mode | FSItemAttribute::linkCount |
                                FSItemAttribute::uid | FSItemAttribute::gid | FSItemAttribute::size |
                                FSItemAttribute::allocSize | FSItemAttribute::fileID | FSItemAttribute::parentID |
                                FSItemAttribute::accessTime | FSItemAttribute::modifyTime |
                                FSItemAttribute::changeTime;
    return request;
}

// Zero stands for "no type": toStat fails on it, and the entry checks take a zero st_mode as an
// item the kernel cannot be given.
mode_t typeBits(FSItemType type) {
    switch (type) {
        case FSItemType::file: return S_IFREG;
        case FSItemType::directory: return S_IFDIR;
        case FSItemType::symlink: return S_IFLNK;
        case FSItemType::fifo: return S_IFIFO;
        case FSItemType::charDevice: return S_IFCHR;
        case FSItemType::blockDevice: return S_IFBLK;
        case FSItemType::socket: return S_IFSOCK;
        case FSItemType::unknown: break;
    }
    return 0;
}

FSItemType typeOfMode(mode_t mode) {
    // The permission bits are masked off first, so 0100644 gives 0100000 and thus a file. Type
    // bits outside the list become unknown, which mknod refuses.
    switch (mode & S_IFMT) {
        case 0:  // mknod(2) makes a regular file of type bits 0
        case S_IFREG: return FSItemType::file;
        case S_IFDIR: return FSItemType::directory;
        case S_IFLNK: return FSItemType::symlink;
        case S_IFIFO: return FSItemType::fifo;
        case S_IFCHR: return FSItemType::charDevice;
        case S_IFBLK: return FSItemType::blockDevice;
        case S_IFSOCK: return FSItemType::socket;
        default: return FSItemType::unknown;
    }
}

// The kernel's view of `attributes`, or false when they lack the type or id.
bool toStat(const FSItemAttributes& attributes, struct stat& status) {
    // Cleared before the checks, so that after a false return the caller finds st_ino and st_mode
    // at 0. fillEntry ignores the result and relies on this.
    status = {};
    const mode_t type = attributes.isValid(FSItemAttribute::type) ? typeBits(attributes.type()) : 0;
    if (type == 0 || !attributes.isValid(FSItemAttribute::fileID) || attributes.fileID() == FSItemID::invalid ||
        attributes.fileID() == FSItemID::parentOfRoot) {
        return false;
    }
    status.st_ino = kernelNode(attributes.fileID());
    // The type comes from the volume's type attribute, not from its mode: type bits inside the
    // mode are masked away, so a directory whose mode reads 0100755 still becomes 040755.
    status.st_mode = type | (attributes.mode() & 07777);
    status.st_nlink = attributes.linkCount();
    status.st_uid = attributes.uid();
    status.st_gid = attributes.gid();
    status.st_size = static_cast<off_t>(attributes.size());
    // st_blocks counts units of 512 bytes, rounded up: 4096 allocated bytes give 4607 / 512 = 8,
    // and 4097 give 4608 / 512 = 9.
    status.st_blocks = static_cast<blkcnt_t>((attributes.allocSize() + 511) / 512);
    status.st_atim = attributes.accessTime();
    status.st_mtim = attributes.modifyTime();
    status.st_ctim = attributes.changeTime();
    return true;
}

FSVolumeOpenModes modesOfFlags(int flags) {
    // The access mode is a small number inside the flags, not a set of bits: O_RDONLY is 0 and
    // cannot be tested with a mask. It therefore falls to the default, and other flags such as
    // O_APPEND or O_TRUNC have no effect here.
    switch (flags & O_ACCMODE) {
        case O_WRONLY: return FSVolumeOpenModes::write;
        case O_RDWR: return FSVolumeOpenModes::read | FSVolumeOpenModes::write;
        default: return FSVolumeOpenModes::read;
    }
}

timespec now() {
    timespec time{};
    ::clock_gettime(CLOCK_REALTIME, &time);
    return time;
}

}  // namespace

// A directory's open handle: the verifier of its enumeration and the
// positions the kernel was given in it.
//
// The kernel lists "." and ".." first, as every file system gives them; the
// volume leaves them out. Its cookies are the file system's own and may be
// any value, so the kernel gets positions of the host's making: 0 is the
// start, 1 follows ".", 2 follows "..", and each entry the volume lists gets
// the next position from 3 on, standing for the cookie that follows it. A
// position is good in the handle that gave it until the listing starts over
// from 0, as a directory stream's telldir positions are.
struct KernelSession::OpenDirectory {
    static constexpr off_t afterDot = 1;
    static constexpr off_t afterDotDot = 2;
    static constexpr off_t firstEntry = 3;

    // Read when an enumeration starts and stored when the volume answers it, possibly on another
    // thread, hence atomic. It lasts across the readdir calls of one handle, so each enumeration
    // is given what the last successful one returned.
    std::atomic<FSDirectoryVerifier> verifier{FSDirectoryVerifierInitial};

    // The volume's cookie to list from at kernel position `position`; none
    // for a position this handle never gave. Position 0 starts over.
    std::optional<FSDirectoryCookie> cookieAt(off_t position) {
        const std::lock_guard lock(mutex);
        // Starting over drops the old cookies, so the first entry of the new listing gets position
        // 3 again. For any other position the list is kept and new entries are appended, which
        // leaves earlier positions valid.
        if (position == 0) {
            cookies.clear();
        }
        // Positions 0, 1 and 2 lie before the volume's first entry, so each lists from the
        // volume's cookie 0; which of "." and ".." still go out is decided by packDots. A negative
        // position gets no cookie.
        if (position < firstEntry) {
            return position >= 0 ? std::optional<FSDirectoryCookie>(0) : std::nullopt;
        }
        // With two entries recorded, position 3 gives cookies[0], the cookie that follows the
        // first entry, and position 4 gives cookies[1]. Position 5 is index 2, past the end, so
        // there is no cookie and readdir answers EINVAL.
        const auto index = static_cast<std::uint64_t>(position - firstEntry);
        return index < cookies.size() ? std::optional(cookies[index]) : std::nullopt;
    }

    // Adds an entry to `buffer` (of `room` bytes) whose next position stands
    // for the volume's `nextCookie`; its size, above `room` when it did not fit.
    std::size_t add(fuse_req_t request, char* buffer, std::size_t room, const char* name, const struct stat& status,
                    FSDirectoryCookie nextCookie) {
        const std::lock_guard lock(mutex);
        // The position this entry carries is the one the kernel sends back to go on after it: the
        // first entry gets 3, the second 4. Computing it and pushing the cookie under one lock
        // keeps the position and the index in step.
        const auto position = static_cast<off_t>(firstEntry + cookies.size());
        const std::size_t size = fuse_add_direntry(request, buffer, room, name, &status, position);
        // libfuse writes nothing when the entry is larger than the room and just returns the size
        // it would need. The cookie is therefore kept only for an entry that fits; otherwise the
        // position would be taken by an entry the kernel did not get.
        if (size <= room) {
            cookies.push_back(nextCookie);
        }
        return size;
    }
    // The same with the entry's lookup reply (`entry.ino` 0: none).
    std::size_t add(fuse_req_t request, char* buffer, std::size_t room, const char* name,
                    const fuse_entry_param& entry, FSDirectoryCookie nextCookie) {
        const std::lock_guard lock(mutex);
        const auto position = static_cast<off_t>(firstEntry + cookies.size());
        const std::size_t size = fuse_add_direntry_plus(request, buffer, room, name, &entry, position);
        // Same rule as for plain entries: a cookie is recorded only when the entry went into the
        // buffer.
        if (size <= room) {
            cookies.push_back(nextCookie);
        }
        return size;
    }

private:
    std::mutex mutex;
    std::vector<FSDirectoryCookie> cookies;  // position firstEntry + i: cookies[i]
};

// A created file's handle. The volume's creation opens the file and closes
// it again, so the kernel's handle is opened at the volume only when the
// first read or write needs it: a file created and closed without either
// (touch, a lock file, an empty output) costs the volume no open and no
// close. The open runs in the item's queue of opens and closes, and the reads
// and writes that arrive meanwhile wait for it. Another open of the item
// opens such handles first, so the volume sees the opens in the kernel's
// order (the volume keeps the first open's handle for all of them). Its
// state changes under its own lock.
struct KernelSession::CreatedFile {
    CreatedFile(FSVolumeOpenModes modes, FSItemID id) : modes(modes), id(id) {}

    // Fixed at creation, like the id: openCreatedFilesOf compares the id under the session's map
    // lock and release reads the modes, both without taking this file's own lock.
    const FSVolumeOpenModes modes;
    const FSItemID id;
    std::mutex mutex;
    // Goes from closed to opening when the first caller needs the file, then to open on success or
    // back to closed on failure. The caller that makes the step to opening is the one that queues
    // the open.
    enum class State { closed, opening, open } state = State::closed;
    bool released = false;  // by the kernel: no open may start any more
    // Callbacks to run once the open under way has ended, with 0 or its errno. They are swapped
    // out under the lock and run after it is dropped.
    std::vector<std::function<void(int error)>> waiting;
};

namespace {

// The user data of the libfuse session must be the KernelSession itself; the operations table
// depends on it for each request.
KernelSession& sessionOf(fuse_req_t request) {
    return *static_cast<KernelSession*>(fuse_req_userdata(request));
}

}  // namespace

// One kernel request in flight. Copies stand for the same request; exactly
// one of them answers it, once.
struct KernelSession::Request {
    KernelSession* session;
    fuse_req_t request;

    // The reply is sent while the argument is evaluated, so the request leaves the in-flight count
    // only after the kernel was answered.
    void error(int code) const { finish(fuse_reply_err(request, code)); }
    // Answers with `code` after `bookkeeping` (which must happen while the
    // request still counts as in flight).
    template <class Bookkeeping>
    void error(int code, Bookkeeping bookkeeping) const {
        // Reply, bookkeeping, end, in this order. The bookkeeping may release a hold and so set
        // off a reclaim, which counts itself with retain; doing that before end keeps
        // waitUntilIdle from seeing zero in between.
        fuse_reply_err(request, code);
        bookkeeping();
        session->end();
    }
    // For a caller that has already sent the reply itself and had more to do before the request
    // stops counting.
    void end() const { session->end(); }
    void ok() const { error(0); }
    void none() const {
        // FORGET has no answer on the wire, but libfuse must still be told that the request is
        // done with, so that it can free it.
        fuse_reply_none(request);
        session->end();
    }
    // Takes the result of a reply already sent and hands it back: a value other than 0 means the
    // kernel did not get the reply, and the caller has to undo what the reply would have given it.
    int finish(int result) const {
        session->end();
        return result;
    }
    // Answers with `attributes` as the kernel sees them, or with EIO when
    // they lack the type or id.
    void replyAttributes(const FSItemAttributes& attributes) const {
        struct stat status;
        if (!toStat(attributes, status)) {
            error(EIO);
            return;
        }
        finish(fuse_reply_attr(request, &status, session->attrTimeout_));
    }

    // The reply handler of `operation` whose success goes to `onSuccess` and
    // whose failure answers the kernel with its errno.
    template <class T, class OnSuccess>
    ReplyHandler<T> handler(const char* operation, OnSuccess onSuccess) const {
        // The request is captured by value because the reply may come long after the calling
        // method has returned. The operation name is captured as a bare pointer and must outlive
        // the reply, so pass a string literal.
        return ReplyHandler<T>(operation, [request = *this, operation, onSuccess = std::move(onSuccess)](
                                              typename ReplyHandler<T>::Outcome outcome) mutable {
            if (const Error* failure = outcome.failureValue()) {
                request.error(errnoOf(*failure, operation));
                return;
            }
            onSuccess(std::move(outcome).get());
        });
    }
};

// An enumeration's destination: the kernel's readdir buffer, or its
// readdirplus buffer, whose entries carry their lookup replies.
//
// In a readdirplus buffer an entry whose item the volume handed over counts
// one kernel reference on it, as a lookup's reply does: the kernel links
// each such entry (also those beyond what its caller reads) and counts it,
// and forgets it later. The item is admitted before it is packed; one that
// does not fit is given back at once, and so is every packed one when the
// kernel never gets the buffer. An entry without its item goes without a
// lookup reply: the kernel looks its name up when it needs it.
class KernelSession::EntryPacker final : public FSDirectoryEntryPacker {
public:
    EntryPacker(KernelSession& session, fuse_req_t request, std::size_t size, OpenDirectory& directory,
                fuse_ino_t node, bool plus)
        : session_(session),
          request_(request),
          directory_(directory),
          node_(node),
          plus_(plus),
          startedAt_(session.items_.mark()),
          buffer_(size) {}

    // "." (when listing from the start) and "..", from kernel position
    // `from`: the directory's node and its parent's. False when the buffer
    // is full.
    bool packDots(off_t from, fuse_ino_t parent) {
        const struct {
            const char* name;
            fuse_ino_t node;
            off_t next;
        } dots[] = {{".", node_, OpenDirectory::afterDot}, {"..", parent, OpenDirectory::afterDotDot}};
        for (const auto& dot : dots) {
            // Each dot entry is skipped once the kernel stands at or past the position that
            // follows it: from 0 gives both, from 1 gives just "..", and from 2 gives neither.
            if (from >= dot.next) {
                continue;
            }
            fuse_entry_param entry{};  // no lookup reply: the kernel counts none for these
            // Only the inode number and the type bits matter in a listing, so the rest of the
            // attributes stays zero.
            entry.attr.st_ino = dot.node;
            entry.attr.st_mode = S_IFDIR;
            const std::size_t room = buffer_.size() - used_;
            char* at = buffer_.data() + used_;
            const std::size_t size = plus_ ? fuse_add_direntry_plus(request_, at, room, dot.name, &entry, dot.next)
                                           : fuse_add_direntry(request_, at, room, dot.name, &entry.attr, dot.next);
            if (size > room) {
                return false;
            }
            used_ += size;
        }
        return true;
    }

    bool packEntry(const FSFileName& name, FSItemType itemType, FSItemID itemID, FSDirectoryCookie nextCookie,
                   const FSItemAttributes*) override {
        const auto text = kernelName(name);
        // Returning true skips the entry and lets the enumeration go on. No position is given for
        // it; the next packed entry's cookie lies beyond it, so a continued listing does not get
        // stuck on it.
        if (!text) {
            return true;
        }
        fuse_entry_param entry{};
        // With entry.ino left at 0 this works for both buffers: the name, inode number and type
        // are listed, and a readdirplus buffer carries no lookup reply, hence no reference to
        // count.
        entry.attr.st_ino = kernelNode(itemID);
        entry.attr.st_mode = typeBits(itemType);
        return add(*text, entry, nextCookie);
    }

    // Items are wanted for readdirplus alone: a plain buffer has no place for a lookup reply, so
    // the kernel would take no reference on them.
    bool takesItems() const override { return plus_; }

    bool packEntry(const FSFileName& name, std::shared_ptr<FSItem> item, const FSItemAttributes& attributes,
                   FSDirectoryCookie nextCookie) override {
        auto& items = session_.items_;
        fuse_entry_param entry;
        // Attributes without a type or id leave ino and st_mode at 0 here, which the check below
        // catches.
        session_.fillEntry(entry, attributes);
        const auto text = kernelName(name);
        if (entry.ino == 0 || entry.attr.st_mode == 0 || !text) {
            logger().error("Skipping a directory entry the kernel cannot take");
            // Entered as the kernel's for a moment, so that its reference
            // goes back the way every reference of the host's does.
            admitAndGiveBack(item, attributes.fileID());
            return true;
        }
        const FSItemID id = attributes.fileID();
        // From here on the item either has one more kernel reference, to be matched by a forget
        // from the kernel or by this class, or nothing was counted and the entry must go out with
        // ino 0. Its attributes still hold the inode number, so the name is listed either way.
        switch (items.admit(item, id, ItemTable::Reference::kernel, startedAt_)) {
            case ItemTable::Admission::retired:
                // Its reclaim gives the volume's reference back: listed
                // without a lookup reply, as the reclaim may end before the
                // kernel's lookup.
                entry.ino = 0;
                return add(*text, entry, nextCookie);
            case ItemTable::Admission::conflict:
                logger().error("Two items claim id %d", id.rawValue);
                entry.ino = 0;
                return add(*text, entry, nextCookie);
            case ItemTable::Admission::counted: break;
        }
        // Before the kernel hears of it: a removal of the name may follow at once.
        items.name(node_, *text, id);
        // The entry did not fit, so the kernel will not learn of this reference and will not
        // forget it: it is given back here. False reports the full buffer to the volume; the
        // kernel goes on later from the position of the last entry it got.
        if (!add(*text, entry, nextCookie)) {
            items.forget(id, 1);
            return false;
        }
        // Remembered until reply, which knows whether the kernel received the buffer and, if not,
        // takes back exactly these names and references.
        admitted_.push_back({*text, id});
        return true;
    }

    std::size_t room() const override { return buffer_.size() - used_; }

    // Answers the kernel with the buffer, or with `error`; the kernel holds
    // none of the entries admitted when it did not get them.
    void reply(const Request& request, int error = 0) {
        // A buffer with nothing in it (used_ at 0) is the kernel's sign for the end of the
        // directory. On an error the entries packed so far are dropped and the kernel gets the
        // errno alone.
        const int result = error != 0 ? fuse_reply_err(request_, error) : fuse_reply_buf(request_, buffer_.data(), used_);
        // Two cases leave the kernel without the entries: an error was sent in their place, or
        // sending the buffer failed. The undoing runs before end, so reclaims it sets off start
        // while this request still counts as in flight.
        if (result != 0 || error != 0) {
            for (const auto& [name, id] : admitted_) {
                session_.items_.unname(node_, name, id);
                session_.items_.forget(id, 1);
            }
        }
        request.end();
    }

private:
    static std::optional<std::string> kernelName(const FSFileName& name) {
        // Names go to libfuse as C strings. A zero byte would cut the name short and show a
        // different one, and an empty name cannot be a directory entry.
        if (name.containsZeroByte() || name.size() == 0) {
            logger().error("Skipping a directory entry whose name the kernel cannot take");
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(name.data().data()), name.size());
    }

    void admitAndGiveBack(const std::shared_ptr<FSItem>& item, FSItemID id) {
        // Counting a hold and releasing it leaves a known item as it was, while a new one drops to
        // zero references and is reclaimed. When the item is retired or its id conflicts, nothing
        // was counted, so nothing is released.
        if (session_.items_.admit(item, id, ItemTable::Reference::hold, startedAt_) ==
            ItemTable::Admission::counted) {
            session_.items_.release(id);
        }
    }

    // Advances used_ exactly when the handle recorded a cookie, so the bytes in the buffer and the
    // positions given out stay in step. The argument after the name picks the overload: the whole
    // entry for readdirplus, its attributes alone for a plain listing.
    bool add(const std::string& name, const fuse_entry_param& entry, FSDirectoryCookie nextCookie) {
        const std::size_t room = buffer_.size() - used_;
        char* at = buffer_.data() + used_;
        const std::size_t size = plus_ ? directory_.add(request_, at, room, name.c_str(), entry, nextCookie)
                                       : directory_.add(request_, at, room, name.c_str(), entry.attr, nextCookie);
        if (size > room) {
            return false;
        }
        used_ += size;
        return true;
    }

    KernelSession& session_;
    const fuse_req_t request_;
    OpenDirectory& directory_;
    const fuse_ino_t node_;
    const bool plus_;
    // Taken when the packer is made, before the volume is asked to enumerate, so that admit can
    // tell an object reclaimed during the enumeration from one handed out afresh.
    const std::uint64_t startedAt_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::vector<std::pair<std::string, FSItemID>> admitted_;
};

// The casts find which optional interfaces the volume implements; a null pointer makes the
// matching requests answer "unsupported" or skip the volume. The pointers do not own anything and
// stay valid because volume_ holds the volume. They are computed from volume_, which must
// therefore be declared before them in the class.
KernelSession::KernelSession(std::shared_ptr<FSVolume> volume, std::shared_ptr<FSItem> root,
                             const MountOptions& options)
    : volume_(std::move(volume)),
      openClose_(dynamic_cast<FSVolumeOpenCloseOperations*>(volume_.get())),
      readWrite_(dynamic_cast<FSVolumeReadWriteOperations*>(volume_.get())),
      xattrs_(dynamic_cast<FSVolumeXattrOperations*>(volume_.get())),
      accessChecks_(dynamic_cast<FSVolumeAccessCheckOperations*>(volume_.get())),
      listsWithItems_(volume_->supportedVolumeCapabilities().supportsItemsInEnumeration),
      entryTimeout_(options.entryTimeout),
      attrTimeout_(options.attrTimeout),
      items_([this](std::shared_ptr<FSItem> item) { startReclaim(std::move(item)); }) {
    items_.insertRoot(std::move(root));
}

KernelSession::~KernelSession() = default;

// The map owns the handle, and its address travels through the kernel as the file handle. The raw
// pointer is taken before the move, as the unique_ptr is empty afterwards.
KernelSession::OpenDirectory* KernelSession::makeOpenDirectory() {
    auto handle = std::make_unique<OpenDirectory>();
    OpenDirectory* raw = handle.get();
    const std::lock_guard lock(openDirectoriesMutex_);
    openDirectories_.emplace(raw, std::move(handle));
    return raw;
}

void KernelSession::releaseOpenDirectory(OpenDirectory* handle) {
    // Null is accepted because open's failure path passes the handle of a regular file, which has
    // none.
    if (!handle) {
        return;
    }
    const std::lock_guard lock(openDirectoriesMutex_);
    openDirectories_.erase(handle);
}

KernelSession::CreatedFile* KernelSession::makeCreatedFile(FSVolumeOpenModes modes, FSItemID id) {
    // Shared, not unique: a queued open and the close step may still use the file after the kernel
    // has released it and it has left the map.
    auto file = std::make_shared<CreatedFile>(modes, id);
    CreatedFile* raw = file.get();
    const std::lock_guard lock(createdFilesMutex_);
    createdFiles_.emplace(raw, std::move(file));
    return raw;
}

std::shared_ptr<KernelSession::CreatedFile> KernelSession::createdFile(std::uint64_t handle) const {
    // Other files' handles are their open modes, which no address equals.
    if (handle <= (FSVolumeOpenModes::read | FSVolumeOpenModes::write).rawValue) {
        return nullptr;
    }
    // The handle is used as a key and is not dereferenced until it is found, so one that is no
    // longer in the map yields null. whenOpen takes null to mean that there is nothing left to
    // open.
    const std::lock_guard lock(createdFilesMutex_);
    const auto found = createdFiles_.find(reinterpret_cast<CreatedFile*>(handle));
    return found == createdFiles_.end() ? nullptr : found->second;
}

std::shared_ptr<KernelSession::CreatedFile> KernelSession::releaseCreatedFile(CreatedFile* file) {
    std::shared_ptr<CreatedFile> released;
    {
        // The map's lock is dropped before the file's own lock is taken, so the two are not held
        // together here. A reader that fetched the file just before the erase still sees the
        // released flag in whenOpen.
        const std::lock_guard lock(createdFilesMutex_);
        const auto found = createdFiles_.find(file);
        if (found == createdFiles_.end()) {
            return nullptr;
        }
        released = std::move(found->second);
        createdFiles_.erase(found);
    }
    const std::lock_guard lock(released->mutex);
    released->released = true;
    return released;
}

void KernelSession::openCreatedFilesOf(FSItemID id, const std::shared_ptr<FSItem>& item) {
    std::vector<std::shared_ptr<CreatedFile>> files;
    {
        // The files are collected under the lock and opened after it, because whenOpen can run
        // callbacks and queue steps that must not meet this lock.
        const std::lock_guard lock(createdFilesMutex_);
        for (const auto& [raw, file] : createdFiles_) {
            if (file->id == id) {
                files.push_back(file);
            }
        }
    }
    // open calls this before queueing its own step, so the opens started here stand ahead of it in
    // the item's queue. For a file that is already open the call has no effect.
    for (auto& file : files) {
        // A failure is the file's own read or write's to report.
        whenOpen(std::move(file), item, [](int) {});
    }
}

void KernelSession::whenOpen(std::uint64_t handle, const std::shared_ptr<FSItem>& item,
                             std::function<void(int error)> then) {
    // A handle made of plain open modes was opened at the volume before the kernel got it, and a
    // volume without open and close has nothing to open; in both cases the callback runs at once
    // with 0.
    auto file = openClose_ ? createdFile(handle) : nullptr;
    if (!file) {
        then(0);
        return;
    }
    whenOpen(std::move(file), item, std::move(then));
}

void KernelSession::whenOpen(std::shared_ptr<CreatedFile> file, const std::shared_ptr<FSItem>& item,
                             std::function<void(int error)> then) {
    // Reading the state, joining the waiters and moving to opening happen under one lock.
    // Otherwise the open could end between the check and the push, and the callback would be left
    // in a list that nobody empties.
    CreatedFile::State was;
    bool released;
    {
        const std::lock_guard lock(file->mutex);
        was = file->state;
        released = file->released;
        if (was != CreatedFile::State::open && !released) {
            file->waiting.push_back(std::move(then));
            file->state = CreatedFile::State::opening;
        }
    }
    // Reached with the callback still in hand, since it was moved away only in the other case. An
    // open file gives 0 even if released; a released file that is not open gives EBADF, as no new
    // open may start for it.
    if (was == CreatedFile::State::open || released) {
        then(was == CreatedFile::State::open ? 0 : EBADF);
        return;
    }
    if (was == CreatedFile::State::opening) {
        return;  // the open under way answers it
    }
    const FSItemID id = file->id;
    // Exactly one caller comes this far per attempt: the one that found the file closed. The step
    // holds the file and the item, so both outlive a release that arrives meanwhile.
    items_.enqueueOpenClose(id, [this, file, item, id] {
        // The new state is set in the same locked step that takes the waiters, so a caller coming
        // later sees open, or sees closed and starts a new attempt. The queue moves on before the
        // waiters run, so their reads and writes do not hold up the item's next open or close.
        // They run without the lock, as they may come back to this file.
        auto finish = [this, file, id](int error) {
            std::vector<std::function<void(int)>> waiting;
            {
                const std::lock_guard lock(file->mutex);
                // A failed open is tried again by the next read or write.
                file->state = error == 0 ? CreatedFile::State::open : CreatedFile::State::closed;
                waiting.swap(file->waiting);
            }
            items_.openCloseFinished(id);
            for (auto& waiter : waiting) {
                waiter(error);
            }
        };
        bool released;
        {
            // Checked again because the release may have come while this step waited behind other
            // opens and closes.
            const std::lock_guard lock(file->mutex);
            released = file->released;
        }
        if (released) {
            // Released since this open was asked for: its release, queued
            // after this step, closes only what is open.
            finish(EBADF);
            return;
        }
        openClose_->openItem(item, file->modes, ReplyHandler<void>("openItem", [this, file, id, finish](ReplyHandler<void>::Outcome outcome) {
            // The open is recorded before finish lets the queue go on, so that a close queued
            // behind it finds these modes counted when it calls removeOpen.
            const Error* failure = outcome.failureValue();
            if (!failure) {
                items_.addOpen(id, file->modes);
            }
            finish(failure ? errnoOf(*failure, "openItem") : 0);
        }));
    });
}

int KernelSession::errnoOf(const Error& error, std::string_view operation) {
    // A POSIX code from 1 to 4095 passes through without a log line, so ENOENT reaches the kernel
    // as ENOENT. Code 0 must not pass, since the kernel would read it as success; it is logged and
    // becomes EIO, as do errors of other domains.
    if (error.domain() == Error::posixDomain && error.code() > 0 && error.code() < 4096) {
        return error.code();
    }
    logger().error("%s failed: %s", std::string(operation), std::string(error.what()));
    return EIO;
}

KernelSession::Request KernelSession::begin(fuse_req_t request) {
    std::lock_guard lock(idleMutex_);
    // Each begin must be matched by one end, which the answering methods of Request make; a path
    // that returns without answering would leave waitUntilIdle waiting.
    ++inFlight_;
    return Request{this, request};
}

// Counts work that no kernel request stands for, such as a reclaim, so that waiting for idle
// covers it as well.
void KernelSession::retain() {
    std::lock_guard lock(idleMutex_);
    ++inFlight_;
}

void KernelSession::end() {
    std::lock_guard lock(idleMutex_);
    // Notified with the lock held, so a waiter cannot return, and its caller take the session
    // down, before notify_all is done with the condition variable.
    if (--inFlight_ == 0) {
        idle_.notify_all();
    }
}

void KernelSession::waitUntilIdle() {
    std::unique_lock lock(idleMutex_);
    // The predicate covers spurious wake-ups and the case where nothing is in flight to begin
    // with. It tells nothing about requests that begin afterwards; the caller has to see to it
    // that none do.
    idle_.wait(lock, [&] { return inFlight_ == 0; });
}

bool KernelSession::waitUntilIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(idleMutex_);
    // False means the limit passed with work still in flight, whose replies will still use this
    // session.
    return idle_.wait_for(lock, limit, [&] { return inFlight_ == 0; });
}

void KernelSession::startReclaim(std::shared_ptr<FSItem> item) {
    // Counted before the volume is called, as its reply may come at once and call end. The raw
    // pointer serves the table as a key for the item.
    retain();
    const FSItem* raw = item.get();
    volume_->reclaimItem(item, ReplyHandler<void>("reclaimItem", [this, raw](ReplyHandler<void>::Outcome outcome) {
        if (const Error* failure = outcome.failureValue()) {
            logger().error("Reclaiming an item failed: %s", std::string(failure->what()));
        }
        // Reported after a failed reclaim too: lookups that met the item wait in afterReclaim and
        // would otherwise not go on. They run inside this call, before end, so the reclaim's own
        // count covers the moment in which a repeated lookup gives up its count and takes a new
        // one.
        items_.reclaimFinished(raw);
        end();
    }));
}

void KernelSession::reclaimAll() {
    // Meant for unmount: the items leave the table whatever references the kernel still has on
    // them, then the wait covers their reclaims and any request still in flight. The root is not
    // among them.
    for (auto& item : items_.takeAllButRoot()) {
        startReclaim(std::move(item));
    }
    waitUntilIdle();
}

KernelSession::Request KernelSession::begin(fuse_req_t kernelRequest, fuse_ino_t node,
                                            std::shared_ptr<FSItem>& item) {
    const Request request = begin(kernelRequest);
    // A null item on return means the request has already been answered with ESTALE; the caller
    // must return without using the request again.
    item = items_.find(itemID(node));
    if (!item) {
        request.error(ESTALE);
    }
    return request;
}

template <class Operations>
KernelSession::Request KernelSession::begin(fuse_req_t kernelRequest, fuse_ino_t node, std::shared_ptr<FSItem>& item,
                                            const Operations* operations, int unsupported) {
    const Request request = begin(kernelRequest, node, item);
    // The item is cleared so that the caller's one null check covers both failures. Testing it
    // first keeps a request that was already answered with ESTALE from being answered a second
    // time.
    if (item && !operations) {
        item = nullptr;
        request.error(unsupported);
    }
    return request;
}

void KernelSession::fillEntry(fuse_entry_param& entry, const FSItemAttributes& attributes) const {
    entry = {};
    // The result is not needed: after a failure the entry has ino 0 and st_mode 0. Callers must
    // check for that before replying, because the kernel reads an entry with ino 0 as "no such
    // name", to be cached for the entry timeout.
    toStat(attributes, entry.attr);
    entry.ino = entry.attr.st_ino;
    entry.generation = 0;
    entry.attr_timeout = attrTimeout_;
    entry.entry_timeout = entryTimeout_;
}

void KernelSession::enter(const Request& request, std::uint64_t startedAt, EntryName name, std::shared_ptr<FSItem> item,
                          std::shared_ptr<FSItemAttributes> attributes, EntryReply reply,
                          std::function<void()> onRetired) {
    // Checked before the attributes are fetched, so the volume is not asked about an object it is
    // giving up. admit checks again later, as a reclaim may begin while the attributes are on
    // their way. Either way the request stays unanswered until onRetired runs, which must answer
    // it or start it over.
    if (items_.isRetired(item.get(), startedAt)) {
        items_.afterReclaim(item.get(), std::move(onRetired));
        return;
    }
    if (attributes) {
        // The volume's answer carried them: no second request.
        admitEntry(request, startedAt, name, std::move(item), *attributes, reply, onRetired);
        return;
    }
    // The answer came without attributes, and the id is among them: without it the item cannot be
    // entered in the table. The handler keeps its own pointer to the item until they arrive.
    volume_->attributes(
        everyAttribute(), item,
        request.handler<std::shared_ptr<FSItemAttributes>>(
            "attributes", [this, request, startedAt, name = std::move(name), item, reply = std::move(reply),
                           onRetired = std::move(onRetired)](std::shared_ptr<FSItemAttributes> fetched) {
                admitEntry(request, startedAt, name, item, *fetched, reply, onRetired);
            }));
}

void KernelSession::admitEntry(const Request& request, std::uint64_t startedAt, const EntryName& name,
                               std::shared_ptr<FSItem> item, const FSItemAttributes& attributes,
                               const EntryReply& reply, const std::function<void()>& onRetired) {
    fuse_entry_param entry;
    fillEntry(entry, attributes);
    if (entry.ino == 0 || entry.attr.st_mode == 0) {
        logger().error("An item came without its type or id");
        request.error(EIO);
        return;
    }
    const FSItemID id = attributes.fileID();
    // The reference is counted before the reply goes out: the kernel may send a FORGET as soon as
    // it has the entry, on another thread, and that must find the reference there.
    switch (items_.admit(item, id, ItemTable::Reference::kernel, startedAt)) {
        case ItemTable::Admission::retired:
            items_.afterReclaim(item.get(), onRetired);
            return;
        case ItemTable::Admission::conflict:
            logger().error("Two items claim id %d", id.rawValue);
            request.error(EIO);
            return;
        case ItemTable::Admission::counted: break;
    }
    // Before the kernel hears of it: a removal of the name may follow at once.
    items_.name(name.parent, name.name, id);
    if (reply(entry) != 0) {
        // The kernel never saw the entry: it holds no reference.
        items_.forget(id, 1);
    }
    // The reply callback has already sent the answer, so this just ends the count, after the
    // forget and any reclaim it set off.
    request.end();
}

void KernelSession::init(fuse_conn_info* connection) {
    // The read and write sizes are set to one value, ioSize, which bounds how much a single write
    // can bring and hence how much write copies.
    connection->max_write = ioSize;
    connection->max_readahead = ioSize;
    // Turns off what the code below does not handle. Without ATOMIC_O_TRUNC the kernel truncates
    // through setattr, which open relies on as it ignores O_TRUNC; without the lock capabilities
    // the kernel keeps file locks itself, and the operations table has no lock entries.
    // READDIRPLUS is cleared here and set again below when the volume can hand over items.
    connection->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_ATOMIC_O_TRUNC | FUSE_CAP_HANDLE_KILLPRIV |
                          FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE |
                          FUSE_CAP_EXPORT_SUPPORT | FUSE_CAP_POSIX_ACL | FUSE_CAP_READDIRPLUS |
                          FUSE_CAP_READDIRPLUS_AUTO | FUSE_CAP_POSIX_LOCKS | FUSE_CAP_FLOCK_LOCKS);
    // A listing then carries each entry's lookup, which spares the kernel a
    // lookup per entry when it goes on to stat them (ls -l). Always, not
    // only when the kernel guesses a stat will follow: the entries cost
    // the volume no request of their own either way.
    if (listsWithItems_ && (connection->capable & FUSE_CAP_READDIRPLUS) != 0) {
        connection->want |= FUSE_CAP_READDIRPLUS;
    }
    // A regular file's open keeps the pages the kernel cached of it
    // (keep_cache): a file read again, by the same program or the next,
    // costs the volume nothing. A change made behind the kernel (in the
    // store under the FUSE side) then shows only through the attributes:
    // with AUTO_INVAL_DATA the kernel drops a file's pages whenever
    // attributes it receives show another size or modification time, and
    // it asks for them again at opens and reads once they are older than
    // the attribute timeout. Writes through the mount keep its cache
    // coherent (no write-back cache). A kernel without AUTO_INVAL_DATA gets
    // opens that drop the pages, as each open did before.
    keepsCache_ = (connection->capable & FUSE_CAP_AUTO_INVAL_DATA) != 0;
    if (keepsCache_) {
        connection->want |= FUSE_CAP_AUTO_INVAL_DATA;
    }
}

void KernelSession::lookup(fuse_req_t kernelRequest, fuse_ino_t parent, const char* name) {
    std::shared_ptr<FSItem> directory;
    const Request request = begin(kernelRequest, parent, directory);
    if (!directory) {
        return;
    }
    // Copied because libfuse's name is gone once this call returns, while the reply and a possible
    // repeat still need it.
    std::string text(name);
    // Taken before the volume is asked. An object whose reclaim finishes after this mark may be a
    // stale answer, and the lookup is repeated; one whose reclaim finished earlier was handed out
    // anew and is accepted.
    const std::uint64_t startedAt = items_.mark();
    volume_->lookupItem(
        FSFileName(text), directory,
        request.handler<FSItemAndName>("lookupItem", [this, request, parent, text, startedAt](FSItemAndName found) {
            enter(
                request, startedAt, {parent, text}, std::move(found.item), std::move(found.attributes),
                [request](const fuse_entry_param& entry) { return fuse_reply_entry(request.request, &entry); },
                [this, request, parent, text] {
                    // The lookup found an item being reclaimed: ask again.
                    end();
                    // The repeat goes through begin again and is counted there, which is why this
                    // round's count is given back first. It also finds the directory anew and
                    // takes a new mark.
                    lookup(request.request, parent, text.c_str());
                });
        }));
}

void KernelSession::forget(fuse_req_t kernelRequest, fuse_ino_t node, std::uint64_t count) {
    const Request request = begin(kernelRequest);
    // The kernel names how many of its references it drops at once, one for each entry it was
    // given. When that brings the item to zero references and no hold is left, its reclaim starts
    // here.
    items_.forget(itemID(node), count);
    request.none();
}

void KernelSession::forgetMany(fuse_req_t kernelRequest, std::size_t count, fuse_forget_data* forgets) {
    const Request request = begin(kernelRequest);
    // The whole batch is one request: each node loses its own count, and the request ends once,
    // after the last.
    for (std::size_t i = 0; i < count; ++i) {
        items_.forget(itemID(forgets[i].ino), forgets[i].nlookup);
    }
    request.none();
}

void KernelSession::getattr(fuse_req_t kernelRequest, fuse_ino_t node) {
    std::shared_ptr<FSItem> item;
    const Request request = begin(kernelRequest, node, item);
    if (!item) {
        return;
    }
    volume_->attributes(everyAttribute(), item,
                        request.handler<std::shared_ptr<FSItemAttributes>>(
                            "attributes", [request](std::shared_ptr<FSItemAttributes> attributes) {
                                request.replyAttributes(*attributes);
                            }));
}

void KernelSession::setattr(fuse_req_t kernelRequest, fuse_ino_t node, const struct stat& attributes, int toSet) {
    std::shared_ptr<FSItem> item;
    const Request request = begin(kernelRequest, node, item);
    if (!item) {
        return;
    }
    auto change = std::make_shared<FSItemSetAttributesRequest>();
    // Only fields whose bit is set go into the request; the others in the stat structure hold no
    // meaningful value and must not reach the volume. The type bits are cut off, so 0100644 is
    // passed as 0644.
    if (toSet & FUSE_SET_ATTR_MODE) {
        change->setMode(attributes.st_mode & 07777);
    }
    if (toSet & FUSE_SET_ATTR_UID) {
        change->setUid(attributes.st_uid);
    }
    if (toSet & FUSE_SET_ATTR_GID) {
        change->setGid(attributes.st_gid);
    }
    if (toSet & FUSE_SET_ATTR_SIZE) {
        change->setSize(static_cast<std::uint64_t>(attributes.st_size));
    }
    // With the "now" bit the kernel leaves the choice of time to this side, so the host's clock is
    // read and st_atim is not used. If both bits are set, "now" wins.
    if (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_ATIME_NOW)) {
        change->setAccessTime((toSet & FUSE_SET_ATTR_ATIME_NOW) ? now() : attributes.st_atim);
    }
    if (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW)) {
        change->setModifyTime((toSet & FUSE_SET_ATTR_MTIME_NOW) ? now() : attributes.st_mtim);
    }
    if (toSet & FUSE_SET_ATTR_CTIME) {
        change->setChangeTime(attributes.st_ctim);
    }
    volume_->setAttributes(change, item,
                           request.handler<std::shared_ptr<FSItemAttributes>>(
                               "setAttributes", [request](std::shared_ptr<FSItemAttributes> result) {
                                   // The kernel takes the attributes in the volume's answer as the
                                   // new ones, so they show what the volume made of the change,
                                   // not what was asked for.
                                   request.replyAttributes(*result);
                               }));
}

void KernelSession::readlink(fuse_req_t kernelRequest, fuse_ino_t node) {
    std::shared_ptr<FSItem> item;
    const Request request = begin(kernelRequest, node, item);
    if (!item) {
        return;
    }
    volume_->readSymbolicLink(item, request.handler<FSFileName>("readSymbolicLink", [request](FSFileName target) {
        // libfuse takes the target as a C string, and a zero byte would silently shorten it to
        // another path; EIO is answered instead. The copy below supplies the terminating zero.
        if (target.containsZeroByte()) {
            request.error(EIO);
            return;
        }
        const std::string text(reinterpret_cast<const char*>(target.data().data()), target.size());
        request.finish(fuse_reply_readlink(request.request, text.c_str()));
    }));
}

namespace {

// What a new item is made with: the caller's permission bits and identity.
std::shared_ptr<FSItemSetAttributesRequest> newItemAttributes(fuse_req_t request, std::optional<mode_t> mode) {
    auto attributes = std::make_shared<FSItemSetAttributesRequest>();
    // The caller's identity belongs to the request, which is gone once it has been answered, so it
    // is copied here before the volume is called. A symbolic link passes no mode and leaves it to
    // the volume.
    const fuse_ctx* context = fuse_req_ctx(request);
    if (mode) {
        attributes->setMode(*mode & 07777);
    }
    attributes->setUid(context->uid);
    attributes->setGid(context->gid);
    return attributes;
}

}  // namespace

void KernelSession::mknod(fuse_req_t kernelRequest, fuse_ino_t parent, const char* name, mode_t mode) {
    std::shared_ptr<FSItem> directory;
    const Request request = begin(kernelRequest, parent, directory);
    if (!directory) {
        return;
    }
    const FSItemType type = typeOfMode(mode);
    // Also serves mkdir, whose table entry adds the directory bits. A symbolic link needs a target
    // and has its own call, so it is refused here together with type bits that match no known
    // type.
    if (type == FSItemType::unknown || type == FSItemType::symlink) {
        request.error(EINVAL);
        return;
    }
    volume_->createItem(
        FSFileName(name), type, directory, newItemAttributes(kernelRequest, mode),
        request.handler<FSItemAndName>("createItem", [this, request, named = EntryName{parent, name}](FSItemAndName made) {
            // The mark is taken when the creation has answered, not when it started, so an object
            // whose reclaim ended before that is accepted as new. Should the item still be under
            // reclaim, the answer is EIO: unlike a lookup, a creation cannot simply be repeated,
            // as the name now exists.
            enter(
                request, items_.mark(), named, std::move(made.item), std::move(made.attributes),
                [request](const fuse_entry_param& entry) { return fuse_reply_entry(request.request, &entry); },
                [request] { request.error(EIO); });
        }));
}

void KernelSession::symlink(fuse_req_t kernelRequest, const char* target, fuse_ino_t parent, const char* name) {
    std::shared_ptr<FSItem> directory;
    const Request request = begin(kernelRequest, parent, directory);
    if (!directory) {
        return;
    }
    volume_->createSymbolicLink(
        FSFileName(name), directory, newItemAttributes(kernelRequest, std::nullopt), FSFileName(target),
        request.handler<FSItemAndName>("createSymbolicLink", [this, request, named = EntryName{parent, name}](FSItemAndName made) {
            // As in mknod, the mark is taken after the creation and a retired item ends in EIO,
            // not in a second attempt.
            enter(
                request, items_.mark(), named, std::move(made.item), std::move(made.attributes),
                [request](const fuse_entry_param& entry) { return fuse_reply_entry(request.request, &entry); },
                [request] { request.error(EIO); });
        }));
}

void KernelSession::link(fuse_req_t kernelRequest, fuse_ino_t node, fuse_ino_t parent, const char* name) {
    const Request request = begin(kernelRequest);
    // Two nodes have to be found here, so the plain begin is used and one ESTALE answers for
    // either of them missing.
    auto item = items_.find(itemID(node));
    auto directory = items_.find(itemID(parent));
    if (!item || !directory) {
        request.error(ESTALE);
        return;
    }
    volume_->createLink(item, FSFileName(name), directory,
                        request.handler<FSFileName>("createLink", [this, request, item, named = EntryName{parent, name}](FSFileName) {
                            // No attributes are passed on, which makes enter fetch them now that
                            // the link exists, so the reply shows the new link count. The item
                            // gains a kernel reference for this entry, beside those it had.
                            enter(
                                request, items_.mark(), named, item, nullptr,
                                [request](const fuse_entry_param& entry) {
                                    return fuse_reply_entry(request.request, &entry);
                                },
                                [request] { request.error(EIO); });
                        }));
}

void KernelSession::lookupAndHold(std::shared_ptr<FSItem> directory, fuse_ino_t parent, std::string name,
                                  std::function<void(int error, std::shared_ptr<FSItem> item, FSItemID id)> then) {
    // Calls then once: with 0, the item and its id after one hold was counted, which the caller
    // gives back with release(id), or with an errno and a null item, when there is nothing to give
    // back.
    FSItemID id;
    if (auto named = items_.holdNamed(parent, name, id)) {
        then(0, std::move(named), id);
        return;
    }
    // Only reached when the table knows no item by that name. The mark comes before the lookup,
    // for the same reason as in KernelSession::lookup.
    const std::uint64_t startedAt = items_.mark();
    auto lookedUp = [this, directory, parent, name, then, startedAt](ReplyHandler<FSItemAndName>::Outcome outcome) {
        if (const Error* failure = outcome.failureValue()) {
            then(errnoOf(*failure, "lookupItem"), nullptr, {});
            return;
        }
        auto found = std::move(outcome).get();
        auto item = std::move(found.item);
        // Starts the whole search over, including the look into the table, since another request
        // may have entered the item under this name in the meantime. It also takes a new mark,
        // later than the reclaim that was waited for.
        auto retry = [this, directory, parent, name, then] { lookupAndHold(directory, parent, name, then); };
        if (items_.isRetired(item.get(), startedAt)) {
            items_.afterReclaim(item.get(), retry);
            return;
        }
        // Counting the hold needs the id, which came with the lookup or has to be fetched first.
        // The reclaim check is part of admit, so an item retired during that fetch is still
        // noticed and the search repeated.
        auto hold = [this, item, then, retry, startedAt](FSItemID id) {
            switch (items_.admit(item, id, ItemTable::Reference::hold, startedAt)) {
                case ItemTable::Admission::retired: items_.afterReclaim(item.get(), retry); return;
                case ItemTable::Admission::conflict: then(EIO, nullptr, {}); return;
                case ItemTable::Admission::counted: then(0, item, id); return;
            }
        };
        if (found.attributes) {
            hold(found.attributes->fileID());
            return;
        }
        volume_->attributes(
            everyAttribute(), item,
            ReplyHandler<std::shared_ptr<FSItemAttributes>>(
                "attributes", [then, hold](ReplyHandler<std::shared_ptr<FSItemAttributes>>::Outcome attributes) {
                    if (const Error* failure = attributes.failureValue()) {
                        then(errnoOf(*failure, "attributes"), nullptr, {});
                        return;
                    }
                    hold((*attributes.successValue())->fileID());
                }));
    };
    volume_->lookupItem(FSFileName(name), directory, ReplyHandler<FSItemAndName>("lookupItem", lookedUp));
}

void KernelSession::remove(fuse_req_t kernelRequest, fuse_ino_t parent, const char* name, const char*) {
    std::shared_ptr<FSItem> directory;
    const Request request = begin(kernelRequest, parent, directory);
    if (!directory) {
        return;
    }
    std::string text(name);
    // Serves unlink and rmdir alike; telling a file from a directory is left to the volume. The
    // hold keeps the item from being reclaimed while its removal runs, even if the kernel forgets
    // it meanwhile.
    lookupAndHold(directory, parent, text, [this, request, directory, parent, text](int error,
                                                                                    std::shared_ptr<FSItem> item,
                                                                                    FSItemID id) {
        if (error != 0) {
            request.error(error);
            return;
        }
        volume_->removeItem(
            item, FSFileName(text), directory,
            ReplyHandler<void>("removeItem", [this, request, parent, text, id](ReplyHandler<void>::Outcome outcome) {
                const Error* failure = outcome.failureValue();
                // A failed removal leaves the name in place, so the table keeps it. After a
                // success it is dropped before the kernel is answered, because a new item may be
                // created under the same name right after.
                if (!failure) {
                    items_.unname(parent, text, id);
                }
                // The hold goes back after the reply. If the kernel has no reference left, this
                // release starts the item's reclaim, still within the request's in-flight count.
                request.error(failure ? errnoOf(*failure, "removeItem") : 0, [&] { items_.release(id); });
            }));
    });
}

void KernelSession::rename(fuse_req_t kernelRequest, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                           const char* newName, unsigned flags) {
    const Request request = begin(kernelRequest);
    // RENAME_NOREPLACE is the one flag accepted. An exchange, or any other bit such as
    // RENAME_WHITEOUT, is refused before anything is looked up or held.
    if ((flags & RENAME_EXCHANGE) != 0 || (flags & ~unsigned(RENAME_NOREPLACE)) != 0) {
        request.error(EINVAL);
        return;
    }
    auto source = items_.find(itemID(parent));
    auto destination = items_.find(itemID(newParent));
    if (!source || !destination) {
        request.error(ESTALE);
        return;
    }
    const bool noReplace = (flags & RENAME_NOREPLACE) != 0;
    std::string from(name);
    std::string to(newName);
    // Two searches run one after the other, the source first, and each leaves a hold. If the
    // source fails, nothing is held yet and the error goes straight to the kernel.
    lookupAndHold(source, parent, from, [=, this](int error, std::shared_ptr<FSItem> item, FSItemID id) {
        if (error != 0) {
            request.error(error);
            return;
        }
        lookupAndHold(destination, newParent, to, [=, this](int overError, std::shared_ptr<FSItem> over, FSItemID overID) {
            // Called on each path after the source is held. When both names are links to one item,
            // two holds were counted on it, and both are given back here.
            auto releaseBoth = [=, this] {
                items_.release(id);
                if (over) {
                    items_.release(overID);
                }
            };
            // ENOENT for the new name is the ordinary case: nothing is replaced and over is null.
            // Any other error ends the rename, as it is then unknown what would be replaced.
            if (overError != 0 && overError != ENOENT) {
                request.error(overError, releaseBoth);
                return;
            }
            // The refusal is decided here, from the search just made; the flag itself is not
            // passed on to the volume.
            if (over && noReplace) {
                request.error(EEXIST, releaseBoth);
                return;
            }
            volume_->renameItem(item, source, FSFileName(from), FSFileName(to), destination, over,
                                ReplyHandler<FSFileName>("renameItem", [=, this](ReplyHandler<FSFileName>::Outcome outcome) {
                                    const Error* failure = outcome.failureValue();
                                    if (!failure) {
                                        // Moved in the table before the kernel is answered, so
                                        // that a removal or rename of the new name that follows at
                                        // once finds the item there.
                                        items_.rename(parent, from, newParent, to, id);
                                    }
                                    request.error(failure ? errnoOf(*failure, "renameItem") : 0, releaseBoth);
                                }));
        });
    });
}

void KernelSession::open(fuse_req_t kernelRequest, fuse_ino_t node, fuse_file_info* file, bool directory) {
    std::shared_ptr<FSItem> item;
    const Request request = begin(kernelRequest, node, item);
    if (!item) {
        return;
    }
    const FSVolumeOpenModes modes = directory ? FSVolumeOpenModes::read : modesOfFlags(file->flags);
    const FSItemID id = itemID(node);
    fuse_file_info opened = *file;
    // Directories do not use this flag. For files it lets the kernel keep cached pages across
    // opens, which init allows only if the kernel drops stale pages by itself.
    opened.keep_cache = !directory && keepsCache_.load(std::memory_order_relaxed);
    if (!openClose_) {
        // Without open and close operations the volume is not told, and the kernel is answered
        // right away. A directory still needs its handle for the listing positions; a file's
        // handle is just its modes. If the reply fails no release will follow, so the directory
        // handle is dropped here.
        opened.fh = directory ? reinterpret_cast<std::uint64_t>(makeOpenDirectory()) : modes.rawValue;
        if (request.finish(fuse_reply_open(kernelRequest, &opened)) != 0 && directory) {
            releaseOpenDirectory(reinterpret_cast<OpenDirectory*>(opened.fh));
        }
        return;
    }
    if (!directory) {
        // Has to come before this open is queued, so that the created files' pending opens stand
        // ahead of it.
        openCreatedFilesOf(id, item);
    }
    items_.enqueueOpenClose(id, [this, request, item, modes, id, opened, directory]() mutable {
        openClose_->openItem(item, modes, ReplyHandler<void>("openItem", [=, this](ReplyHandler<void>::Outcome outcome) mutable {
            if (const Error* failure = outcome.failureValue()) {
                request.error(errnoOf(*failure, "openItem"), [&] { items_.openCloseFinished(id); });
                return;
            }
            // Recorded before the reply, since the kernel may release the file as soon as it has
            // the handle. That release's close waits in the item's queue until this step has
            // finished.
            items_.addOpen(id, modes);
            auto* handle = directory ? makeOpenDirectory() : nullptr;
            opened.fh = directory ? reinterpret_cast<std::uint64_t>(handle) : modes.rawValue;
            if (fuse_reply_open(request.request, &opened) != 0) {
                // The kernel will not release what it never saw opened.
                releaseOpenDirectory(handle);
                // Undoes the open at the volume as a release would. The queue is held until the
                // close has answered, so no other open or close of the item comes in between.
                const FSVolumeOpenModes keeping = items_.removeOpen(id, modes);
                openClose_->closeItem(item, keeping, ReplyHandler<void>("closeItem", [this, request, id](auto) {
                    items_.openCloseFinished(id);
                    request.end();
                }));
                return;
            }
            items_.openCloseFinished(id);
            request.end();
        }));
    });
}

void KernelSession::release(fuse_req_t kernelRequest, fuse_ino_t node, fuse_file_info* file, bool directory) {
    const Request request = begin(kernelRequest);
    // For an ordinary file the handle is the modes it was opened with, which is how the close
    // knows what to take away. A created file's handle is an address, and its modes are read from
    // the object below.
    FSVolumeOpenModes modes = directory ? FSVolumeOpenModes::read
                                        : FSVolumeOpenModes(static_cast<std::uint32_t>(file->fh));
    std::shared_ptr<CreatedFile> created;
    if (directory) {
        releaseOpenDirectory(reinterpret_cast<OpenDirectory*>(file->fh));
    } else if (file->fh > (FSVolumeOpenModes::read | FSVolumeOpenModes::write).rawValue) {
        // Marks the file released before the close step is queued, so an open that still waits in
        // the queue gives up when its turn comes.
        created = releaseCreatedFile(reinterpret_cast<CreatedFile*>(file->fh));
        if (created) {
            modes = created->modes;
        }
    }
    auto item = items_.find(itemID(node));
    // Nothing to close at the volume; the handles were already dropped above.
    if (!item || !openClose_) {
        request.ok();
        return;
    }
    const FSItemID id = itemID(node);
    items_.enqueueOpenClose(id, [this, request, item, modes, id, created] {
        if (created) {
            // An open of it asked for earlier has run by now; none starts later.
            const std::lock_guard lock(created->mutex);
            // A file created and closed without any read or write is still closed here, so the
            // volume sees neither an open nor a close and the kernel gets 0. The same holds when
            // its open was tried and failed.
            if (created->state != CreatedFile::State::open) {
                request.error(0, [&] { items_.openCloseFinished(id); });
                return;
            }
        }
        // Computed when the step runs, not when the release arrives, so it counts the opens and
        // closes that were ahead in the queue. With one reader and one writer open, closing the
        // writer leaves read as the modes kept.
        const FSVolumeOpenModes keeping = items_.removeOpen(id, modes);
        openClose_->closeItem(item, keeping, ReplyHandler<void>("closeItem", [this, request, id](ReplyHandler<void>::Outcome outcome) {
            const Error* failure = outcome.failureValue();
            request.error(failure ? errnoOf(*failure, "closeItem") : 0, [&] { items_.openCloseFinished(id); });
        }));
    });
}

void KernelSession::create(fuse_req_t kernelRequest, fuse_ino_t parent, const char* name, mode_t mode,
                           fuse_file_info* file) {
    std::shared_ptr<FSItem> directory;
    const Request request = begin(kernelRequest, parent, directory);
    if (!directory) {
        return;
    }
    const FSVolumeOpenModes modes = modesOfFlags(file->flags);
    fuse_file_info opened = *file;
    // The handle a volume without open and close gets: the modes, as in open. Otherwise it is
    // replaced below by the CreatedFile's address.
    opened.fh = modes.rawValue;
    opened.keep_cache = keepsCache_.load(std::memory_order_relaxed);
    volume_->createItem(
        FSFileName(name), FSItemType::file, directory, newItemAttributes(kernelRequest, mode),
        request.handler<FSItemAndName>("createItem", [this, request, modes, opened,
                                                     named = EntryName{parent, name}](FSItemAndName made) {
            enter(
                request, items_.mark(), named, std::move(made.item), std::move(made.attributes),
                [this, request, modes, opened](const fuse_entry_param& entry) {
                    if (!openClose_) {
                        return fuse_reply_create(request.request, &entry, &opened);
                    }
                    // Opened at the volume when the first read or write
                    // needs it (see CreatedFile).
                    CreatedFile* created = makeCreatedFile(modes, itemID(entry.ino));
                    fuse_file_info handle = opened;
                    handle.fh = reinterpret_cast<std::uint64_t>(created);
                    const int result = fuse_reply_create(request.request, &entry, &handle);
                    // The kernel will not release a handle it did not receive, so the file leaves
                    // the map here. The result is returned as well, and admitEntry then takes back
                    // the reference it had counted.
                    if (result != 0) {
                        (void)releaseCreatedFile(created);
                    }
                    return result;
                },
                [request] { request.error(EIO); });
        }));
}

void KernelSession::read(fuse_req_t kernelRequest, fuse_ino_t node, std::size_t size, off_t offset,
                         std::uint64_t handle) {
    std::shared_ptr<FSItem> item;
    const Request request = begin(kernelRequest, node, item, readWrite_, ENOSYS);
    if (!item) {
        return;
    }
    whenOpen(handle, item, [this, request, item, size, offset](int error) {
        if (error != 0) {
            request.error(error);
            return;
        }
        // The handler shares the buffer, which keeps it alive until the volume has filled it and
        // the reply is sent. The count is capped at the size asked for, so a reply cannot reach
        // past the buffer; a smaller count tells the kernel of a short read.
        auto buffer = FSMutableFileDataBuffer::make(size);
        readWrite_->read(item, offset, static_cast<std::int64_t>(size), buffer,
                         request.handler<std::size_t>("read", [request, buffer, size](std::size_t count) {
                             request.finish(fuse_reply_buf(request.request,
                                                           reinterpret_cast<const char*>(buffer->bytes().data()),
                                                           std::min(count, size)));
                         }));
    });
}

void KernelSession::write(fuse_req_t kernelRequest, fuse_ino_t node, const char* bytes, std::size_t size,
                          off_t offset, std::uint64_t handle) {
    std::shared_ptr<FSItem> item;
    const Request request = begin(kernelRequest, node, item, readWrite_, ENOSYS);
    if (!item) {
        return;
    }
    // Copied now: libfuse's buffer is gone once this call returns.
    auto contents = std::make_shared<Foundation::Data>(reinterpret_cast<const std::uint8_t*>(bytes),
                                                       reinterpret_cast<const std::uint8_t*>(bytes) + size);
    whenOpen(handle, item, [this, request, item, contents, size, offset](int error) {
        if (error != 0) {
            request.error(error);
            return;
        }
        // The bytes can be moved out because whenOpen runs its callback once. The count reported
        // to the kernel is capped at what it sent.
        readWrite_->write(std::move(*contents), item, offset,
                          request.handler<std::size_t>("write", [request, size](std::size_t count) {
                              request.finish(fuse_reply_write(request.request, std::min(count, size)));
                          }));
    });
}

void KernelSession::fsync(fuse_req_t kernelRequest, bool dataOnly) {
    const Request request = begin(kernelRequest);
    // Synchronizes the whole volume: the file or directory the kernel named is not passed on.
    // dataOnly comes from fdatasync and picks the lighter of the two flags.
    volume_->synchronize(dataOnly ? FSSyncFlags::dWait : FSSyncFlags::wait,
                         request.handler<void>("synchronize", [request](Concurrency::Void) { request.ok(); }));
}

void KernelSession::readdir(fuse_req_t kernelRequest, fuse_ino_t node, std::size_t size, off_t offset,
                            fuse_file_info* file, bool plus) {
    std::shared_ptr<FSItem> directory;
    const Request request = begin(kernelRequest, node, directory);
    if (!directory) {
        return;
    }
    auto* handle = reinterpret_cast<OpenDirectory*>(file->fh);
    // Asking for position 0 also resets the handle's positions, so this is done once per request.
    // EBADF tells of a missing handle, EINVAL of a position the handle did not give out.
    const auto cookie = handle ? handle->cookieAt(offset) : std::nullopt;
    if (!cookie) {
        request.error(handle ? EINVAL : EBADF);
        return;
    }
    auto packer = std::make_shared<EntryPacker>(*this, kernelRequest, size, *handle, node, plus);
    auto enumerate = [this, request, directory, cookie = *cookie, handle, packer, plus] {
        volume_->enumerateDirectory(
            directory, cookie, handle->verifier.load(), plus ? everyAttribute() : nullptr, packer,
            ReplyHandler<FSDirectoryVerifier>(
                "enumerateDirectory", [request, packer, handle](ReplyHandler<FSDirectoryVerifier>::Outcome outcome) {
                    if (const Error* failure = outcome.failureValue()) {
                        packer->reply(request, errnoOf(*failure, "enumerateDirectory"));
                        return;
                    }
                    // Stored before the reply is sent, so that the kernel's next readdir on this
                    // handle passes the new verifier.
                    handle->verifier.store(*outcome.successValue());
                    packer->reply(request);
                }));
    };
    // Both dot entries are behind this position, so the parent is not needed and the volume is
    // asked at once.
    if (offset >= OpenDirectory::afterDotDot) {
        enumerate();
        return;
    }
    // ".." of the root is the root itself; of another directory, the
    // directory the kernel was handed it in (a directory has one name), else
    // the parent the volume keeps for it.
    auto packDots = [request, offset, packer, enumerate](fuse_ino_t parent) {
        // The buffer filled up within the dot entries. What fits is sent without asking the
        // volume, and the kernel comes back with position 1 if "." went out.
        if (!packer->packDots(offset, parent)) {
            packer->reply(request);
            return;
        }
        enumerate();
    };
    if (node == FUSE_ROOT_ID) {
        packDots(FUSE_ROOT_ID);
        return;
    }
    if (const auto parent = items_.parentOf(itemID(node))) {
        packDots(*parent);
        return;
    }
    auto wanted = std::make_shared<FSItemGetAttributesRequest>();
    wanted->wantedAttributes = FSItemAttribute::parentID;
    volume_->attributes(wanted, directory,
                        request.handler<std::shared_ptr<FSItemAttributes>>(
                            "attributes", [node, packDots](std::shared_ptr<FSItemAttributes> attributes) {
                                const bool known = attributes->isValid(FSItemAttribute::parentID) &&
                                                   attributes->parentID() != FSItemID::invalid &&
                                                   attributes->parentID() != FSItemID::parentOfRoot;
                                // If the volume knows no usable parent either, ".." shows the
                                // directory's own node, so that the listing still works.
                                packDots(known ? kernelNode(attributes->parentID()) : node);
                            }));
}

void KernelSession::statfs(fuse_req_t kernelRequest) {
    const Request request = begin(kernelRequest);
    try {
        // A direct call, not one with a reply handler, so failures arrive as exceptions; the catch
        // below turns them into an errno so that the request is still answered.
        const FSStatFSResult statistics = volume_->volumeStatistics();
        struct statvfs result {};
        result.f_bsize = static_cast<unsigned long>(statistics.blockSize);
        // f_blocks, f_bfree and f_bavail are counted in units of f_frsize, so it must be the block
        // size in which the volume counts.
        result.f_frsize = static_cast<unsigned long>(statistics.blockSize);
        result.f_blocks = statistics.totalBlocks;
        result.f_bfree = statistics.freeBlocks;
        result.f_bavail = statistics.availableBlocks;
        result.f_files = statistics.totalFiles;
        result.f_ffree = statistics.freeFiles;
        // The volume gives one number of free files, which serves both for all users and for
        // unprivileged ones.
        result.f_favail = statistics.freeFiles;
        result.f_namemax = static_cast<unsigned long>(volume_->maximumNameLength());
        request.finish(fuse_reply_statfs(kernelRequest, &result));
    } catch (...) {
        request.error(errnoOf(Error::bridging(std::current_exception()), "volumeStatistics"));
    }
}

void KernelSession::setxattr(fuse_req_t kernelRequest, fuse_ino_t node, const char* name, const char* value,
                             std::size_t size, int flags) {
    std::shared_ptr<FSItem> item;
    const Request request = begin(kernelRequest, node, item, xattrs_, ENOTSUP);
    if (!item) {
        return;
    }
    // Without either flag the attribute is set whether or not it exists. If both were given,
    // mustCreate would win, as it is tested first.
    const FSSetXattrPolicy policy = (flags & XATTR_CREATE)    ? FSSetXattrPolicy::mustCreate
                                    : (flags & XATTR_REPLACE) ? FSSetXattrPolicy::mustReplace
                                                              : FSSetXattrPolicy::alwaysSet;
    // Copied because the value belongs to libfuse and is gone once this call returns.
    Foundation::Data data(reinterpret_cast<const std::uint8_t*>(value),
                          reinterpret_cast<const std::uint8_t*>(value) + size);
    xattrs_->setXattr(FSFileName(name), std::move(data), item, policy,
                      request.handler<void>("setXattr", [request](Concurrency::Void) { request.ok(); }));
}

void KernelSession::getxattr(fuse_req_t kernelRequest, fuse_ino_t node, const char* name, std::size_t size) {
    std::shared_ptr<FSItem> item;
    const Request request = begin(kernelRequest, node, item, xattrs_, ENOTSUP);
    if (!item) {
        return;
    }
    xattrs_->xattr(FSFileName(name), item, request.handler<Foundation::Data>("xattr", [request, size](Foundation::Data value) {
        // A size of 0 asks how large the value is. For a value of 10 bytes, size 0 is answered
        // with 10, size 4 with ERANGE and size 64 with the 10 bytes themselves.
        if (size == 0) {
            request.finish(fuse_reply_xattr(request.request, value.size()));
        } else if (value.size() > size) {
            request.error(ERANGE);
        } else {
            request.finish(fuse_reply_buf(request.request, reinterpret_cast<const char*>(value.data()), value.size()));
        }
    }));
}

void KernelSession::listxattr(fuse_req_t kernelRequest, fuse_ino_t node, std::size_t size) {
    std::shared_ptr<FSItem> item;
    const Request request = begin(kernelRequest, node, item, xattrs_, ENOTSUP);
    if (!item) {
        return;
    }
    xattrs_->xattrs(item, request.handler<std::vector<FSFileName>>("xattrs", [request, size](std::vector<FSFileName> names) {
        std::string list;
        for (const auto& name : names) {
            // The kernel expects each name followed by a zero byte, so "user.a" and "user.b" make
            // 7 + 7 = 14 bytes. A name that is empty or holds a zero byte would be read as a
            // different set of names and is left out.
            if (!name.containsZeroByte() && name.size() > 0) {
                list.append(reinterpret_cast<const char*>(name.data().data()), name.size());
                list.push_back('\0');
            }
        }
        // The same size protocol as in getxattr: 0 asks for the length, and a buffer too small
        // gets ERANGE instead of a shortened list.
        if (size == 0) {
            request.finish(fuse_reply_xattr(request.request, list.size()));
        } else if (list.size() > size) {
            request.error(ERANGE);
        } else {
            request.finish(fuse_reply_buf(request.request, list.data(), list.size()));
        }
    }));
}

void KernelSession::removexattr(fuse_req_t kernelRequest, fuse_ino_t node, const char* name) {
    std::shared_ptr<FSItem> item;
    const Request request = begin(kernelRequest, node, item, xattrs_, ENOTSUP);
    if (!item) {
        return;
    }
    // A removal is a set without a value under the delete_ policy; the volume's interface is used
    // here in no other way for it.
    xattrs_->setXattr(FSFileName(name), std::nullopt, item, FSSetXattrPolicy::delete_,
                      request.handler<void>("setXattr", [request](Concurrency::Void) { request.ok(); }));
}

void KernelSession::access(fuse_req_t kernelRequest, fuse_ino_t node, int mask) {
    std::shared_ptr<FSItem> item;
    // Answered with ENOSYS when the volume has no access checks; the kernel takes that as
    // permission granted and sends no further access requests.
    const Request request = begin(kernelRequest, node, item, accessChecks_, ENOSYS);
    if (!item) {
        return;
    }
    FSAccessMask access;
    if (mask & R_OK) {
        access.insert(FSAccessMask::readData);
    }
    if (mask & W_OK) {
        access.insert(FSAccessMask::writeData);
    }
    if (mask & X_OK) {
        access.insert(FSAccessMask::execute);
    }
    // An empty set comes from F_OK, which asks only whether the item exists; finding it in the
    // table has answered that. A mask of R_OK | X_OK, by contrast, asks the volume for readData
    // and execute together.
    if (access.isEmpty()) {
        request.ok();
        return;
    }
    accessChecks_->checkAccess(item, access, request.handler<bool>("checkAccess", [request](bool allowed) {
        request.error(allowed ? 0 : EACCES);
    }));
}

// The table libfuse calls: each entry finds the session and forwards.
const fuse_lowlevel_ops KernelSession::operations = [] {
    // Entries not assigned below stay null and are handled by libfuse itself. The lambdas capture
    // nothing, as they must convert to plain function pointers; the session comes from the
    // request.
    fuse_lowlevel_ops ops{};
    // There is no request yet when init runs: libfuse passes the user data directly, which has to
    // be the same session pointer that sessionOf reads.
    ops.init = [](void* session, fuse_conn_info* connection) { static_cast<KernelSession*>(session)->init(connection); };
    ops.lookup = [](fuse_req_t r, fuse_ino_t parent, const char* name) { sessionOf(r).lookup(r, parent, name); };
    ops.forget = [](fuse_req_t r, fuse_ino_t node, std::uint64_t count) { sessionOf(r).forget(r, node, count); };
    ops.forget_multi = [](fuse_req_t r, std::size_t count, fuse_forget_data* forgets) {
        sessionOf(r).forgetMany(r, count, forgets);
    };
    ops.getattr = [](fuse_req_t r, fuse_ino_t node, fuse_file_info*) { sessionOf(r).getattr(r, node); };
    ops.setattr = [](fuse_req_t r, fuse_ino_t node, struct stat* attributes, int toSet, fuse_file_info*) {
        sessionOf(r).setattr(r, node, *attributes, toSet);
    };
    ops.readlink = [](fuse_req_t r, fuse_ino_t node) { sessionOf(r).readlink(r, node); };
    ops.mknod = [](fuse_req_t r, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
        sessionOf(r).mknod(r, parent, name, mode);
    };
    ops.mkdir = [](fuse_req_t r, fuse_ino_t parent, const char* name, mode_t mode) {
        // The directory bits are put in explicitly: 0755 becomes 040755. Without them typeOfMode
        // would see type bits 0 and mknod would make a regular file.
        sessionOf(r).mknod(r, parent, name, (mode & 07777) | S_IFDIR);
    };
    ops.unlink = [](fuse_req_t r, fuse_ino_t parent, const char* name) {
        sessionOf(r).remove(r, parent, name, "unlink");
    };
    ops.rmdir = [](fuse_req_t r, fuse_ino_t parent, const char* name) { sessionOf(r).remove(r, parent, name, "rmdir"); };
    ops.symlink = [](fuse_req_t r, const char* target, fuse_ino_t parent, const char* name) {
        sessionOf(r).symlink(r, target, parent, name);
    };
    ops.rename = [](fuse_req_t r, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                    unsigned flags) { sessionOf(r).rename(r, parent, name, newParent, newName, flags); };
    ops.link = [](fuse_req_t r, fuse_ino_t node, fuse_ino_t parent, const char* name) {
        sessionOf(r).link(r, node, parent, name);
    };
    ops.open = [](fuse_req_t r, fuse_ino_t node, fuse_file_info* file) { sessionOf(r).open(r, node, file, false); };
    ops.read = [](fuse_req_t r, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* file) {
        sessionOf(r).read(r, node, size, offset, file->fh);
    };
    ops.write = [](fuse_req_t r, fuse_ino_t node, const char* bytes, std::size_t size, off_t offset,
                   fuse_file_info* file) { sessionOf(r).write(r, node, bytes, size, offset, file->fh); };
    ops.release = [](fuse_req_t r, fuse_ino_t node, fuse_file_info* file) {
        sessionOf(r).release(r, node, file, false);
    };
    ops.fsync = [](fuse_req_t r, fuse_ino_t, int dataOnly, fuse_file_info*) { sessionOf(r).fsync(r, dataOnly != 0); };
    // Directories share open and release with files; the last argument tells them apart and
    // decides whether the handle is an OpenDirectory or a file's modes.
    ops.opendir = [](fuse_req_t r, fuse_ino_t node, fuse_file_info* file) { sessionOf(r).open(r, node, file, true); };
    ops.readdir = [](fuse_req_t r, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* file) {
        sessionOf(r).readdir(r, node, size, offset, file, false);
    };
    // The kernel sends this only when init asked for READDIRPLUS, that is, when the volume lists
    // with items.
    ops.readdirplus = [](fuse_req_t r, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* file) {
        sessionOf(r).readdir(r, node, size, offset, file, true);
    };
    ops.releasedir = [](fuse_req_t r, fuse_ino_t node, fuse_file_info* file) {
        sessionOf(r).release(r, node, file, true);
    };
    ops.fsyncdir = [](fuse_req_t r, fuse_ino_t, int dataOnly, fuse_file_info*) {
        sessionOf(r).fsync(r, dataOnly != 0);
    };
    ops.statfs = [](fuse_req_t r, fuse_ino_t) { sessionOf(r).statfs(r); };
    ops.setxattr = [](fuse_req_t r, fuse_ino_t node, const char* name, const char* value, std::size_t size,
                      int flags) { sessionOf(r).setxattr(r, node, name, value, size, flags); };
    ops.getxattr = [](fuse_req_t r, fuse_ino_t node, const char* name, std::size_t size) {
        sessionOf(r).getxattr(r, node, name, size);
    };
    ops.listxattr = [](fuse_req_t r, fuse_ino_t node, std::size_t size) { sessionOf(r).listxattr(r, node, size); };
    ops.removexattr = [](fuse_req_t r, fuse_ino_t node, const char* name) { sessionOf(r).removexattr(r, node, name); };
    ops.access = [](fuse_req_t r, fuse_ino_t node, int mask) { sessionOf(r).access(r, node, mask); };
    ops.create = [](fuse_req_t r, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* file) {
        sessionOf(r).create(r, parent, name, mode, file);
    };
    return ops;
}();

}  // namespace FSKit::Host
