// Directory enumeration on a volume mounted in this process: what reaches
// the packer, what goes over the wire, and how the FUSE process's failures
// and misbehaviour end a listing.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "VolumeFixture.h"
#include "tests/support/RecordingEntryPacker.h"

namespace ZKFSModule {
namespace {

using Testing::ForeignItem;
using Vornex::Testing::Bytes;
using Vornex::Testing::FuseFileSystem;
using Vornex::Testing::FuseRequest;
using Vornex::Testing::RecordingEntryPacker;
using namespace ZKChannel;

// All ones in 32 bits, not in 64. An inode number with this value counts as unknown: in a listing
// it leads to a FUSE_LOOKUP by name, and in the lookup's own reply it makes the packed item id
// invalid.
constexpr std::uint64_t kUnknownInode = 0xFFFFFFFF;
constexpr std::uint32_t kRegularFile = 8;  // a directory entry's type: S_IFREG >> 12
// Put on the root by SetUp and expected back in the fh of the listing requests for the root, which
// shows that the item's handle is used and not one from elsewhere.
constexpr std::uint64_t kDirectoryHandle = 42;

// Joins the records byte for byte and adds no padding, so what is passed in must already be laid
// out as it should lie in the reply.
Bytes entries(std::initializer_list<Bytes> each) {
    Bytes bytes;
    for (const auto& entry : each) {
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

// The inode number stays 0 here. A test that scripts a raw reply and cares about the number sets
// `ino` itself afterwards.
fuse_attr attributesOf(std::uint32_t mode, std::uint64_t size = 0) {
    fuse_attr attributes{};
    attributes.mode = mode;
    attributes.size = size;
    attributes.nlink = 1;
    return attributes;
}

// A name that does not decode as text becomes a visible marker, so a comparison fails with
// readable output instead of throwing on an empty optional.
std::vector<std::string> namesOf(const std::vector<RecordingEntryPacker::Entry>& packed) {
    std::vector<std::string> names;
    for (const auto& entry : packed) {
        names.push_back(entry.name.string().value_or("<not text>"));
    }
    return names;
}

// Each test fills or scripts the FUSE file system, runs one or more enumerations to their end, and
// then takes the requests sent one by one with next(). The requests must be taken in the order
// they went out, and before expectNothingSent(), which would otherwise find them.
class VolumeEnumeration : public Testing::VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        // A fatal assertion in the base SetUp only returns from that function. Without this check
        // the code below would go on to dereference a root item that a failed mount may not have
        // set.
        if (HasFatalFailure()) {
            return;
        }
        // Opening is not what these tests are about: the directory gets its handle as an open would leave it.
        rootItem()->setFh(std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::read, kDirectoryHandle, 0, 0));
    }

    // Null when the root is not an Item; the callers here dereference the result without a check.
    std::shared_ptr<Item> rootItem() const { return std::dynamic_pointer_cast<Item>(root_); }

    /// Enumerates `directory` (the root by default) into `packer`; the
    /// failure's description, or "" on success (with the initial verifier).
    std::string enumerate(RecordingEntryPacker& packer, FSKit::FSDirectoryCookie cookie = 0,
                          std::shared_ptr<FSKit::FSItemGetAttributesRequest> attributes = nullptr,
                          std::shared_ptr<FSKit::FSItem> directory = nullptr) {
        // The packer outlives the call: the test owns it.
        std::shared_ptr<FSKit::FSDirectoryEntryPacker> borrowed(&packer, [](FSKit::FSDirectoryEntryPacker*) {});
        // The coroutine captures locals by reference. That holds because runBlocking does not
        // return before the coroutine is finished, so the packer, the attributes and the directory
        // outlive it.
        return Concurrency::runBlocking([&]() -> Concurrency::Task<std::string> {
            try {
                // 1234 is an arbitrary verifier from the host. The volume has to accept it and
                // still hand back the initial one; any other result becomes a non-empty string, so
                // a test comparing with "" catches it too.
                const auto verifier = co_await volume().enumerateDirectory(directory ? directory : root_, cookie,
                                                                           1234, attributes, borrowed);
                co_return verifier == FSKit::FSDirectoryVerifierInitial ? "" : "a verifier other than the initial one";
            } catch (...) {
                co_return Testing::describe(std::current_exception());
            }
        });
    }

    // A default-constructed set gives a request that is present but wants nothing, which the
    // volume must treat like no request at all.
    static std::shared_ptr<FSKit::FSItemGetAttributesRequest> wanting(FSKit::FSItemAttribute attributes) {
        auto request = std::make_shared<FSKit::FSItemGetAttributesRequest>();
        request->wantedAttributes = attributes;
        return request;
    }

    /// The next request, which must be FUSE_READDIR on `node` from `offset`.
    void expectReaddir(std::uint64_t offset, std::uint64_t node = 1) {
        const auto request = next();
        // Fatal because the body is read as fuse_read_in below, which only makes sense for this
        // opcode. It leaves the helper alone: the calling test carries on with its next
        // expectation.
        ASSERT_EQ(request.opcode(), FUSE_READDIR.rawValue);
        EXPECT_EQ(request.header.nodeid, node);
        EXPECT_EQ(request.record<fuse_read_in>().offset, offset);
    }

    /// The next request, which must be `opcode` on `node`.
    void expectRequest(fuse_opcode opcode, std::uint64_t node) {
        // Only header fields are compared, and every request has those, so a mismatch need not
        // stop the helper.
        const auto request = next();
        EXPECT_EQ(request.opcode(), opcode.rawValue);
        EXPECT_EQ(request.header.nodeid, node);
    }
};

// The script has three records in one reply: "." at offset 1, ".." at 2 and "file" at 9. Only
// "file" is packed, its inode 5 becoming item id 6 and its offset 9 becoming the cookie. The
// second READDIR starts from 9, the offset the FUSE process gave, and not from 3, the number of
// records read.
TEST_F(VolumeEnumeration, DotAndDotDotArePassedOverAndTheNextReaddirAsksFromTheLastEntrysOffset) {
    fileSystem().scriptNext(FUSE_READDIR.rawValue,
                            entries({FuseFileSystem::dirent(1, 1, 4, "."), FuseFileSystem::dirent(1, 2, 4, ".."),
                                     FuseFileSystem::dirent(5, 9, kRegularFile, "file")}));
    fileSystem().scriptNext(FUSE_READDIR.rawValue, {});
    RecordingEntryPacker packer;
    EXPECT_EQ(enumerate(packer, 0), "");

    ASSERT_EQ(packer.entries().size(), 1u);
    const auto entry = packer.entries()[0];
    EXPECT_EQ(entry.name, FSKit::FSFileName("file"));
    EXPECT_EQ(entry.itemType, FSKit::FSItemType::file);
    EXPECT_EQ(entry.itemID, FSKit::FSItemID{6});
    EXPECT_EQ(entry.nextCookie, 9u);
    EXPECT_FALSE(entry.attributes) << "no attributes were asked for";

    const auto first = next();
    EXPECT_EQ(first.opcode(), FUSE_READDIR.rawValue);
    EXPECT_EQ(first.header.nodeid, 1u);
    EXPECT_EQ(first.header.uid + first.header.gid + first.header.pid, 0u);
    // Fatal, since the body is copied out as a whole fuse_read_in below and must be exactly that
    // long.
    ASSERT_EQ(first.body.size(), sizeof(fuse_read_in));
    fuse_read_in expected{};
    expected.fh = kDirectoryHandle;
    expected.size = 10240;
    const auto record = first.record<fuse_read_in>();
    // Comparing the whole record also covers the fields not set above, such as the flags and the
    // lock owner. The record declares its padding as a member, so no indeterminate bytes take
    // part.
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof expected), 0) << "fh, offset 0 and size 10240; the rest 0";
    expectReaddir(9);
    expectNothingSent();
}

// The host's cookie goes out unchanged as the READDIR offset, here 77, though no listing in this
// test ever produced it. An empty reply is the normal end and no error, even when it is the first
// one.
TEST_F(VolumeEnumeration, AnEmptyReplyEndsTheListingAtTheCookieGiven) {
    fileSystem().scriptNext(FUSE_READDIR.rawValue, {});
    RecordingEntryPacker packer;
    EXPECT_EQ(enumerate(packer, 77), "");
    EXPECT_TRUE(packer.entries().empty());
    expectReaddir(77);
    expectNothingSent();
}

// The file system lists "." and ".." ahead of its own entries, so "a" has offset 3 and "b" offset
// 4, and the closing READDIR asks from 4. The GETATTRs lie between the two READDIRs because a
// reply's entries are completed and packed before more are requested.
TEST_F(VolumeEnumeration, AttributesAreFetchedPerEntryOnlyWhenTheHostWantsSome) {
    fileSystem().add(1, "a", 4, attributesOf(0100644, 10));
    fileSystem().add(1, "b", 6, attributesOf(0040755));
    struct Case {
        const char* name;
        std::shared_ptr<FSKit::FSItemGetAttributesRequest> attributes;
        bool fetched;
    };
    const Case cases[] = {
        {"no request", nullptr, false},
        {"a request wanting nothing", wanting(FSKit::FSItemAttribute()), false},
        {"a request wanting the size", wanting(FSKit::FSItemAttribute::size), true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        RecordingEntryPacker packer;
        EXPECT_EQ(enumerate(packer, 0, each.attributes), "");
        ASSERT_EQ(namesOf(packer.entries()), (std::vector<std::string>{"a", "b"}));
        expectReaddir(0);
        if (each.fetched) {
            for (const std::uint64_t node : {4, 6}) {
                const auto getattr = next();
                EXPECT_EQ(getattr.opcode(), FUSE_GETATTR.rawValue);
                EXPECT_EQ(getattr.header.nodeid, node);
                EXPECT_EQ(getattr.body, Bytes(sizeof(fuse_getattr_in))) << "no handle: the entry is not open";
            }
        }
        expectReaddir(4);
        expectNothingSent();
        const auto a = packer.entries()[0];
        EXPECT_EQ(a.itemID, FSKit::FSItemID{5});
        EXPECT_EQ(a.itemType, FSKit::FSItemType::file);
        // Id and type are the same in all three cases, as the listing alone supplies them; only
        // the presence of attributes depends on the request.
        EXPECT_EQ(a.attributes.has_value(), each.fetched);
        if (a.attributes) {
            EXPECT_EQ(a.attributes->size(), 10u);
            EXPECT_EQ(packer.entries()[1].attributes->type(), FSKit::FSItemType::directory);
        }
    }
}

// Only the type is wanted, yet the id follows the fetched attributes as well: inode 9 gives item
// id 10, where the listing's inode 4 would have given 5. This keeps the packed id equal to the
// file id inside the packed attributes.
TEST_F(VolumeEnumeration, FetchedAttributesDecideTheTypeAndIdPacked) {
    // The listing says a directory of inode 4; the node's attributes say a
    // regular file of inode 9.
    fileSystem().scriptNext(FUSE_READDIR.rawValue, FuseFileSystem::dirent(4, 1, 4, "a"));
    fileSystem().scriptNext(FUSE_READDIR.rawValue, {});
    fuse_attr_out reply{};
    reply.attr = attributesOf(0100644, 3);
    reply.attr.ino = 9;
    fileSystem().scriptNext(FUSE_GETATTR.rawValue, Vornex::Testing::bytesOf(reply));
    RecordingEntryPacker packer;
    EXPECT_EQ(enumerate(packer, 0, wanting(FSKit::FSItemAttribute::type)), "");
    ASSERT_EQ(packer.entries().size(), 1u);
    EXPECT_EQ(packer.entries()[0].itemType, FSKit::FSItemType::file);
    EXPECT_EQ(packer.entries()[0].itemID, FSKit::FSItemID{10});
    EXPECT_EQ(packer.entries()[0].attributes->fileID(), FSKit::FSItemID{10});
}

// "x" has no inode number, so there is no node to send a GETATTR to and its name is looked up
// instead. "y" has its inode but type 0, so a GETATTR on node 11 is enough. Both end up with
// attributes although the host passed no request for any.
TEST_F(VolumeEnumeration, AnEntryLackingItsInodeOrTypeIsCompletedFromTheFuseProcessEvenUnasked) {
    fileSystem().add(1, "x", 9, attributesOf(0100644, 5));
    fileSystem().add(1, "y", 11, attributesOf(0120777));
    fileSystem().scriptNext(FUSE_READDIR.rawValue, entries({FuseFileSystem::dirent(kUnknownInode, 1, kRegularFile, "x"),
                                                            FuseFileSystem::dirent(11, 2, 0, "y")}));
    fileSystem().scriptNext(FUSE_READDIR.rawValue, {});
    RecordingEntryPacker packer;
    EXPECT_EQ(enumerate(packer), "");

    expectReaddir(0);
    const auto lookup = next();
    EXPECT_EQ(lookup.opcode(), FUSE_LOOKUP.rawValue);
    EXPECT_EQ(lookup.header.nodeid, 1u) << "the name is looked up in the directory";
    EXPECT_EQ(FuseFileSystem::nameIn(lookup), "x");
    // A successful lookup adds one reference in the FUSE process. As no item is kept to own it, it
    // must be returned here, before the next entry is handled, or the process would hold the node
    // for a host that never knew of it.
    const auto forget = next();
    EXPECT_EQ(forget.opcode(), FUSE_FORGET.rawValue);
    EXPECT_EQ(forget.header.nodeid, 9u);
    EXPECT_EQ(forget.record<fuse_forget_in>().nlookup, 1u);
    EXPECT_EQ(fileSystem().references(9), 0) << "the lookup's reference went back at once";
    expectRequest(FUSE_GETATTR, 11);  // type unknown
    expectReaddir(2);
    expectNothingSent();

    ASSERT_EQ(packer.entries().size(), 2u);
    EXPECT_EQ(packer.entries()[0].itemID, FSKit::FSItemID{10});
    EXPECT_EQ(packer.entries()[0].itemType, FSKit::FSItemType::file);
    EXPECT_EQ(packer.entries()[0].attributes->size(), 5u);
    EXPECT_EQ(packer.entries()[1].itemType, FSKit::FSItemType::symlink);
    // No item was made for the looked-up node.
    EXPECT_THROW(volume().itemStore.remove(Item(FSKit::FSItemID{10})), Item::Store::Error);
}

// The node id and the inode number are separate fields of a lookup reply. The FORGET must go to
// node 12, where the reference is held, and not to the unusable inode number. The entry is still
// packed, but with the invalid id instead of one computed as 0xFFFFFFFF + 1.
TEST_F(VolumeEnumeration, ALookupReplyWithoutInodeNumberGivesItsReferenceBackToTheNodeItNamed) {
    fileSystem().scriptNext(FUSE_READDIR.rawValue, FuseFileSystem::dirent(kUnknownInode, 1, kRegularFile, "x"));
    fileSystem().scriptNext(FUSE_READDIR.rawValue, {});
    fuse_entry_out reply{};
    reply.nodeid = 12;
    reply.attr = attributesOf(0100644);
    reply.attr.ino = kUnknownInode;
    fileSystem().scriptNext(FUSE_LOOKUP.rawValue, Vornex::Testing::bytesOf(reply));
    RecordingEntryPacker packer;
    EXPECT_EQ(enumerate(packer), "");
    expectReaddir(0);
    expectRequest(FUSE_LOOKUP, 1);
    expectRequest(FUSE_FORGET, 12);
    ASSERT_EQ(packer.entries().size(), 1u);
    EXPECT_EQ(packer.entries()[0].itemID, FSKit::FSItemID::invalid);
}

// "b" sits between two good entries, so the names packed tell whether the listing skipped it (a,
// c) or stopped there (a). ENOENT means that the entry went away between the listing and the
// fetch. Any other error, or a reply one byte short of its struct, must reach the host.
TEST_F(VolumeEnumeration, AnEntryRemovedMeanwhileIsLeftOutAndAnyOtherFetchFailureEndsTheListing) {
    fileSystem().add(1, "a", 4, attributesOf(0100644));
    fileSystem().add(1, "b", 6, attributesOf(0100644));
    fileSystem().add(1, "c", 8, attributesOf(0100644));
    struct Case {
        const char* name;
        std::uint64_t inodeOfB;  // as listed
        fuse_opcode failingOpcode;
        Bytes body;
        std::int32_t error;
        std::string failure;  // "" when the listing goes on without b
    };
    const Case cases[] = {
        {"GETATTR ENOENT", 6, FUSE_GETATTR, {}, -ENOENT, ""},
        {"LOOKUP ENOENT", kUnknownInode, FUSE_LOOKUP, {}, -ENOENT, ""},
        {"GETATTR EIO", 6, FUSE_GETATTR, {}, -EIO, Testing::replyError(EIO)},
        {"GETATTR reply too short", 6, FUSE_GETATTR, Bytes(sizeof(fuse_attr_out) - 1), 0, "other insufficientData"},
        {"LOOKUP reply too short", kUnknownInode, FUSE_LOOKUP, Bytes(sizeof(fuse_entry_out) - 1), 0,
         "other insufficientData"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        fileSystem().scriptNext(FUSE_READDIR.rawValue,
                                entries({FuseFileSystem::dirent(4, 1, kRegularFile, "a"),
                                         FuseFileSystem::dirent(each.inodeOfB, 2, kRegularFile, "b"),
                                         FuseFileSystem::dirent(8, 3, kRegularFile, "c")}));
        fileSystem().scriptNext(FUSE_READDIR.rawValue, {});
        // A lookup is addressed to the directory, node 1, while a GETATTR is addressed to the
        // entry itself, node 6.
        const std::uint64_t failingNode = each.failingOpcode == FUSE_LOOKUP ? 1 : 6;
        // The node is given so that the failure waits for "b": the GETATTR for "a" on node 4 comes
        // first with the same opcode and has to succeed.
        fileSystem().scriptNext(each.failingOpcode.rawValue, each.body, each.error, failingNode);
        RecordingEntryPacker packer;
        EXPECT_EQ(enumerate(packer, 0, wanting(FSKit::FSItemAttribute::size)), each.failure);
        expectReaddir(0);
        expectRequest(FUSE_GETATTR, 4);
        expectRequest(each.failingOpcode, failingNode);
        if (each.failure.empty()) {
            EXPECT_EQ(namesOf(packer.entries()), (std::vector<std::string>{"a", "c"}));
            // After the skipped "b" the listing goes on as usual: the attributes of "c" are
            // fetched and the next READDIR asks from 3, the offset of "c".
            expectRequest(FUSE_GETATTR, 8);
            expectReaddir(3);
        } else {
            EXPECT_EQ(namesOf(packer.entries()), (std::vector<std::string>{"a"})) << "packed entries stay packed";
            // The READDIR scripted for the end is left unused: use it up.
            RecordingEntryPacker drain;
            // Left in the queue, the empty reply would answer the first READDIR of the next case
            // and end that listing before it began. Cookie 99 makes this extra request easy to
            // tell apart.
            EXPECT_EQ(enumerate(drain, 99), "");
            expectReaddir(99);
        }
        expectNothingSent();
    }
}

// A refusal is how the host says that its buffer is full, so the call succeeds. The FUSE process
// is asked for nothing more, neither the attributes of "c" nor a further READDIR.
TEST_F(VolumeEnumeration, APackerThatRefusesAnEntryEndsTheCallAtOnce) {
    fileSystem().add(1, "a", 4, attributesOf(0100644));
    fileSystem().add(1, "b", 6, attributesOf(0100644));
    fileSystem().add(1, "c", 8, attributesOf(0100644));
    for (const bool withAttributes : {false, true}) {
        SCOPED_TRACE(withAttributes ? "attributes wanted" : "no attributes");
        // Room for a single entry: "a" is taken and "b" refused.
        RecordingEntryPacker packer(1);
        EXPECT_EQ(enumerate(packer, 0, withAttributes ? wanting(FSKit::FSItemAttribute::size) : nullptr), "");
        EXPECT_EQ(namesOf(packer.entries()), (std::vector<std::string>{"a"}));
        EXPECT_EQ(namesOf(packer.refused()), (std::vector<std::string>{"b"}));
        expectReaddir(0);
        // An entry is handed to the packer with its attributes, so those of "b" have been fetched
        // by the time it is refused.
        if (withAttributes) {
            expectRequest(FUSE_GETATTR, 4);
            expectRequest(FUSE_GETATTR, 6);
        }
        expectNothingSent();
    }
}

// The item's class and its handle are both checked before anything is sent. Removing the handle
// that SetUp gave the root leaves a directory that is known but not open.
TEST_F(VolumeEnumeration, ADirectoryOfAnotherClassOrNotOpenFailsWithoutARequest) {
    RecordingEntryPacker packer;
    EXPECT_EQ(enumerate(packer, 0, nullptr, std::make_shared<ForeignItem>()), Testing::hostError(ENOENT));
    rootItem()->setFh(nullptr);
    EXPECT_EQ(enumerate(packer), Testing::hostError(EBADF));
    EXPECT_TRUE(packer.entries().empty());
    expectNothingSent();
}

TEST_F(VolumeEnumeration, NamelessEntriesAndARemainderTooShortForAnEntryArePassedOver) {
    Bytes reply = entries({FuseFileSystem::dirent(4, 1, kRegularFile, ""), FuseFileSystem::dirent(6, 2, kRegularFile, "b"),
                           FuseFileSystem::dirent(8, 3, kRegularFile, "")});
    // The 10 bytes cannot hold the 24-byte fixed part of an entry. They also let the nameless
    // entry before them be read, since one that ends a reply is not. The filler is not zero, so
    // reading it as an entry would yield a wild offset in the next READDIR.
    reply.resize(reply.size() + 10, std::byte{0x5a});
    fileSystem().scriptNext(FUSE_READDIR.rawValue, reply);
    fileSystem().scriptNext(FUSE_READDIR.rawValue, {});
    RecordingEntryPacker packer;
    EXPECT_EQ(enumerate(packer), "");
    EXPECT_EQ(namesOf(packer.entries()), (std::vector<std::string>{"b"}));
    expectReaddir(0);
    // Nameless entries move the cursor too; the 10 bytes after the last are no entry.
    expectReaddir(3);
    expectNothingSent();
}

// A reply stalls when the cursor after it is where it was before. One stall is forgiven and the
// same offset is asked for again; a second one directly after it ends the call, which could
// otherwise loop forever.
TEST_F(VolumeEnumeration, AFuseProcessThatMakesNoProgressIsAnsweredWithEIOAfterTwoRepliesInARow) {
    const Bytes tooShort(10, std::byte{1});
    const Bytes standsStill = FuseFileSystem::dirent(4, 0, kRegularFile, "a");  // off = the cursor it came from
    const Bytes advances = FuseFileSystem::dirent(6, 5, kRegularFile, "b");
    struct Case {
        const char* name;
        std::vector<Bytes> replies;  // then an empty one
        std::string failure;
        std::vector<std::uint64_t> offsets;  // of the READDIRs sent
    };
    // In the last case the first stall leaves the cursor at 0, "b" then moves it to 5 and clears
    // the count, and the stall at 5 is again a first one. The empty reply is the end of the
    // listing and does not count as a stall.
    const Case cases[] = {
        {"two replies without an entry", {tooShort, tooShort}, Testing::hostError(EIO), {0, 0}},
        {"two replies leaving the cursor", {standsStill, standsStill}, Testing::hostError(EIO), {0, 0}},
        {"stalls that are not in a row", {tooShort, advances, tooShort, Bytes{}}, "", {0, 0, 5, 5}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        for (const auto& reply : each.replies) {
            fileSystem().scriptNext(FUSE_READDIR.rawValue, reply);
        }
        RecordingEntryPacker packer;
        EXPECT_EQ(enumerate(packer), each.failure);
        for (const auto offset : each.offsets) {
            expectReaddir(offset);
        }
        expectNothingSent();
    }
}

// This limit is apart from the one for stalls. An orderly process can spend one reply on "." and
// another on "..", so two replies in a row with nothing but skipped entries must be accepted, and
// the third is an error.
TEST_F(VolumeEnumeration, AFuseProcessSendingOnlyEntriesPassedOverIsAnsweredWithEIOAfterTheThirdReplyInARow) {
    // Every reply moves the cursor on, so none stalls; "." and ".." come at
    // most once each from a process that lists its directory once.
    const auto dot = [](std::uint64_t off) { return FuseFileSystem::dirent(1, off, 4, "."); };
    const auto dotDot = [](std::uint64_t off) { return FuseFileSystem::dirent(1, off, 4, ".."); };
    const auto nameless = [](std::uint64_t off) { return FuseFileSystem::dirent(4, off, kRegularFile, ""); };
    // Of unknown type, so its attributes are fetched; the GETATTR finds it removed.
    const Bytes removed = FuseFileSystem::dirent(6, 3, 0, "gone");
    struct Case {
        const char* name;
        std::vector<Bytes> replies;  // then an empty one
        std::string failure;
        std::vector<std::uint64_t> offsets;  // of the READDIRs sent
        std::vector<std::string> packed;
    };
    // In the last case the first reply counts one, and the removed entry sets the count back to
    // zero. The replies with offsets 4 and 5 then bring it to two only, and the empty reply ends
    // the listing. Had the removed entry counted as skipped, the reply with offset 4 would have
    // been the third in a row and failed the call.
    const Case cases[] = {
        {"\".\" and \"..\" one per reply", {dot(1), dotDot(2), FuseFileSystem::dirent(5, 3, kRegularFile, "f")},
         "", {0, 1, 2, 3}, {"f"}},
        // (A nameless entry is 24 bytes: one that ends a reply is too short to be read.)
        {"nameless entries count as passed over", {entries({nameless(1), dot(2)}), dotDot(3),
                                                   entries({nameless(4), nameless(5)})},
         Testing::hostError(EIO), {0, 2, 3}, {}},
        {"\".\" and \"..\" again and again", {entries({dot(1), dotDot(2)}), entries({dot(3), dotDot(4)}),
                                             entries({dot(5), dotDot(6)})},
         Testing::hostError(EIO), {0, 2, 4}, {}},
        {"an entry dropped as removed is no entry passed over",
         {entries({dot(1), dotDot(2)}), removed, dot(4), dotDot(5), Bytes{}}, "", {0, 2, 3, 4, 5}, {}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        for (const auto& reply : each.replies) {
            fileSystem().scriptNext(FUSE_READDIR.rawValue, reply);
            // The record is recognised by its bytes, so only the case that contains it gets a
            // GETATTR failure queued; an unused one would be left for a later case.
            if (reply == removed) {
                fileSystem().scriptNext(FUSE_GETATTR.rawValue, {}, -ENOENT, 6);
            }
        }
        RecordingEntryPacker packer;
        EXPECT_EQ(enumerate(packer), each.failure);
        EXPECT_EQ(namesOf(packer.entries()), each.packed);
        for (std::size_t i = 0; i < each.offsets.size(); ++i) {
            expectReaddir(each.offsets[i]);
            // The first case sends one READDIR more than it scripts replies, hence the bounds
            // check before the reply is looked at.
            if (i < each.replies.size() && each.replies[i] == removed) {
                expectRequest(FUSE_GETATTR, 6);
            }
        }
        expectNothingSent();
    }
}

// The failure comes with the second reply, so "a" from the first has already been handed over and
// cannot be taken back.
TEST_F(VolumeEnumeration, AReaddirFailureEndsTheListingWithItsErrorAndPackedEntriesStay) {
    Bytes runsPastTheEnd = FuseFileSystem::dirent(6, 2, kRegularFile, "b");
    // On a little-endian host this is the low byte of the length, after 8 bytes each of inode and
    // offset. The entry then claims 24 + 100 bytes, far more than the reply holds. Unlike a
    // remainder too short for an entry's fixed part, which is skipped, a name cut off is an error.
    runsPastTheEnd[16] = std::byte{100};  // namelen
    struct Case {
        const char* name;
        Bytes body;
        std::int32_t error;
        std::string failure;
    };
    const Case cases[] = {
        {"error reply", {}, -EACCES, Testing::replyError(EACCES)},
        {"entry running past the reply", runsPastTheEnd, 0, "other insufficientData"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        fileSystem().scriptNext(FUSE_READDIR.rawValue, FuseFileSystem::dirent(4, 1, kRegularFile, "a"));
        fileSystem().scriptNext(FUSE_READDIR.rawValue, each.body, each.error);
        RecordingEntryPacker packer;
        EXPECT_EQ(enumerate(packer), each.failure);
        EXPECT_EQ(namesOf(packer.entries()), (std::vector<std::string>{"a"}));
        expectReaddir(0);
        expectReaddir(1);
        expectNothingSent();
    }
}

// Each call has room for 777 entries, so twelve full calls take 9324 and a thirteenth takes the
// remaining 676. The test resumes as a host would, from the cookie of the last entry packed, and a
// gap or a repeat at any seam shows in the comparison of names.
TEST_F(VolumeEnumeration, TenThousandEntriesAreListedWholeAcrossManyRepliesAndCallsResumingAtTheCookies) {
    constexpr int kEntries = 10'000;
    fileSystem().add(1, "big", 50, attributesOf(0040755));
    std::vector<std::string> expected;
    for (int i = 0; i < kEntries; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "entry-%05d", i);
        expected.push_back(name);
        fileSystem().add(50, name, 100 + static_cast<std::uint64_t>(i), attributesOf(0100644));
    }
    auto big = Concurrency::runBlocking([&]() { return volume().lookupItem(FSKit::FSFileName("big"), root_); });
    // The directory was looked up but never opened, so it needs a handle of its own. The value 7
    // differs from the root's 42, so a mix-up would show in the requests.
    std::dynamic_pointer_cast<Item>(big.item)->setFh(std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::read, 7, 0, 0));
    next();  // FUSE_LOOKUP

    std::vector<std::string> listed;
    std::vector<FSKit::FSDirectoryCookie> cookies{FSKit::FSDirectoryCookieInitial};
    for (;;) {
        RecordingEntryPacker packer(777);
        ASSERT_EQ(enumerate(packer, cookies.back(), nullptr, big.item), "");
        const auto packed = packer.entries();
        // Nodes are numbered from 100 in listing order, so the first entry of a call has id 101
        // plus the number already listed: 101 for the first call, 878 for the second.
        if (!packed.empty()) {
            // Item id and type come from the listing itself.
            EXPECT_EQ(packed.front().itemID.rawValue, 101u + listed.size());
            EXPECT_EQ(packed.front().itemType, FSKit::FSItemType::file);
        }
        for (const auto& name : namesOf(packed)) {
            listed.push_back(name);
        }
        if (packer.refused().empty()) {
            break;
        }
        // The next call starts at the refused entry.
        ASSERT_FALSE(packed.empty());
        // An entry's cookie points behind that entry. The one of the last packed entry therefore
        // leads to the refused one, while the refused entry's own cookie would skip it.
        cookies.push_back(packed.back().nextCookie);
        ASSERT_LT(cookies.size(), 100u) << "the listing does not end";
    }
    EXPECT_EQ(listed, expected);
    // Rounds up: 10776 / 777 gives 13, the initial cookie plus one for each of the twelve calls
    // that ended in a refusal.
    EXPECT_EQ(cookies.size(), (kEntries + 776u) / 777u);

    // Only READDIRs went out, each asking for 10240 bytes with the
    // directory's handle, every call's first one from its cookie.
    (void)volume().volumeStatistics();
    std::size_t readdirs = 0;
    std::size_t call = 0;
    // The FUSE_STATFS sent just before marks the end of the queue, so the loop needs no knowledge
    // of how many READDIRs there were.
    for (auto request = next(); request.opcode() != FUSE_STATFS.rawValue; request = next()) {
        ASSERT_EQ(request.opcode(), FUSE_READDIR.rawValue);
        const auto read = request.record<fuse_read_in>();
        EXPECT_EQ(read.size, 10240u);
        EXPECT_EQ(read.fh, 7u);
        // The cookies are matched in order, so `call` reaches their number only if each one was
        // sent as an offset, in the order of the calls. The READDIRs in between, which continue
        // within a call, are counted but not matched.
        if (call < cookies.size() && read.offset == cookies[call]) {
            ++call;
        }
        ++readdirs;
    }
    EXPECT_EQ(call, cookies.size());
    // An entry with an 11-character name takes 40 bytes with padding, so 10240 bytes hold 256 at
    // most. A full call of 777 needs at least four replies and the last one, with 676, at least
    // three.
    EXPECT_GT(readdirs, 2 * cookies.size()) << "each call needs several replies";
}

// A FUSE process that serves FUSE_READDIRPLUS: a host that takes items and
// wants attributes gets each entry with its item, without a request per entry.
class VolumeEnumerationPlus : public VolumeEnumeration {
protected:
    // The flag goes into the FUSE process's answer to the mount's handshake, so it has to be
    // chosen before the volume exists, and it holds for every test of this fixture.
    Testing::MountedVolume::Settings settings() override { return {.initFlags = FUSE_DO_READDIRPLUS}; }

    /// The next request, which must be FUSE_READDIRPLUS on the root from `offset` for `size` bytes.
    void expectReaddirPlus(std::uint64_t offset, std::uint32_t size) {
        const auto request = next();
        ASSERT_EQ(request.opcode(), FUSE_READDIRPLUS.rawValue);
        EXPECT_EQ(request.header.nodeid, 1u);
        const auto read = request.record<fuse_read_in>();
        EXPECT_EQ(read.offset, offset);
        EXPECT_EQ(read.size, size);
        EXPECT_EQ(read.fh, kDirectoryHandle);
    }

    // Gives the item back as the host would and waits for it. The request this causes stays
    // queued, so the caller takes it with next().
    void reclaim(const std::shared_ptr<FSKit::FSItem>& item) {
        Concurrency::runBlocking([&]() { return volume().reclaimItem(item); });
    }
};

// A READDIRPLUS reply carries a lookup for every entry, and each of those references needs an
// owner. Those of "a" and "b" go with the packed items and that of "c" with the item the packer
// was offered. "d" was never offered, so nobody would return its reference unless the enumeration
// did.
TEST_F(VolumeEnumerationPlus, EntriesComeWithTheirItemsAndLookupsAndTheLookupsOfEntriesNotPackedGoBack) {
    EXPECT_TRUE(volume().supportedVolumeCapabilities().supportsItemsInEnumeration);
    fileSystem().add(1, "a", 4, attributesOf(0100644, 10));
    fileSystem().add(1, "b", 6, attributesOf(0040755));
    fileSystem().add(1, "c", 8, attributesOf(0100600, 3));
    fileSystem().add(1, "d", 10, attributesOf(0100600, 4));

    // Room for two: "c" is refused and the host owns its lookup too; "d"'s
    // lookup goes back at once.
    RecordingEntryPacker packer(2, true, 4096);
    EXPECT_EQ(enumerate(packer, 0, wanting(FSKit::FSItemAttribute::size)), "");
    expectReaddirPlus(0, 4096);
    const auto forget = next();
    EXPECT_EQ(forget.opcode(), FUSE_FORGET.rawValue);
    EXPECT_EQ(forget.header.nodeid, 10u);
    EXPECT_EQ(forget.record<fuse_forget_in>().nlookup, 1u);
    // No GETATTR and no second READDIRPLUS either: the attributes came with the entries, and the
    // refusal ended the call.
    expectNothingSent();

    const auto packed = packer.entries();
    ASSERT_EQ(namesOf(packed), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(namesOf(packer.refused()), (std::vector<std::string>{"c"}));
    EXPECT_EQ(packed[0].itemID, FSKit::FSItemID{5});
    EXPECT_EQ(packed[0].itemType, FSKit::FSItemType::file);
    EXPECT_EQ(packed[0].attributes->size(), 10u);
    EXPECT_EQ(packed[0].attributes->parentID(), FSKit::FSItemID::rootDirectory);
    EXPECT_EQ(packed[1].itemType, FSKit::FSItemType::directory);
    EXPECT_EQ(packed[1].nextCookie, 4u);
    for (const auto& [node, held] : {std::pair{4, 1}, {6, 1}, {8, 1}, {10, 0}}) {
        EXPECT_EQ(fileSystem().references(node), held) << "node " << node;
    }

    // The items are the ones a lookup gives, and their references go back
    // with the items.
    EXPECT_EQ(lookup("a"), packed[0].item);
    next();
    // The lookup found the existing item and added its reference to that item's count. Reclaiming
    // "a" below therefore has to return two references, and a single request is taken for it.
    EXPECT_EQ(fileSystem().references(4), 2);
    for (const auto& entry : {packed[0], packed[1], packer.refused()[0]}) {
        reclaim(entry.item);
        next();
    }
    for (const std::uint64_t node : {4, 6, 8, 10}) {
        EXPECT_EQ(fileSystem().references(node), 0) << "node " << node;
    }
}

// READDIRPLUS pays off only if both its attributes and its items are used, so lacking either one
// leads back to READDIR. Attributes that are still wanted then cost a GETATTR per entry.
TEST_F(VolumeEnumerationPlus, ReaddirIsUsedWhenAttributesAreNotWantedOrThePackerTakesNoItems) {
    fileSystem().add(1, "a", 4, attributesOf(0100644));
    struct Case {
        const char* name;
        bool takesItems;
        bool attributes;
        bool getattr;
    };
    const Case cases[] = {
        {"no attributes", true, false, false},
        {"a packer without items", false, true, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        RecordingEntryPacker packer(10, each.takesItems);
        EXPECT_EQ(enumerate(packer, 0, each.attributes ? wanting(FSKit::FSItemAttribute::size) : nullptr), "");
        EXPECT_EQ(namesOf(packer.entries()), (std::vector<std::string>{"a"}));
        EXPECT_EQ(packer.entries()[0].item, nullptr);
        expectReaddir(0);
        if (each.getattr) {
            expectRequest(FUSE_GETATTR, 4);
        }
        expectReaddir(3);
        expectNothingSent();
        // A plain READDIR takes no references, so none may be held afterwards.
        EXPECT_EQ(fileSystem().references(4), 0);
    }
}

// A room of 10 bytes is raised to 424, 5000 is passed on without rounding, and 1 GiB is cut down
// to 0x20000.
TEST_F(VolumeEnumerationPlus, TheRequestAsksForThePackersRoomWithinBounds) {
    // At least one entry with the longest name fits; at most 128 KiB.
    for (const auto& [room, asked] : {std::pair<std::size_t, std::uint32_t>{10, 424}, {5000, 5000}, {1u << 30, 0x20000}}) {
        RecordingEntryPacker packer(10, true, room);
        EXPECT_EQ(enumerate(packer, 0, wanting(FSKit::FSItemAttribute::size)), "");
        expectReaddirPlus(0, asked);
        // The directory is empty but for "." and "..", at offsets 1 and 2, so the second request
        // asks from 2. Nothing was packed in between, so the size is unchanged, and the two
        // skipped entries cause no FORGET.
        expectReaddirPlus(2, asked);
        expectNothingSent();
    }
}

// A node id of 0 in the entry part means that the process did no lookup for this entry. With the
// inode number unknown as well, the name is looked up as in a plain listing, and that reply also
// supplies the wanted size, so no GETATTR follows.
TEST_F(VolumeEnumerationPlus, AnEntryWithoutItsNodeIsLookedUpAndForgottenAsAPlainEntryWouldBe) {
    fuse_entry_out none{};
    // A READDIRPLUS record is a fuse_entry_out followed directly by the ordinary directory entry,
    // so the two are joined in that order.
    Bytes entry = Vornex::Testing::bytesOf(none);
    const Bytes head = FuseFileSystem::dirent(kUnknownInode, 5, kRegularFile, "x");
    entry.insert(entry.end(), head.begin(), head.end());
    fileSystem().scriptNext(FUSE_READDIRPLUS.rawValue, entry);
    fileSystem().scriptNext(FUSE_READDIRPLUS.rawValue, {});
    fileSystem().add(1, "x", 12, attributesOf(0100644, 7));
    RecordingEntryPacker packer(10, true, 4096);
    EXPECT_EQ(enumerate(packer, 0, wanting(FSKit::FSItemAttribute::size)), "");
    ASSERT_EQ(namesOf(packer.entries()), (std::vector<std::string>{"x"}));
    // The packer takes items, but this entry has none: the reference from its lookup went straight
    // back, so there would be nothing for an item to own.
    EXPECT_EQ(packer.entries()[0].item, nullptr);
    EXPECT_EQ(packer.entries()[0].attributes->size(), 7u);
    expectReaddirPlus(0, 4096);
    expectRequest(FUSE_LOOKUP, 1);
    expectRequest(FUSE_FORGET, 12);
    expectReaddirPlus(5, 4096);
    expectNothingSent();
    EXPECT_EQ(fileSystem().references(12), 0);
}

}  // namespace
}  // namespace ZKFSModule
