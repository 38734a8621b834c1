// Creating nodes: files, directories, other nodes and symbolic links.

#include <exception>
#include <optional>

#include "FSModule/Common/Loggers.h"
#include "FSModule/FSModule/Extensions/FSKit/Conversions.h"
#include "FSModule/FSModule/Volume.h"

namespace ZKFSModule {

using ZKChannel::Request;

namespace {

// Open flags of a new regular file, as the FUSE wire carries them:
// O_RDWR | O_CREAT | O_EXCL to create it, O_RDWR | O_CREAT for its handle.
constexpr std::uint32_t createFlags = 0xA02;
// The creating flags less O_EXCL: 0xA02 - 0x800 = 0x202. Exclusiveness matters only at the moment
// of creation.
constexpr std::uint32_t createdHandleFlags = 0x202;
// Used for every type, directories included, when the request carries no valid mode.
constexpr std::uint32_t defaultMode = 0755;
// The type bits of a mode; the twelve bits below hold the permissions. A mode of 0x81A4 masked
// with its complement keeps 0x1A4, which is 0644, before another type's bits go in.
constexpr std::uint32_t fileTypeMask = 0xF000;

// The request that makes a node of `type` named by `name` in the directory
// `directoryNode`.
Request creation(FSKit::FSItemType type, std::uint32_t mode, std::uint64_t directoryNode,
                 std::vector<Request::Part> name) {
    switch (type) {
        case FSKit::FSItemType::directory:
            // The fixed record goes in front of the name, since a FUSE request carries its
            // structure first and its strings after it. The other branches insert theirs the same
            // way.
            name.insert(name.begin(), Request::Part::managed<ZKChannel::fuse_mkdir_in>(
                                          [&](ZKChannel::fuse_mkdir_in& record) { record.mode = mode; }));
            return Volume::request(ZKChannel::FUSE_MKDIR, directoryNode, std::move(name));
        case FSKit::FSItemType::file:
            // FUSE_CREATE makes and opens the file in one exchange, so its reply also carries a
            // handle that `createItem` has to release.
            name.insert(name.begin(), Request::Part::managed<ZKChannel::fuse_create_in>(
                                          [&](ZKChannel::fuse_create_in& record) {
                                              record.flags = createFlags;
                                              record.mode = mode;
                                          }));
            return Volume::request(ZKChannel::FUSE_CREATE, directoryNode, std::move(name));
        case FSKit::FSItemType::fifo:
        case FSKit::FSItemType::charDevice:
        case FSKit::FSItemType::blockDevice:
        case FSKit::FSItemType::socket:
            // Without the type's bits in the mode the FUSE process would make
            // a regular file.
            mode = (mode & ~fileTypeMask) | modeFromItemType(type);
            break;
        // These go out as FUSE_MKNOD with the mode just as it was passed in. Links that have
        // contents are made by `createSymbolicLink` instead.
        case FSKit::FSItemType::unknown:
        case FSKit::FSItemType::symlink:
            break;
    }
    name.insert(name.begin(), Request::Part::managed<ZKChannel::fuse_mknod_in>(
                                  [&](ZKChannel::fuse_mknod_in& record) { record.mode = mode; }));
    return Volume::request(ZKChannel::FUSE_MKNOD, directoryNode, std::move(name));
}

}  // namespace

// Makes the node under the directory's writing lock, enters it as an item, applies the requested
// attributes if that item is new, and releases the handle that came with a regular file. Failures
// after the creation are held back until the release has been tried.
Concurrency::Task<FSKit::FSItemAndName> Volume::createItem(
    FSKit::FSFileName name, FSKit::FSItemType type, std::shared_ptr<FSKit::FSItem> directoryItem,
    std::shared_ptr<FSKit::FSItemSetAttributesRequest> attributes) {
    auto directory = item(directoryItem);
    auto channel = takeChannel();
    const std::uint64_t directoryNode = node(*directory);
    // An empty request stands in for a missing one, so that the mode check below and
    // `changeAttributes` can use it without a null test.
    if (!attributes) {
        attributes = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    }
    const std::uint32_t mode = attributes->isValid(FSKit::FSItemAttribute::mode) ? attributes->mode() : defaultMode;
    const Request made = creation(type, mode, directoryNode, this->name(name));
    // Must agree with the FUSE_CREATE branch of `creation`: only that reply has a `fuse_open_out`
    // after its `fuse_entry_out`.
    const bool opens = type == FSKit::FSItemType::file;

    co_return co_await Item::withLocks(
        {Item::LockStateConstraint::writing(directory)}, [&]() -> Concurrency::Task<FSKit::FSItemAndName> {
            auto reply = co_await process(*channel, made);
            const auto entry =
                reply.consumePart<ZKChannel::fuse_entry_out>([](ZKChannel::fuse_entry_out& record) { return record; });
            std::optional<Item::FileHandle> handle;
            if (opens) {
                const auto open =
                    reply.consumePart<ZKChannel::fuse_open_out>([](ZKChannel::fuse_open_out& record) { return record; });
                // Reading and writing match the O_RDWR in the creating flags. The descriptor and
                // open flags are those the FUSE process returned.
                handle.emplace(FSKit::FSVolumeOpenModes::read | FSKit::FSVolumeOpenModes::write, open.fh,
                               createdHandleFlags, open.open_flags);
            }

            // Once the FUSE process has opened the new file, its handle is
            // released whatever happens next, or the process would keep the
            // file open for ever.
            std::shared_ptr<Item> item;
            std::shared_ptr<FSKit::FSItemAttributes> itemAttributes;
            // Stored rather than handled in the catch block, because C++ allows no `co_await` in a
            // handler and the release below has to be awaited.
            std::exception_ptr failure;
            try {
                bool isNew = false;
                item = enter(entry, name, *directory, &isNew);
                if (isNew) {
                    // The new item is locked while the directory's lock is still held. Code that
                    // needs both should keep this order, directory first, or two operations could
                    // wait for each other.
                    co_await Item::withLocks({Item::LockStateConstraint::writing(item)},
                                             [&]() -> Concurrency::Task<void> {
                                                 itemAttributes = co_await changeAttributes(
                                                     *channel, *item, *attributes, handle ? &*handle : nullptr);
                                             });
                } else {
                    // An item that `enter` did not report as new keeps its attributes: the
                    // requested ones are not applied, and the answer comes from the creation's
                    // reply.
                    itemAttributes = attributesOf(entry.attr, *directory);
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (handle) {
                std::exception_ptr releaseFailure;
                try {
                    // Names the node by the reply's id, since `item` is still null if `enter`
                    // failed. It comes after `changeAttributes`, which may use the handle.
                    co_await release(*channel, entry.nodeid, *handle, false);
                } catch (...) {
                    releaseFailure = std::current_exception();
                }
                // The earlier failure is the one reported, and the release failure is only logged.
                // A release that fails alone fails the whole call, although the node already
                // exists at the FUSE process.
                if (releaseFailure && failure) {
                    Logger::fsModule().error("Failed to release file handle of new node %d: %@", entry.nodeid,
                                             releaseFailure);
                } else if (releaseFailure) {
                    failure = releaseFailure;
                }
            }
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return FSKit::FSItemAndName{std::move(item), std::move(name), std::move(itemAttributes)};
        });
}

// The attributes request is left unnamed and unused: a link gets the attributes that the FUSE
// process gives it.
Concurrency::Task<FSKit::FSItemAndName> Volume::createSymbolicLink(
    FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directoryItem,
    std::shared_ptr<FSKit::FSItemSetAttributesRequest>, FSKit::FSFileName linkContents) {
    auto directory = item(directoryItem);
    auto channel = takeChannel();
    const std::uint64_t directoryNode = node(*directory);
    auto parts = this->name(name);
    // The link's own name comes first and its contents second, the order FUSE_SYMLINK expects for
    // its two strings.
    for (auto& part : this->name(linkContents)) {
        parts.push_back(std::move(part));
    }
    co_return co_await Item::withLocks(
        {Item::LockStateConstraint::writing(directory)}, [&]() -> Concurrency::Task<FSKit::FSItemAndName> {
            // Moves the parts out, so this body can run only once. That holds with a plain writing
            // lock, where no refused upgrade starts it again.
            auto reply = co_await process(*channel, request(ZKChannel::FUSE_SYMLINK, directoryNode, std::move(parts)));
            // Nothing is opened for a link, so the entry is the only record read and there is no
            // handle to release.
            const auto entry = std::move(reply).consume<ZKChannel::fuse_entry_out>(
                [](ZKChannel::fuse_entry_out& record) { return record; });
            auto created = enter(entry, name, *directory);
            co_return FSKit::FSItemAndName{std::move(created), std::move(name), attributesOf(entry.attr, *directory)};
        });
}

void Volume::createItem(FSKit::FSFileName name, FSKit::FSItemType type, std::shared_ptr<FSKit::FSItem> directory,
                        std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes,
                        FSKit::ReplyHandler<FSKit::FSItemAndName> reply) {
    // Copies everything the coroutine needs, as the lambda may outlive this call's parameters.
    respond(std::move(reply), [self = shared_from_this(), name, type, directory, newAttributes]() {
        return self->createItem(name, type, directory, newAttributes);
    });
}

void Volume::createSymbolicLink(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> directory,
                                std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes,
                                FSKit::FSFileName linkContents, FSKit::ReplyHandler<FSKit::FSItemAndName> reply) {
    respond(std::move(reply), [self = shared_from_this(), name, directory, newAttributes, linkContents]() {
        return self->createSymbolicLink(name, directory, newAttributes, linkContents);
    });
}

}  // namespace ZKFSModule
