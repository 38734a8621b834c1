// Lookup and reclaim: where the host's knowledge of an item begins and ends.

#include <exception>
#include <string>

#include "FSModule/Common/Loggers.h"
#include "FSModule/FSModule/Volume.h"
#include "Platform/Base/Fatal.h"

namespace ZKFSModule {

using ZKChannel::Request;

Concurrency::Task<FSKit::FSItemAndName> Volume::lookupItem(FSKit::FSFileName name,
                                                          std::shared_ptr<FSKit::FSItem> directoryItem) {
    auto directory = item(directoryItem);
    auto channel = takeChannel();
    const std::uint64_t directoryNode = node(*directory);
    auto parts = this->name(name);
    // A name that is not there is a lookup's everyday answer (every creation
    // asks first): its error travels as a result, thrown nowhere.
    auto found = co_await Item::withLocks(
        {Item::LockStateConstraint::writing(directory)}, [&]() -> Concurrency::Task<FSKit::FSItemAndName> {
            auto reply = co_await Concurrency::settled(
                process(*channel, request(ZKChannel::FUSE_LOOKUP, directoryNode, std::move(parts))));
            if (auto error = reply.exception()) {
                co_return Concurrency::Failure(std::move(error));
            }
            const auto entry = std::move(reply).get().consume<ZKChannel::fuse_entry_out>(
                [](ZKChannel::fuse_entry_out& record) { return record; });
            auto entered = enter(entry, name, *directory);
            co_return FSKit::FSItemAndName{std::move(entered), std::move(name), attributesOf(entry.attr, *directory)};
        }).settled();
    if (auto error = found.exception()) {
        co_return Concurrency::Failure(std::move(error));
    }
    co_return std::move(found).get();
}

Concurrency::Task<void> Volume::reclaimItem(std::shared_ptr<FSKit::FSItem> reclaimed) {
    auto item = this->item(reclaimed);
    auto channel = takeChannel();
    co_await Item::withLocks({Item::LockStateConstraint::writing(item)}, [&]() -> Concurrency::Task<void> {
        if (const auto handle = item->fh()) {
            Logger::fsModule().error("Reclaim item %s with open file handle", item->debugDescription());
            // The FUSE process would keep the handle for ever otherwise.
            item->setFh(nullptr);
            std::exception_ptr failure;
            try {
                co_await release(*channel, *item, *handle);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                Logger::fsModule().error("Failed to release file handle of item %s: %@", item->debugDescription(),
                                         failure);
            }
        }

        std::int64_t lookups = 0;
        try {
            lookups = itemStore.remove(*item);
        } catch (const Item::Store::Error&) {
            // Every item the host holds came from the store and is reclaimed once.
            Logger::fsModule().error("Item %s not found in store", item->debugDescription());
            Base::fatalError("Item not found in store");
        }
        item->state = Item::State::reclaimed;

        co_await channel->send(forget(node(*item), static_cast<std::uint64_t>(lookups)));
    });
}

}  // namespace ZKFSModule
