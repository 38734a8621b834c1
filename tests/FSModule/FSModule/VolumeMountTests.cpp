// Mounting a volume in this process: the UUID read from the device, the
// FUSE_INIT request and its version and flag table, the first statistics,
// and the failures after the channel was made.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "FSModule/FSModule/Volume.h"
#include "MountedVolume.h"
#include "Platform/Logging/CapturingSink.h"
#include "tests/support/QuiescentExit.h"

namespace ZKFSModule {
namespace {

using Testing::InProcessBroker;
using Testing::MountedVolume;
using Vornex::Testing::FuseFileSystem;
using namespace ZKChannel;

// Fixture for mounting against an in-process broker. Tests that loop over cases make a new
// MountedVolume on each pass but keep this one broker, so a mount that ends, whether it worked or
// failed, has to leave the broker fit for the next. A mount that fails gives its reason through
// error(), which is why the mount assertions print it.
class VolumeMount : public ::testing::Test {
protected:
    // Declared before the broker, so it is built first and destroyed last: the broker lives wholly
    // within its lifetime.
    XPC::Testing::ServiceDirectory directory_;
    InProcessBroker broker_;
};

// Varies only the reply to FUSE_INIT and leaves the other settings at their defaults. Without a
// flags argument the reply grants nothing, so a version test is not mixed up with a flag.
MountedVolume::Settings initAnswer(std::uint32_t major, std::uint32_t minor, std::uint32_t flags = 0) {
    MountedVolume::Settings settings;
    settings.major = major;
    settings.minor = minor;
    settings.initFlags = flags;
    return settings;
}

TEST_F(VolumeMount, SendsFuseInitForSevenNineteenThenStatfsAndShowsTheStatisticsUnswapped) {
    Logging::CapturingSink log;
    MountedVolume mounted(broker_);
    ASSERT_TRUE(mounted.volume()) << mounted.error();
    EXPECT_EQ(mounted.volume()->uuid(), mounted.uuid());

    const auto init = mounted.nextRequest();
    EXPECT_EQ(init.opcode(), FUSE_INIT.rawValue);
    EXPECT_EQ(init.header.nodeid, 0u);
    // One check for three zero fields: unsigned values could only cancel out here by wrapping at
    // 2^32.
    EXPECT_EQ(init.header.uid + init.header.gid + init.header.pid, 0u);
    const auto record = init.record<fuse_init_in>();
    EXPECT_EQ(record.major, 7u);
    EXPECT_EQ(record.minor, 19u);
    EXPECT_EQ(record.max_readahead, 0x01000000u);
    // The offer includes 0x20000000, 0x40000000 and 0x00800000, the three bits the flag test below
    // lets the FUSE process grant one at a time.
    EXPECT_EQ(record.flags, 0x67802000u);
    EXPECT_EQ(init.body.size(), sizeof(fuse_init_in));

    // Taken second, so this also checks the order: statistics are asked for only after the
    // FUSE_INIT exchange, and of the root node 1, where FUSE_INIT named node 0.
    const auto statfs = mounted.nextRequest();
    EXPECT_EQ(statfs.opcode(), FUSE_STATFS.rawValue);
    EXPECT_EQ(statfs.header.nodeid, 1u);

    const auto statistics = mounted.volume()->cachedVolumeStatistics();
    // The pairs below are easy to cross: the block size comes from frsize and the I/O size from
    // bsize, available blocks from bavail and free blocks from bfree.
    const auto sent = FuseFileSystem::defaultStatistics();
    EXPECT_EQ(statistics.fileSystemTypeName, "vornex");
    EXPECT_EQ(statistics.blockSize, sent.frsize);
    EXPECT_EQ(statistics.ioSize, sent.bsize);
    EXPECT_EQ(statistics.totalBlocks, sent.blocks);
    EXPECT_EQ(statistics.availableBlocks, sent.bavail);
    EXPECT_EQ(statistics.freeBlocks, sent.bfree);
    EXPECT_EQ(statistics.totalFiles, sent.files);
    EXPECT_EQ(statistics.freeFiles, sent.ffree);

    // The lines are matched as literal text, so they must change together with the volume's
    // messages. The identifier has to appear masked as <private>, not as its value.
    for (const char* line : {"Create volume with identifier <private>", "Connect with file system process",
                             "Update volume statisitics"}) {
        EXPECT_TRUE(log.contains(Logging::Level::info, line)) << line;
    }
}

TEST_F(VolumeMount, APropertiesAndCapabilitiesBeforeAndWithoutFlagsAreTheDefaults) {
    MountedVolume mounted(broker_);
    ASSERT_TRUE(mounted.volume()) << mounted.error();
    const Volume& volume = *mounted.volume();
    EXPECT_EQ(volume.maximumLinkCount(), 256);
    EXPECT_EQ(volume.maximumNameLength(), 256);
    EXPECT_FALSE(volume.restrictsOwnershipChanges());
    EXPECT_FALSE(volume.truncatesLongNames());
    EXPECT_EQ(volume.maximumXattrSizeInBits(), 25);
    EXPECT_EQ(volume.maximumFileSizeInBits(), 65);
    EXPECT_EQ(volume.ioSize, 0x100000);
    // Both stay inhibited until the FUSE process grants the matching flag; the flag test below has
    // the cases where they are lifted.
    EXPECT_TRUE(volume.isVolumeRenameInhibited());
    EXPECT_TRUE(volume.isExtendedAccessInhibited());

    // The whole structure is compared, so a capability not named here, the case format included,
    // must still have its default value. Switching on another one in the volume fails this test
    // until it is added.
    FSKit::FSVolumeSupportedCapabilities expected;
    expected.supportsSymbolicLinks = true;
    expected.supportsHardLinks = true;
    expected.doesNotSupportRootTimes = true;
    expected.supportsFastStatFS = true;
    expected.supports2TBFiles = true;
    expected.supportsHiddenFiles = true;
    expected.supports64BitObjectIDs = true;
    EXPECT_EQ(volume.supportedVolumeCapabilities(), expected);
}

TEST_F(VolumeMount, TheStatisticsSeedIsWhatAVolumeShowsBeforeItsFuseProcessAnswered) {
    // Called on the class, with no volume mounted, so no FUSE reply can have shaped these values.
    const auto seed = Volume::statisticsSeed();
    EXPECT_EQ(seed.fileSystemTypeName, "vornex");
    EXPECT_EQ(seed.blockSize, 4096);
    EXPECT_EQ(seed.ioSize, 1048576);
    // 268435456 blocks of 4096 bytes make 2^28 * 2^12 = 2^40 bytes, or 1 TiB, while the available
    // and free counts below start at 0.
    EXPECT_EQ(seed.totalBlocks, 268435456u);
    EXPECT_EQ(seed.totalFiles, ~std::uint64_t{0});
    EXPECT_EQ(seed.availableBlocks + seed.freeBlocks + seed.freeFiles, 0u);
}

TEST_F(VolumeMount, FuseInitGrantsCaseInsensitiveNamesRenamingAndExtendedAccessOnlyByItsFlags) {
    struct Case {
        std::uint32_t flags;
        FSKit::FSVolumeCaseFormat caseFormat;
        bool renameInhibited;
        bool extendedAccessInhibited;
    };
    // All three bits together, then each alone, then every bit except those three, which shows
    // that no other bit grants any of this. The u suffixes in the last row matter: without them ~
    // would give a negative int, which may not be narrowed inside braces.
    const Case cases[] = {
        {0x20000000 | 0x40000000 | 0x00800000, FSKit::FSVolumeCaseFormat::insensitiveCasePreserving, false, false},
        {0x20000000, FSKit::FSVolumeCaseFormat::insensitiveCasePreserving, true, true},
        {0x40000000, FSKit::FSVolumeCaseFormat::sensitive, false, true},
        {0x00800000, FSKit::FSVolumeCaseFormat::sensitive, true, false},
        {~(0x20000000u | 0x40000000u | 0x00800000u), FSKit::FSVolumeCaseFormat::sensitive, true, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.flags);
        // 7.19 is the lowest version the next test has accepted, so only the flags differ between
        // passes.
        MountedVolume mounted(broker_, initAnswer(7, 19, each.flags));
        ASSERT_TRUE(mounted.volume()) << mounted.error();
        EXPECT_EQ(mounted.volume()->supportedVolumeCapabilities().caseFormat, each.caseFormat);
        EXPECT_EQ(mounted.volume()->isVolumeRenameInhibited(), each.renameInhibited);
        EXPECT_EQ(mounted.volume()->isExtendedAccessInhibited(), each.extendedAccessInhibited);
    }
}

TEST_F(VolumeMount, FuseProcessesFromSevenNineteenOnAreAcceptedAndOlderOnesRefusedWithTheirVersion) {
    struct Case {
        std::uint32_t major;
        std::uint32_t minor;
        bool accepted;
    };
    // The major number decides before the minor one: 8.0 is accepted although 0 is below 19, and
    // 6.99 is refused although 99 is above it. 7.18 and 7.19 sit on either side of the limit.
    const Case cases[] = {{7, 19, true}, {7, 31, true}, {8, 0, true}, {7, 18, false}, {6, 99, false}, {0, 0, false}};
    for (const auto& each : cases) {
        SCOPED_TRACE(std::to_string(each.major) + "." + std::to_string(each.minor));
        MountedVolume mounted(broker_, initAnswer(each.major, each.minor));
        if (each.accepted) {
            EXPECT_TRUE(mounted.volume()) << mounted.error();
        } else {
            EXPECT_EQ(mounted.error(), "Volume.VError.unsupportedBinaryInterface " + std::to_string(each.major) + "." +
                                           std::to_string(each.minor));
        }
    }
}

TEST_F(VolumeMount, AFailureAfterTheChannelWasMadeClosesItsSocketAtOnce) {
    struct Case {
        const char* name;
        MountedVolume::Settings settings;
        const char* error;
    };
    MountedVolume::Settings shortInit;
    shortInit.shortInit = true;
    MountedVolume::Settings closeAtInit;
    closeAtInit.closeAtInit = true;
    const Case cases[] = {
        {"FUSE_INIT reply too short", shortInit, "insufficientData"},
        {"FUSE side closes during FUSE_INIT", closeAtInit, "POSIX Transport endpoint is not connected"},
    };
    // The handshake is played by hand here instead of through MountedVolume, so that the test
    // still holds the FUSE end of the socket once the mount has failed and can watch it close.
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Vornex::Testing::FuseFileSystem fileSystem(each.settings);
        Testing::Making making(Testing::deviceCarrying(Foundation::UUID()));
        const XPC::Object reply = Testing::askForChannel(broker_.nextAdvertisement().get("Endpoint"));
        Vornex::Testing::FusePeer fuse(reply.get("FileHandle").dupFileDescriptor());
        const auto init = fuse.receive();
        ASSERT_TRUE(init);
        // The answer must be given before the outcome is asked for: the load is waiting for this
        // reply, and this same thread supplies it.
        fileSystem.handle(fuse, *init);
        EXPECT_EQ(making.outcome().error.find(each.error) != std::string::npos, true) << making.outcome().error;
        // Reading to the end of the stream proves that the volume closed its end. In the other
        // case the FUSE side itself hung up, so there is no end to wait for.
        if (!each.settings.closeAtInit) {
            fuse.waitForEndOfStream();
        }
    }
}

TEST_F(VolumeMount, TheUUIDIsTheFirstSixteenBytesOfTheFirstBlockHoweverTheDeviceDeliversIt) {
    struct Case {
        const char* name;
        std::uint32_t blockSize;
        std::size_t maximumReadLength;
    };
    // Block sizes 0 and 4 are too small to hold a UUID, so 16 bytes are read instead. With reads
    // of 3 bytes, five give only 15, so the loader has to go on after short reads and join the
    // pieces.
    const Case cases[] = {
        {"512-byte blocks in one read", 512, 0},
        {"block size 0 reads 16 bytes", 0, 0},
        {"block size 4 reads 16 bytes", 4, 0},
        {"the first block in reads of 3 bytes", 512, 3},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const Foundation::UUID uuid;
        MountedVolume mounted(broker_, MountedVolume::Settings(),
                              Testing::deviceCarrying(uuid, {"disk4", each.blockSize, each.maximumReadLength}));
        ASSERT_TRUE(mounted.volume()) << mounted.error();
        EXPECT_EQ(mounted.volume()->uuid(), uuid);
    }
}

TEST_F(VolumeMount, ADeviceThatEndsBeforeItsUUIDFailsTheLoadWithEIOBeforeAdvertising) {
    // Eight bytes are half a UUID, so the device ends before the sixteen are complete. The
    // descriptor is closed before the load starts, so the resource cannot depend on the caller
    // keeping it open.
    const int descriptor = Testing::deviceFile({1, 2, 3, 4, 5, 6, 7, 8}, 8);
    auto resource = FSKit::FSBlockDeviceResource::overFile(descriptor, {"disk4", 512, 0});
    ::close(descriptor);
    Testing::Making making(resource);
    // Nothing in this test answers an advertisement, so a load that got as far as offering a
    // channel would have no FUSE side to talk to. The outcome has to come from the device read
    // alone.
    EXPECT_EQ(making.outcome().error, "FSKit " + std::string(FSKit::fs_errorForPOSIXError(EIO).what()));
}

}  // namespace
}  // namespace ZKFSModule
