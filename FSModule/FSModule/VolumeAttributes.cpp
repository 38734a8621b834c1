// An item's attributes, fetched and changed at the FUSE process every time
// (the module caches none).

#include "FSModule/FSModule/Extensions/FSKit/Conversions.h"
#include "FSModule/FSModule/Volume.h"

namespace ZKFSModule {

using ZKChannel::Request;

// Fetches an item's attributes from the FUSE process, or has it change them, while holding the
// item's lock. The two coroutines do the work, and the overloads that take a reply handler only
// wrap them for `respond`. A fetch starts on an upgradable reading lock and sends nothing until
// the upgrade is through, while a change asks for the writing lock at once.
Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> Volume::attributes(
    std::shared_ptr<FSKit::FSItemGetAttributesRequest>, std::shared_ptr<FSKit::FSItem> askedItem) {
    auto item = this->item(askedItem);
    co_return co_await Item::withLocks(
        {Item::UpgradableLockStateConstraint::reading(item, true)},
        [&](Item::Upgrade upgrade) -> Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> {
            // Before anything else: a refused upgrade runs this again as the writer.
            co_await upgrade();
            // A refused upgrade leaves the body above this line, so the run that is given up has
            // neither taken a channel nor sent a request.
            auto channel = takeChannel();
            const auto handle = item->fh();
            const Request getattr =
                request(ZKChannel::FUSE_GETATTR, node(*item),
                        {Request::Part::managed<ZKChannel::fuse_getattr_in>([&](ZKChannel::fuse_getattr_in& record) {
                            // An item without an open handle is asked about by its node alone,
                            // with 0 in this field.
                            record.fh = handle ? handle->fileDescriptor : 0;
                        })});
            auto reply = co_await process(*channel, getattr);
            co_return applyAttributes(std::move(reply), *item);
        });
}

Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> Volume::setAttributes(
    std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes, std::shared_ptr<FSKit::FSItem> changedItem) {
    auto item = this->item(changedItem);
    auto channel = takeChannel();
    co_return co_await Item::withLocks(
        {Item::LockStateConstraint::writing(item)},
        [&]() -> Concurrency::Task<std::shared_ptr<FSKit::FSItemAttributes>> {
            // Kept in a local because `changeAttributes` gets only the raw pointer and suspends
            // while it uses it. The pointer is null when the item has no open handle.
            const auto handle = item->fh();
            co_return co_await changeAttributes(*channel, *item, *newAttributes, handle.get());
        });
}

void Volume::attributes(std::shared_ptr<FSKit::FSItemGetAttributesRequest> desired, std::shared_ptr<FSKit::FSItem> item,
                        FSKit::ReplyHandler<std::shared_ptr<FSKit::FSItemAttributes>> reply) {
    // The two-argument call picks the coroutine overload. The captures are copies, so the volume,
    // request and item stay alive for as long as the lambda does.
    respond(std::move(reply),
            [self = shared_from_this(), desired, item]() { return self->attributes(desired, item); });
}

void Volume::setAttributes(std::shared_ptr<FSKit::FSItemSetAttributesRequest> newAttributes,
                           std::shared_ptr<FSKit::FSItem> item,
                           FSKit::ReplyHandler<std::shared_ptr<FSKit::FSItemAttributes>> reply) {
    respond(std::move(reply), [self = shared_from_this(), newAttributes, item]() {
        return self->setAttributes(newAttributes, item);
    });
}

}  // namespace ZKFSModule
