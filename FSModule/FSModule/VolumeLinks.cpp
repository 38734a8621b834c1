// Reading a symbolic link and making a hard link.

#include "FSModule/FSModule/Volume.h"

namespace ZKFSModule {

using ZKChannel::Request;

Concurrency::Task<FSKit::FSFileName> Volume::readSymbolicLink(std::shared_ptr<FSKit::FSItem> linkItem) {
    auto link = item(linkItem);
    auto channel = takeChannel();
    const std::uint64_t linkNode = node(*link);
    co_return co_await Item::withLocks(
        {Item::LockStateConstraint::writing(link)}, [&]() -> Concurrency::Task<FSKit::FSFileName> {
            auto reply = co_await process(*channel, request(ZKChannel::FUSE_READLINK, linkNode));
            // The target is every byte of the reply, a trailing zero byte
            // included: the FUSE process sends no terminator.
            co_return std::move(reply).consume([](std::span<const std::byte> bytes) {
                return FSKit::FSFileName(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            });
        });
}

Concurrency::Task<FSKit::FSFileName> Volume::createLink(std::shared_ptr<FSKit::FSItem> linkedItem,
                                                       FSKit::FSFileName name,
                                                       std::shared_ptr<FSKit::FSItem> directoryItem) {
    auto linked = item(linkedItem);
    auto directory = item(directoryItem);
    auto channel = takeChannel();
    const std::uint64_t linkedNode = node(*linked);
    const std::uint64_t directoryNode = node(*directory);
    auto parts = this->name(name);
    parts.insert(parts.begin(), Request::Part::managed<ZKChannel::fuse_link_in>(
                                    [&](ZKChannel::fuse_link_in& record) { record.oldnodeid = linkedNode; }));
    co_await Item::withLocks(
        {Item::LockStateConstraint::writing(linked), Item::LockStateConstraint::writing(directory)},
        [&]() -> Concurrency::Task<void> {
            auto reply = co_await process(*channel, request(ZKChannel::FUSE_LINK, directoryNode, std::move(parts)));
            // The FUSE process counts its entry reply as one more lookup of
            // the node; counting it here too lets the node's FUSE_FORGET give
            // it back. A reply without an entry is taken as it is.
            if (reply.unconsumedCount() >= static_cast<std::ptrdiff_t>(sizeof(ZKChannel::fuse_entry_out))) {
                const auto entry = std::move(reply).consume<ZKChannel::fuse_entry_out>(
                    [](ZKChannel::fuse_entry_out& record) { return record; });
                (void)enter(entry, name, *directory);
            }
        });
    co_return name;
}

void Volume::readSymbolicLink(std::shared_ptr<FSKit::FSItem> item, FSKit::ReplyHandler<FSKit::FSFileName> reply) {
    respond(std::move(reply), [self = shared_from_this(), item]() { return self->readSymbolicLink(item); });
}

void Volume::createLink(std::shared_ptr<FSKit::FSItem> item, FSKit::FSFileName name,
                        std::shared_ptr<FSKit::FSItem> directory, FSKit::ReplyHandler<FSKit::FSFileName> reply) {
    respond(std::move(reply), [self = shared_from_this(), item, name, directory]() {
        return self->createLink(item, name, directory);
    });
}

}  // namespace ZKFSModule
