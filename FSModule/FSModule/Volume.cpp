// The volume's construction (the mount), FUSE_INIT, the statistics, and the
// request pattern's helpers.

#include "FSModule/FSModule/Volume.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <optional>
#include <vector>

#include "FSModule/Common/Loggers.h"
#include "FSModule/FSModule/Extensions/FSKit/Conversions.h"
#include "FSModule/FSModule/Extensions/FSKit/Errors.h"
#include "Platform/Foundation/POSIXError.h"

namespace ZKFSModule {

using ZKChannel::Channel;
using ZKChannel::Request;

// The channel starts out null, and `takeChannel` throws ENXIO until `make` stores a connected one.
// The capabilities set here are the starting point: `initialize` may still change the case format
// and add items in enumeration, depending on what the FUSE process grants.
Volume::Volume(Construction, std::shared_ptr<FSKit::FSBlockDeviceResource> resource, Foundation::UUID uuid)
    : FSKit::FSVolume(FSKit::FSVolumeIdentifier(uuid), FSKit::FSFileName(volumeName)),
      resource(std::move(resource)),
      uuid_(uuid),
      cachedVolumeStatistics_(statisticsSeed()),
      channel_(std::shared_ptr<Channel>()) {
    auto& capabilities = capabilities_;
    capabilities.supportsPersistentObjectIDs = false;
    capabilities.supportsSymbolicLinks = true;
    capabilities.supportsHardLinks = true;
    capabilities.supportsJournal = false;
    capabilities.supportsActiveJournal = false;
    capabilities.doesNotSupportRootTimes = true;
    capabilities.supportsSparseFiles = false;
    capabilities.supportsZeroRuns = false;
    capabilities.supportsFastStatFS = true;
    capabilities.supports2TBFiles = true;
    capabilities.supportsOpenDenyModes = false;
    capabilities.supportsHiddenFiles = true;
    capabilities.doesNotSupportVolumeSizes = false;
    capabilities.supports64BitObjectIDs = true;
    capabilities.supportsDocumentID = false;
    capabilities.doesNotSupportImmutableFiles = false;
    capabilities.doesNotSupportSettingFilePermissions = false;
    capabilities.supportsSharedSpace = false;
    capabilities.supportsVolumeGroups = false;
    capabilities.caseFormat = FSKit::FSVolumeCaseFormat::sensitive;
}

// Placeholder figures that `cachedVolumeStatistics` returns until the first
// `updateVolumeStatistics` succeeds. They describe a full volume, with no free blocks and no free
// files.
FSKit::FSStatFSResult Volume::statisticsSeed() {
    FSKit::FSStatFSResult seed("vornex");
    seed.fileSystemSubType = 0;
    seed.blockSize = 4096;
    // 4096 * 256 = 1,048,576 bytes, or 1 MiB.
    seed.ioSize = seed.blockSize * 256;
    // 1 TiB counted in blocks of 4096 bytes: 2^40 / 2^12 = 2^28 = 268,435,456.
    seed.totalBlocks = (std::uint64_t{1} << 40) / 4096;
    seed.availableBlocks = 0;
    seed.freeBlocks = 0;
    seed.totalFiles = ~std::uint64_t{0};
    seed.freeFiles = 0;
    return seed;
}

// The UUID is the first 16 bytes of the device, taken as they are. A whole physical block is read
// to get them.
Foundation::UUID Volume::readUUID(const FSKit::FSBlockDeviceResource& resource) {
    // At least 16 bytes, so that the `memcpy` below stays inside the buffer even if the device
    // reports a smaller block size.
    const std::size_t size = std::max<std::size_t>(resource.physicalBlockSize(), 16);
    std::vector<std::byte> buffer(size);
    std::size_t filled = 0;
    // A read may return less than was asked for. With a 4096-byte block and a first read of 1024,
    // the next pass asks for 3072 bytes at offset 1024.
    while (filled < size) {
        const std::size_t count = resource.read(std::span(buffer).subspan(filled), static_cast<std::int64_t>(filled),
                                                size - filled);
        if (count == 0) {
            // The device ends before its first block does: it carries no UUID.
            throw fs_errorForPOSIXError(EIO);
        }
        filled += count;
    }
    Foundation::UUID::Bytes bytes;
    std::memcpy(bytes.data(), buffer.data(), bytes.size());
    return Foundation::UUID(bytes);
}

// Mounts in a fixed order: read the UUID, connect, store the channel, open it, negotiate, then
// fetch the statistics. A failure in reading the UUID or connecting leaves no channel to close and
// propagates directly; a later one closes the channel first.
Concurrency::Task<std::shared_ptr<Volume>> Volume::make(std::shared_ptr<FSKit::FSBlockDeviceResource> resource,
                                                        Concurrency::Duration timeout) {
    const Foundation::UUID uuid = readUUID(*resource);
    Logger::fsModule().info("Create volume with identifier %s", uuid.uuidString());
    auto volume = std::make_shared<Volume>(Construction{}, std::move(resource), uuid);

    Logger::fsModule().info("Connect with file system process");
    auto channel = co_await connect(uuid, timeout);
    // Has to happen before the statistics are fetched, because `updateVolumeStatistics` gets its
    // channel from here and not as an argument.
    volume->channel_.withLock([&](auto& stored) { stored = channel; });

    // C++ does not allow `co_await` inside a catch handler, so the error is carried out of it and
    // the channel is closed afterwards.
    std::exception_ptr failure;
    try {
        co_await channel->open();
        // FUSE requires INIT to be the first request on a connection, so this comes before the
        // statfs request.
        co_await volume->initialize(*channel);
        Logger::fsModule().info("Update volume statisitics");
        co_await volume->updateVolumeStatistics();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The FUSE process reads the end of its socket at once, instead of
        // when the dropped volume's channel goes.
        try {
            co_await channel->close();
        } catch (...) {
            // A channel that never opened cannot close; its medium closes the
            // socket when it goes.
        }
        // The caller sees the error that stopped the mount, not one raised while closing.
        std::rethrow_exception(failure);
    }
    co_return volume;
}

// Offers this side's version, read-ahead and flags, then turns the flags in the reply into volume
// settings. The flags are looked at only after the version has been accepted, so a refused version
// changes no setting.
Concurrency::Task<void> Volume::initialize(Channel& channel) {
    const Request init = request(ZKChannel::FUSE_INIT, 0,
                                 {Request::Part::managed<ZKChannel::fuse_init_in>([](ZKChannel::fuse_init_in& record) {
                                     record.major = kernelMajor;
                                     record.minor = kernelMinor;
                                     record.max_readahead = initMaxReadahead;
                                     record.flags = initFlags;
                                 })});
    auto reply = co_await process(channel, init);
    const auto granted = std::move(reply).consume<ZKChannel::fuse_init_out>([](ZKChannel::fuse_init_out& record) {
        return record;
    });
    // With the same major version, a lower minor is refused and an equal or higher one passes. A
    // higher major passes whatever its minor is.
    if (granted.major < kernelMajor || (granted.major == kernelMajor && granted.minor < kernelMinor)) {
        throw VError::unsupportedBinaryInterfaceVersion({granted.major, granted.minor});
    }
    // Without this bit the format stays `sensitive`, as the constructor set it.
    if (granted.flags & 0x20000000) {
        capabilities_.caseFormat = FSKit::FSVolumeCaseFormat::insensitiveCasePreserving;
    }
    // This flag and the next are only ever cleared here; a bit that was not granted leaves the
    // member at its initial value.
    if (granted.flags & 0x40000000) {
        isVolumeRenameInhibited_ = false;
    }
    if (granted.flags & 0x00800000) {
        isExtendedAccessInhibited_ = false;
    }
    // The member and the advertised capability are switched on together, so the host is told of
    // items in enumeration only when READDIRPLUS was granted.
    if (granted.flags & ZKChannel::FUSE_DO_READDIRPLUS) {
        readDirectoryPlus_ = true;
        capabilities_.supportsItemsInEnumeration = true;
    }
}

// Returns a copy made under the lock, so the caller can read it while an update replaces the
// cached one.
FSKit::FSStatFSResult Volume::cachedVolumeStatistics() const {
    return cachedVolumeStatistics_.withLock([](const FSKit::FSStatFSResult& statistics) { return statistics; });
}

// The returned pointer shares ownership, so a channel in use stays alive even if the stored
// pointer changes. It may be null; `takeChannel` is the variant that throws instead.
std::shared_ptr<Channel> Volume::channel() const {
    return channel_.withLock([](const std::shared_ptr<Channel>& channel) { return channel; });
}

// Builds the new figures completely before taking the lock, which is therefore never held across
// the await. Readers see either the old set or the new one, and a failed request leaves the old
// one in place.
Concurrency::Task<void> Volume::updateVolumeStatistics() {
    auto channel = takeChannel();
    auto reply = co_await process(*channel, Request::statfs());
    const auto kernel = std::move(reply).consume<ZKChannel::fuse_statfs_out>([](ZKChannel::fuse_statfs_out& record) {
        return record.st;
    });
    FSKit::FSStatFSResult statistics("vornex");
    statistics.fileSystemSubType = 0;
    // FUSE counts blocks in units of `frsize`, while `bsize` is the preferred transfer size. With
    // `frsize` 4096 and `blocks` 262,144 the volume is 1 GiB, whatever `bsize` says.
    statistics.blockSize = kernel.frsize;
    statistics.ioSize = kernel.bsize;
    statistics.totalBlocks = kernel.blocks;
    statistics.availableBlocks = kernel.bavail;
    statistics.freeBlocks = kernel.bfree;
    statistics.totalFiles = kernel.files;
    statistics.freeFiles = kernel.ffree;
    cachedVolumeStatistics_.withLock([&](FSKit::FSStatFSResult& cached) { cached = std::move(statistics); });
}

// MARK: The request pattern

std::shared_ptr<Item> Volume::item(const std::shared_ptr<FSKit::FSItem>& item, int error) {
    // The cast yields null both for a null pointer and for an item of another class, so either
    // case ends in the error the caller chose.
    auto cast = std::dynamic_pointer_cast<Item>(item);
    if (!cast) {
        throw fs_errorForPOSIXError(error);
    }
    return cast;
}

// Callers keep the returned pointer for the length of their request, which holds the channel alive
// across suspensions.
std::shared_ptr<Channel> Volume::takeChannel() const {
    auto taken = channel();
    if (!taken) {
        throw fs_errorForPOSIXError(ENXIO);
    }
    return taken;
}

std::uint64_t Volume::node(const Item& item) {
    return nodeIDFromItemID(item.fileID());
}

Request Volume::request(ZKChannel::fuse_opcode operation, std::uint64_t node, std::vector<Request::Part> parts) {
    return Request(operation, node, 0, 0, 0, parts);
}

// Makes the two parts of a FUSE name argument, the bytes and their terminating zero: "abc" travels
// as 4 bytes.
std::vector<Request::Part> Volume::name(const FSKit::FSFileName& name) {
    if (name.containsZeroByte()) {
        // It would arrive cut short at its first zero byte.
        throw fs_errorForPOSIXError(EINVAL);
    }
    const auto bytes = name.data();
    return {Request::Part::unmanaged(ZKChannel::Data(std::as_bytes(bytes))), Request::Part::nullByte()};
}

// `nlookup` is the number of lookups to give back, the count that `Item::Store::remove` returns.
// FUSE sends no reply to this request, so nothing should wait for one.
Request Volume::forget(std::uint64_t node, std::uint64_t nlookup) {
    return request(ZKChannel::FUSE_FORGET, node,
                   {Request::Part::managed<ZKChannel::fuse_forget_in>(
                       [nlookup](ZKChannel::fuse_forget_in& record) { record.nlookup = nlookup; })});
}

Concurrency::Task<ZKChannel::Reply> Volume::process(Channel& channel, const Request& request) {
    return channel.process(request, Concurrency::Duration::zero());
}

// The span owns nothing: the caller keeps the buffer alive until the returned task has ended.
Concurrency::Task<ZKChannel::Reply> Volume::process(Channel& channel, const Request& request,
                                                    std::span<std::byte> replyBody) {
    return channel.process(request, replyBody);
}

Request::Part Volume::bytes(Foundation::Data data) {
    // Taken before the move, after which `data` no longer holds the bytes.
    const std::size_t count = data.size();
    return bytes(std::make_shared<const Foundation::Data>(std::move(data)), 0, count);
}

// Wraps a range of shared data without copying it here. The caller ensures that `from + count`
// does not go past the end; with a `count` of 0, `data` is not touched and may be null.
Request::Part Volume::bytes(std::shared_ptr<const Foundation::Data> data, std::size_t from, std::size_t count) {
    if (count == 0) {
        return Request::Part::unmanaged(ZKChannel::Data());
    }
    // The address is fetched first because `data` itself is moved into the deallocator below.
    const auto* first = data->data() + from;
    // The request's region holds the caller's buffer until the channel has
    // written it.
    return Request::Part::unmanaged(
        ZKChannel::Data(const_cast<std::uint8_t*>(first), count,
                        ZKChannel::Data::Deallocator::custom([data = std::move(data)](void*, std::size_t) mutable {
                            // Drops this part's share of the buffer; the bytes go when no other
                            // owner is left.
                            data.reset();
                        })));
}

// Finds the errno value behind a failure, trying the lookup that needs no throw first. `error`
// must hold an exception, since rethrowing a null pointer is undefined. A host error from another
// domain gives no value, because its code is not an errno.
std::optional<int> Volume::posixCode(const std::exception_ptr& error) {
    if (const std::optional<int> code = Foundation::POSIXError::sharedCode(error)) {
        return code;  // a FUSE error reply's: known without a throw
    }
    try {
        std::rethrow_exception(error);
    } catch (const Foundation::POSIXError& posix) {
        return posix.code();
    } catch (const FSKit::Error& host) {
        if (host.domain() == FSKit::Error::posixDomain) {
            return host.code();
        }
    } catch (...) {
    }
    return std::nullopt;
}

namespace {

// The code `Volume::posixError` reports for a failure of code `code`.
int reportedCode(std::optional<int> code) {
    // A failure without an errno is reported as ENXIO, the same code `takeChannel` uses for a
    // missing channel.
    if (!code) {
        return ENXIO;
    }
    // ENOSYS becomes ENOTSUP and other codes pass unchanged, so EACCES stays EACCES.
    return *code == ENOSYS ? ENOTSUP : *code;
}

}  // namespace

// Gives the error as a value; `posixFailure` gives the same code as an exception pointer.
FSKit::Error Volume::posixError(const std::exception_ptr& error) {
    return fs_errorForPOSIXError(reportedCode(posixCode(error)));
}

std::exception_ptr Volume::posixFailure(const std::exception_ptr& error) {
    return FSKit::Error::sharedPOSIX(reportedCode(posixCode(error)));
}

// Not a coroutine itself: the node and the type are read from the item during this call, so the
// returned task does not refer to the item. It does refer to the channel and the handle, which
// must outlive it.
Concurrency::Task<void> Volume::release(Channel& channel, const Item& item, const Item::FileHandle& handle) {
    return release(channel, node(item), handle, item.attributes->type() == FSKit::FSItemType::directory);
}

Concurrency::Task<void> Volume::release(Channel& channel, std::uint64_t node, const Item::FileHandle& handle,
                                        bool directory) {
    // Directories and files have separate release opcodes, but both carry the same record.
    const Request release =
        request(directory ? ZKChannel::FUSE_RELEASEDIR : ZKChannel::FUSE_RELEASE, node,
                {Request::Part::managed<ZKChannel::fuse_release_in>([&](ZKChannel::fuse_release_in& record) {
                    record.fh = handle.fileDescriptor;
                    record.flags = handle.flags;
                })});
    (void)co_await process(channel, release);
}

// Updates the item from the reply and returns a separate copy, so later changes to the item do not
// show in what the caller received.
std::shared_ptr<FSKit::FSItemAttributes> Volume::applyAttributes(ZKChannel::Reply reply, Item& item) {
    const auto attributes = std::move(reply).consume<ZKChannel::fuse_attr_out>(
        [](ZKChannel::fuse_attr_out& record) { return record.attr; });
    apply(*item.attributes, attributes);
    return std::make_shared<FSKit::FSItemAttributes>(*item.attributes);
}

// Builds attributes for an entry without making an item or counting a lookup, unlike `enter`.
std::shared_ptr<FSKit::FSItemAttributes> Volume::attributesOf(const ZKChannel::fuse_attr& attr,
                                                              const Item& directory) {
    auto attributes = std::make_shared<FSKit::FSItemAttributes>();
    attributes->setParentID(directory.fileID());
    apply(*attributes, attr);
    return attributes;
}

// Turns a FUSE entry into the store's item, adding one lookup per call: entering the same node
// twice gives one item with a count of 2. For an item already in the store the initializer is
// skipped, so its name, parent and attributes stay as they were.
std::shared_ptr<Item> Volume::enter(const ZKChannel::fuse_entry_out& entry, const FSKit::FSFileName& name,
                                    const Item& directory, bool* isNew) {
    const FSKit::FSItemID id = itemIDFromFUSE(entry.nodeid);
    return itemStore.get(id, [&](Item& item) {
        item.setDebugName(name);
        item.attributes->setParentID(directory.fileID());
        apply(*item.attributes, entry.attr);
        // Written only for a new item and never set to false, so the caller must start with false.
        if (isNew) {
            *isNew = true;
        }
    });
}

// Sends the change and updates the item only once a successful reply is in; an error leaves the
// item's attributes alone.
Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> Volume::changeAttributes(
    Channel& channel, Item& item, FSKit::FSItemSetAttributesRequest& attributes, const Item::FileHandle* handle) {
    // Zeroed so that `valid`, the mask of fields to apply, starts with no bits set.
    ZKChannel::fuse_setattr_in change{};
    // Without a handle the FATTR_FH bit is not set here, and the node number alone names the
    // target.
    if (handle) {
        change.fh = handle->fileDescriptor;
        change.valid |= ZKChannel::FATTR_FH;
    }
    toFUSE(attributes, change);
    const Request setattr =
        request(ZKChannel::FUSE_SETATTR, node(item),
                {Request::Part::managed<ZKChannel::fuse_setattr_in>(
                    [&change](ZKChannel::fuse_setattr_in& record) { record = change; })});
    auto reply = co_await process(channel, setattr);
    co_return applyAttributes(std::move(reply), item);
}

}  // namespace ZKFSModule
