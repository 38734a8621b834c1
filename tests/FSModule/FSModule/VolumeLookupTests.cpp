// Lookup and reclaim on a volume mounted in this process, and the request
// pattern's refusals (another item class, item id 0, a name holding a zero
// byte) that send nothing.

#include <gtest/gtest.h>

#include "Platform/Logging/CapturingSink.h"
#include "VolumeFixture.h"
#include "tests/support/QuiescentExit.h"

namespace ZKFSModule {
namespace {

using Testing::MountedVolume;
using Vornex::Testing::FuseRequest;
using namespace ZKChannel;

// Errors made by the module carry the prefix "FSKit ", while errors from a FUSE reply carry "POSIX
// ". Comparing with this form therefore also shows where a failure arose.
const auto posix = Testing::hostError;
using Testing::ForeignItem;

// Every test starts with the root activated once and two nodes below node 1: "file" as node 4 and
// "directory" as node 6. Requests queue up in the order they were sent, so a test must take those
// it does not check with next() before it looks at a later one.
class VolumeLookup : public Testing::VolumeFixture {
protected:
    // The base runs first because it mounts the volume whose file system is filled here.
    void SetUp() override {
        VolumeFixture::SetUp();
        fileAttributes_.size = 10;
        // The mode holds the regular-file bits (0100000) and the permissions 0644; the module
        // reports them apart, as a type and a mode.
        fileAttributes_.mode = 0100644;
        fileAttributes_.nlink = 1;
        fileSystem().add(1, "file", 4, fileAttributes_);
        fileSystem().add(1, "directory", 6, {.mode = 040755});
    }

    // Runs a reclaim that has to succeed. The requests it causes stay queued for the caller to
    // take.
    void reclaim(std::shared_ptr<FSKit::FSItem> item) {
        EXPECT_EQ(failureOf([&]() { return volume().reclaimItem(item); }), "");
    }

    // Kept as a member so that a test can copy it, change one field and hand the copy to
    // setAttributes().
    ZKChannel::fuse_attr fileAttributes_{};
};

TEST_F(VolumeLookup, ANewNodeBecomesAnItemNamedAfterTheLookupInsideItsDirectory) {
    auto file = lookup("file");
    ASSERT_TRUE(file);
    const auto request = next();
    EXPECT_EQ(request.opcode(), FUSE_LOOKUP.rawValue);
    EXPECT_EQ(request.header.nodeid, 1u);
    EXPECT_EQ(request.header.uid + request.header.gid + request.header.pid, 0u);
    EXPECT_EQ(request.body.size(), 5u) << "the name and one zero byte";
    EXPECT_EQ(Vornex::Testing::FuseFileSystem::nameIn(request), "file");

    // Item ids lie one above node ids: node 4 is item 5, just as the root's node 1 is item 2.
    EXPECT_EQ(file->fileID(), FSKit::FSItemID{5});
    EXPECT_EQ(file->attributes->parentID(), FSKit::FSItemID::rootDirectory);
    EXPECT_EQ(file->attributes->size(), 10u);
    EXPECT_EQ(file->attributes->type(), FSKit::FSItemType::file);
    Concurrency::runBlocking([&]() -> Concurrency::Task<void> {
        // The name is read while a reading lock on the item is held; the attributes above are read
        // without one.
        co_await Item::withLocks({Item::LockStateConstraint::reading(file)}, [&]() -> Concurrency::Task<void> {
            EXPECT_EQ(file->debugName(), FSKit::FSFileName("file"));
            co_return;
        });
    });
}

TEST_F(VolumeLookup, ANodeSeenBeforeIsTheSameItemUnrefreshedAndItsLookupsGoBackInOneForget) {
    auto first = lookup("file");
    auto changed = fileAttributes_;
    changed.size = 20;
    fileSystem().setAttributes(4, changed);
    auto second = lookup("file");
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->attributes->size(), 10u) << "attributes as the first reply set them";
    // Takes both lookup requests, so that the next one is the forget. The second lookup did go to
    // the FUSE process although the item was known.
    next();
    next();

    reclaim(first);
    const auto forget = next();
    EXPECT_EQ(forget.opcode(), FUSE_FORGET.rawValue);
    EXPECT_EQ(forget.header.nodeid, 4u);
    // One forget returns the whole count: two lookups of node 4 give nlookup 2, which brings the
    // file system's own count to 0.
    EXPECT_EQ(forget.record<fuse_forget_in>().nlookup, 2u);
    EXPECT_EQ(first->state, Item::State::reclaimed);
    EXPECT_EQ(fileSystem().references(4), 0);

    // Known again, it is a new object with one lookup.
    auto third = lookup("file");
    // The test still holds the first item, so its address cannot have been reused and the
    // comparison does tell two objects apart.
    EXPECT_NE(third, first);
    EXPECT_EQ(third->state, Item::State::active);
}

TEST_F(VolumeLookup, TheAnswerCarriesTheAttributesOfItsOwnReplySoTheHostNeedNotAsk) {
    // Calls the volume directly because the fixture's lookup() returns just the item and drops the
    // attributes that came with it.
    auto lookupItem = [&] {
        return Concurrency::runBlocking([&]() { return volume().lookupItem(FSKit::FSFileName("file"), root_); });
    };
    const auto first = lookupItem();
    EXPECT_EQ(next().opcode(), FUSE_LOOKUP.rawValue);
    expectNothingSent();
    auto item = std::dynamic_pointer_cast<Item>(first.item);
    ASSERT_TRUE(item);
    ASSERT_TRUE(first.attributes);
    // This compares pointers, not contents. Were the object shared, the item and the host could
    // not show different sizes, as they do below (10 and 20).
    EXPECT_NE(first.attributes, item->attributes) << "an object of the host's own";
    EXPECT_EQ(first.attributes->fileID(), FSKit::FSItemID{5});
    EXPECT_EQ(first.attributes->parentID(), FSKit::FSItemID::rootDirectory);
    EXPECT_EQ(first.attributes->type(), FSKit::FSItemType::file);
    // The file type bits are gone: 0100644 in the reply becomes 0644 here.
    EXPECT_EQ(first.attributes->mode(), 0644u);
    EXPECT_EQ(first.attributes->size(), 10u);
    EXPECT_EQ(first.attributes->linkCount(), 1u);

    // A node already in the store keeps its first reply's attributes, but
    // the host is told what the FUSE process says now.
    auto changed = fileAttributes_;
    changed.size = 20;
    fileSystem().setAttributes(4, changed);
    const auto second = lookupItem();
    next();
    EXPECT_EQ(second.item, first.item);
    ASSERT_TRUE(second.attributes);
    EXPECT_EQ(second.attributes->size(), 20u);
    EXPECT_EQ(item->attributes->size(), 10u);
    expectNothingSent();
}

TEST_F(VolumeLookup, ReclaimingTheRootForgetsNodeOneWithItsActivationsAndLookups) {
    auto again = Concurrency::runBlocking([&]() { return volume().activate({}); });
    ASSERT_EQ(again, root_);
    reclaim(root_);
    const auto forget = next();
    EXPECT_EQ(forget.opcode(), FUSE_FORGET.rawValue);
    EXPECT_EQ(forget.header.nodeid, 1u);
    // SetUp activated the root once and this test did so again, which makes 2. Activation sends no
    // request of its own, so the forget is the first one in the queue.
    EXPECT_EQ(forget.record<fuse_forget_in>().nlookup, 2u);
}

TEST_F(VolumeLookup, FailuresOfTheFuseProcessReachTheCallerAndMakeNoItem) {
    // One byte less than the record needs, so decoding the reply fails rather than the request.
    Vornex::Testing::Bytes shortEntry(sizeof(fuse_entry_out) - 1);
    fileSystem().answerLookupWith("short", shortEntry);
    EXPECT_EQ(failureOf([&]() { return volume().lookupItem(FSKit::FSFileName("missing"), root_); }),
              "POSIX " + std::string(std::strerror(ENOENT)));
    EXPECT_EQ(failureOf([&]() { return volume().lookupItem(FSKit::FSFileName("short"), root_); }),
              "other insufficientData");
    // Nothing entered the store: reclaiming the root forgets only its activation.
    reclaim(root_);
    // The requests for "missing" and "short" were sent and come before the forget.
    next();
    next();
    EXPECT_EQ(next().record<fuse_forget_in>().nlookup, 1u);
}

TEST_F(VolumeLookup, RequestsThatCannotBeSentFailWithoutSendingAnything) {
    // 0xFFFFFFFF is FUSE's unknown inode: an item id 0, which names no node.
    fileSystem().answerLookup("unknown", 0xFFFFFFFF);
    auto unknown = lookup("unknown");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->fileID(), FSKit::FSItemID::invalid);
    next();

    // The length is given because a string built from the literal alone would end at the zero
    // byte, as "a".
    const std::string zeroInside("a\0b", 3);
    struct Case {
        const char* name;
        // A function rather than a started task, so that each lookup runs inside the loop, under
        // its own trace.
        std::function<Concurrency::Task<FSKit::FSItemAndName>()> lookup;
        std::string error;
    };
    const Case cases[] = {
        {"directory of another class",
         [&] { return volume().lookupItem(FSKit::FSFileName("file"), std::make_shared<ForeignItem>()); }, posix(EIO)},
        {"directory with item id 0", [&] { return volume().lookupItem(FSKit::FSFileName("file"), unknown); },
         posix(EIO)},
        {"name with a zero byte", [&] { return volume().lookupItem(FSKit::FSFileName(zeroInside), root_); },
         posix(EINVAL)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(failureOf(each.lookup), each.error);
    }
    EXPECT_EQ(failureOf([&]() { return volume().reclaimItem(std::make_shared<ForeignItem>()); }), posix(EIO));
    expectNothingSent();

    // The item id 0 leaves the store, but no FUSE_FORGET can name it.
    EXPECT_EQ(failureOf([&]() { return volume().reclaimItem(unknown); }), posix(EIO));
    // The error does not mean that nothing happened: the item is already reclaimed when the call
    // fails with EIO.
    EXPECT_EQ(unknown->state, Item::State::reclaimed);
    expectNothingSent();
}

TEST_F(VolumeLookup, ReclaimingAnItemWithAnOpenHandleReleasesItFirst) {
    Logging::CapturingSink log;
    struct Case {
        const char* name;
        std::uint32_t opcode;
    };
    // Files and directories are released with different opcodes, so both kinds are run through the
    // same steps.
    for (const auto& [name, opcode] : {Case{"file", FUSE_RELEASE.rawValue}, Case{"directory", FUSE_RELEASEDIR.rawValue}}) {
        SCOPED_TRACE(name);
        auto item = lookup(name);
        next();
        // The handle is planted without an open request, which keeps the queue free of one. Its 77
        // and 2 must come back as fh and flags in the release.
        item->setFh(std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::read, 77, 2, 0));
        reclaim(item);
        EXPECT_TRUE(log.contains(Logging::Level::error, "Reclaim item <private> with open file handle"));
        const auto release = next();
        EXPECT_EQ(release.opcode(), opcode);
        EXPECT_EQ(release.record<fuse_release_in>().fh, 77u);
        EXPECT_EQ(release.record<fuse_release_in>().flags, 2u);
        // The release has to precede the forget, since it still refers to the node that the forget
        // gives up.
        EXPECT_EQ(next().opcode(), FUSE_FORGET.rawValue);
        EXPECT_FALSE(item->fh());
    }
}

// The same nodes as in VolumeLookup, but with a FUSE process that fails the release of a handle.
class VolumeLookupWithFailingRelease : public VolumeLookup {
protected:
    MountedVolume::Settings settings() override {
        MountedVolume::Settings settings;
        settings.failRelease = true;
        return settings;
    }
};

TEST_F(VolumeLookupWithFailingRelease, AFailedReleaseIsLoggedAndTheReclaimGoesOn) {
    Logging::CapturingSink log;
    auto file = lookup("file");
    next();
    file->setFh(std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::write, 9, 1, 0));
    // The helper expects success, so the failed release must not reach the caller; it shows up in
    // the log alone. The handle is dropped all the same.
    reclaim(file);
    EXPECT_TRUE(log.contains(Logging::Level::error, "Failed to release file handle of item <private>: <private>"));
    EXPECT_EQ(next().opcode(), FUSE_RELEASE.rawValue);
    EXPECT_EQ(next().opcode(), FUSE_FORGET.rawValue);
    EXPECT_FALSE(file->fh());
    EXPECT_EQ(file->state, Item::State::reclaimed);
}

using VolumeLookupDeathTest = VolumeLookup;

TEST_F(VolumeLookupDeathTest, ReclaimingAnItemThatIsNotInTheStoreStopsTheProcess) {
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork, which would carry over the calling thread but none of the others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto file = lookup("file");
    next();
    reclaim(file);
    // The statement runs in the child, so the changed logging setting does not reach later tests
    // in this process.
    EXPECT_DEATH(
        {
            Logging::setPrivateDataEnabled(true);
            (void)failureOf([&]() { return volume().reclaimItem(file); });
        },
        "Item not found in store");
}

}  // namespace
}  // namespace ZKFSModule
