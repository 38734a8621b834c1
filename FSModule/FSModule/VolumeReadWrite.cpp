// Reading and writing file data: chunks of at most `ioSize` bytes, one FUSE
// request after another, on the handle the item's open stored.

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "FSModule/FSModule/Extensions/FSKit/Errors.h"
#include "FSModule/FSModule/Volume.h"

namespace ZKFSModule {

using ZKChannel::Request;

namespace {

/// The handle of an open item; EIO for an item not open.
std::shared_ptr<Item::FileHandle> openHandle(const Item& item) {
    auto handle = item.fh();
    if (!handle) {
        throw fs_errorForPOSIXError(EIO);
    }
    return handle;
}

}  // namespace

Concurrency::Task<std::size_t> Volume::read(std::shared_ptr<FSKit::FSItem> readItem, std::int64_t offset,
                                            std::int64_t length, std::shared_ptr<FSKit::FSMutableFileDataBuffer> buffer) {
    auto item = this->item(readItem);
    const auto handle = openHandle(*item);
    auto channel = takeChannel();
    const std::uint64_t itemNode = node(*item);
    co_return co_await Item::withLocks(
        {Item::LockStateConstraint::reading(item)}, [&]() -> Concurrency::Task<std::size_t> {
            // Never past the end of the host's buffer, whatever length it asks.
            const std::int64_t wanted = std::min<std::int64_t>(length, static_cast<std::int64_t>(buffer->length()));
            const auto destination = buffer->mutableBytes();
            std::size_t done = 0;
            std::int64_t remaining = wanted;
            while (remaining > 0) {
                const std::int64_t chunk = std::min(ioSize, remaining);
                const Request read = request(
                    ZKChannel::FUSE_READ, itemNode,
                    {Request::Part::managed<ZKChannel::fuse_read_in>([&](ZKChannel::fuse_read_in& record) {
                        record.fh = handle->fileDescriptor;
                        record.offset = static_cast<std::uint64_t>(offset) + done;
                        record.size = static_cast<std::uint32_t>(chunk);
                    })});
                // The reply's data is received straight into the host's
                // buffer, where this chunk goes: nothing to copy.
                const auto reply = co_await process(
                    *channel, read, destination.subspan(done, static_cast<std::size_t>(chunk)));
                const std::int64_t count = reply.count();
                if (count > chunk) {
                    throw fs_errorForPOSIXError(EIO);
                }
                // A reply that arrived in the channel's own memory (the
                // medium could not receive into ours) is copied, region by
                // region.
                for (const auto& region : reply.data().regions()) {
                    const auto bytes = region->bytes();
                    if (bytes.data() != destination.data() + done) {
                        std::memcpy(destination.data() + done, bytes.data(), bytes.size());
                    }
                    done += bytes.size();
                }
                remaining -= count;
                if (count < chunk) {
                    break;
                }
            }
            co_return done;
        });
}

Request Volume::writeRequest(std::uint64_t node, std::uint64_t fh, std::uint64_t offset,
                             const std::shared_ptr<const Foundation::Data>& contents, std::size_t from,
                             std::size_t count) {
    return request(ZKChannel::FUSE_WRITE, node,
                   {Request::Part::managed<ZKChannel::fuse_write_in>([&](ZKChannel::fuse_write_in& record) {
                        record.fh = fh;
                        record.offset = offset;
                        record.size = static_cast<std::uint32_t>(count);
                    }),
                    bytes(contents, from, count)});
}

Concurrency::Task<std::size_t> Volume::write(Foundation::Data contents, std::shared_ptr<FSKit::FSItem> writtenItem,
                                             std::int64_t offset) {
    auto item = this->item(writtenItem);
    const auto handle = openHandle(*item);
    auto channel = takeChannel();
    const std::uint64_t itemNode = node(*item);
    // Moving the vector keeps its bytes where the caller put them.
    const auto shared = std::make_shared<const Foundation::Data>(std::move(contents));
    co_return co_await Item::withLocks(
        {Item::LockStateConstraint::writing(item)}, [&]() -> Concurrency::Task<std::size_t> {
            std::size_t done = 0;
            std::int64_t remaining = static_cast<std::int64_t>(shared->size());
            while (remaining > 0) {
                const std::int64_t chunk = std::min(ioSize, remaining);
                auto reply = co_await process(
                    *channel, writeRequest(itemNode, handle->fileDescriptor, static_cast<std::uint64_t>(offset) + done,
                                           shared, done, static_cast<std::size_t>(chunk)));
                const std::int64_t count = std::move(reply).consume<ZKChannel::fuse_write_out>(
                    [](ZKChannel::fuse_write_out& record) { return record.size; });
                // A process that claims more than it was given is not believed:
                // a write never reports bytes it was not handed.
                if (count > chunk) {
                    throw fs_errorForPOSIXError(EIO);
                }
                done += static_cast<std::size_t>(count);
                remaining -= count;
                if (count < chunk) {
                    break;
                }
            }
            co_return done;
        });
}

void Volume::read(std::shared_ptr<FSKit::FSItem> item, std::int64_t offset, std::int64_t length,
                  std::shared_ptr<FSKit::FSMutableFileDataBuffer> buffer, FSKit::ReplyHandler<std::size_t> reply) {
    respond(std::move(reply), [self = shared_from_this(), item, offset, length, buffer]() {
        return self->read(item, offset, length, buffer);
    });
}

void Volume::write(Foundation::Data contents, std::shared_ptr<FSKit::FSItem> item, std::int64_t offset,
                   FSKit::ReplyHandler<std::size_t> reply) {
    respond(std::move(reply), [self = shared_from_this(), contents = std::move(contents), item, offset]() mutable {
        return self->write(std::move(contents), item, offset);
    });
}

}  // namespace ZKFSModule
