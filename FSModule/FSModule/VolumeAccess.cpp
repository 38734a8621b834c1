// Access checks: whether the caller may read, write, run or otherwise touch an
// item, as the FUSE process decides.

#include <cerrno>
#include <exception>
#include <optional>

#include "FSModule/Common/Loggers.h"
#include "FSModule/FSModule/Extensions/FSKit/Errors.h"
#include "FSModule/FSModule/Volume.h"

namespace ZKFSModule {

std::uint32_t Volume::accessMask(FSKit::FSAccessMask access) const {
    constexpr std::uint64_t reading = 0xA82;   // read data, attributes, extended attributes, security
    constexpr std::uint64_t writing = 0x1574;  // write data, delete, append, delete child, write attributes,
                                               // extended attributes, security
    constexpr std::uint64_t executing = 0x8;   // execute or search
    const std::uint64_t asked = access.rawValue;
    std::uint32_t mask = 0;
    if (asked & reading) {
        mask |= 4;  // R_OK
    }
    if (asked & writing) {
        mask |= 2;  // W_OK
    }
    if (asked & executing) {
        mask |= 1;  // X_OK
    }
    if (!isExtendedAccessInhibited()) {
        // The host's own bits 1 to 13, above the three classic ones, for a
        // FUSE process that checks them itself.
        mask |= static_cast<std::uint32_t>((asked & 0x3FFE) << 8);
    }
    return mask;
}

Concurrency::Task<bool> Volume::checkAccess(std::shared_ptr<FSKit::FSItem> fsItem, FSKit::FSAccessMask access) {
    Logger::fsModule().info("checkAccess() has been called");
    auto item = this->item(fsItem);
    auto channel = takeChannel();
    const std::uint32_t mask = accessMask(access);
    std::exception_ptr failure;
    try {
        co_await Item::withLocks({Item::LockStateConstraint::writing(item)}, [&]() -> Concurrency::Task<void> {
            const auto check = request(ZKChannel::FUSE_ACCESS, node(*item),
                                       {ZKChannel::Request::Part::managed<ZKChannel::fuse_access_in>(
                                           [mask](ZKChannel::fuse_access_in& record) { record.mask = mask; })});
            (void)co_await process(*channel, check);
        });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return true;
    }
    const std::optional<int> code = posixCode(failure);
    if (!code) {
        std::rethrow_exception(failure);
    }
    switch (*code) {
        case EACCES:
        case ETXTBSY:
        case EROFS:
            co_return false;  // denied
        case ENOSYS:
            throw fs_errorForPOSIXError(ENOTSUP);
        default:
            throw fs_errorForPOSIXError(*code);
    }
}

void Volume::checkAccess(std::shared_ptr<FSKit::FSItem> item, FSKit::FSAccessMask access,
                         FSKit::ReplyHandler<bool> reply) {
    respond(std::move(reply), [self = shared_from_this(), item, access]() { return self->checkAccess(item, access); });
}

}  // namespace ZKFSModule
