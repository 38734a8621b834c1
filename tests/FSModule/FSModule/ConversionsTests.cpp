/*
 * Checks the conversions between FUSE records and FSKit values in both directions: node ids, file
 * types and modes, attribute replies, and requests to set attributes. Most tests run a table of
 * inputs with expected results through one free function, and no state is shared between them. Two
 * rules run through them: ids differ by one between the two sides, and an id without a counterpart
 * is an EIO error. For attributes the tests look at which ones are marked valid or consumed as
 * well as at the values, because the receiving side acts on those marks.
 */
#include "FSModule/FSModule/Extensions/FSKit/Conversions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "Platform/FSKit/Error.h"

namespace ZKFSModule {
namespace {

using FSKit::FSItemAttribute;
using FSKit::FSItemID;
using FSKit::FSItemType;
using ZKChannel::fuse_attr;
using ZKChannel::fuse_setattr_in;

// Fails when `call` returns normally or throws an `FSKit::Error` other than EIO. An exception of
// another type is not caught here and fails the test through the framework.
void expectEIO(auto&& call) {
    try {
        call();
        FAIL() << "no error";
    } catch (const FSKit::Error& error) {
        EXPECT_EQ(error, FSKit::fs_errorForPOSIXError(EIO));
    }
}

// The item id is the node id plus 1, so 1 becomes 2 and 4 becomes 5. The exception is 0xFFFFFFFF,
// which becomes 0 instead of 0x100000000.
TEST(ConversionsTest, ItemIdsAndNodeIds) {
    struct Case {
        std::uint64_t fuse;
        std::uint64_t item;
    };
    // The values on both sides of 0xFFFFFFFF are there to show that it alone is special:
    // 0xFFFFFFFE and 0x100000000 follow the plain rule, so ids are not cut to 32 bits.
    const Case cases[] = {
        {0, 1},
        {1, 2},  // FUSE's root is the host's root
        {4, 5},
        {0xFFFF'FFFE, 0xFFFF'FFFF},
        {0xFFFF'FFFF, 0},  // FUSE's unknown inode
        {0x1'0000'0000, 0x1'0000'0001},
        {0xFFFF'FFFF'FFFF'FFFE, 0xFFFF'FFFF'FFFF'FFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(itemIDFromFUSE(c.fuse), FSItemID{c.item}) << c.fuse;
    }
    // 2^64 - 1 has no item id: reported, never wrapped to 0.
    expectEIO([] { itemIDFromFUSE(0xFFFF'FFFF'FFFF'FFFF); });

    // The way back subtracts 1: the root item 2 gives node 1, and the largest item id gives 2^64 -
    // 2.
    EXPECT_EQ(nodeIDFromItemID(FSItemID::rootDirectory), 1u);
    EXPECT_EQ(nodeIDFromItemID(FSItemID{0xFFFF'FFFF'FFFF'FFFF}), 0xFFFF'FFFF'FFFF'FFFEu);
    // The invalid id is 0, and subtracting 1 would wrap it to 2^64 - 1, so it is refused.
    expectEIO([] { nodeIDFromItemID(FSItemID::invalid); });
}

// A directory entry holds the type bits of a mode moved down by 12, so the conversion moves them
// up again in 32 bits: 4 becomes 0x4000, a directory.
TEST(ConversionsTest, DirectoryEntryTypes) {
    struct Case {
        std::uint32_t fuse;
        FSItemType type;
    };
    // The last two rows pin the width of that shift. 0x10004 becomes 0x10004000, which is no known
    // type, as the result is compared without a mask. 0x100004 would need 33 bits, loses the top
    // one and becomes 0x4000, a directory.
    const Case cases[] = {
        {1, FSItemType::fifo},         {2, FSItemType::charDevice}, {4, FSItemType::directory},
        {6, FSItemType::blockDevice},  {8, FSItemType::file},       {10, FSItemType::symlink},
        {12, FSItemType::socket},      {0, FSItemType::unknown},    {3, FSItemType::unknown},
        {14, FSItemType::unknown},     {15, FSItemType::unknown},
        {0x10004, FSItemType::unknown},  // high bits survive the shift
        {0x100004, FSItemType::directory},  // bits shifted out are lost
    };
    for (const auto& c : cases) {
        EXPECT_EQ(itemTypeFromFUSE(c.fuse), c.type) << c.fuse;
    }
}

TEST(ConversionsTest, ModesOfItemTypesAreTheReverseOfTypesOfModes) {
    for (const auto type : {FSItemType::fifo, FSItemType::charDevice, FSItemType::directory, FSItemType::blockDevice,
                            FSItemType::file, FSItemType::symlink, FSItemType::socket}) {
        const std::uint32_t bits = modeFromItemType(type);
        // Nothing outside the four type bits may be set, so that a caller can combine the result
        // with permissions.
        EXPECT_EQ(bits & ~0xF000u, 0u);
        // Permission bits are added first, to show that they do not disturb finding the type.
        EXPECT_EQ(itemTypeFromMode(bits | 0644), type) << bits;
    }
    // Fixed numbers beside the round trip, which two conversions wrong in the same way would still
    // pass: type 1 moved up by 12 is 0x1000, and type 12 is 0xC000.
    EXPECT_EQ(modeFromItemType(FSItemType::fifo), 0x1000u);
    EXPECT_EQ(modeFromItemType(FSItemType::socket), 0xC000u);
    EXPECT_EQ(modeFromItemType(FSItemType::unknown), 0u);
}

// A reply in which no two fields set here have the same value, so a field copied to the wrong
// place is noticed. The inode number needs more than 32 bits, and one nanosecond value is negative
// to show that its sign is kept.
fuse_attr sampleAttr() {
    fuse_attr attr{};
    attr.ino = 0x100000000;
    attr.size = 12345;
    attr.blocks = 99;
    attr.atime = 100;
    attr.atimensec = 1;
    attr.mtime = 200;
    attr.mtimensec = 2;
    attr.ctime = 300;
    attr.ctimensec = -3;  // sign-extended
    attr.crtime = 400;
    attr.crtimensec = 4;
    attr.mode = 0100644;
    attr.nlink = 3;
    attr.uid = 501;
    attr.gid = 20;
    attr.rdev = 77;
    attr.flags = 0x8000;
    attr.blksize = 4096;
    return attr;
}

TEST(ConversionsTest, ApplyCopiesTheReplyAndFixesTwoValues) {
    FSKit::FSItemAttributes attributes;
    // This and the next value are the opposite of what `apply` must set, so the test would notice
    // if it left them alone.
    attributes.setSupportsLimitedXAttrs(true);
    attributes.setInhibitKernelOffloadedIO(false);
    attributes.setParentID(FSItemID{7});
    attributes.setAllocSize(8192);
    attributes.setAddedTime({5, 6});
    attributes.setBackupTime({7, 8});
    // Clears the valid marks but keeps the values, as the allocated size read at the end shows.
    // Only the parent id is marked valid again, which gives `apply` both a valid and an invalid
    // attribute to leave untouched.
    attributes.invalidateAllProperties();
    attributes.setParentID(FSItemID{7});

    apply(attributes, sampleAttr());
    EXPECT_EQ(attributes.uid(), 501u);
    EXPECT_EQ(attributes.gid(), 20u);
    // The mode 0100644 is split in two: the permissions 0644 go here, and the type bits 0100000
    // become the file type checked next.
    EXPECT_EQ(attributes.mode(), 0644u);
    EXPECT_EQ(attributes.type(), FSItemType::file);
    EXPECT_EQ(attributes.linkCount(), 3u);
    EXPECT_EQ(attributes.flags(), 0x8000u);
    EXPECT_EQ(attributes.size(), 12345u);
    // The inode number goes through the same id rule, 0x100000000 plus 1.
    EXPECT_EQ(attributes.fileID(), FSItemID{0x100000001});
    EXPECT_FALSE(attributes.supportsLimitedXAttrs());
    EXPECT_TRUE(attributes.inhibitKernelOffloadedIO());
    EXPECT_EQ(attributes.accessTime().tv_sec, 100);
    EXPECT_EQ(attributes.accessTime().tv_nsec, 1);
    EXPECT_EQ(attributes.modifyTime().tv_sec, 200);
    EXPECT_EQ(attributes.modifyTime().tv_nsec, 2);
    EXPECT_EQ(attributes.changeTime().tv_sec, 300);
    EXPECT_EQ(attributes.changeTime().tv_nsec, -3);
    EXPECT_EQ(attributes.birthTime().tv_sec, 400);
    EXPECT_EQ(attributes.birthTime().tv_nsec, 4);
    const auto copied = FSItemAttribute::uid | FSItemAttribute::gid | FSItemAttribute::mode |
                        FSItemAttribute::type | FSItemAttribute::linkCount | FSItemAttribute::flags |
                        FSItemAttribute::size | FSItemAttribute::fileID | FSItemAttribute::supportsLimitedXAttrs |
                        FSItemAttribute::inhibitKernelOffloadedIO | FSItemAttribute::accessTime |
                        FSItemAttribute::modifyTime | FSItemAttribute::changeTime | FSItemAttribute::birthTime;
    EXPECT_TRUE(attributes.isValid(copied));
    // Left as they were: allocated size, added and backup time not valid,
    // parent id valid and unchanged.
    EXPECT_FALSE(attributes.isValid(FSItemAttribute::allocSize));
    EXPECT_FALSE(attributes.isValid(FSItemAttribute::addedTime));
    EXPECT_FALSE(attributes.isValid(FSItemAttribute::backupTime));
    EXPECT_EQ(attributes.allocSize(), 8192u);
    EXPECT_EQ(attributes.parentID(), FSItemID{7});
}

// Only mode and inode number vary, over the sample reply. Type bits that are absent (0000644) or
// match no type (0170644) give an unknown type without an error, and the permissions are still
// copied.
TEST(ConversionsTest, ApplyModesTypesAndIds) {
    struct Case {
        std::uint32_t mode;
        std::uint64_t ino;
        std::uint32_t permissions;
        FSItemType type;
        std::uint64_t fileID;
    };
    const Case cases[] = {
        {0100644, 1, 0644, FSItemType::file, 2},
        {0040755, 0xFFFFFFFF, 0755, FSItemType::directory, 0},
        {0000644, 5, 0644, FSItemType::unknown, 6},
        {0120777, 5, 0777, FSItemType::symlink, 6},
        {0010600, 5, 0600, FSItemType::fifo, 6},
        {0020600, 5, 0600, FSItemType::charDevice, 6},
        {0060600, 5, 0600, FSItemType::blockDevice, 6},
        {0140755, 5, 0755, FSItemType::socket, 6},
        {0170644, 5, 0644, FSItemType::unknown, 6},
        {0104755, 5, 04755, FSItemType::file, 6},  // set-user-id stays
    };
    for (const auto& c : cases) {
        FSKit::FSItemAttributes attributes;
        auto attr = sampleAttr();
        attr.mode = c.mode;
        attr.ino = c.ino;
        apply(attributes, attr);
        EXPECT_EQ(attributes.mode(), c.permissions) << std::oct << c.mode;
        EXPECT_EQ(attributes.type(), c.type) << std::oct << c.mode;
        EXPECT_EQ(attributes.fileID(), FSItemID{c.fileID}) << c.ino;
    }
}

// The id has to be converted before the first attribute is written. Otherwise a caller that
// handles the error would be left with a mix of old and new values.
TEST(ConversionsTest, ApplyOfAnInodeWithoutItemIdChangesNothing) {
    FSKit::FSItemAttributes attributes;
    attributes.setSize(1);
    auto attr = sampleAttr();
    attr.ino = 0xFFFF'FFFF'FFFF'FFFF;
    expectEIO([&] { apply(attributes, attr); });
    EXPECT_EQ(attributes.size(), 1u);
    EXPECT_FALSE(attributes.isValid(FSItemAttribute::uid));
}

TEST(ConversionsTest, ToFUSECopiesEachValidAttributeAndMarksItConsumed) {
    // One valid attribute at a time: its bit alone, its fields alone.
    struct Case {
        const char* name;
        // Plain function pointers are enough because the lambdas in the table capture nothing.
        void (*set)(FSKit::FSItemSetAttributesRequest&);
        FSItemAttribute attribute;
        // The exact mask expected in the record, not just a bit that must be among others.
        std::uint32_t valid;
        void (*check)(const fuse_setattr_in&);
    };
    // Two rows are easy to misread. A size of 0 still sets 0x8, because an attribute counts as
    // present once it is set, whatever its value. The mode keeps its type bits, 0100600, whereas
    // `apply` strips them.
    const Case cases[] = {
        {"uid", [](auto& r) { r.setUid(501); }, FSItemAttribute::uid, 0x2,
         [](const fuse_setattr_in& s) { EXPECT_EQ(s.uid, 501u); }},
        {"gid", [](auto& r) { r.setGid(20); }, FSItemAttribute::gid, 0x4,
         [](const fuse_setattr_in& s) { EXPECT_EQ(s.gid, 20u); }},
        {"mode", [](auto& r) { r.setMode(0100600); }, FSItemAttribute::mode, 0x1,
         [](const fuse_setattr_in& s) { EXPECT_EQ(s.mode, 0100600u); }},  // unchanged
        {"flags", [](auto& r) { r.setFlags(0x20); }, FSItemAttribute::flags, 0x80000000,
         [](const fuse_setattr_in& s) { EXPECT_EQ(s.flags, 0x20u); }},
        {"size", [](auto& r) { r.setSize(0); }, FSItemAttribute::size, 0x8,
         [](const fuse_setattr_in& s) { EXPECT_EQ(s.size, 0u); }},
        {"access time", [](auto& r) { r.setAccessTime({11, 12}); }, FSItemAttribute::accessTime, 0x10,
         [](const fuse_setattr_in& s) {
             EXPECT_EQ(s.atime, 11);
             EXPECT_EQ(s.atimensec, 12);
         }},
        {"change time", [](auto& r) { r.setChangeTime({13, 14}); }, FSItemAttribute::changeTime, 0x20000000,
         [](const fuse_setattr_in& s) {
             EXPECT_EQ(s.chgtime, 13);
             EXPECT_EQ(s.chgtimensec, 14);
         }},
        {"modify time", [](auto& r) { r.setModifyTime({15, 16}); }, FSItemAttribute::modifyTime, 0x20,
         [](const fuse_setattr_in& s) {
             EXPECT_EQ(s.mtime, 15);
             EXPECT_EQ(s.mtimensec, 16);
         }},
        {"birth time", [](auto& r) { r.setBirthTime({17, 18}); }, FSItemAttribute::birthTime, 0x10000000,
         [](const fuse_setattr_in& s) {
             EXPECT_EQ(s.crtime, 17);
             EXPECT_EQ(s.crtimensec, 18);
         }},
        {"backup time", [](auto& r) { r.setBackupTime({19, 20}); }, FSItemAttribute::backupTime, 0x40000000,
         [](const fuse_setattr_in& s) {
             EXPECT_EQ(s.bkuptime, 19);
             EXPECT_EQ(s.bkuptimensec, 20);
         }},
        // Neither sent nor consumed.
        {"link count", [](auto& r) { r.setLinkCount(2); }, FSItemAttribute(), 0, [](const fuse_setattr_in&) {}},
        {"type", [](auto& r) { r.setType(FSItemType::file); }, FSItemAttribute(), 0,
         [](const fuse_setattr_in&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FSKit::FSItemSetAttributesRequest request;
        c.set(request);
        // Starts zeroed because `toFUSE` adds to the record it is given and does not clear it.
        fuse_setattr_in record{};
        toFUSE(request, record);
        EXPECT_EQ(record.valid, c.valid);
        // Equality, so that no further attribute is reported as consumed. The caller learns from
        // this which of its changes were taken up.
        EXPECT_EQ(request.consumedAttributes, c.attribute);
        c.check(record);
        // Every other byte stays zero.
        fuse_setattr_in expected = record;
        // Cleared with `memset` so that padding is zero as well, since `memcmp` compares it too.
        // The fields copied below are then equal by construction, which leaves the comparison to
        // the rest of the record, such as the handle.
        std::memset(&expected, 0, sizeof expected);
        expected.valid = record.valid;
        expected.uid = record.uid;
        expected.gid = record.gid;
        expected.mode = record.mode;
        expected.flags = record.flags;
        expected.size = record.size;
        expected.atime = record.atime;
        expected.atimensec = record.atimensec;
        expected.mtime = record.mtime;
        expected.mtimensec = record.mtimensec;
        expected.chgtime = record.chgtime;
        expected.chgtimensec = record.chgtimensec;
        expected.crtime = record.crtime;
        expected.crtimensec = record.crtimensec;
        expected.bkuptime = record.bkuptime;
        expected.bkuptimensec = record.bkuptimensec;
        EXPECT_EQ(std::memcmp(&expected, &record, sizeof record), 0);
    }
}

TEST(ConversionsTest, ToFUSEWithEverythingAndWithAPresetHandle) {
    FSKit::FSItemSetAttributesRequest all;
    all.setUid(1);
    all.setGid(2);
    all.setMode(0644);
    all.setFlags(3);
    all.setSize(4);
    all.setAccessTime({5, 0});
    all.setChangeTime({6, 0});
    all.setModifyTime({7, 0});
    all.setBirthTime({8, 0});
    all.setBackupTime({9, 0});
    all.setLinkCount(10);
    all.setParentID(FSItemID{11});
    fuse_setattr_in record{};
    toFUSE(all, record);
    // The sum of the single bits above: uid, gid, mode, size, access and modify time make 0x3F,
    // and birth, change and backup time and flags are the top four bits, 0xF0000000.
    EXPECT_EQ(record.valid, 0xF000003Fu);
    // Link count and parent id have no bit in the record. They stay unconsumed even when sent
    // along with attributes that are taken.
    EXPECT_FALSE(all.wasAttributeConsumed(FSItemAttribute::linkCount));
    EXPECT_FALSE(all.wasAttributeConsumed(FSItemAttribute::parentID));
    EXPECT_TRUE(all.wasAttributeConsumed(FSItemAttribute::uid | FSItemAttribute::backupTime));

    // A size change on an open file: the caller's handle and FATTR_FH stay.
    FSKit::FSItemSetAttributesRequest size;
    size.setSize(100);
    fuse_setattr_in open{};
    open.fh = 0xABCD;
    open.valid = ZKChannel::FATTR_FH;
    toFUSE(size, open);
    // The new bit is added to those already there: 0x40 for the handle and 0x8 for the size make
    // 0x48. Assigning the mask instead would drop the handle.
    EXPECT_EQ(open.valid, 0x48u);
    EXPECT_EQ(open.fh, 0xABCDu);
    EXPECT_EQ(open.size, 100u);
}

}  // namespace
}  // namespace ZKFSModule
