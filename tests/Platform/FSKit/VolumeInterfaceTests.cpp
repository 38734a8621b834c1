// The volume and file-system bases: which constructors exist, how a host
// finds a volume's optional operations, names and container status read
// while they change, the extension entry type and the test packer.

#include "Platform/FSKit/FSUnaryFileSystem.h"
#include "Platform/FSKit/FSVolume.h"
#include "Platform/FSKit/UnaryFileSystemExtension.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <type_traits>

#include "RecordingEntryPacker.h"
#include "ReplyInbox.h"

namespace {

using namespace FSKit;

// Checks the volume and file-system base classes as a host sees them. A stub volume implements the
// main interface and several optional ones and fails each request with ENOTSUP through its reply
// handler, so the tests look at casts, identity, names and status and not at file data. One test
// shares a volume and a file system between a writer thread and the test thread, and joins the
// writer before it checks the final values. Assertions at compile time cover construction and the
// extension entry type, and a last test fills a packer past its capacity.
const FSVolumeIdentifier someID(Foundation::UUID(Foundation::UUID::Bytes{1, 2, 3}));

// A volume with every operation, each refused: the host side of the
// interfaces is all these tests look at.
class EveryOperationVolume : public FSVolume,
                             public FSVolumeOpenCloseOperations,
                             public FSVolumeReadWriteOperations,
                             public FSVolumeRenameOperations,
                             public FSVolumeXattrOperations,
                             public FSVolumeAccessCheckOperations {
public:
    // Brought in on purpose: it stays protected, so it still makes no volume.
    using FSVolume::FSVolume;

    // Plain new is needed here: the inherited constructor stays protected, so std::make_shared,
    // which constructs from outside the class, would not compile. A static member has the access,
    // and the shared pointer takes ownership at once.
    static std::shared_ptr<EveryOperationVolume> make() {
        return std::shared_ptr<EveryOperationVolume>(new EveryOperationVolume(someID, FSFileName("Volume")));
    }

    // Fixed answers that no test below asserts on; they can change without affecting a result
    // here.
    std::int64_t maximumLinkCount() const override { return 1; }
    std::int64_t maximumNameLength() const override { return 255; }
    bool restrictsOwnershipChanges() const override { return false; }
    bool truncatesLongNames() const override { return false; }
    std::int64_t maximumXattrSizeInBits() const override { return 25; }
    std::int64_t maximumFileSizeInBits() const override { return 64; }
    FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override { return {}; }
    FSStatFSResult volumeStatistics() override { return FSStatFSResult("test"); }

    // The requests ignore their arguments and fail the reply before they return, without a thread
    // or queue. A null item or buffer is therefore harmless, and a handler is neither stored nor
    // left unanswered.
    void mount(FSTaskOptions, ReplyHandler<void> reply) override { refuse(reply); }
    void unmount(ReplyHandler<void> reply) override { refuse(reply); }
    void synchronize(FSSyncFlags, ReplyHandler<void> reply) override { refuse(reply); }
    void activate(FSTaskOptions, ReplyHandler<std::shared_ptr<FSItem>> reply) override { refuse(reply); }
    void deactivate(FSDeactivateOptions, ReplyHandler<void> reply) override { refuse(reply); }
    void attributes(std::shared_ptr<FSItemGetAttributesRequest>, std::shared_ptr<FSItem>,
                    ReplyHandler<std::shared_ptr<FSItemAttributes>> reply) override {
        refuse(reply);
    }
    void setAttributes(std::shared_ptr<FSItemSetAttributesRequest>, std::shared_ptr<FSItem>,
                       ReplyHandler<std::shared_ptr<FSItemAttributes>> reply) override {
        refuse(reply);
    }
    void lookupItem(FSFileName, std::shared_ptr<FSItem>, ReplyHandler<FSItemAndName> reply) override { refuse(reply); }
    void reclaimItem(std::shared_ptr<FSItem>, ReplyHandler<void> reply) override { refuse(reply); }
    void readSymbolicLink(std::shared_ptr<FSItem>, ReplyHandler<FSFileName> reply) override { refuse(reply); }
    void createItem(FSFileName, FSItemType, std::shared_ptr<FSItem>, std::shared_ptr<FSItemSetAttributesRequest>,
                    ReplyHandler<FSItemAndName> reply) override {
        refuse(reply);
    }
    void createSymbolicLink(FSFileName, std::shared_ptr<FSItem>, std::shared_ptr<FSItemSetAttributesRequest>,
                            FSFileName, ReplyHandler<FSItemAndName> reply) override {
        refuse(reply);
    }
    void createLink(std::shared_ptr<FSItem>, FSFileName, std::shared_ptr<FSItem>, ReplyHandler<FSFileName> reply) override {
        refuse(reply);
    }
    void removeItem(std::shared_ptr<FSItem>, FSFileName, std::shared_ptr<FSItem>, ReplyHandler<void> reply) override {
        refuse(reply);
    }
    void renameItem(std::shared_ptr<FSItem>, std::shared_ptr<FSItem>, FSFileName, FSFileName, std::shared_ptr<FSItem>,
                    std::shared_ptr<FSItem>, ReplyHandler<FSFileName> reply) override {
        refuse(reply);
    }
    void enumerateDirectory(std::shared_ptr<FSItem>, FSDirectoryCookie, FSDirectoryVerifier,
                            std::shared_ptr<FSItemGetAttributesRequest>, std::shared_ptr<FSDirectoryEntryPacker>,
                            ReplyHandler<FSDirectoryVerifier> reply) override {
        refuse(reply);
    }
    void openItem(std::shared_ptr<FSItem>, FSVolumeOpenModes, ReplyHandler<void> reply) override { refuse(reply); }
    void closeItem(std::shared_ptr<FSItem>, FSVolumeOpenModes, ReplyHandler<void> reply) override { refuse(reply); }
    void read(std::shared_ptr<FSItem>, std::int64_t, std::int64_t, std::shared_ptr<FSMutableFileDataBuffer>,
              ReplyHandler<std::size_t> reply) override {
        refuse(reply);
    }
    void write(Foundation::Data, std::shared_ptr<FSItem>, std::int64_t, ReplyHandler<std::size_t> reply) override {
        refuse(reply);
    }
    // Agrees with setVolumeName, which is refused below. The host-side setName, which the
    // threading test calls, is a separate path and still changes the name.
    bool isVolumeRenameInhibited() const override { return true; }
    void setVolumeName(FSFileName, ReplyHandler<FSFileName> reply) override { refuse(reply); }
    void xattrs(std::shared_ptr<FSItem>, ReplyHandler<std::vector<FSFileName>> reply) override { refuse(reply); }
    void xattr(FSFileName, std::shared_ptr<FSItem>, ReplyHandler<Foundation::Data> reply) override { refuse(reply); }
    void setXattr(FSFileName, std::optional<Foundation::Data>, std::shared_ptr<FSItem>, FSSetXattrPolicy,
                  ReplyHandler<void> reply) override {
        refuse(reply);
    }
    void checkAccess(std::shared_ptr<FSItem>, FSAccessMask, ReplyHandler<bool> reply) override { refuse(reply); }

private:
    // T is deduced from the handler, so one body serves replies of any result type, void included:
    // a failure carries no value of type T.
    template <class T>
    static void refuse(const ReplyHandler<T>& reply) {
        reply.fail(fs_errorForPOSIXError(ENOTSUP));
    }
};


// The base initialiser makes no volume from outside, even when brought in.
static_assert(!std::is_constructible_v<EveryOperationVolume, FSVolumeIdentifier, FSFileName>);
// The trait judges access from an unrelated context, where a protected constructor counts as
// absent. That is why both assertions hold although make() can construct the derived class.
static_assert(!std::is_constructible_v<FSVolume, FSVolumeIdentifier, FSFileName>);

TEST(VolumeInterfaces, AHostFindsTheOptionalOperationsAVolumeHas) {
    // Held as the plain base, so the optional interfaces have to be discovered at run time, as a
    // host would do it.
    const std::shared_ptr<FSVolume> volume = EveryOperationVolume::make();
    // The optional interfaces are sibling bases of FSVolume, so this is a cast across the object.
    // It needs dynamic_cast, which yields null when a volume lacks the interface.
    EXPECT_NE(dynamic_cast<FSVolumeXattrOperations*>(volume.get()), nullptr);
    EXPECT_NE(dynamic_cast<FSVolumeAccessCheckOperations*>(volume.get()), nullptr);
    EXPECT_EQ(volume->volumeID(), someID);

    Vornex::Testing::ReplyInbox<std::size_t> reads;
    // The reference form throws std::bad_cast instead of giving null, so a missing interface would
    // fail the test here and never reach a null call.
    dynamic_cast<FSVolumeReadWriteOperations&>(*volume).read(nullptr, 0, 10, FSMutableFileDataBuffer::make(10),
                                                             reads.handler("read"));
    const auto outcome = reads.take();
    // These two must be ASSERTs: the lines after them dereference the outcome and then its
    // failure.
    ASSERT_TRUE(outcome);
    ASSERT_NE(outcome->failureValue(), nullptr);
    // The expected error comes from a second call with ENOTSUP, so two errors made for one code
    // have to compare equal.
    EXPECT_EQ(*outcome->failureValue(), fs_errorForPOSIXError(ENOTSUP));
}

TEST(VolumeInterfaces, TheNameAndTheContainerStatusMayBeReadWhileTheyChange) {
    const auto volume = EveryOperationVolume::make();
    // A minimal file system whose methods are there to make it complete; this test uses just the
    // container status kept by the base.
    struct FileSystem : FSUnaryFileSystem {
        void probeResource(std::shared_ptr<FSResource>, ReplyHandler<FSProbeResult> reply) override {
            reply.succeed(FSProbeResult::notUsable());
        }
        void loadResource(std::shared_ptr<FSResource>, FSTaskOptions, ReplyHandler<std::shared_ptr<FSVolume>> reply) override {
            reply.fail(fs_errorForPOSIXError(ENOTSUP));
        }
        void unloadResource(std::shared_ptr<FSResource>, FSTaskOptions, ReplyHandler<void> reply) override {
            reply.succeed();
        }
    } fileSystem;
    EXPECT_EQ(fileSystem.containerStatus(), FSContainerStatus::notReady());

    // The lambda captures the volume and the file system by reference, so the thread has to be
    // joined before either goes out of scope.
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) {
            // The two names differ in length and content, so a mixture of them would match none of
            // the accepted names. The last round has i = 999, which is odd, and so leaves "Odd"
            // and notReady behind.
            volume->setName(FSFileName(i % 2 == 0 ? "Even name" : "Odd"));
            fileSystem.setContainerStatus(i % 2 == 0 ? FSContainerStatus::ready() : FSContainerStatus::notReady());
        }
    });
    for (int i = 0; i < 1000; ++i) {
        // Read once into a local: three separate calls in the comparison could each see a
        // different name and fail without cause. "Volume" is accepted because the writer may not
        // have stored anything yet.
        const FSFileName name = volume->name();
        EXPECT_TRUE(name == FSFileName("Volume") || name == FSFileName("Even name") || name == FSFileName("Odd"));
        (void)fileSystem.containerStatus();
    }
    // The join orders all the writer's stores before the checks below, which makes the final
    // values certain.
    writer.join();
    EXPECT_EQ(volume->name(), FSFileName("Odd"));
    EXPECT_EQ(fileSystem.containerStatus(), FSContainerStatus::notReady());
}

// Used for its type alone. The empty bodies drop their replies, so a caller waiting for an answer
// would wait in vain.
struct SomeFileSystem : FSUnaryFileSystem {
    void probeResource(std::shared_ptr<FSResource>, ReplyHandler<FSProbeResult>) override {}
    void loadResource(std::shared_ptr<FSResource>, FSTaskOptions, ReplyHandler<std::shared_ptr<FSVolume>>) override {}
    void unloadResource(std::shared_ptr<FSResource>, FSTaskOptions, ReplyHandler<void>) override {}
};
struct SomeExtension {
    std::shared_ptr<SomeFileSystem> fileSystem = std::make_shared<SomeFileSystem>();
};
struct NotAnExtension {
    std::shared_ptr<FSVolume> fileSystem;
};
static_assert(UnaryFileSystemExtension<SomeExtension>);
// The member has the expected name but points to a volume, so the check must look at the type
// behind the pointer and not just at the name.
static_assert(!UnaryFileSystemExtension<NotAnExtension>);

TEST(RecordingEntryPacker, KeepsTheEntriesThatFitAndRefusesTheNext) {
    // Room for one entry: "a" is kept, and "b" is turned away and recorded among the refused.
    Vornex::Testing::RecordingEntryPacker packer(1);
    FSItemAttributes attributes;
    attributes.setSize(12);
    EXPECT_TRUE(packer.packEntry(FSFileName("a"), FSItemType::file, FSItemID{6}, 24, &attributes));
    // Null attributes are a valid argument; the refusal comes from the capacity.
    EXPECT_FALSE(packer.packEntry(FSFileName("b"), FSItemType::directory, FSItemID{7}, 48, nullptr));
    const auto entries = packer.entries();
    // Stops the test on an empty list, where front() would be undefined.
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = entries.front();
    EXPECT_EQ(entry.name, FSFileName("a"));
    EXPECT_EQ(entry.itemID, FSItemID{6});
    // The cookie is the fourth argument of packEntry, kept as passed: 24 for "a", while the 48 of
    // "b" never enters the list.
    EXPECT_EQ(entry.nextCookie, 24u);
    ASSERT_TRUE(entry.attributes);
    EXPECT_EQ(entry.attributes->size(), 12u);
    ASSERT_EQ(packer.refused().size(), 1u);
    EXPECT_EQ(packer.refused().front().name, FSFileName("b"));
}

}  // namespace
