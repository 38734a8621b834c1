#pragma once
// What a volume does for its host, as interfaces the volume implements.
// `FSVolumeOperations` (with the path-configuration properties) is what
// every volume does; `FSVolume` carries it. The others are optional: the
// host offers an operation of them only when the volume derives from the
// interface (it asks with dynamic_cast).
//
// Entry points. Each operation's entry point takes its arguments and a
// `ReplyHandler` (ReplyHandler.h) as its last argument, returns at once or
// soon, and answers through the handler exactly once, from any thread,
// possibly long after returning; the host calls entry points from any
// thread, several at once. Arguments the volume keeps while it works are
// shared (items, requests, buffers, packers): the host does not change them
// until the reply. Items are the objects the volume handed out itself; the
// optional ones (a rename's item being replaced, an enumeration's attribute
// request) may be null.
//
// Properties are read by the host on its own threads, at any time after
// the volume was loaded: a volume changes them only before it hands itself
// to the host, or makes their getters safe against concurrent reading.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/FSKit/FSDirectoryEntryPacker.h"
#include "Platform/FSKit/FSFileName.h"
#include "Platform/FSKit/FSItem.h"
#include "Platform/FSKit/FSItemAttributes.h"
#include "Platform/FSKit/FSMutableFileDataBuffer.h"
#include "Platform/FSKit/FSStatFSResult.h"
#include "Platform/FSKit/FSVolumeOpenModes.h"
#include "Platform/FSKit/FSVolumeSupportedCapabilities.h"
#include "Platform/FSKit/FSVolumeValues.h"
#include "Platform/FSKit/ReplyHandler.h"
#include "Platform/Foundation/FileHandle.h"

namespace FSKit {

/// An item handed to the host, with the name it was found or made under
/// and, when the volume has them at hand, the item's attributes as the
/// lookup or creation found them (an object of the host's own). Without
/// them (null) the host asks with `attributes(...)` before it shows the
/// item to anyone.
struct FSItemAndName {
    std::shared_ptr<FSItem> item;
    FSFileName name;
    std::shared_ptr<FSItemAttributes> attributes = nullptr;
};

/// The limits a volume reports to pathconf(2) callers.
class FSVolumePathConfOperations {
public:
    virtual ~FSVolumePathConfOperations() = default;

    virtual std::int64_t maximumLinkCount() const = 0;
    /// In bytes.
    virtual std::int64_t maximumNameLength() const = 0;
    /// Only a privileged caller may change an item's owner.
    virtual bool restrictsOwnershipChanges() const = 0;
    /// A longer name is cut short instead of refused.
    virtual bool truncatesLongNames() const = 0;
    /// The number of bits that holds the size of the largest extended attribute.
    virtual std::int64_t maximumXattrSizeInBits() const = 0;
    /// The number of bits that holds the size of the largest file.
    virtual std::int64_t maximumFileSizeInBits() const = 0;
};

/// The operations every volume has.
class FSVolumeOperations : public FSVolumePathConfOperations {
public:
    /// What the volume can do.
    virtual FSVolumeSupportedCapabilities supportedVolumeCapabilities() const = 0;

    /// The volume's statistics, answered at once on the calling thread
    /// without waiting for anything.
    virtual FSStatFSResult volumeStatistics() = 0;

    virtual void mount(FSTaskOptions options, ReplyHandler<void> reply) = 0;
    virtual void unmount(ReplyHandler<void> reply) = 0;
    virtual void synchronize(FSSyncFlags flags, ReplyHandler<void> reply) = 0;

    /// Replies with the root directory's item.
    virtual void activate(FSTaskOptions options, ReplyHandler<std::shared_ptr<FSItem>> reply) = 0;
    virtual void deactivate(FSDeactivateOptions options, ReplyHandler<void> reply) = 0;

    /// Replies with the item's attributes, at least those `desired` names.
    virtual void attributes(std::shared_ptr<FSItemGetAttributesRequest> desired, std::shared_ptr<FSItem> item,
                            ReplyHandler<std::shared_ptr<FSItemAttributes>> reply) = 0;
    /// Changes the attributes the request marks valid, adds each one it acted
    /// on to the request's `consumedAttributes`, and replies with the item's
    /// attributes afterwards.
    virtual void setAttributes(std::shared_ptr<FSItemSetAttributesRequest> newAttributes,
                               std::shared_ptr<FSItem> item,
                               ReplyHandler<std::shared_ptr<FSItemAttributes>> reply) = 0;

    virtual void lookupItem(FSFileName name, std::shared_ptr<FSItem> directory, ReplyHandler<FSItemAndName> reply) = 0;
    /// The host has let go of `item`.
    virtual void reclaimItem(std::shared_ptr<FSItem> item, ReplyHandler<void> reply) = 0;

    /// Replies with the link's target.
    virtual void readSymbolicLink(std::shared_ptr<FSItem> item, ReplyHandler<FSFileName> reply) = 0;
    virtual void createItem(FSFileName name, FSItemType type, std::shared_ptr<FSItem> directory,
                            std::shared_ptr<FSItemSetAttributesRequest> newAttributes,
                            ReplyHandler<FSItemAndName> reply) = 0;
    virtual void createSymbolicLink(FSFileName name, std::shared_ptr<FSItem> directory,
                                    std::shared_ptr<FSItemSetAttributesRequest> newAttributes,
                                    FSFileName linkContents, ReplyHandler<FSItemAndName> reply) = 0;
    /// A new name `name` in `directory` for `item`; replies with the name.
    virtual void createLink(std::shared_ptr<FSItem> item, FSFileName name, std::shared_ptr<FSItem> directory,
                            ReplyHandler<FSFileName> reply) = 0;
    virtual void removeItem(std::shared_ptr<FSItem> item, FSFileName name, std::shared_ptr<FSItem> directory,
                            ReplyHandler<void> reply) = 0;
    /// Moves `item`, named `sourceName` in `sourceDirectory`, to
    /// `destinationName` in `destinationDirectory`, over `overItem` (the item
    /// that has that name now; null when the name is free). Replies with the
    /// destination name.
    virtual void renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory,
                            FSFileName sourceName, FSFileName destinationName,
                            std::shared_ptr<FSItem> destinationDirectory, std::shared_ptr<FSItem> overItem,
                            ReplyHandler<FSFileName> reply) = 0;

    /// Hands `packer` the directory's entries from `cookie` on (the initial
    /// cookie: from the start) until it is full or the directory ends, each
    /// with its attributes when `attributes` is not null; replies with the
    /// directory's verifier.
    virtual void enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie,
                                    FSDirectoryVerifier verifier,
                                    std::shared_ptr<FSItemGetAttributesRequest> attributes,
                                    std::shared_ptr<FSDirectoryEntryPacker> packer,
                                    ReplyHandler<FSDirectoryVerifier> reply) = 0;
};

/// Opening and closing items.
class FSVolumeOpenCloseOperations {
public:
    virtual ~FSVolumeOpenCloseOperations() = default;

    virtual void openItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes modes, ReplyHandler<void> reply) = 0;
    /// `keepingModes`: the modes still open after this close; none when the
    /// item is closed completely.
    virtual void closeItem(std::shared_ptr<FSItem> item, FSVolumeOpenModes keepingModes, ReplyHandler<void> reply) = 0;
};

/// Reading and writing file data.
class FSVolumeReadWriteOperations {
public:
    virtual ~FSVolumeReadWriteOperations() = default;

    /// Reads up to `length` bytes at `offset` into the start of `buffer` (at
    /// least `length` bytes long) and replies with how many it read.
    virtual void read(std::shared_ptr<FSItem> item, std::int64_t offset, std::int64_t length,
                      std::shared_ptr<FSMutableFileDataBuffer> buffer, ReplyHandler<std::size_t> reply) = 0;
    /// Writes `contents` at `offset` and replies with how many bytes it wrote.
    virtual void write(Foundation::Data contents, std::shared_ptr<FSItem> item, std::int64_t offset,
                       ReplyHandler<std::size_t> reply) = 0;
};

/// Renaming the volume.
class FSVolumeRenameOperations {
public:
    virtual ~FSVolumeRenameOperations() = default;

    /// While true, the host does not offer renaming.
    virtual bool isVolumeRenameInhibited() const = 0;
    /// Replies with the volume's new name.
    virtual void setVolumeName(FSFileName name, ReplyHandler<FSFileName> reply) = 0;
};

/// Extended attributes.
class FSVolumeXattrOperations {
public:
    virtual ~FSVolumeXattrOperations() = default;

    /// Replies with the names of the item's extended attributes.
    virtual void xattrs(std::shared_ptr<FSItem> item, ReplyHandler<std::vector<FSFileName>> reply) = 0;
    /// Replies with the value of the attribute `name`.
    virtual void xattr(FSFileName name, std::shared_ptr<FSItem> item, ReplyHandler<Foundation::Data> reply) = 0;
    /// Sets the attribute `name` to `value` as `policy` says; `value` is none
    /// when the policy is `delete_`.
    virtual void setXattr(FSFileName name, std::optional<Foundation::Data> value, std::shared_ptr<FSItem> item,
                          FSSetXattrPolicy policy, ReplyHandler<void> reply) = 0;
};

/// Access checks.
class FSVolumeAccessCheckOperations {
public:
    virtual ~FSVolumeAccessCheckOperations() = default;

    /// Replies whether the caller may access `item` in every way `access` names.
    virtual void checkAccess(std::shared_ptr<FSItem> item, FSAccessMask access, ReplyHandler<bool> reply) = 0;
};

}  // namespace FSKit
