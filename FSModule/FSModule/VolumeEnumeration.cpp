// Directory enumeration: the entries of an open directory, read with
// FUSE_READDIR from the host's cookie on and handed to its packer until the
// packer is full or the directory ends.

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <vector>

#include "FSModule/FSModule/Extensions/FSKit/Conversions.h"
#include "FSModule/FSModule/Extensions/FSKit/Errors.h"
#include "FSModule/FSModule/Volume.h"
#include "Platform/Foundation/POSIXError.h"

namespace ZKFSModule {

using ZKChannel::Request;

namespace {

/// Bytes one FUSE_READDIR asks for.
constexpr std::uint32_t readdirSize = 0x2800;

/// An entry's head and at least one name byte: a shorter rest of a reply
/// holds no entry and is ignored.
constexpr std::ptrdiff_t smallestEntry = sizeof(ZKChannel::fuse_dirent) + 1;

/// Replies in a row that move the enumeration nowhere (no whole entry, or the
/// cursor back where it was) before it gives up: one may be a directory that
/// changed under the FUSE process, two in a row would repeat for ever.
constexpr int stalledRepliesLimit = 2;

/// Replies in a row whose entries are all passed over ("." and "..", or
/// nameless) that a FUSE process may send: "." and ".." come once each, in
/// one reply or two. One more such reply is a process that would go on
/// sending them for ever, with ever new cookies.
constexpr int skippedOnlyRepliesLimit = 2;

bool isDotOrDotDot(const FSKit::FSFileName& name) {
    const auto bytes = name.data();
    return (bytes.size() == 1 && bytes[0] == '.') || (bytes.size() == 2 && bytes[0] == '.' && bytes[1] == '.');
}

/// Bytes one FUSE_READDIRPLUS asks for: what the packer has room for, at
/// least one entry with the longest name and at most this much.
constexpr std::size_t readdirPlusFloor = ZKChannel::fuse_direntplus::entrySize(255);
constexpr std::size_t readdirPlusCeiling = 0x20000;

/// The smallest whole entry of a FUSE_READDIRPLUS reply.
constexpr std::ptrdiff_t smallestEntryPlus = sizeof(ZKChannel::fuse_direntplus) + 1;

Request readdir(ZKChannel::fuse_opcode opcode, std::uint64_t directoryNode, std::uint64_t fh, std::uint64_t offset,
                std::uint32_t size) {
    return Volume::request(opcode, directoryNode,
                           {Request::Part::managed<ZKChannel::fuse_read_in>([&](ZKChannel::fuse_read_in& record) {
                               record.fh = fh;
                               record.offset = offset;
                               record.size = size;
                           })});
}

/// The attributes of one entry, asked of the FUSE process: FUSE_GETATTR on its
/// node, or for an entry without inode number a FUSE_LOOKUP of its name whose
/// reference goes back at once (FUSE_FORGET, no item made).
Concurrency::Task<FSKit::FSItemAttributes> entryAttributes(ZKChannel::Channel& channel, std::uint64_t directoryNode,
                                                           FSKit::FSItemID id, const FSKit::FSFileName& name) {
    FSKit::FSItemAttributes fetched;
    if (id != FSKit::FSItemID::invalid) {
        auto reply = co_await Volume::process(
            channel, Volume::request(ZKChannel::FUSE_GETATTR, nodeIDFromItemID(id),
                                     {Request::Part::managed<ZKChannel::fuse_getattr_in>()}));
        const auto attr = std::move(reply).consume<ZKChannel::fuse_attr_out>(
            [](ZKChannel::fuse_attr_out& record) { return record.attr; });
        apply(fetched, attr);
        co_return fetched;
    }

    auto reply =
        co_await Volume::process(channel, Volume::request(ZKChannel::FUSE_LOOKUP, directoryNode, Volume::name(name)));
    const auto entry =
        std::move(reply).consume<ZKChannel::fuse_entry_out>([](ZKChannel::fuse_entry_out& record) { return record; });
    // The reference belongs to the node the reply names; its attributes say
    // the same node unless they carry no inode number, or one without item id.
    std::uint64_t referenced = entry.nodeid;
    std::exception_ptr unusable;
    try {
        apply(fetched, entry.attr);
        if (fetched.fileID() != FSKit::FSItemID::invalid) {
            referenced = nodeIDFromItemID(fetched.fileID());
        }
    } catch (...) {
        unusable = std::current_exception();
    }
    co_await channel.send(Volume::forget(referenced, 1));
    if (unusable) {
        std::rethrow_exception(unusable);
    }
    co_return fetched;
}

}  // namespace

Concurrency::Task<FSKit::FSDirectoryVerifier> Volume::enumerateDirectory(
    std::shared_ptr<FSKit::FSItem> directoryItem, FSKit::FSDirectoryCookie cookie, FSKit::FSDirectoryVerifier,
    std::shared_ptr<FSKit::FSItemGetAttributesRequest> attributes, std::shared_ptr<FSKit::FSDirectoryEntryPacker> packer) {
    auto directory = item(directoryItem, ENOENT);
    const auto handle = directory->fh();
    if (!handle) {
        throw fs_errorForPOSIXError(EBADF);
    }
    auto channel = takeChannel();
    const std::uint64_t directoryNode = node(*directory);
    const bool attributesWanted = attributes && !attributes->wantedAttributes.isEmpty();

    // Listed with each entry's lookup: no request per entry.
    const bool plus = readDirectoryPlus_ && attributesWanted && packer->takesItems();

    co_await Item::withLocks({Item::LockStateConstraint::writing(directory)}, [&]() -> Concurrency::Task<void> {
        std::uint64_t cursor = cookie;
        int stalled = 0;
        int skippedOnly = 0;
        bool full = false;
        // Nodes the FUSE process counted a lookup of for entries that were
        // not packed: their lookups go back.
        std::vector<std::uint64_t> unpacked;
        std::exception_ptr failure;
        while (!full && !failure) {
            const std::uint32_t size =
                plus ? static_cast<std::uint32_t>(std::clamp(packer->room(), readdirPlusFloor, readdirPlusCeiling))
                     : readdirSize;
            auto reply = co_await process(
                *channel, readdir(plus ? ZKChannel::FUSE_READDIRPLUS : ZKChannel::FUSE_READDIR, directoryNode,
                                  handle->fileDescriptor, cursor, size));
            if (reply.count() == 0) {
                co_return;  // the directory's end
            }
            const std::uint64_t replyStart = cursor;
            bool anyEntry = false;
            bool anyListed = false;  // an entry not passed over (packed, or dropped as removed)
            while (reply.unconsumedCount() >= (plus ? smallestEntryPlus : smallestEntry)) {
                ZKChannel::fuse_entry_out found{};  // nodeid 0: no lookup came with the entry
                if (plus) {
                    found = reply.consumePart<ZKChannel::fuse_entry_out>(
                        [](ZKChannel::fuse_entry_out& record) { return record; });
                }
                const auto head =
                    reply.consumePart<ZKChannel::fuse_dirent>([](ZKChannel::fuse_dirent& record) { return record; });
                const auto name =
                    reply.consumePart(static_cast<std::ptrdiff_t>(head.namelen), [](std::span<const std::byte> bytes) {
                        return FSKit::FSFileName(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                           bytes.size()));
                    });
                reply.consumePart(static_cast<std::ptrdiff_t>(ZKChannel::fuse_dirent::paddingSize(head.namelen)));
                anyEntry = true;
                // "." and ".." come without a lookup; any other entry with a
                // node counts one, which goes back unless the entry is packed.
                const bool dot = head.namelen > 0 && isDotOrDotDot(name);
                if (found.nodeid != 0 && !dot && (full || failure || head.namelen == 0)) {
                    unpacked.push_back(found.nodeid);
                }
                if (full || failure) {
                    continue;  // only the lookups of the rest of the reply matter now
                }
                cursor = head.off;
                // An entry without a name cannot be listed; "." and ".." are the host's own.
                if (head.namelen == 0 || dot) {
                    continue;
                }
                anyListed = true;

                if (found.nodeid != 0) {
                    std::shared_ptr<FSKit::FSItemAttributes> attributes;
                    try {
                        attributes = attributesOf(found.attr, *directory);
                    } catch (...) {
                        unpacked.push_back(found.nodeid);
                        failure = std::current_exception();
                        continue;
                    }
                    auto entered = enter(found, name, *directory);
                    // The packer owns the lookup from here on, packed or not.
                    if (!packer->packEntry(name, std::move(entered), *attributes, head.off)) {
                        full = true;
                    }
                    continue;
                }

                const FSKit::FSItemID id = itemIDFromFUSE(head.ino);
                const FSKit::FSItemType type = itemTypeFromFUSE(head.type);
                if (id != FSKit::FSItemID::invalid && type != FSKit::FSItemType::unknown && !attributesWanted) {
                    if (!packer->packEntry(name, type, id, head.off, nullptr)) {
                        co_return;  // full
                    }
                    continue;
                }

                std::optional<FSKit::FSItemAttributes> fetched;
                try {
                    fetched = co_await entryAttributes(*channel, directoryNode, id, name);
                } catch (const Foundation::POSIXError& error) {
                    // Removed meanwhile: not an entry any more. Any other
                    // failure ends the listing, which must not look complete
                    // while it lacks entries.
                    if (error.code() != ENOENT) {
                        failure = std::current_exception();
                    }
                }
                if (failure && !plus) {
                    std::rethrow_exception(failure);
                }
                if (!fetched) {
                    continue;
                }
                if (!packer->packEntry(name, fetched->type(), fetched->fileID(), head.off, &*fetched)) {
                    if (!plus) {
                        co_return;  // full
                    }
                    full = true;
                }
            }
            if (full || failure) {
                break;
            }
            if (!anyEntry || cursor == replyStart) {
                if (++stalled == stalledRepliesLimit) {
                    throw fs_errorForPOSIXError(EIO);
                }
            } else {
                stalled = 0;
            }
            if (anyEntry && !anyListed) {
                if (++skippedOnly > skippedOnlyRepliesLimit) {
                    throw fs_errorForPOSIXError(EIO);
                }
            } else {
                skippedOnly = 0;
            }
        }
        for (const std::uint64_t node : unpacked) {
            try {
                co_await channel->send(forget(node, 1));
            } catch (...) {
                // A channel that fails here has failed for every node: the
                // FUSE process lets them all go with it.
                break;
            }
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    });
    co_return FSKit::FSDirectoryVerifierInitial;
}

void Volume::enumerateDirectory(std::shared_ptr<FSKit::FSItem> directory, FSKit::FSDirectoryCookie cookie,
                                FSKit::FSDirectoryVerifier verifier,
                                std::shared_ptr<FSKit::FSItemGetAttributesRequest> attributes,
                                std::shared_ptr<FSKit::FSDirectoryEntryPacker> packer,
                                FSKit::ReplyHandler<FSKit::FSDirectoryVerifier> reply) {
    respond(std::move(reply), [self = shared_from_this(), directory, cookie, verifier, attributes, packer]() {
        return self->enumerateDirectory(directory, cookie, verifier, attributes, packer);
    });
}

}  // namespace ZKFSModule
