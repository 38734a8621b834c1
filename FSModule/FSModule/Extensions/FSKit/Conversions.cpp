/*
 * Translates item ids, item types and attributes between FUSE records and the host's item model.
 * One table serves the type conversions in both directions: modes and directory-entry types are
 * brought to the same file-type bits and searched row by row. Incoming attributes go through
 * apply, which relies on the id and type helpers; outgoing changes go through toFUSE, which
 * updates the request as well as the record. No mutable state is shared, and a number without a
 * counterpart throws in the id conversions, whereas the type lookups fall back to unknown or 0.
 */
#include "FSModule/FSModule/Extensions/FSKit/Conversions.h"

#include <cerrno>
#include <limits>

#include "FSModule/FSModule/Extensions/FSKit/Errors.h"

namespace ZKFSModule {

namespace {

// File-type bits of a mode, as FUSE sends them.
constexpr std::uint32_t fileTypeMask = 0xF000;  // S_IFMT
constexpr std::uint32_t unknownInode = 0xFFFF'FFFF;

struct TypeBits {
    std::uint32_t bits;
    FSKit::FSItemType type;
};

// In the order the bits are compared.
constexpr TypeBits typeTable[] = {
    {0x1000, FSKit::FSItemType::fifo},         // S_IFIFO
    {0x2000, FSKit::FSItemType::charDevice},   // S_IFCHR
    {0x4000, FSKit::FSItemType::directory},    // S_IFDIR
    {0x6000, FSKit::FSItemType::blockDevice},  // S_IFBLK
    {0x8000, FSKit::FSItemType::file},         // S_IFREG
    {0xA000, FSKit::FSItemType::symlink},      // S_IFLNK
    {0xC000, FSKit::FSItemType::socket},       // S_IFSOCK
};

timespec timeOf(std::int64_t seconds, std::int32_t nanoseconds) {
    timespec value{};
    value.tv_sec = static_cast<time_t>(seconds);
    value.tv_nsec = nanoseconds;  // sign-extended
    return value;
}

}  // namespace

FSKit::FSItemID itemIDFromFUSE(std::uint64_t number) {
    // Tested before the addition, which would otherwise turn this marker into 0x100000000, an id
    // that looks like that of a real item.
    if (number == unknownInode) {
        return FSKit::FSItemID::invalid;
    }
    if (number == std::numeric_limits<std::uint64_t>::max()) {
        throw fs_errorForPOSIXError(EIO);
    }
    return FSKit::FSItemID{number + 1};
}

std::uint64_t nodeIDFromItemID(FSKit::FSItemID id) {
    if (id == FSKit::FSItemID::invalid) {
        throw fs_errorForPOSIXError(EIO);
    }
    return id.rawValue - 1;
}

FSKit::FSItemType itemTypeFromMode(std::uint32_t mode) noexcept {
    // Mode 0x81A4 (octal 0100644) leaves 0x8000 here and so gives a file; the permission bits play
    // no part in the match.
    const std::uint32_t bits = mode & fileTypeMask;
    for (const auto& entry : typeTable) {
        if (bits == entry.bits) {
            return entry.type;
        }
    }
    return FSKit::FSItemType::unknown;
}

std::uint32_t modeFromItemType(FSKit::FSItemType type) noexcept {
    for (const auto& entry : typeTable) {
        if (type == entry.type) {
            return entry.bits;
        }
    }
    // No table row has the bits 0, so itemTypeFromMode turns this result back into unknown.
    return 0;
}

FSKit::FSItemType itemTypeFromFUSE(std::uint32_t type) noexcept {
    // The whole shifted value is compared, so high bits that survive the
    // shift make the type unknown.
    const std::uint32_t shifted = type << 12;
    // Type 4 becomes 0x4000, a directory. Type 0x14 becomes 0x14000, which matches no row, while
    // 0x100004 loses its top bit in the shift and is a directory again.
    for (const auto& entry : typeTable) {
        if (shifted == entry.bits) {
            return entry.type;
        }
    }
    return FSKit::FSItemType::unknown;
}

void apply(FSKit::FSItemAttributes& attributes, const ZKChannel::fuse_attr& attr) {
    // Kept ahead of the first setter because it can throw; converting the inode down at setFileID
    // would leave the attributes half updated.
    const FSKit::FSItemID fileID = itemIDFromFUSE(attr.ino);
    attributes.setUid(attr.uid);
    attributes.setGid(attr.gid);
    // The mode is split in two: 0x41ED (octal 040755) stores 0x1ED as the mode here and its 0x4000
    // as the directory type on the next line.
    attributes.setMode(attr.mode & ~fileTypeMask);
    attributes.setType(itemTypeFromMode(attr.mode));
    attributes.setLinkCount(attr.nlink);
    attributes.setFlags(attr.flags);
    attributes.setSize(attr.size);
    attributes.setFileID(fileID);
    attributes.setSupportsLimitedXAttrs(false);
    attributes.setInhibitKernelOffloadedIO(true);
    attributes.setModifyTime(timeOf(attr.mtime, attr.mtimensec));
    attributes.setChangeTime(timeOf(attr.ctime, attr.ctimensec));
    attributes.setAccessTime(timeOf(attr.atime, attr.atimensec));
    attributes.setBirthTime(timeOf(attr.crtime, attr.crtimensec));
}

void toFUSE(FSKit::FSItemSetAttributesRequest& request, ZKChannel::fuse_setattr_in& record) {
    using FSKit::FSItemAttribute;
    // Ties the three effects of one attribute together, so that a value is copied exactly when its
    // bit is set in the record and the attribute is marked consumed. An attribute the request does
    // not mark valid leaves both objects as they were.
    const auto take = [&](FSItemAttribute attribute, std::uint32_t bit, auto&& copy) {
        if (request.isValid(attribute)) {
            request.consumedAttributes.insert(attribute);
            copy();
            record.valid |= bit;
        }
    };
    const auto seconds = [](timespec value) { return static_cast<std::int64_t>(value.tv_sec); };
    // A normalised nanosecond part is below 1,000,000,000 and therefore fits in 32 bits.
    const auto nanoseconds = [](timespec value) { return static_cast<std::int32_t>(value.tv_nsec); };

    take(FSItemAttribute::uid, ZKChannel::FATTR_UID, [&] { record.uid = request.uid(); });
    take(FSItemAttribute::gid, ZKChannel::FATTR_GID, [&] { record.gid = request.gid(); });
    take(FSItemAttribute::mode, ZKChannel::FATTR_MODE, [&] { record.mode = request.mode(); });
    take(FSItemAttribute::flags, ZKChannel::FATTR_FLAGS, [&] { record.flags = request.flags(); });
    take(FSItemAttribute::size, ZKChannel::FATTR_SIZE, [&] { record.size = request.size(); });
    take(FSItemAttribute::accessTime, ZKChannel::FATTR_ATIME, [&] {
        record.atime = seconds(request.accessTime());
        record.atimensec = nanoseconds(request.accessTime());
    });
    // The change time is sent in the chgtime fields under its own bit, although apply reads it
    // from ctime.
    take(FSItemAttribute::changeTime, ZKChannel::FATTR_CHGTIME, [&] {
        record.chgtime = seconds(request.changeTime());
        record.chgtimensec = nanoseconds(request.changeTime());
    });
    take(FSItemAttribute::modifyTime, ZKChannel::FATTR_MTIME, [&] {
        record.mtime = seconds(request.modifyTime());
        record.mtimensec = nanoseconds(request.modifyTime());
    });
    take(FSItemAttribute::birthTime, ZKChannel::FATTR_CRTIME, [&] {
        record.crtime = seconds(request.birthTime());
        record.crtimensec = nanoseconds(request.birthTime());
    });
    take(FSItemAttribute::backupTime, ZKChannel::FATTR_BKUPTIME, [&] {
        record.bkuptime = seconds(request.backupTime());
        record.bkuptimensec = nanoseconds(request.backupTime());
    });
}

}  // namespace ZKFSModule
