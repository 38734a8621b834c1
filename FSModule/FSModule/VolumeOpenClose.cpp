// Opening and closing items: one FUSE file handle per item, shared by the
// host's opens and counted, released by the close that leaves none.

#include <cerrno>
#include <string>

#include "FSModule/Common/Loggers.h"
#include "FSModule/FSModule/Extensions/FSKit/Errors.h"
#include "FSModule/FSModule/Volume.h"

namespace ZKFSModule {

using ZKChannel::Request;

namespace {

// Open flags as the FUSE wire carries them.
constexpr std::uint32_t openReadOnly = 0;
constexpr std::uint32_t openWriteOnly = 1;
constexpr std::uint32_t openReadWrite = 2;
// Joined by OR to one of the three access values above, which fit in the two lowest bits, so
// neither disturbs the other.
constexpr std::uint32_t openSymbolicLink = 0x200000;

// For log lines only: bit 1 stands for read and bit 2 for write, and a value above 3 prints as
// "?".
const char* modesText(FSKit::FSVolumeOpenModes modes) {
    switch (modes.rawValue) {
        case 0: return "-";
        case 1: return "r";
        case 2: return "w";
        case 3: return "rw";
        default: return "?";
    }
}

// Call it holding the item's lock.
std::string nameText(const Item& item) {
    // Both the name and its string form may be absent; either case ends as <n/a>, unquoted so that
    // it differs from a real name.
    const auto name = item.debugName();
    const auto text = name ? name->string() : std::nullopt;
    return text ? "\"" + *text + "\"" : "<n/a>";
}

// Directories carry no flags whatever the modes. For other types the modes choose the access
// value: read and write give 2, write alone gives 1, and the rest, empty modes included, stay
// read-only. A symlink opened for writing gets 1 | 0x200000 = 0x200001.
std::uint32_t openFlags(FSKit::FSItemType type, FSKit::FSVolumeOpenModes modes) {
    if (type == FSKit::FSItemType::directory) {
        return 0;
    }
    std::uint32_t flags = openReadOnly;
    if (modes == (FSKit::FSVolumeOpenModes::read | FSKit::FSVolumeOpenModes::write)) {
        flags = openReadWrite;
    } else if (modes == FSKit::FSVolumeOpenModes::write) {
        flags = openWriteOnly;
    }
    if (type == FSKit::FSItemType::symlink) {
        flags |= openSymbolicLink;
    }
    return flags;
}

}  // namespace

Concurrency::Task<void> Volume::openItem(std::shared_ptr<FSKit::FSItem> opened, FSKit::FSVolumeOpenModes modes) {
    auto item = this->item(opened);
    // The lock is held across the wait for the reply, so a second open of the same item finds the
    // handle stored by the first instead of asking for another.
    co_await Item::withLocks({Item::LockStateConstraint::writing(item)}, [&]() -> Concurrency::Task<void> {
        // The type is read under the lock: attribute replies rewrite it.
        const FSKit::FSItemType type = item->attributes->type();
        if (type == FSKit::FSItemType::fifo) {
            throw fs_errorForPOSIXError(EPERM);
        }
        Logger::fsModule().info("open name=%s modes=%s", nameText(*item), modesText(modes));
        // An item already open needs no request and no channel: the existing handle just gains one
        // user.
        if (const auto handle = item->fh()) {
            ++handle->count;
            co_return;
        }
        auto channel = takeChannel();
        const std::uint32_t flags = openFlags(type, modes);
        const Request open = request(type == FSKit::FSItemType::directory ? ZKChannel::FUSE_OPENDIR
                                                                           : ZKChannel::FUSE_OPEN,
                                     node(*item),
                                     {Request::Part::managed<ZKChannel::fuse_open_in>(
                                         [flags](ZKChannel::fuse_open_in& record) { record.flags = flags; })});
        auto reply = co_await process(*channel, open);
        // This `opened` hides the parameter of the same name, which was last needed for the item
        // lookup at the top.
        const auto opened = std::move(reply).consume<ZKChannel::fuse_open_out>(
            [](ZKChannel::fuse_open_out& record) { return record; });
        // Reached only after a good reply, so a failed open leaves the item without a handle. One
        // open and one close must bring the count to 0, so a new handle has to start at 1.
        item->setFh(std::make_shared<Item::FileHandle>(modes, opened.fh, flags, opened.open_flags));
    });
}

Concurrency::Task<void> Volume::closeItem(std::shared_ptr<FSKit::FSItem> closed, FSKit::FSVolumeOpenModes keepingModes) {
    auto item = this->item(closed);
    co_await Item::withLocks({Item::LockStateConstraint::writing(item)}, [&]() -> Concurrency::Task<void> {
        if (item->attributes->type() == FSKit::FSItemType::fifo) {
            throw fs_errorForPOSIXError(EPERM);
        }
        Logger::fsModule().info("close name=%s modes=%s", nameText(*item), modesText(keepingModes));
        const auto handle = item->fh();
        // Closing an item that has no handle succeeds without a request.
        if (!handle) {
            co_return;
        }
        // The count drops on every close, even one that keeps modes. With two opens, a close
        // keeping read goes from 2 to 1 and returns; a close keeping nothing then reaches 0 and
        // releases.
        --handle->count;
        if (!keepingModes.isEmpty()) {
            co_return;
        }
        if (handle->count != 0) {
            Logger::fsModule().error("Mismatch of open and close calls");
            throw fs_errorForPOSIXError(EIO);
        }
        auto channel = takeChannel();
        // An error reply keeps the handle (count 0): the next open reuses it.
        co_await release(*channel, *item, *handle);
        // Cleared only once the release has succeeded, unlike in reclaimItem, which clears first
        // because the item is going away regardless.
        item->setFh(nullptr);
    });
}

void Volume::openItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes modes,
                      FSKit::ReplyHandler<void> reply) {
    // The captured shared pointer keeps the volume alive for as long as the lambda exists.
    respond(std::move(reply), [self = shared_from_this(), item, modes]() { return self->openItem(item, modes); });
}

void Volume::closeItem(std::shared_ptr<FSKit::FSItem> item, FSKit::FSVolumeOpenModes keepingModes,
                       FSKit::ReplyHandler<void> reply) {
    respond(std::move(reply),
            [self = shared_from_this(), item, keepingModes]() { return self->closeItem(item, keepingModes); });
}

}  // namespace ZKFSModule
