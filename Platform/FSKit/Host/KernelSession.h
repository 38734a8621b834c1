#pragma once
// The kernel's side of a mounted volume: libfuse's low-level operations,
// each turned into the volume's operations on the items the host keeps
// (ItemTable.h).
//
// No kernel request waits on the volume. Each operation starts the volume's
// entry point and returns; the entry point's reply handler answers the
// kernel (fuse_reply_*), from whatever thread the volume answers on, so many
// requests are in flight at once. An operation that needs several of the
// volume's calls (a lookup needs the item, then its attributes) chains them
// through their reply handlers; a lookup or creation whose answer carries
// the item's attributes needs no second call.
//
// Errors: an error of the POSIX domain answers the kernel with its errno;
// any other answers EIO and is logged.

#include <fuse_lowlevel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "Platform/FSKit/Error.h"
#include "Platform/FSKit/FSVolume.h"
#include "Platform/FSKit/Host/ItemTable.h"
#include "Platform/FSKit/Host/MountOptions.h"

namespace FSKit::Host {

class KernelSession {
public:
    /// The size of the largest read or write the kernel is asked to send.
    static constexpr std::size_t ioSize = 1024 * 1024;

    KernelSession(std::shared_ptr<FSVolume> volume, std::shared_ptr<FSItem> root, const MountOptions& options);
    ~KernelSession();
    KernelSession(const KernelSession&) = delete;
    KernelSession& operator=(const KernelSession&) = delete;

    /// The operations to hand libfuse, with this object as user data.
    static const fuse_lowlevel_ops operations;

    ItemTable& items() { return items_; }

    /// Waits until every request started has been answered and every reclaim
    /// the host started has finished.
    void waitUntilIdle();
    /// The same, waiting at most `limit`; false when requests were still in
    /// flight then.
    bool waitUntilIdle(std::chrono::milliseconds limit);

    /// Reclaims every item the kernel still holds but the root, and waits for
    /// the reclaims: the volume is going away.
    void reclaimAll();

    /// The errno the kernel gets for `error` (logged when not of the POSIX domain).
    static int errnoOf(const Error& error, std::string_view operation);

    // The operations, called by libfuse (public for the table of operations).
    void init(fuse_conn_info* connection);
    void lookup(fuse_req_t request, fuse_ino_t parent, const char* name);
    void forget(fuse_req_t request, fuse_ino_t node, std::uint64_t count);
    void forgetMany(fuse_req_t request, std::size_t count, fuse_forget_data* forgets);
    void getattr(fuse_req_t request, fuse_ino_t node);
    void setattr(fuse_req_t request, fuse_ino_t node, const struct stat& attributes, int toSet);
    void readlink(fuse_req_t request, fuse_ino_t node);
    void mknod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode);
    void symlink(fuse_req_t request, const char* target, fuse_ino_t parent, const char* name);
    void link(fuse_req_t request, fuse_ino_t node, fuse_ino_t parent, const char* name);
    void remove(fuse_req_t request, fuse_ino_t parent, const char* name, const char* operation);
    void rename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                unsigned flags);
    void open(fuse_req_t request, fuse_ino_t node, fuse_file_info* file, bool directory);
    void release(fuse_req_t request, fuse_ino_t node, fuse_file_info* file, bool directory);
    void create(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* file);
    void read(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset, std::uint64_t handle);
    void write(fuse_req_t request, fuse_ino_t node, const char* bytes, std::size_t size, off_t offset,
               std::uint64_t handle);
    void fsync(fuse_req_t request, bool dataOnly);
    /// READDIR, or READDIRPLUS when `plus`.
    void readdir(fuse_req_t request, fuse_ino_t node, std::size_t size, off_t offset, fuse_file_info* file,
                 bool plus);
    void statfs(fuse_req_t request);
    void setxattr(fuse_req_t request, fuse_ino_t node, const char* name, const char* value, std::size_t size,
                  int flags);
    void getxattr(fuse_req_t request, fuse_ino_t node, const char* name, std::size_t size);
    void listxattr(fuse_req_t request, fuse_ino_t node, std::size_t size);
    void removexattr(fuse_req_t request, fuse_ino_t node, const char* name);
    void access(fuse_req_t request, fuse_ino_t node, int mask);

    // A directory's open handle (the `fh` the kernel gets for it).
    struct OpenDirectory;
    // The handle of a file the kernel created and opened in one request.
    struct CreatedFile;

private:
    struct Request;
    class EntryPacker;
    using EntryReply = std::function<int(const fuse_entry_param&)>;

    // Counts `request` in flight; every reply below ends it.
    Request begin(fuse_req_t request);
    void retain();
    void end();

    // Begins `kernelRequest` on the item of `node`, which it puts in `item`.
    // When the host holds no such item (ESTALE), or the volume lacks
    // `operations` (`unsupported`), it answers the kernel and leaves `item`
    // null: the operation has nothing left to do.
    Request begin(fuse_req_t kernelRequest, fuse_ino_t node, std::shared_ptr<FSItem>& item);
    template <class Operations>
    Request begin(fuse_req_t kernelRequest, fuse_ino_t node, std::shared_ptr<FSItem>& item,
                  const Operations* operations, int unsupported);
    // A name in a directory, in the kernel's terms.
    struct EntryName {
        fuse_ino_t parent;
        std::string name;
    };
    // Counts one kernel reference of `item`, records it as `name`, and
    // answers with `reply` and `attributes`, which the volume gets for it
    // when they are null. A retired item runs `onRetired` after its reclaim
    // instead.
    void enter(const Request& request, std::uint64_t startedAt, EntryName name, std::shared_ptr<FSItem> item,
               std::shared_ptr<FSItemAttributes> attributes, EntryReply reply, std::function<void()> onRetired);
    void admitEntry(const Request& request, std::uint64_t startedAt, const EntryName& name,
                    std::shared_ptr<FSItem> item, const FSItemAttributes& attributes, const EntryReply& reply,
                    const std::function<void()>& onRetired);
    // Holds for the host the item `name` names in `directory` (kernel node
    // `parent`): the one the kernel was handed under that name, else the one
    // the volume looks up; `then` gets its id, or the errno of the failure.
    void lookupAndHold(std::shared_ptr<FSItem> directory, fuse_ino_t parent, std::string name,
                       std::function<void(int error, std::shared_ptr<FSItem> item, FSItemID id)> then);
    void startReclaim(std::shared_ptr<FSItem> item);
    void fillEntry(fuse_entry_param& entry, const FSItemAttributes& attributes) const;
    // A directory's open handle, the `fh` the kernel gets; held until the
    // kernel releases it or the session ends.
    OpenDirectory* makeOpenDirectory();
    void releaseOpenDirectory(OpenDirectory* handle);
    // A created file's handle, the `fh` the kernel gets; held until the
    // kernel releases it or the session ends. `createdFile` is null for any
    // other handle; `releaseCreatedFile` returns the handle it released, on
    // which no open starts any more.
    CreatedFile* makeCreatedFile(FSVolumeOpenModes modes, FSItemID id);
    std::shared_ptr<CreatedFile> createdFile(std::uint64_t handle) const;
    std::shared_ptr<CreatedFile> releaseCreatedFile(CreatedFile* file);
    // Runs `then` once the file the kernel's `handle` is on is open at the
    // volume, with 0 or the errno of the open that failed; at once for a
    // handle opened when the kernel got it.
    void whenOpen(std::uint64_t handle, const std::shared_ptr<FSItem>& item, std::function<void(int error)> then);
    void whenOpen(std::shared_ptr<CreatedFile> file, const std::shared_ptr<FSItem>& item,
                  std::function<void(int error)> then);
    // Opens at the volume the created files of `id` not opened yet.
    void openCreatedFilesOf(FSItemID id, const std::shared_ptr<FSItem>& item);

    const std::shared_ptr<FSVolume> volume_;
    FSVolumeOpenCloseOperations* const openClose_;
    FSVolumeReadWriteOperations* const readWrite_;
    FSVolumeXattrOperations* const xattrs_;
    FSVolumeAccessCheckOperations* const accessChecks_;
    // Listings with attributes cost the volume no request per entry: the
    // kernel gets READDIRPLUS.
    const bool listsWithItems_;
    const double entryTimeout_;
    const double attrTimeout_;
    // Set by the kernel's INIT: regular files' opens keep the kernel's
    // cached pages (see init).
    std::atomic<bool> keepsCache_{false};
    ItemTable items_;

    std::mutex idleMutex_;
    std::condition_variable idle_;
    std::size_t inFlight_ = 0;

    // The kernel releases the directories it opened, except when the mount
    // goes away first (a lazy unmount with a directory still open): their
    // handles go with the session.
    std::mutex openDirectoriesMutex_;
    std::unordered_map<OpenDirectory*, std::unique_ptr<OpenDirectory>> openDirectories_;
    // The same for the handles of created files.
    mutable std::mutex createdFilesMutex_;
    std::unordered_map<CreatedFile*, std::shared_ptr<CreatedFile>> createdFiles_;
};

}  // namespace FSKit::Host
