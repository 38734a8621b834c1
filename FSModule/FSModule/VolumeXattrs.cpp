// Extended attributes: listing, getting, setting and removing them.
//
// Listing and getting ask for the size first and fetch exactly that many
// bytes in a second request, both under the item's writing lock, so no other
// operation of the volume comes between them. The FUSE process may still
// change the attribute meanwhile: a grown one makes it answer ERANGE, a
// shrunk one a reply shorter than announced, which fails with ENXIO.

#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>
#include <span>
#include <type_traits>

#include "FSModule/FSModule/Extensions/FSKit/Errors.h"
#include "FSModule/FSModule/Volume.h"

namespace ZKFSModule {

using ZKChannel::Request;

namespace {

using Bytes = std::vector<std::uint8_t>;

/// Runs `body` holding the item for writing; every error it throws reaches
/// the host as a POSIX code (`Volume::posixError`). A missing attribute is
/// the usual answer to a getting: where the operation has a value, its error
/// is passed on without being thrown again (`Concurrency::Failure`).
template <class Body>
auto underItemLock(std::shared_ptr<Item> item, Body body) -> decltype(body()) {
    auto outcome =
        co_await Item::withLocks({Item::LockStateConstraint::writing(std::move(item))}, std::move(body)).settled();
    auto failure = outcome.exception();
    if constexpr (std::is_void_v<typename decltype(body())::ValueType>) {
        if (failure) {
            throw Volume::posixError(failure);
        }
    } else {
        if (failure) {
            co_return Concurrency::Failure(Volume::posixFailure(failure));
        }
        co_return std::move(outcome).get();
    }
}

/// The size-then-bytes exchange of listing and getting: `operation` with a
/// zero `fuse_getxattr_in` (and `name`, if any) asks for the size n; when n
/// is not 0, the same request with `size` n fetches the bytes, of which
/// exactly the first n are returned (a shorter reply fails).
Concurrency::Task<Bytes> sizedExchange(ZKChannel::Channel& channel, ZKChannel::fuse_opcode operation,
                                       std::uint64_t node, std::vector<Request::Part> name) {
    const auto withSize = [&](std::uint32_t size) {
        std::vector<Request::Part> parts{
            Request::Part::managed<ZKChannel::fuse_getxattr_in>([size](ZKChannel::fuse_getxattr_in& record) {
                record.size = size;
            })};
        parts.insert(parts.end(), name.begin(), name.end());
        return Volume::request(operation, node, std::move(parts));
    };
    auto sizeAnswer = co_await Concurrency::settled(Volume::process(channel, withSize(0)));
    if (auto error = sizeAnswer.exception()) {
        co_return Concurrency::Failure(std::move(error));  // most often: no such attribute
    }
    const std::uint32_t size = std::move(sizeAnswer).get().consume<ZKChannel::fuse_getxattr_out>(
        [](ZKChannel::fuse_getxattr_out& record) { return record.size; });
    if (size == 0) {
        co_return Bytes();
    }
    auto reply = co_await Volume::process(channel, withSize(size));
    co_return reply.consumePart(static_cast<std::ptrdiff_t>(size), [](std::span<const std::byte> bytes) {
        const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
        return Bytes(first, first + bytes.size());
    });
}

/// The names of a list: the pieces between zero bytes, empty ones dropped;
/// a last piece without its zero byte counts too.
std::vector<FSKit::FSFileName> namesOf(const Bytes& list) {
    std::vector<FSKit::FSFileName> names;
    std::size_t start = 0;
    for (std::size_t index = 0; index <= list.size(); ++index) {
        if (index == list.size() || list[index] == 0) {
            if (index > start) {
                names.emplace_back(std::span<const std::uint8_t>(list).subspan(start, index - start));
            }
            start = index + 1;
        }
    }
    return names;
}

std::uint32_t setFlags(FSKit::FSSetXattrPolicy policy) {
    switch (policy) {
        case FSKit::FSSetXattrPolicy::mustCreate:
            return 2;  // XATTR_CREATE on the wire
        case FSKit::FSSetXattrPolicy::mustReplace:
            return 4;  // XATTR_REPLACE on the wire
        default:
            return 0;
    }
}

}  // namespace

std::uint32_t Volume::xattrSize(std::size_t length) {
    // `fuse_setxattr_in.size` is 32 bits wide; a longer value must not be
    // cut short without a word.
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        throw fs_errorForPOSIXError(E2BIG);
    }
    return static_cast<std::uint32_t>(length);
}

Concurrency::Task<std::vector<FSKit::FSFileName>> Volume::xattrs(std::shared_ptr<FSKit::FSItem> fsItem) {
    auto item = this->item(fsItem);
    auto channel = takeChannel();
    co_return co_await underItemLock(item, [&]() -> Concurrency::Task<std::vector<FSKit::FSFileName>> {
        const Bytes list = co_await sizedExchange(*channel, ZKChannel::FUSE_LISTXATTR, node(*item), {});
        co_return namesOf(list);
    });
}

Concurrency::Task<Foundation::Data> Volume::xattr(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> fsItem) {
    auto item = this->item(fsItem);
    auto channel = takeChannel();
    const std::uint64_t itemNode = node(*item);
    auto parts = this->name(name);
    auto value = co_await Concurrency::settled(underItemLock(
        item, [&]() { return sizedExchange(*channel, ZKChannel::FUSE_GETXATTR, itemNode, std::move(parts)); }));
    if (auto error = value.exception()) {
        co_return Concurrency::Failure(std::move(error));  // most often: no such attribute
    }
    co_return std::move(value).get();
}

Concurrency::Task<void> Volume::setXattr(FSKit::FSFileName name, std::optional<Foundation::Data> value,
                                         std::shared_ptr<FSKit::FSItem> fsItem, FSKit::FSSetXattrPolicy policy) {
    auto item = this->item(fsItem);
    auto channel = takeChannel();
    co_await underItemLock(item, [&]() -> Concurrency::Task<void> {
        if (policy == FSKit::FSSetXattrPolicy::delete_) {
            (void)co_await process(*channel, request(ZKChannel::FUSE_REMOVEXATTR, node(*item), this->name(name)));
            co_return;
        }
        if (!value) {
            throw fs_errorForPOSIXError(EINVAL);
        }
        const std::uint32_t size = xattrSize(value->size());
        std::vector<Request::Part> parts{
            Request::Part::managed<ZKChannel::fuse_setxattr_in>([&](ZKChannel::fuse_setxattr_in& record) {
                record.size = size;
                record.flags = setFlags(policy);
            })};
        for (auto& part : this->name(name)) {
            parts.push_back(std::move(part));
        }
        parts.push_back(bytes(std::move(*value)));
        (void)co_await process(*channel, request(ZKChannel::FUSE_SETXATTR, node(*item), std::move(parts)));
    });
}

void Volume::xattrs(std::shared_ptr<FSKit::FSItem> item, FSKit::ReplyHandler<std::vector<FSKit::FSFileName>> reply) {
    respond(std::move(reply), [self = shared_from_this(), item]() { return self->xattrs(item); });
}

void Volume::xattr(FSKit::FSFileName name, std::shared_ptr<FSKit::FSItem> item,
                   FSKit::ReplyHandler<Foundation::Data> reply) {
    respond(std::move(reply), [self = shared_from_this(), name, item]() { return self->xattr(name, item); });
}

void Volume::setXattr(FSKit::FSFileName name, std::optional<Foundation::Data> value,
                      std::shared_ptr<FSKit::FSItem> item, FSKit::FSSetXattrPolicy policy,
                      FSKit::ReplyHandler<void> reply) {
    respond(std::move(reply), [self = shared_from_this(), name, value = std::move(value), item, policy]() mutable {
        return self->setXattr(name, std::move(value), item, policy);
    });
}

}  // namespace ZKFSModule
