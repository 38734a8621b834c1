// Creating, linking, removing and renaming items, and renaming the volume, on
// a volume mounted in this process: the requests as the FUSE process reads
// them, and what the items and the store hold afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Logging/CapturingSink.h"
#include "VolumeFixture.h"
#include "tests/support/Mailbox.h"
#include "tests/support/ReplyInbox.h"

namespace ZKFSModule {
namespace {

using Testing::ForeignItem;
using Testing::hostError;
using Testing::replyError;
using Vornex::Testing::FuseFileSystem;
using namespace ZKChannel;

// Without a mode the request still exists but asks for nothing, which differs from passing no
// request at all. Each call makes a new object, because the volume marks in it which attributes it
// consumed.
std::shared_ptr<FSKit::FSItemSetAttributesRequest> withMode(std::optional<std::uint32_t> mode) {
    auto request = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    if (mode) {
        request->setMode(*mode);
    }
    return request;
}

// The node number the file system gives to the first item a test creates; later creations count up
// from it.
constexpr std::uint64_t firstNode = FuseFileSystem::firstNewNode;
// The file system's handles count from 1.
constexpr std::uint64_t firstHandle = 1;

// Starts each test with a regular file (node 4), a directory (node 6) and a symbolic link (node 7)
// in the root, node 1. Requests queue up in the order they were sent, so a test has to take each
// one with next() before it can look at a later one. A request left behind turns up in the
// following next() or fails expectNothingSent().
class VolumeNames : public Testing::VolumeFixture {
protected:
    void SetUp() override {
        // The base runs first because the lines below already use its file system.
        VolumeFixture::SetUp();
        fileSystem().add(1, "file", 4, {.size = 10, .mode = 0100644, .nlink = 1});
        fileSystem().add(1, "directory", 6, {.mode = 040755, .nlink = 2});
        fileSystem().add(1, "link", 7, {.mode = 0120777, .nlink = 1});
    }

    /// The item `name` names in `directory`, its FUSE_LOOKUP taken.
    std::shared_ptr<Item> lookup(const char* name, std::shared_ptr<FSKit::FSItem> directory = nullptr) {
        // The qualified name is needed: this method hides the base's lookup, and an unqualified
        // call would call itself.
        auto found = VolumeFixture::lookup(name, std::move(directory));
        next();
        return found;
    }

    // Creates in the root only and leaves the requests it caused in the queue for the test to
    // take. The default attributes are built anew for each call, so no two creations share a
    // request object. The result is null if the volume answers with an item of another class.
    std::shared_ptr<Item> create(const char* name, FSKit::FSItemType type,
                                 std::shared_ptr<FSKit::FSItemSetAttributesRequest> attributes = withMode(0600)) {
        auto made = Concurrency::runBlocking(
            [&]() { return volume().createItem(FSKit::FSFileName(name), type, root_, attributes); });
        EXPECT_EQ(made.name, FSKit::FSFileName(name));
        return std::dynamic_pointer_cast<Item>(made.item);
    }

    /// The lookups the store counts for `item`: what reclaiming it forgets.
    std::uint64_t lookupsOf(std::shared_ptr<Item> item) {
        // Reclaiming ends the item's use, so this has to be a test's last step with it. Earlier
        // requests must have been taken too, or next() would return one of them instead of the
        // FUSE_FORGET.
        EXPECT_EQ(failureOf([&]() { return volume().reclaimItem(item); }), "");
        const auto forget = next();
        EXPECT_EQ(forget.opcode(), FUSE_FORGET.rawValue);
        return forget.record<fuse_forget_in>().nlookup;
    }

    // The name is read under the item's read lock, taken through the same withLocks constraints as
    // other item state. Blocking until the task is done keeps the captured references valid.
    std::optional<FSKit::FSFileName> debugNameOf(const std::shared_ptr<Item>& item) {
        return Concurrency::runBlocking([&]() -> Concurrency::Task<std::optional<FSKit::FSFileName>> {
            co_return co_await Item::withLocks({Item::LockStateConstraint::reading(item)},
                                               [&]() -> Concurrency::Task<std::optional<FSKit::FSFileName>> {
                                                   co_return item->debugName();
                                               });
        });
    }
};

TEST_F(VolumeNames, ARegularFileIsCreatedThenGivenItsAttributesThroughTheCreateHandleThenReleased) {
    auto attributes = withMode(0600);
    auto file = create("new", FSKit::FSItemType::file, attributes);
    ASSERT_TRUE(file);

    const auto created = next();
    EXPECT_EQ(created.opcode(), FUSE_CREATE.rawValue);
    EXPECT_EQ(created.header.nodeid, 1u);
    const auto in = created.record<fuse_create_in>();
    // The release below carries 0x202, which is this value without its 0x800 bit.
    EXPECT_EQ(in.flags, 0xA02u);
    EXPECT_EQ(in.mode, 0600u);
    EXPECT_EQ(in.umask + in.padding, 0u);
    EXPECT_EQ(FuseFileSystem::nameIn(created, sizeof(in)), "new");
    // Three letters and the closing zero byte follow the fixed record, and nothing else.
    EXPECT_EQ(created.body.size(), sizeof(in) + 4);

    const auto changed = next();
    EXPECT_EQ(changed.opcode(), FUSE_SETATTR.rawValue);
    EXPECT_EQ(changed.header.nodeid, firstNode);
    const auto setattr = changed.record<fuse_setattr_in>();
    // The handle bit tells the FUSE process that fh is filled in, so the change goes through the
    // handle the create just opened.
    EXPECT_EQ(setattr.valid, FATTR_FH | FATTR_MODE);
    EXPECT_EQ(setattr.fh, firstHandle);
    EXPECT_EQ(setattr.mode, 0600u);
    // The mark tells the caller that the mode was applied. It stays unset when the attribute step
    // is skipped, as in the test of a node already in the store.
    EXPECT_TRUE(attributes->wasAttributeConsumed(FSKit::FSItemAttribute::mode));

    const auto released = next();
    EXPECT_EQ(released.opcode(), FUSE_RELEASE.rawValue);
    EXPECT_EQ(released.header.nodeid, firstNode);
    const auto release = released.record<fuse_release_in>();
    EXPECT_EQ(release.fh, firstHandle);
    EXPECT_EQ(release.flags, 0x202u);
    EXPECT_EQ(release.release_flags + release.lock_owner, 0u);
    // Counted by the file system itself: the create opened one handle and the release closed it.
    EXPECT_EQ(fileSystem().openHandles(), 0u);
    expectNothingSent();

    // Host item numbers are the FUSE node number plus one, so the first new node shows up as
    // firstNode + 1.
    EXPECT_EQ(file->fileID(), FSKit::FSItemID{firstNode + 1});
    EXPECT_EQ(file->attributes->parentID(), FSKit::FSItemID::rootDirectory);
    EXPECT_EQ(file->attributes->type(), FSKit::FSItemType::file);
    EXPECT_EQ(file->attributes->mode(), 0600u);
    EXPECT_FALSE(file->fh()) << "the create handle is the call's own";
    EXPECT_EQ(debugNameOf(file), FSKit::FSFileName("new"));
    // The create's reply is itself an entry and counts as one lookup, with no FUSE_LOOKUP sent.
    EXPECT_EQ(lookupsOf(file), 1u);
}

TEST_F(VolumeNames, EveryCreationAnswersWithTheAttributesOfItsLastReply) {
    // A new file's come from its attribute step, a symbolic link's from its
    // entry, an existing node's from the create's entry: never a FUSE_GETATTR.
    const auto file = Concurrency::runBlocking(
        [&]() { return volume().createItem(FSKit::FSFileName("new"), FSKit::FSItemType::file, root_, withMode(0600)); });
    EXPECT_EQ(next().opcode(), FUSE_CREATE.rawValue);
    EXPECT_EQ(next().opcode(), FUSE_SETATTR.rawValue);
    EXPECT_EQ(next().opcode(), FUSE_RELEASE.rawValue);
    expectNothingSent();
    ASSERT_TRUE(file.attributes);
    EXPECT_EQ(file.attributes->fileID(), FSKit::FSItemID{firstNode + 1});
    EXPECT_EQ(file.attributes->type(), FSKit::FSItemType::file);
    EXPECT_EQ(file.attributes->mode(), 0600u) << "as the attribute step left it";

    const auto link = Concurrency::runBlocking([&]() {
        return volume().createSymbolicLink(FSKit::FSFileName("symbolic"), root_, withMode(0600), FSKit::FSFileName("new"));
    });
    // A symbolic link takes a single request: the mode passed above causes no attribute step.
    EXPECT_EQ(next().opcode(), FUSE_SYMLINK.rawValue);
    expectNothingSent();
    ASSERT_TRUE(link.attributes);
    EXPECT_EQ(link.attributes->type(), FSKit::FSItemType::symlink);
    EXPECT_EQ(link.attributes->parentID(), FSKit::FSItemID::rootDirectory);

    auto known = lookup("file");
    // The reply names node 4, which the store already knows, but gives it size 3 and two links
    // where the lookup saw size 10 and one link. Those differences show below which of the two the
    // answer's attributes came from.
    fuse_entry_out entry{};
    entry.nodeid = 4;
    entry.attr = {.ino = 4, .size = 3, .mode = 0100600, .nlink = 2};
    fuse_open_out open{};
    open.fh = 77;
    // The script replaces the file system's own answer to the next FUSE_CREATE. The order counts:
    // the entry comes first and the open record follows it directly, as in a real create reply.
    fileSystem().scriptNext(FUSE_CREATE.rawValue,
                            Vornex::Testing::concat({Vornex::Testing::bytesOf(entry), Vornex::Testing::bytesOf(open)}));
    const auto again = Concurrency::runBlocking(
        [&]() { return volume().createItem(FSKit::FSFileName("again"), FSKit::FSItemType::file, root_, withMode(0600)); });
    EXPECT_EQ(next().opcode(), FUSE_CREATE.rawValue);
    EXPECT_EQ(next().opcode(), FUSE_RELEASE.rawValue);
    expectNothingSent();
    // The volume answers with the very item the lookup returned, not with a second one for the
    // same node.
    EXPECT_EQ(again.item, known);
    ASSERT_TRUE(again.attributes);
    EXPECT_EQ(again.attributes->linkCount(), 2u);
    EXPECT_EQ(again.attributes->size(), 3u);
}

TEST_F(VolumeNames, ADirectoryIsMadeWithMode0755UnlessGivenOneAndNeedsNoRelease) {
    // A request with no mode. The default 0755 goes into the FUSE_MKDIR only; the attribute step
    // still follows, with no bits set, because the caller asked for no change.
    auto directory = create("new", FSKit::FSItemType::directory, withMode(std::nullopt));
    ASSERT_TRUE(directory);
    const auto made = next();
    EXPECT_EQ(made.opcode(), FUSE_MKDIR.rawValue);
    const auto in = made.record<fuse_mkdir_in>();
    EXPECT_EQ(in.mode, 0755u);
    EXPECT_EQ(in.umask, 0u);
    EXPECT_EQ(FuseFileSystem::nameIn(made, sizeof(in)), "new");
    const auto changed = next();
    EXPECT_EQ(changed.opcode(), FUSE_SETATTR.rawValue);
    EXPECT_EQ(changed.header.nodeid, firstNode);
    EXPECT_EQ(changed.record<fuse_setattr_in>().valid, 0u) << "no handle, nothing asked for";
    // A directory's creation opens no handle, so no FUSE_RELEASE may follow the attribute step.
    expectNothingSent();
    EXPECT_EQ(directory->attributes->type(), FSKit::FSItemType::directory);
}

TEST_F(VolumeNames, OtherNodesAreMadeWithTheFileTypeBitsOfTheirType) {
    struct Case {
        FSKit::FSItemType type;
        std::optional<std::uint32_t> mode;
        std::uint32_t sent;
    };
    // Worked through for the fifo given 0100644: the permission bits 0644 are kept, the type bits
    // 0100000 are dropped and the fifo's 0010000 is added, giving 0010644. A fifo without a mode
    // starts from 0755 and becomes 0010755.
    const Case cases[] = {
        {FSKit::FSItemType::fifo, 0640, 0010640},
        {FSKit::FSItemType::fifo, std::nullopt, 0010755},
        {FSKit::FSItemType::charDevice, 0600, 0020600},
        {FSKit::FSItemType::blockDevice, 0600, 0060600},
        {FSKit::FSItemType::socket, 0777, 0140777},
        // Permission bits only: type bits in the request give way to the type's.
        {FSKit::FSItemType::fifo, 0100644, 0010644},
        // No file-type bits to add: the mode goes as it is.
        {FSKit::FSItemType::unknown, 0640, 0640},
        {FSKit::FSItemType::symlink, 0640, 0640},
    };
    int index = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(index);
        // The nodes made in earlier passes are still in the root, so each case needs a name of its
        // own.
        const std::string name = "node" + std::to_string(index++);
        auto node = create(name.c_str(), each.type, withMode(each.mode));
        ASSERT_TRUE(node);
        const auto made = next();
        // A symbolic link asked for through createItem goes out as a FUSE_MKNOD as well;
        // FUSE_SYMLINK comes only from createSymbolicLink, which has the target to send.
        EXPECT_EQ(made.opcode(), FUSE_MKNOD.rawValue);
        const auto in = made.record<fuse_mknod_in>();
        EXPECT_EQ(in.mode, each.sent);
        EXPECT_EQ(in.rdev + in.umask + in.padding, 0u);
        EXPECT_EQ(FuseFileSystem::nameIn(made, sizeof(in)), name);
        // Taken on every pass, or the next case would find this request where it expects its
        // FUSE_MKNOD.
        EXPECT_EQ(next().opcode(), FUSE_SETATTR.rawValue);
        // Those two types are sent without type bits, so the FUSE process cannot know which type
        // was meant and the node's type is not compared.
        if (each.type != FSKit::FSItemType::unknown && each.type != FSKit::FSItemType::symlink) {
            EXPECT_EQ(node->attributes->type(), each.type) << "the FUSE process made the type asked for";
        }
    }
    expectNothingSent();
}

TEST_F(VolumeNames, ACreateThatAnswersANodeAlreadyInTheStoreSkipsTheAttributesButStillReleases) {
    auto file = lookup("file");
    // The FUSE process answers with the node the store has (a hard link's
    // node, say).
    fuse_entry_out entry{};
    entry.nodeid = 4;
    entry.attr = {.ino = 4, .mode = 0100600, .nlink = 2};
    fuse_open_out open{};
    // Far from the file system's own handles, which count from 1, so a release with 77 must have
    // taken its handle from this reply.
    open.fh = 77;
    fileSystem().scriptNext(FUSE_CREATE.rawValue,
                            Vornex::Testing::concat({Vornex::Testing::bytesOf(entry), Vornex::Testing::bytesOf(open)}));
    // Kept in a variable so the test can look afterwards at whether the volume used it.
    auto attributes = withMode(0600);
    auto again = create("again", FSKit::FSItemType::file, attributes);
    EXPECT_EQ(again, file);
    EXPECT_EQ(next().opcode(), FUSE_CREATE.rawValue);
    const auto released = next();
    EXPECT_EQ(released.opcode(), FUSE_RELEASE.rawValue);
    // The create opened a handle even though the node was known, so it has to be given back under
    // the node from the reply, or it would stay open in the FUSE process.
    EXPECT_EQ(released.header.nodeid, 4u);
    EXPECT_EQ(released.record<fuse_release_in>().fh, 77u);
    expectNothingSent();
    EXPECT_FALSE(attributes->wasAttributeConsumed(FSKit::FSItemAttribute::mode));
    // The reply says 0600, but the stored item keeps the 0644 and the name its lookup gave it.
    EXPECT_EQ(file->attributes->mode(), 0644u) << "not refreshed";
    EXPECT_EQ(debugNameOf(file), FSKit::FSFileName("file"));
    // One for the lookup and one for the create's entry. Counting only the first would leave the
    // FUSE process holding a reference after the reclaim.
    EXPECT_EQ(lookupsOf(file), 2u);
}

TEST_F(VolumeNames, TheCreateHandleIsReleasedWhenALaterStepFails) {
    Logging::CapturingSink log;
    struct Case {
        const char* name;
        int attributeError;
        int releaseError;
        std::string error;
    };
    const Case cases[] = {
        {"attribute step fails", EACCES, 0, replyError(EACCES)},
        {"release fails", 0, EBADF, replyError(EBADF)},
        {"both fail: the attribute step's error", EACCES, EBADF, replyError(EACCES)},
    };
    // Each pass creates another file and so opens the next handle: 1, 2, then 3, whether or not
    // the release before it succeeded.
    std::uint64_t handle = firstHandle;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // An error of 0 means the step is not scripted and the file system answers as usual. Reply
        // errors are negative on the wire, hence the minus sign.
        if (each.attributeError != 0) {
            fileSystem().scriptNext(FUSE_SETATTR.rawValue, {}, -each.attributeError);
        }
        if (each.releaseError != 0) {
            fileSystem().scriptNext(FUSE_RELEASE.rawValue, {}, -each.releaseError);
        }
        EXPECT_EQ(failureOf([&]() {
                      return volume().createItem(FSKit::FSFileName(each.name), FSKit::FSItemType::file, root_,
                                                 withMode(0600));
                  }),
                  each.error);
        EXPECT_EQ(next().opcode(), FUSE_CREATE.rawValue);
        EXPECT_EQ(next().opcode(), FUSE_SETATTR.rawValue);
        const auto released = next();
        // Sent in all three cases: a failed attribute step must not leave the handle open.
        EXPECT_EQ(released.opcode(), FUSE_RELEASE.rawValue);
        EXPECT_EQ(released.record<fuse_release_in>().fh, handle++);
        EXPECT_EQ(released.record<fuse_release_in>().flags, 0x202u);
    }
    // The failed release is reported in the log too, with the node number readable and the file
    // name masked. In the case where both steps fail, the caller hears only of the attribute step.
    EXPECT_TRUE(log.contains(Logging::Level::error, "Failed to release file handle of new node 1002: <private>"));
    expectNothingSent();
}

TEST_F(VolumeNames, ASymbolicLinkIsMadeFromItsTwoNamesAndReadsBackExactlyTheReplysBytes) {
    auto made = Concurrency::runBlocking([&]() {
        return volume().createSymbolicLink(FSKit::FSFileName("new"), root_, withMode(0600), FSKit::FSFileName("a/b"));
    });
    auto link = std::dynamic_pointer_cast<Item>(made.item);
    ASSERT_TRUE(link);
    EXPECT_EQ(made.name, FSKit::FSFileName("new"));
    const auto request = next();
    EXPECT_EQ(request.opcode(), FUSE_SYMLINK.rawValue);
    EXPECT_EQ(request.header.nodeid, 1u);
    // The length has to be given, since a plain literal would end at the first zero byte. It is 3
    // + 1 for "new" and 3 + 1 for "a/b", which makes 8: the new name first, then the target.
    const std::string body("new\0a/b\0", 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.body.data()), request.body.size()), body);
    expectNothingSent();
    EXPECT_EQ(link->attributes->type(), FSKit::FSItemType::symlink);
    EXPECT_EQ(link->attributes->parentID(), FSKit::FSItemID::rootDirectory);

    auto read = [&](std::shared_ptr<Item> item) {
        return Concurrency::runBlocking([&]() { return volume().readSymbolicLink(item); });
    };
    EXPECT_EQ(read(link), FSKit::FSFileName("a/b"));
    const auto readLink = next();
    EXPECT_EQ(readLink.opcode(), FUSE_READLINK.rawValue);
    EXPECT_EQ(readLink.header.nodeid, firstNode);
    EXPECT_TRUE(readLink.body.empty());

    // Scripts are kept by opcode, so the FUSE_LOOKUP sent by the next line does not use this one
    // up.
    fileSystem().scriptNext(FUSE_READLINK.rawValue, {std::byte{'a'}, std::byte{'/'}, std::byte{'b'}, std::byte{0}});
    const auto target = read(lookup("link"));
    EXPECT_EQ(target.size(), 4u) << "a trailing zero byte is kept";
    EXPECT_EQ(target, FSKit::FSFileName(std::string_view("a/b\0", 4)));
}

TEST_F(VolumeNames, AHardLinkNamesTheExistingNodeAndItsEntryCountsALookup) {
    auto file = lookup("file");
    auto directory = lookup("directory");
    const auto name = Concurrency::runBlocking(
        [&]() { return volume().createLink(file, FSKit::FSFileName("hard"), directory); });
    EXPECT_EQ(name, FSKit::FSFileName("hard"));
    const auto request = next();
    EXPECT_EQ(request.opcode(), FUSE_LINK.rawValue);
    // The request is addressed to the directory that receives the name, node 6, while the node
    // being linked travels in the record as oldnodeid.
    EXPECT_EQ(request.header.nodeid, 6u);
    EXPECT_EQ(request.record<fuse_link_in>().oldnodeid, 4u);
    EXPECT_EQ(FuseFileSystem::nameIn(request, sizeof(fuse_link_in)), "hard");
    EXPECT_EQ(fileSystem().node(6, "hard"), 4u);
    EXPECT_EQ(file->attributes->linkCount(), 1u) << "not refreshed";
    EXPECT_EQ(debugNameOf(file), FSKit::FSFileName("file"));
    // The FUSE process counted the link's entry: the reclaim gives it back.
    EXPECT_EQ(lookupsOf(file), 2u);
    // Two entries were counted and two are forgotten. A FUSE_FORGET for one would leave 1 here.
    EXPECT_EQ(fileSystem().references(4), 0);
}

TEST_F(VolumeNames, RemovalSendsRmdirForADirectoryAndUnlinkForAnythingElse) {
    struct Case {
        const char* name;
        std::uint32_t opcode;
    };
    for (const auto& each : {Case{"directory", FUSE_RMDIR.rawValue}, Case{"file", FUSE_UNLINK.rawValue},
                             Case{"link", FUSE_UNLINK.rawValue}}) {
        // The opcode follows the item's type, so a symbolic link is unlinked itself, like a file.
        SCOPED_TRACE(each.name);
        auto item = lookup(each.name);
        EXPECT_EQ(failureOf([&]() { return volume().removeItem(item, FSKit::FSFileName(each.name), root_); }), "");
        const auto request = next();
        EXPECT_EQ(request.opcode(), each.opcode);
        EXPECT_EQ(request.header.nodeid, 1u);
        EXPECT_EQ(request.body.size(), std::strlen(each.name) + 1);
        EXPECT_EQ(FuseFileSystem::nameIn(request), each.name);
        // The name is gone on the FUSE side at once, while the item stays active in the store: the
        // host may go on using it until it reclaims it.
        EXPECT_FALSE(fileSystem().node(1, each.name));
        EXPECT_EQ(item->state, Item::State::active) << "kept until reclaimed";
    }
    // A name the FUSE process no longer has.
    fileSystem().add(1, "spare", 9, {.mode = 0100600, .nlink = 1});
    auto spare = lookup("spare");
    // The item is known as "spare" but the call says "missing". The ENOENT shows that the name
    // passed in is sent, not the one stored with the item, and that the reply's error reaches the
    // caller.
    EXPECT_EQ(failureOf([&]() { return volume().removeItem(spare, FSKit::FSFileName("missing"), root_); }),
              replyError(ENOENT));
}

TEST_F(VolumeNames, RenamingToAFreeNameMayNotReplaceAndMovesTheItem) {
    auto file = lookup("file");
    auto directory = lookup("directory");
    const auto name = Concurrency::runBlocking([&]() {
        return volume().renameItem(file, root_, FSKit::FSFileName("file"), FSKit::FSFileName("moved"), directory,
                                   nullptr);
    });
    EXPECT_EQ(name, FSKit::FSFileName("moved"));
    const auto request = next();
    EXPECT_EQ(request.opcode(), FUSE_RENAME.rawValue);
    EXPECT_EQ(request.header.nodeid, 1u);
    const auto in = request.record<fuse_rename_in>();
    EXPECT_EQ(in.newdir, 6u);
    // With no item to replace the request carries 4, which makes the FUSE process refuse a name
    // that is taken; the replacing rename below carries 0.
    EXPECT_EQ(in.flags, 4u);
    EXPECT_EQ(in.padding, 0u);
    // 4 + 1 bytes for the old name and 5 + 1 for the new one make 11, again with the length given
    // because of the zero byte inside.
    const std::string names("file\0moved\0", 11);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.body.data()) + sizeof(in),
                          request.body.size() - sizeof(in)),
              names);
    EXPECT_EQ(fileSystem().node(6, "moved"), 4u);
    // After the reply the store follows the move: the item has its new debug name, and its parent
    // is the target directory's item number.
    EXPECT_EQ(debugNameOf(file), FSKit::FSFileName("moved"));
    EXPECT_EQ(file->attributes->parentID(), directory->fileID());
}

TEST_F(VolumeNames, RenamingOverAnItemReplacesItAndChangesOnlyTheMovedItem) {
    fileSystem().add(1, "other", 8, {.mode = 0100600, .nlink = 1});
    auto file = lookup("file");
    auto other = lookup("other");
    const auto name = Concurrency::runBlocking([&]() {
        // Passing the item to be replaced is what allows the name to be taken; with a null pointer
        // there, the same rename would be refused.
        return volume().renameItem(file, root_, FSKit::FSFileName("file"), FSKit::FSFileName("other"), root_, other);
    });
    EXPECT_EQ(name, FSKit::FSFileName("other"));
    const auto request = next();
    EXPECT_EQ(request.opcode(), FUSE_RENAME.rawValue);
    EXPECT_EQ(request.record<fuse_rename_in>().flags, 0u) << "replace, not exchange";
    EXPECT_EQ(fileSystem().node(1, "other"), 4u);
    EXPECT_FALSE(fileSystem().node(1, "file")) << "the replaced node does not survive under the old name";
    EXPECT_EQ(debugNameOf(file), FSKit::FSFileName("other"));
    // The replaced item keeps its own name, parent and mode, although "other" now leads to node 4.
    // Only the moved item is updated.
    EXPECT_EQ(debugNameOf(other), FSKit::FSFileName("other"));
    EXPECT_EQ(other->attributes->parentID(), FSKit::FSItemID::rootDirectory);
    EXPECT_EQ(other->attributes->mode(), 0600u);
}

TEST_F(VolumeNames, AFailedRenameChangesNoNameOrParent) {
    auto file = lookup("file");
    auto directory = lookup("directory");
    // Added behind the volume's back, with no lookup, so the volume cannot know of the clash and
    // passes no item to replace.
    fileSystem().add(6, "taken", 9, {.mode = 0100600, .nlink = 1});
    // The host saw the name free, but the FUSE process has it by now.
    EXPECT_EQ(failureOf([&]() {
                  return volume().renameItem(file, root_, FSKit::FSFileName("file"), FSKit::FSFileName("taken"),
                                             directory, nullptr);
              }),
              replyError(EEXIST));
    EXPECT_EQ(next().record<fuse_rename_in>().flags, 4u);
    EXPECT_EQ(fileSystem().node(6, "taken"), 9u);
    // Name and parent may change only after a successful reply. Changing them earlier would leave
    // the store disagreeing with the FUSE process, which still has the file where it was.
    EXPECT_EQ(debugNameOf(file), FSKit::FSFileName("file"));
    EXPECT_EQ(file->attributes->parentID(), FSKit::FSItemID::rootDirectory);
}

TEST_F(VolumeNames, ItemsOfAnotherClassFailBeforeAnythingIsSent) {
    auto file = lookup("file");
    // An item the host could pass in that is not one of this module's own, so it has no node to
    // put in a request.
    auto foreign = std::make_shared<ForeignItem>();
    const FSKit::FSFileName name("name");
    struct Case {
        const char* name;
        // Held as a function so that each call runs inside the loop, under its own trace, and not
        // while the table is being built.
        std::function<std::string()> failure;
        std::string error;
    };
    // Each row puts the foreign item in one argument and leaves the others valid, so every
    // argument is checked separately. Removal answers ENOENT and the other operations EIO, as host
    // errors and not as errors from a reply.
    const Case cases[] = {
        {"create in", [&] { return failureOf([&] { return volume().createItem(name, FSKit::FSItemType::file, foreign, withMode(0600)); }); }, hostError(EIO)},
        {"symbolic link in", [&] { return failureOf([&] { return volume().createSymbolicLink(name, foreign, nullptr, name); }); }, hostError(EIO)},
        {"read link", [&] { return failureOf([&] { return volume().readSymbolicLink(foreign); }); }, hostError(EIO)},
        {"link of", [&] { return failureOf([&] { return volume().createLink(foreign, name, root_); }); }, hostError(EIO)},
        {"link in", [&] { return failureOf([&] { return volume().createLink(file, name, foreign); }); }, hostError(EIO)},
        {"remove", [&] { return failureOf([&] { return volume().removeItem(foreign, name, root_); }); }, hostError(ENOENT)},
        {"remove from", [&] { return failureOf([&] { return volume().removeItem(file, name, foreign); }); }, hostError(ENOENT)},
        {"rename", [&] { return failureOf([&] { return volume().renameItem(foreign, root_, name, name, root_, nullptr); }); }, hostError(EIO)},
        {"rename from", [&] { return failureOf([&] { return volume().renameItem(file, foreign, name, name, root_, nullptr); }); }, hostError(EIO)},
        {"rename to", [&] { return failureOf([&] { return volume().renameItem(file, root_, name, name, foreign, nullptr); }); }, hostError(EIO)},
        {"rename over", [&] { return failureOf([&] { return volume().renameItem(file, root_, name, name, root_, foreign); }); }, hostError(EIO)},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(each.failure(), each.error);
    }
    // One check after all rows is enough, since a request sent by any of them would still be in
    // the queue. The lookup at the start has already been taken.
    expectNothingSent();
}

TEST_F(VolumeNames, TheVolumeTakesANewNameOnlyOnceTheFuseProcessAcceptedIt) {
    Vornex::Testing::ReplyInbox<FSKit::FSFileName> replies;
    // This operation answers through a reply handler, so the inbox stands in for the host and
    // take() waits for the answer.
    volume().setVolumeName(FSKit::FSFileName("Ymir"), replies.handler("setVolumeName"));
    const auto renamed = replies.take();
    ASSERT_TRUE(renamed);
    ASSERT_TRUE(renamed->isSuccess());
    EXPECT_EQ(renamed->get(), FSKit::FSFileName("Ymir"));
    const auto request = next();
    EXPECT_EQ(request.opcode(), FUSE_SETVOLNAME.rawValue);
    // The request concerns the whole volume, so it names node 0, as FUSE_INIT does, and not the
    // root.
    EXPECT_EQ(request.header.nodeid, 0u);
    EXPECT_EQ(request.body.size(), 5u) << "four letters and a zero byte";
    EXPECT_EQ(fileSystem().volumeName(), "Ymir");
    EXPECT_EQ(static_cast<FSKit::FSVolume&>(volume()).name(), FSKit::FSFileName("Ymir"));

    fileSystem().scriptNext(FUSE_SETVOLNAME.rawValue, {}, -EPERM);
    volume().setVolumeName(FSKit::FSFileName("Surt"), replies.handler("setVolumeName"));
    const auto refused = replies.take();
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->failureValue());
    EXPECT_EQ(refused->failureValue()->code(), EPERM);
    EXPECT_EQ(next().opcode(), FUSE_SETVOLNAME.rawValue);
    // The refused name must leave no trace: the volume still has the one accepted before.
    EXPECT_EQ(static_cast<FSKit::FSVolume&>(volume()).name(), FSKit::FSFileName("Ymir"));
}

TEST_F(VolumeNames, RenamesBetweenTwoDirectoriesInOppositeDirectionsNeitherDeadlockNorGetLost) {
    // Each task moves its own items back and forth between the two
    // directories, one direction against the other's, an odd number of
    // times: every item ends in the other directory exactly when every
    // rename was applied once (a rename to a free name fails when its name
    // is taken).
    constexpr int itemsPerTask = 4;
    // The number has to be odd. Move 0 takes an item out of its first directory and move 1 brings
    // it back, so after 41 moves it is in the other one; an even number would end where it began
    // and could not tell finished work from none.
    constexpr int moves = 41;
    fileSystem().add(1, "left", 10, {.mode = 040755, .nlink = 2});
    fileSystem().add(1, "right", 11, {.mode = 040755, .nlink = 2});
    for (int i = 0; i < itemsPerTask; ++i) {
        // Each task has names and node numbers of its own, so the two never compete for a name and
        // any refused rename points to a move that was lost or applied twice.
        fileSystem().add(10, "l" + std::to_string(i), 100 + i, {.mode = 0100644, .nlink = 1});
        fileSystem().add(11, "r" + std::to_string(i), 200 + i, {.mode = 0100644, .nlink = 1});
    }
    std::shared_ptr<Item> directories[2] = {lookup("left"), lookup("right")};
    std::vector<std::shared_ptr<Item>> items[2];
    for (int i = 0; i < itemsPerTask; ++i) {
        items[0].push_back(lookup(("l" + std::to_string(i)).c_str(), directories[0]));
        items[1].push_back(lookup(("r" + std::to_string(i)).c_str(), directories[1]));
    }

    Vornex::Testing::Mailbox<std::string> finished;
    std::vector<Concurrency::TaskHandle<void>> tasks;
    for (int task = 0; task < 2; ++task) {
        // The task number is copied because the loop variable changes and ends before the task
        // does. Everything else is captured by reference and has to stay alive until both tasks
        // are finished.
        tasks.push_back(Concurrency::spawn([&, task]() -> Concurrency::Task<void> {
            std::string failure;
            for (int move = 0; move < moves && failure.empty(); ++move) {
                // At move 0 task 0 goes from left to right and task 1 from right to left; each
                // further move turns both around. The two renames can thus want the same pair of
                // directories in opposite roles, which would deadlock if each locked its source
                // first.
                const auto& from = directories[(task + move) % 2];
                const auto& to = directories[(task + move + 1) % 2];
                for (int i = 0; i < itemsPerTask && failure.empty(); ++i) {
                    const FSKit::FSFileName name((task == 0 ? "l" : "r") + std::to_string(i));
                    try {
                        (void)co_await volume().renameItem(items[task][i], from, name, name, to, nullptr);
                    } catch (...) {
                        // Turned into text so that the failure travels through the mailbox and
                        // both loops stop at the first one.
                        failure = Testing::describe(std::current_exception());
                    }
                }
            }
            // Reached after a failure as well, so the test waits out its time limit only when a
            // task is truly stuck.
            finished.put(failure);
        }));
    }
    for (int task = 0; task < 2; ++task) {
        const auto failure = finished.take(std::chrono::seconds(120));
        ASSERT_TRUE(failure) << "a task never finished: the renames deadlocked";
        EXPECT_EQ(*failure, "");
    }
    // The message comes just before a task's end, so the tasks still have to be waited for before
    // the locals they refer to go away.
    for (auto& task : tasks) {
        task.waitBlocking().get();
    }
    for (int i = 0; i < itemsPerTask; ++i) {
        // For i = 2 this expects "l2" in the right directory, node 11, still leading to node 102.
        // The parents below must agree, so the store and the FUSE process have seen the same
        // moves.
        EXPECT_EQ(fileSystem().node(11, "l" + std::to_string(i)), 100u + i);
        EXPECT_EQ(fileSystem().node(10, "r" + std::to_string(i)), 200u + i);
        EXPECT_EQ(items[0][i]->attributes->parentID(), directories[1]->fileID());
        EXPECT_EQ(items[1][i]->attributes->parentID(), directories[0]->fileID());
    }
}

}  // namespace
}  // namespace ZKFSModule
