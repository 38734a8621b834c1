#pragma once
// `Volume`: one loaded block device, served by a FUSE file-system process
// over a `Channel`. Made by `Volume::make` (the whole mount: the volume UUID
// from the device, the hand-over below, FUSE_INIT and the first statistics);
// owned by the host afterwards.
//
// Every operation follows one request pattern, written once in
// VolumeRequest.h: a task per host call that replies exactly once; items cast
// to `Item` (EIO otherwise); the channel taken (ENXIO without one); node id =
// item id - 1 (EIO, nothing sent, for item id 0); user, group and process id
// 0; names as their bytes and one zero byte (EINVAL for a name holding a zero
// byte); no time limit on a reply; errors passed on unchanged.
//
// Hand-over, as the FUSE process sees it: it gets the endpoint of an
// anonymous listener from the broker ("volume-discover"), connects (its
// program must meet `Parameters::peerCodeSigningRequirements()`) and sends
// {"Options": array, "ChannelType": "Socket"}. The reply is {"FileHandle":
// one end of a new AF_UNIX stream socket pair}; the module keeps the other
// end inside the volume's `Channel`. A request without an "Options" array or
// with another channel type gets no reply and ends the load with
// `VError::unexpectedMessage`. Only the first request is served: any later
// one gets no reply, and every peer connection is cancelled after its one
// message.
//
// Bounds: once the broker has paired the volume, the load waits at most
// `handOverTimeout` (or the bound it is given) for the request, and stops at once, failing, when a peer
// connection reports an error before sending it. On every way out the
// listener and any peer connection still open are cancelled.

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FSModule/Channel/Channel/Channel.h"
#include "FSModule/FSModule/Item.h"
#include "FSModule/FSModule/ItemStore.h"
#include "FSModule/Foundation/Concurrency/Protected.h"
#include "Platform/Concurrency/Clock.h"
#include "Platform/Concurrency/Task.h"
#include "Platform/FSKit/FSFileName.h"
#include "Platform/FSKit/FSItem.h"
#include "Platform/FSKit/FSItemAttributes.h"
#include "Platform/FSKit/FSMutableFileDataBuffer.h"
#include "Platform/FSKit/FSResource.h"
#include "Platform/FSKit/FSStatFSResult.h"
#include "Platform/FSKit/Error.h"
#include "Platform/FSKit/FSVolume.h"
#include "Platform/FSKit/FSVolumeOpenModes.h"
#include "Platform/FSKit/FSVolumeOperations.h"
#include "Platform/FSKit/FSVolumeSupportedCapabilities.h"
#include "Platform/FSKit/FSVolumeValues.h"
#include "Platform/FSKit/ReplyHandler.h"
#include "Platform/Foundation/FileHandle.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/XPC/Object.h"

namespace ZKFSModule {

class Volume final : public FSKit::FSVolume,
                     public FSKit::FSVolumeXattrOperations,
                     public FSKit::FSVolumeAccessCheckOperations,
                     public FSKit::FSVolumeOpenCloseOperations,
                     public FSKit::FSVolumeReadWriteOperations,
                     public FSKit::FSVolumeRenameOperations,
                     public std::enable_shared_from_this<Volume> {
public:
    /// The only channel type the hand-over accepts.
    enum class ChannelType { Socket };
    /// "Socket".
    static std::string_view rawValue(ChannelType type);

    /// The volume's errors. They reach the host in the domain
    /// "ZKFSModule.Volume.VError" with the case's number as code; the numbers
    /// never change meaning (a new case takes a new number).
    class VError final : public std::exception, public FSKit::CustomError {
    public:
        enum Case {
            unsupportedBinaryInterface = 0,  ///< FUSE_INIT announced a protocol older than 7.19
            unexpectedMessage = 1,           ///< the channel request lacked "Options" or "ChannelType" "Socket"
            unsupported = 2,                 ///< (not raised) a channel type other than `Socket`
            advertiseFailed = 3,             ///< the broker's reply had no "Success" true
            resourceTypeUnsupported = 4,     ///< (not raised)
            peerCodeSigningRequirement = 5,  ///< the listener refused the peer requirement
        };
        static constexpr std::string_view domain = "ZKFSModule.Volume.VError";
        struct Version {
            std::uint32_t major;
            std::uint32_t minor;
            friend bool operator==(const Version&, const Version&) = default;
        };

        VError(Case value) noexcept : case_(value) {}
        static VError unsupportedBinaryInterfaceVersion(Version version) noexcept {
            VError error(unsupportedBinaryInterface);
            error.version_ = version;
            return error;
        }

        Case value() const noexcept { return case_; }
        /// The case's number.
        int code() const noexcept { return case_; }
        /// The version of `unsupportedBinaryInterface` ({0, 0} otherwise).
        Version version() const noexcept { return version_; }

        const char* what() const noexcept override;
        std::string errorDomain() const override { return std::string(domain); }
        int errorCode() const override { return code(); }
        friend bool operator==(const VError& lhs, const VError& rhs) noexcept {
            return lhs.case_ == rhs.case_ && lhs.version_ == rhs.version_;
        }

    private:
        Case case_;
        Version version_{0, 0};
    };

    /// How long the load waits for the FUSE process's channel request once
    /// the broker has paired the volume, unless it is given another bound.
    static constexpr Concurrency::Duration handOverTimeout = std::chrono::seconds(10);

    /// How long deactivation waits for the answer to FUSE_DESTROY before it
    /// closes the channel anyway.
    static constexpr Concurrency::Duration destroyTimeout = std::chrono::seconds(5);

    /// Advertises `volume` to the broker and waits for the FUSE process to
    /// take its socket; returns the channel on the module's end, not yet
    /// opened. Throws `VError::peerCodeSigningRequirement`, what advertising
    /// throws (the broker's request errors, `VError::advertiseFailed`),
    /// `VError::unexpectedMessage` for a rejected request, the POSIX error of
    /// a socket pair that cannot be made, `XPC::XPCRichError` when a peer's
    /// connection ends before its request, and `Foundation::POSIXError`
    /// (ETIMEDOUT) when no request came within `timeout`.
    ///
    /// Suspends (holding no thread) while it waits for the broker and the
    /// peer; resumes on the pool.
    static Concurrency::Task<std::shared_ptr<ZKChannel::Channel>> connect(
        Foundation::UUID volume, Concurrency::Duration timeout = handOverTimeout);

    /// The FUSE_INIT request's protocol version and flags: 7.19, with
    /// case-insensitive names (0x20000000), volume renaming (0x40000000),
    /// extended access checks (0x00800000) and listings with each entry's
    /// lookup (FUSE_READDIRPLUS, 0x00002000) among the flags the reply may
    /// keep.
    static constexpr std::uint32_t kernelMajor = 7;
    static constexpr std::uint32_t kernelMinor = 19;
    static constexpr std::uint32_t initFlags = 0x67802000;
    static constexpr std::uint32_t initMaxReadahead = 0x01000000;

    /// The volume's name.
    static constexpr std::string_view volumeName = "Tessvar Volume";

    /// Mounts a volume of `resource`: reads the volume UUID from its first
    /// bytes, connects with the FUSE process (`connect`, waiting at most
    /// `timeout` for its request), opens the channel,
    /// negotiates FUSE_INIT and fetches the first statistics. Throws the
    /// device's read error (EIO when the device ends before the UUID),
    /// `connect`'s errors, the channel's, a FUSE error reply as its POSIX
    /// error, `VError::unsupportedBinaryInterface` for a FUSE process older
    /// than 7.19, and `ZKChannel::ConsumableError` for a reply too short.
    /// When it fails after the channel was made, the channel is closed, so
    /// that the FUSE process sees its socket end at once.
    static Concurrency::Task<std::shared_ptr<Volume>> make(std::shared_ptr<FSKit::FSBlockDeviceResource> resource,
                                                           Concurrency::Duration timeout = handOverTimeout);

    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    /// The UUID the device carries.
    const Foundation::UUID& uuid() const { return uuid_; }

    // Path configuration.
    std::int64_t maximumLinkCount() const override { return 256; }
    std::int64_t maximumNameLength() const override { return 256; }
    bool restrictsOwnershipChanges() const override { return false; }
    bool truncatesLongNames() const override { return false; }
    std::int64_t maximumXattrSizeInBits() const override { return 25; }
    /// 65, not 64: file sizes are unsigned 64-bit numbers.
    std::int64_t maximumFileSizeInBits() const override { return 65; }

    /// Cleared by FUSE_INIT when the FUSE process can rename the volume.
    bool isVolumeRenameInhibited() const override { return isVolumeRenameInhibited_; }
    /// Cleared by FUSE_INIT when the FUSE process checks the extended access
    /// bits itself.
    bool isExtendedAccessInhibited() const { return isExtendedAccessInhibited_; }

    FSKit::FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override { return capabilities_; }

    const std::shared_ptr<FSKit::FSBlockDeviceResource> resource;
    Item::Store itemStore;
    /// The largest byte count of one FUSE read or write.
    static constexpr std::int64_t ioSize = 0x100000;

    /// The statistics of the last refresh, as one record (a refresh replaces
    /// it whole; any thread).
    FSKit::FSStatFSResult cachedVolumeStatistics() const;
    /// The statistics a volume shows before its FUSE process answered.
    static FSKit::FSStatFSResult statisticsSeed();

    /// The channel; none before the hand-over and after a deactivation that
    /// closed it. Any thread.
    std::shared_ptr<ZKChannel::Channel> channel() const;

    /// Replaces the cached statistics from FUSE_STATFS. Throws ENXIO without
    /// a channel, the channel's errors and the parse error; the cache then
    /// keeps its value.
    Concurrency::Task<void> updateVolumeStatistics();

    // Activation, deactivation and statistics.

    /// Nothing to do; never fails.
    Concurrency::Task<void> mount(FSKit::FSTaskOptions options);
    Concurrency::Task<void> unmount();
    /// The root item (file id 2, parent id 1), counted as one more lookup.
    Concurrency::Task<std::shared_ptr<FSKit::FSItem>> activate(FSKit::FSTaskOptions options);
    /// Ends the FUSE session (FUSE_DESTROY, then the channel is closed and
    /// cleared; a failure there is logged and the rest goes on), closes the
    /// resource (the device) and gives the device back: the one-way
    /// "device-deactivate" with the resource's
    /// "BSDName" to the device daemon. Throws when the daemon cannot be
    /// reached or the message cannot be sent.
    Concurrency::Task<void> deactivate(FSKit::FSDeactivateOptions options);
    /// The cached statistics, at once; starts one refresh in the background
    /// (whose failure is logged).
    FSKit::FSStatFSResult volumeStatistics() override;

    // Lookup and reclaim.

    /// The item `name` names in `directory` (FUSE_LOOKUP), from the item store:
    /// a node seen before is the same object (its attributes, name and parent
    /// are not refreshed), counted as one more lookup; a new node's item gets
    /// the name, the directory as parent and the reply's attributes.
    Concurrency::Task<FSKit::FSItemAndName> lookupItem(FSKit::FSFileName name,
                                                      std::shared_ptr<FSKit::FSItem> directory);
    /// The host has let go of `item`: it leaves the store and its lookups go
    /// back to the FUSE process in one FUSE_FORGET (no reply awaited). A FUSE
    /// handle still open is released first. An item not in the store is a
    /// broken invariant: the process stops.
    Concurrency::Task<void> reclaimItem(std::shared_ptr<FSKit::FSItem> item);

    // Directory enumeration.

    /// Hands `packer` the entries of the open `directory` from `cookie` on,
    /// read with FUSE_READDIR on its FUSE handle (a cookie is a FUSE directory
    /// offset; each entry's `off` is its next cookie), until the packer
    /// refuses one or a reply is empty. "." and ".." and entries without a
    /// name are passed over. An entry is packed as the directory lists it,
    /// unless `attributes` wants some or the listing lacks its inode number
    /// or type: then its attributes are asked for (FUSE_GETATTR on its node,
    /// or FUSE_LOOKUP of its name followed at once by FUSE_FORGET) and packed
    /// with it. The verifier is not read; the answer is always the initial
    /// one. Holds the directory's writing lock throughout; requests go one
    /// at a time, in entry order.
    ///
    /// When the FUSE process serves FUSE_READDIRPLUS, `attributes` wants
    /// some and the packer takes items, the entries are read with it
    /// instead (no more bytes than the packer has room for): each entry
    /// comes with its lookup, so it is packed with its item, entered in the
    /// store as a lookup enters it, and its attributes, without a request
    /// of its own. An entry the FUSE process hands out without its node is
    /// looked up as above; the lookups of entries read but not packed (the
    /// packer was full) go back with FUSE_FORGET.
    ///
    /// Throws ENOENT for an item of another class, EBADF for a directory not
    /// open (nothing sent), ENXIO without a channel, the error of a
    /// FUSE_READDIR, the parse error of an entry running past its reply, and
    /// EIO when two replies in a row move the cursor nowhere. An entry whose
    /// attributes come back ENOENT was removed meanwhile and is left out;
    /// any other failure of its attribute requests ends the call with that
    /// error. Entries packed before a failure stay packed.
    Concurrency::Task<FSKit::FSDirectoryVerifier> enumerateDirectory(
        std::shared_ptr<FSKit::FSItem> directory, FSKit::FSDirectoryCookie cookie, FSKit::FSDirectoryVerifier verifier,
        std::shared_ptr<FSKit::FSItemGetAttributesRequest> attributes,
        std::shared_ptr<FSKit::FSDirectoryEntryPacker> packer);
    void enumerateDirectory(std::shared_ptr<FSKit::FSItem> directory, FSKit::FSDirectoryCookie cookie,
                            FSKit::FSDirectoryVerifier verifier,
                            std::shared_ptr<FSKit::FSItemGetAttributesRequest> attributes,
                            std::shared_ptr<FSKit::FSDirectoryEntryPacker> packer,
                            FSKit::ReplyHandler<FSKit::FSDirectoryVerifier> reply) override;

    // Opening, closing, reading, writing and attributes. An item has at most
    // one FUSE file handle (`Item::fh`), shared by the host's opens of it.

    /// The first open of `item` sends FUSE_OPEN (FUSE_OPENDIR for a
    /// directory) and stores the handle; further opens only count it. Flags
    /// sent: 0 for a directory; otherwise 2 (read and write), 1 (write only)
    /// or 0, with 0x200000 added for a symbolic link. A FIFO fails with EPERM.
    /// Logs "open name=%s modes=%s".
    Concurrency::Task<void> openItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes modes);
    /// Counts one open of `item` closed; the close that keeps no mode open
    /// and leaves no open counted releases the handle (FUSE_RELEASE or
    /// FUSE_RELEASEDIR). Keeping no mode while opens stay counted fails with
    /// EIO ("Mismatch of open and close calls"), the handle kept. A failed
    /// release keeps the handle (count 0) for the next open to reuse. An item
    /// never opened closes without a request; a FIFO fails with EPERM. Logs
    /// "close name=%s modes=%s".
    Concurrency::Task<void> closeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes keepingModes);
    /// Reads up to `length` bytes at `offset` into the start of `buffer` (never
    /// past its end), one FUSE_READ of at most `ioSize` bytes after another,
    /// sharing the item with other readers; a short or empty reply ends the
    /// read. Returns the bytes read. EIO for an item not open and for a reply
    /// longer than its request; any failure fails the whole call.
    Concurrency::Task<std::size_t> read(std::shared_ptr<FSKit::FSItem> item, std::int64_t offset,
                                        std::int64_t length, std::shared_ptr<FSKit::FSMutableFileDataBuffer> buffer);
    /// Writes `contents` at `offset`, one FUSE_WRITE of at most `ioSize` bytes
    /// after another, holding the item alone; the bytes go out as slices of
    /// `contents`, never copied. A chunk acknowledged in part ends the write.
    /// Returns the bytes written. EIO for an item not open and for an
    /// acknowledgement larger than its chunk; any failure fails the whole call.
    Concurrency::Task<std::size_t> write(Foundation::Data contents, std::shared_ptr<FSKit::FSItem> item,
                                         std::int64_t offset);
    /// FUSE_GETATTR (with the open handle's `fh`, or 0): the reply's
    /// attributes go into the item's; returns a copy of them as they stand
    /// then. Taken as an upgradable read that becomes the writer at once.
    Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> attributes(
        std::shared_ptr<FSKit::FSItemGetAttributesRequest> desired, std::shared_ptr<FSKit::FSItem> item);
    /// FUSE_SETATTR with what `newAttributes` asks (marked consumed) and, for
    /// an open item, its `fh` (FATTR_FH); the reply's attributes go into the
    /// item's; returns a copy of them as they stand then.
    Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> setAttributes(
        std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes, std::shared_ptr<FSKit::FSItem> item);

    /// The FUSE_WRITE of `count` bytes of `contents` from `from`, at
    /// `offset` on handle `fh`: the bytes are a region of `contents` itself
    /// (kept alive by the request), not a copy.
    static ZKChannel::Request writeRequest(std::uint64_t node, std::uint64_t fh, std::uint64_t offset,
                                           const std::shared_ptr<const Foundation::Data>& contents, std::size_t from,
                                           std::size_t count);

    // Creating, linking, removing and renaming items, and renaming the volume.
    // Every one holds the writing locks of all the items it names for the
    // whole exchange.

    /// A new node `name` in `directory`: FUSE_MKDIR for a directory,
    /// FUSE_CREATE for a regular file, FUSE_MKNOD (with the type's file-type
    /// bits for a FIFO, a device or a socket) for anything else; the mode is
    /// the requested one, 0o755 when none is valid. A node new to the store
    /// then gets the requested attributes (FUSE_SETATTR, under its own lock;
    /// what was sent is marked consumed in `attributes`); a node already in
    /// the store is returned as it is, one more lookup counted. The handle
    /// FUSE_CREATE opens is released before the call ends, also when a later
    /// step failed (whose error is then the call's).
    Concurrency::Task<FSKit::FSItemAndName> createItem(FSKit::FSFileName name, FSKit::FSItemType type,
                                                      std::shared_ptr<FSKit::FSItem> directory,
                                                      std::shared_ptr<FSKit::FSItemSetAttributesRequest> attributes);
    /// A symbolic link `name` in `directory` pointing at `linkContents`
    /// (FUSE_SYMLINK); enters the store as a lookup does. The attributes are
    /// not used.
    Concurrency::Task<FSKit::FSItemAndName> createSymbolicLink(
        FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
        std::shared_ptr<FSKit::FSItemSetAttributesRequest> attributes, FSKit::FSFileName linkContents);
    /// The link's target: exactly the bytes of the FUSE_READLINK reply.
    Concurrency::Task<FSKit::FSFileName> readSymbolicLink(std::shared_ptr<FSKit::FSItem> link);
    /// A new name `name` in `directory` for `item` (FUSE_LINK). The entry the
    /// FUSE process answers with counts one more lookup of its node, so that
    /// the node's FUSE_FORGET gives it back; the item is not refreshed.
    Concurrency::Task<FSKit::FSFileName> createLink(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name,
                                                   std::shared_ptr<FSKit::FSItem> directory);
    /// Removes `name` of `item` from `directory`: FUSE_RMDIR for a directory
    /// (by its cached type), FUSE_UNLINK otherwise. Items of another class
    /// fail with ENOENT. The item stays in the store until reclaimed.
    Concurrency::Task<void> removeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name,
                                       std::shared_ptr<FSKit::FSItem> directory);
    /// Moves `item` from `sourceName` in `sourceDirectory` to
    /// `destinationName` in `destinationDirectory` (FUSE_RENAME). Over an
    /// existing `overItem` it replaces that item, as rename(2) does (flags 0);
    /// to a free name it fails when the name has been taken meanwhile
    /// (flags 4). On success the moved item gets the new name and parent; the
    /// replaced item keeps what it had until it is reclaimed.
    Concurrency::Task<FSKit::FSFileName> renameItem(std::shared_ptr<FSKit::FSItem> item,
                                                   std::shared_ptr<FSKit::FSItem> sourceDirectory,
                                                   FSKit::FSFileName sourceName, FSKit::FSFileName destinationName,
                                                   std::shared_ptr<FSKit::FSItem> destinationDirectory,
                                                   std::shared_ptr<FSKit::FSItem> overItem);
    /// FUSE_SETVOLNAME at node 0; the volume takes the name once the FUSE
    /// process has accepted it. Takes no item lock.
    Concurrency::Task<FSKit::FSFileName> setVolumeName(FSKit::FSFileName name);

    void createItem(FSKit::FSFileName name, FSKit::FSItemType type, std::shared_ptr<FSKit::FSItem> directory,
                    std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes,
                    FSKit::ReplyHandler<FSKit::FSItemAndName> reply) override;
    void createSymbolicLink(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                            std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes,
                            FSKit::FSFileName linkContents, FSKit::ReplyHandler<FSKit::FSItemAndName> reply) override;
    void readSymbolicLink(std::shared_ptr<FSKit::FSItem> item, FSKit::ReplyHandler<FSKit::FSFileName> reply) override;
    void createLink(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                    FSKit::ReplyHandler<FSKit::FSFileName> reply) override;
    void removeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                    FSKit::ReplyHandler<void> reply) override;
    void renameItem(std::shared_ptr<FSKit::FSItem> item, std::shared_ptr<FSKit::FSItem> sourceDirectory,
                    FSKit::FSFileName sourceName, FSKit::FSFileName destinationName,
                    std::shared_ptr<FSKit::FSItem> destinationDirectory, std::shared_ptr<FSKit::FSItem> overItem,
                    FSKit::ReplyHandler<FSKit::FSFileName> reply) override;
    void setVolumeName(FSKit::FSFileName name, FSKit::ReplyHandler<FSKit::FSFileName> reply) override;

    // The host's entry points: each runs its operation above in a task of
    // its own and replies once (`respond`).
    void mount(FSKit::FSTaskOptions options, FSKit::ReplyHandler<void> reply) override;
    void unmount(FSKit::ReplyHandler<void> reply) override;
    void activate(FSKit::FSTaskOptions options, FSKit::ReplyHandler<std::shared_ptr<FSKit::FSItem>> reply) override;
    void deactivate(FSKit::FSDeactivateOptions options, FSKit::ReplyHandler<void> reply) override;
    void lookupItem(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                    FSKit::ReplyHandler<FSKit::FSItemAndName> reply) override;
    void reclaimItem(std::shared_ptr<FSKit::FSItem> item, FSKit::ReplyHandler<void> reply) override;

    // Synchronisation, extended attributes and access checks.

    /// Asks the FUSE process to sync every stored item that has an open FUSE
    /// handle (FUSE_FSYNC for a regular file or block device, FUSE_FSYNCDIR
    /// for a directory; data only), all at once, each under its writing
    /// lock; then refreshes the statistics. Reclaimed items and other types
    /// are passed over. The first failure cancels the syncs not yet sent and
    /// is thrown as a POSIX code (ENOSYS as ENOTSUP, a non-POSIX error as
    /// ENXIO); the statistics are then not refreshed. `flags` are not read.
    Concurrency::Task<void> synchronize(FSKit::FSSyncFlags flags);

    /// The names of the item's extended attributes (FUSE_LISTXATTR: the size
    /// first, then the list when it is not empty), in the FUSE process's
    /// order. Errors as `posixError`.
    Concurrency::Task<std::vector<FSKit::FSFileName>> xattrs(std::shared_ptr<FSKit::FSItem> item);
    /// The value of the attribute `name` (FUSE_GETXATTR: the size first, then
    /// the value when it is not empty). Errors as `posixError`.
    Concurrency::Task<Foundation::Data> xattr(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> item);
    /// Sets the attribute `name` to `value` (FUSE_SETXATTR, flags 2 when it
    /// must be created, 4 when it must be replaced, the value sent without a
    /// copy), or removes it for `delete_` (FUSE_REMOVEXATTR; `value` is not
    /// read). Throws EINVAL without a value and E2BIG for a value whose
    /// length does not fit 32 bits, both before anything is sent; other
    /// errors as `posixError`.
    Concurrency::Task<void> setXattr(FSKit::FSFileName name, std::optional<Foundation::Data> value,
                                     std::shared_ptr<FSKit::FSItem> item, FSKit::FSSetXattrPolicy policy);

    /// `length` as the 32-bit size of an attribute value; E2BIG when it does
    /// not fit.
    static std::uint32_t xattrSize(std::size_t length);

    /// Whether the caller may access `item` in every way `access` names
    /// (FUSE_ACCESS with R_OK, W_OK and X_OK as the mask asks, and the
    /// host's own bits shifted up by 8 unless `isExtendedAccessInhibited`).
    /// EACCES, ETXTBSY and EROFS answer false; ENOSYS is thrown as ENOTSUP,
    /// other FUSE errors as their code, anything else unchanged.
    Concurrency::Task<bool> checkAccess(std::shared_ptr<FSKit::FSItem> item, FSKit::FSAccessMask access);
    /// The FUSE_ACCESS mask for the host's `access`.
    std::uint32_t accessMask(FSKit::FSAccessMask access) const;

    void synchronize(FSKit::FSSyncFlags flags, FSKit::ReplyHandler<void> reply) override;
    void xattrs(std::shared_ptr<FSKit::FSItem> item, FSKit::ReplyHandler<std::vector<FSKit::FSFileName>> reply) override;
    void xattr(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> item,
               FSKit::ReplyHandler<Foundation::Data> reply) override;
    void setXattr(FSKit::FSFileName name, std::optional<Foundation::Data> value, std::shared_ptr<FSKit::FSItem> item,
                  FSKit::FSSetXattrPolicy policy, FSKit::ReplyHandler<void> reply) override;
    void checkAccess(std::shared_ptr<FSKit::FSItem> item, FSKit::FSAccessMask access,
                     FSKit::ReplyHandler<bool> reply) override;
    void openItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes modes,
                  FSKit::ReplyHandler<void> reply) override;
    void closeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes keepingModes,
                   FSKit::ReplyHandler<void> reply) override;
    void read(std::shared_ptr<FSKit::FSItem> item, std::int64_t offset, std::int64_t length,
              std::shared_ptr<FSKit::FSMutableFileDataBuffer> buffer, FSKit::ReplyHandler<std::size_t> reply) override;
    void write(Foundation::Data contents, std::shared_ptr<FSKit::FSItem> item, std::int64_t offset,
               FSKit::ReplyHandler<std::size_t> reply) override;
    void attributes(std::shared_ptr<FSKit::FSItemGetAttributesRequest> desired, std::shared_ptr<FSKit::FSItem> item,
                    FSKit::ReplyHandler<std::shared_ptr<FSKit::FSItemAttributes>> reply) override;
    void setAttributes(std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes,
                       std::shared_ptr<FSKit::FSItem> item,
                       FSKit::ReplyHandler<std::shared_ptr<FSKit::FSItemAttributes>> reply) override;

    // The request pattern (VolumeRequest.h).
    template <class T, class Operation>
    static void respond(FSKit::ReplyHandler<T> reply, Operation operation);
    static std::shared_ptr<Item> item(const std::shared_ptr<FSKit::FSItem>& item, int error = EIO);
    std::shared_ptr<ZKChannel::Channel> takeChannel() const;
    static std::uint64_t node(const Item& item);
    static ZKChannel::Request request(ZKChannel::fuse_opcode operation, std::uint64_t node,
                                      std::vector<ZKChannel::Request::Part> parts = {});
    static std::vector<ZKChannel::Request::Part> name(const FSKit::FSFileName& name);
    /// FUSE_FORGET of `nlookup` lookup references on `node` (sent without a reply).
    static ZKChannel::Request forget(std::uint64_t node, std::uint64_t nlookup);
    static Concurrency::Task<ZKChannel::Reply> process(ZKChannel::Channel& channel, const ZKChannel::Request& request);
    /// `process` with the reply's body received straight into `replyBody`
    /// when it fits there (see `Channel::process`).
    static Concurrency::Task<ZKChannel::Reply> process(ZKChannel::Channel& channel, const ZKChannel::Request& request,
                                                       std::span<std::byte> replyBody);
    /// Sends FUSE_DESTROY and waits for its answer, at most `destroyTimeout`:
    /// a FUSE process that has stopped answering (or reading) must not keep
    /// the volume, and with it the device, for ever. True when the wait timed
    /// out; throws the request's error.
    static Concurrency::Task<bool> endSession(std::shared_ptr<ZKChannel::Channel> channel);
    static ZKChannel::Request::Part bytes(Foundation::Data data);
    /// The `count` bytes of `data` from `from` as a part, not copied: the
    /// request's region keeps `data` alive until the channel is done with it.
    static ZKChannel::Request::Part bytes(std::shared_ptr<const Foundation::Data> data, std::size_t from,
                                          std::size_t count);
    static std::optional<int> posixCode(const std::exception_ptr& error);
    static FSKit::Error posixError(const std::exception_ptr& error);
    /// `posixError` as a failure to pass on as a value: the shared
    /// POSIX-domain error of that code, which is read without a throw.
    static std::exception_ptr posixFailure(const std::exception_ptr& error);
    /// Gives the FUSE process back the open handle `handle` of `item`
    /// (FUSE_RELEASEDIR for a directory, FUSE_RELEASE otherwise). Call it
    /// holding the item's writing lock.
    static Concurrency::Task<void> release(ZKChannel::Channel& channel, const Item& item,
                                           const Item::FileHandle& handle);
    /// Reads the `fuse_attr_out` that `reply` is, puts its attributes into
    /// `item`'s and returns a copy of them, for the host to read after the
    /// item's lock is gone. Call it holding the item's writing lock.
    static std::shared_ptr<FSKit::FSItemAttributes> applyAttributes(ZKChannel::Reply reply, Item& item);
    /// The same on `node`, FUSE_RELEASEDIR when `directory`: for a handle
    /// whose item may not be known (the one a creation opened).
    static Concurrency::Task<void> release(ZKChannel::Channel& channel, std::uint64_t node,
                                           const Item::FileHandle& handle, bool directory);
    /// The item of the node an entry reply (`entry`) names, from the store,
    /// counted as one more lookup. A node new to the store becomes an item
    /// named `name` in `directory` with the entry's attributes; `isNew` then
    /// becomes true.
    std::shared_ptr<Item> enter(const ZKChannel::fuse_entry_out& entry, const FSKit::FSFileName& name,
                                const Item& directory, bool* isNew = nullptr);
    /// The attributes an entry reply gives its node (`attr`) in `directory`,
    /// as a new object for the host: what a FUSE_GETATTR right after the
    /// reply would say, so the host need not send one. The item's own
    /// attributes are not touched (a node already in the store keeps
    /// those of its first reply).
    static std::shared_ptr<FSKit::FSItemAttributes> attributesOf(const ZKChannel::fuse_attr& attr,
                                                                 const Item& directory);
    /// FUSE_SETATTR on `item` with what `attributes` marks valid (marked
    /// consumed) and, when `handle` is given, its `fh` (FATTR_FH); the reply
    /// goes through `applyAttributes`. Call it holding the item's writing lock.
    static Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> changeAttributes(
        ZKChannel::Channel& channel, Item& item, FSKit::FSItemSetAttributesRequest& attributes,
        const Item::FileHandle* handle);

private:
    struct Construction {};

public:
    /// Only `make` makes volumes (the argument says so).
    Volume(Construction, std::shared_ptr<FSKit::FSBlockDeviceResource> resource, Foundation::UUID uuid);

private:
    /// The first bytes of the device: a buffer of its block size (at least
    /// 16 bytes) filled by as many reads as it takes.
    static Foundation::UUID readUUID(const FSKit::FSBlockDeviceResource& resource);
    /// FUSE_INIT; applies what the reply grants.
    Concurrency::Task<void> initialize(ZKChannel::Channel& channel);

    /// "volume-advertise" with "Volume" and "Endpoint" to the broker; returns
    /// once the broker answers "Success" true (the volume was discovered).
    static Concurrency::Task<void> advertise(Foundation::UUID volume, XPC::Object endpoint);

    /// A connected AF_UNIX stream socket pair (close-on-exec), each end owned
    /// by its handle. Throws `Foundation::POSIXError`.
    static std::pair<std::shared_ptr<Foundation::FileHandle>, std::shared_ptr<Foundation::FileHandle>> makeSocketPair();

    class HandOver;

    const Foundation::UUID uuid_;
    // Set by FUSE_INIT, before the host has the volume; read-only afterwards.
    FSKit::FSVolumeSupportedCapabilities capabilities_;
    bool isVolumeRenameInhibited_ = true;
    bool isExtendedAccessInhibited_ = true;
    bool readDirectoryPlus_ = false;
    // Read from any thread; replaced whole under their locks.
    mutable ZKFoundation::Protected<FSKit::FSStatFSResult> cachedVolumeStatistics_;
    mutable ZKFoundation::Protected<std::shared_ptr<ZKChannel::Channel>> channel_;
};

}  // namespace ZKFSModule

#include "FSModule/FSModule/VolumeRequest.h"
