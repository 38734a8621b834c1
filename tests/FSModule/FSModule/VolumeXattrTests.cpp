// Extended attributes on a volume mounted in this process: the size-then-bytes
// exchanges of listing and getting, setting by policy, removal, and the
// answers a FUSE process may give.

#include <gtest/gtest.h>

#include <limits>

#include "VolumeFixture.h"

namespace ZKFSModule {
namespace {

using Testing::VolumeFixture;
using Testing::hostError;
using Vornex::Testing::Bytes;
using namespace ZKChannel;

// Takes its length from the view, so zero bytes inside the text survive only when the caller gives
// the length. A bare literal such as "a\0b" would end after "a", which is why the callers below
// write std::string_view("a\0b", 3).
Bytes bytes(std::string_view text) {
    Bytes result;
    for (const char byte : text) {
        result.push_back(static_cast<std::byte>(byte));
    }
    return result;
}

Foundation::Data dataOf(std::string_view text) {
    return Foundation::Data(text.begin(), text.end());
}

// A name that has no string form becomes "?", so it shows up as a mismatch in the comparison
// instead of throwing here.
std::vector<std::string> texts(const std::vector<FSKit::FSFileName>& names) {
    std::vector<std::string> result;
    for (const auto& name : names) {
        result.push_back(name.string().value_or("?"));
    }
    return result;
}

class VolumeXattr : public VolumeFixture {
protected:
    // The base class sets up first. The item gets node 4, the same number the tests use when they
    // store attributes in the file system or check a request's nodeid.
    void SetUp() override {
        VolumeFixture::SetUp();
        file_ = itemOf("file", 4, 0100644);
    }

    std::vector<std::string> list() {
        return texts(Concurrency::runBlocking([&]() { return volume().xattrs(file_); }));
    }
    Foundation::Data get(const char* name) {
        return Concurrency::runBlocking([&]() { return volume().xattr(FSKit::FSFileName(name), file_); });
    }
    // Returns the failure as text, and an empty string on success. No value together with the
    // delete policy is how a removal is asked for.
    std::string set(const char* name, std::optional<Foundation::Data> value,
                    FSKit::FSSetXattrPolicy policy = FSKit::FSSetXattrPolicy::alwaysSet) {
        return failureOf([=, this]() { return volume().setXattr(FSKit::FSFileName(name), value, file_, policy); });
    }

    /// Makes the next two `opcode` requests answer the size `announced`,
    /// then `body`.
    void scriptSized(ZKChannel::fuse_opcode opcode, std::uint32_t announced, Bytes body) {
        // The announced size and the body's length are independent, which lets a test announce 3
        // bytes and then deliver 6 or 2. The size answer has to be scripted first, because the
        // answers are used in the order they were added.
        fuse_getxattr_out out{};
        out.size = announced;
        fileSystem().scriptNext(opcode.rawValue, Vornex::Testing::bytesOf(out));
        fileSystem().scriptNext(opcode.rawValue, std::move(body));
    }

    std::shared_ptr<Item> file_;
};

TEST_F(VolumeXattr, ListAndGetAskForTheSizeThenFetchExactlyThat) {
    fileSystem().setXattr(4, "user.a", bytes("hello"));
    fileSystem().setXattr(4, "user.b", {});

    EXPECT_EQ(list(), (std::vector<std::string>{"user.a", "user.b"}));
    // The first request has size 0 and only asks how much there is. The second asks for 14 bytes:
    // "user.a" and "user.b" take 6 bytes each plus a closing zero byte, so 7 + 7.
    for (const std::uint32_t size : {0u, 14u}) {
        const auto request = next();
        EXPECT_EQ(request.opcode(), FUSE_LISTXATTR.rawValue);
        EXPECT_EQ(request.header.nodeid, 4u);
        EXPECT_EQ(request.body.size(), sizeof(fuse_getxattr_in));
        const auto in = request.record<fuse_getxattr_in>();
        EXPECT_EQ(in.size, size);
        EXPECT_EQ(in.padding + in.position + in.padding2, 0u);
    }

    EXPECT_EQ(get("user.a"), dataOf("hello"));
    // Again 0 to learn the size, then 5, the length of "hello". Values carry no closing zero byte,
    // unlike the names in a list.
    for (const std::uint32_t size : {0u, 5u}) {
        const auto request = next();
        EXPECT_EQ(request.opcode(), FUSE_GETXATTR.rawValue);
        EXPECT_EQ(request.header.nodeid, 4u);
        EXPECT_EQ(request.record<fuse_getxattr_in>().size, size);
        EXPECT_EQ(request.record<fuse_getxattr_in>().position, 0u);
        EXPECT_EQ(request.body.size(), sizeof(fuse_getxattr_in) + 7) << "the name and one zero byte";
        EXPECT_EQ(Vornex::Testing::FuseFileSystem::nameIn(request, sizeof(fuse_getxattr_in)), "user.a");
    }

    // A size of 0 ends each after its first request.
    EXPECT_TRUE(get("user.b").empty());
    // Only one request is taken here, so a needless fetch of zero bytes would still be pending and
    // fail the check that follows.
    EXPECT_EQ(next().opcode(), FUSE_GETXATTR.rawValue);
    expectNothingSent();
    // Node 6 never had an attribute stored, so its list has size 0 and ends in the same way as the
    // empty value above.
    auto directory = itemOf("directory", 6, 040755);
    EXPECT_TRUE(Concurrency::runBlocking([&]() { return volume().xattrs(directory); }).empty());
    EXPECT_EQ(next().opcode(), FUSE_LISTXATTR.rawValue);
    expectNothingSent();
}

TEST_F(VolumeXattr, ListsAreSplitAtZeroBytesAndCutToTheAnnouncedSize) {
    struct Case {
        const char* name;
        std::uint32_t announced;
        Bytes body;
        std::vector<std::string> names;
    };
    // The last case traced: the 14 bytes are cut to the announced 5, leaving "one\0t", which
    // splits into "one" and "t". In the first case the two neighbouring zero bytes enclose an
    // empty piece, which is dropped, as is whatever follows the final zero byte.
    const Case cases[] = {
        {"empty pieces dropped", 5, bytes(std::string_view("a\0\0b\0", 5)), {"a", "b"}},
        {"last name unterminated", 3, bytes(std::string_view("a\0b", 3)), {"a", "b"}},
        {"only zero bytes", 2, bytes(std::string_view("\0\0", 2)), {}},
        {"longer reply cut", 5, bytes(std::string_view("one\0two\0three\0", 14)), {"one", "t"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        scriptSized(FUSE_LISTXATTR, each.announced, each.body);
        EXPECT_EQ(list(), each.names);
        // Takes this case's size request and its fetch, so the next case starts with none of them
        // pending.
        next();
        next();
    }
}

TEST_F(VolumeXattr, AValueIsCutToTheAnnouncedSizeAndAShorterOneFails) {
    // Three bytes are announced and six arrive: the surplus "def" is dropped without an error.
    scriptSized(FUSE_GETXATTR, 3, bytes("abcdef"));
    EXPECT_EQ(get("user.a"), dataOf("abc"));
    next();
    next();

    // Two bytes arrive where three were announced. Getting and listing both report this as ENXIO
    // rather than returning the short data. Scripted answers are kept by opcode, so both pairs can
    // be queued before either call is made.
    scriptSized(FUSE_GETXATTR, 3, bytes("ab"));
    scriptSized(FUSE_LISTXATTR, 3, bytes("ab"));
    EXPECT_EQ(failureOf([&]() { return volume().xattr(FSKit::FSFileName("user.a"), file_); }), hostError(ENXIO));
    EXPECT_EQ(failureOf([&]() { return volume().xattrs(file_); }), hostError(ENXIO));
}

TEST_F(VolumeXattr, TheFuseProcessesErrorsReachTheHostAsPOSIXCodesAndENOSYSAsENOTSUP) {
    // Its own answers: no such attribute, one already there, one grown
    // between the two requests.
    fileSystem().setXattr(4, "user.there", bytes("x"));
    EXPECT_EQ(failureOf([&]() { return volume().xattr(FSKit::FSFileName("user.missing"), file_); }), hostError(ENODATA));
    EXPECT_EQ(set("user.there", dataOf("y"), FSKit::FSSetXattrPolicy::mustCreate), hostError(EEXIST));
    EXPECT_EQ(set("user.missing", dataOf("y"), FSKit::FSSetXattrPolicy::mustReplace), hostError(ENODATA));
    EXPECT_EQ(set("user.missing", std::nullopt, FSKit::FSSetXattrPolicy::delete_), hostError(ENODATA));
    // The size request is answered with 1 and the fetch with ERANGE, as if the value had grown in
    // between. The error is passed on to the host, and the call does not start over with a new
    // size.
    fuse_getxattr_out grown{};
    grown.size = 1;
    fileSystem().scriptNext(FUSE_GETXATTR.rawValue, Vornex::Testing::bytesOf(grown));
    fileSystem().scriptNext(FUSE_GETXATTR.rawValue, {}, -ERANGE);
    EXPECT_EQ(failureOf([&]() { return volume().xattr(FSKit::FSFileName("user.there"), file_); }), hostError(ERANGE));

    // A FUSE process without extended attributes.
    for (const auto opcode : {FUSE_LISTXATTR, FUSE_GETXATTR, FUSE_SETXATTR, FUSE_REMOVEXATTR}) {
        // One answer for each opcode is enough, since listing and getting stop at their failed
        // size request and never reach the fetch. "user.there" exists, so without these answers
        // the get, the plain set and the removal below would succeed.
        fileSystem().scriptNext(opcode.rawValue, {}, -ENOSYS);
    }
    EXPECT_EQ(failureOf([&]() { return volume().xattrs(file_); }), hostError(ENOTSUP));
    EXPECT_EQ(failureOf([&]() { return volume().xattr(FSKit::FSFileName("user.there"), file_); }), hostError(ENOTSUP));
    EXPECT_EQ(set("user.there", dataOf("y")), hostError(ENOTSUP));
    EXPECT_EQ(set("user.there", std::nullopt, FSKit::FSSetXattrPolicy::delete_), hostError(ENOTSUP));
}

TEST_F(VolumeXattr, SettingSendsTheSizeTheFlagsOfItsPolicyTheNameAndTheValue) {
    struct Case {
        FSKit::FSSetXattrPolicy policy;
        std::uint32_t flags;
    };
    // The expected flags are written as plain numbers, so the check does not depend on the host's
    // own attribute constants.
    const Case cases[] = {
        {FSKit::FSSetXattrPolicy::alwaysSet, 0},
        {FSKit::FSSetXattrPolicy::mustCreate, 2},
        {FSKit::FSSetXattrPolicy::mustReplace, 4},
    };
    for (const auto& [policy, flags] : cases) {
        SCOPED_TRACE(flags);
        const std::string value = "value " + std::to_string(flags);
        // Replacing needs an attribute that is already there, otherwise the answer would be
        // ENODATA. The other two policies start without one, because each pass removes the
        // attribute at its end.
        if (policy == FSKit::FSSetXattrPolicy::mustReplace) {
            fileSystem().setXattr(4, "user.name", {});
        }
        EXPECT_EQ(set("user.name", dataOf(value), policy), "");
        const auto request = next();
        EXPECT_EQ(request.opcode(), FUSE_SETXATTR.rawValue);
        EXPECT_EQ(request.header.nodeid, 4u);
        const auto in = request.record<fuse_setxattr_in>();
        EXPECT_EQ(in.size, value.size());
        EXPECT_EQ(in.flags, flags);
        EXPECT_EQ(in.position + in.padding, 0u);
        // The record compared here was read from the request itself, so its fields are covered by
        // the checks above. What this line adds is the layout after it: the 9 letters of the name,
        // one zero byte, then the value with nothing behind it.
        EXPECT_EQ(request.body, Vornex::Testing::concat({Vornex::Testing::bytesOf(in),
                                                         bytes(std::string_view("user.name\0", 10)), bytes(value)}));
        EXPECT_EQ(fileSystem().xattr(4, "user.name"), bytes(value));
        // Without this removal the mustCreate pass would find the attribute left by the alwaysSet
        // pass and fail with EEXIST. The removal sends a request of its own, which is taken below
        // so that the next pass reads its SETXATTR first.
        Concurrency::runBlocking(
            [&]() { return volume().setXattr(FSKit::FSFileName("user.name"), std::nullopt, file_,
                                             FSKit::FSSetXattrPolicy::delete_); });
        next();
    }

    // An empty value: the record with size 0 and the name, nothing after.
    EXPECT_EQ(set("user.empty", Foundation::Data()), "");
    const auto empty = next();
    EXPECT_EQ(empty.record<fuse_setxattr_in>().size, 0u);
    // 11 is the 10 letters of "user.empty" and one zero byte.
    EXPECT_EQ(empty.body.size(), sizeof(fuse_setxattr_in) + 11);
    // An attribute with an empty value still exists, which differs from the missing attribute that
    // the removal test expects to find.
    EXPECT_EQ(fileSystem().xattr(4, "user.empty"), Bytes());
}

TEST_F(VolumeXattr, RemovalSendsREMOVEXATTRWithTheNameOnly) {
    fileSystem().setXattr(4, "user.gone", bytes("x"));
    EXPECT_EQ(set("user.gone", std::nullopt, FSKit::FSSetXattrPolicy::delete_), "");
    const auto request = next();
    // The number is spelled out instead of using the constant, so a wrong constant would be
    // noticed.
    EXPECT_EQ(request.opcode(), 24u);
    EXPECT_EQ(request.header.nodeid, 4u);
    // No record comes before the name: the body is 9 letters and one zero byte, starting at offset
    // 0.
    EXPECT_EQ(request.body, bytes(std::string_view("user.gone\0", 10)));
    EXPECT_FALSE(fileSystem().xattr(4, "user.gone"));

    // A value given with the delete policy is not read.
    fileSystem().setXattr(4, "user.gone", bytes("x"));
    // The attribute was stored again just above because removing a missing one fails with ENODATA.
    EXPECT_EQ(set("user.gone", dataOf("ignored"), FSKit::FSSetXattrPolicy::delete_), "");
    EXPECT_EQ(next().body, bytes(std::string_view("user.gone\0", 10)));
}

TEST_F(VolumeXattr, SettingWithoutAValueFailsWithEINVALAndSendsNothing) {
    for (const auto policy : {FSKit::FSSetXattrPolicy::alwaysSet, FSKit::FSSetXattrPolicy::mustCreate,
                              FSKit::FSSetXattrPolicy::mustReplace}) {
        // No value at all is an error, while the empty value in the setting test is accepted. The
        // check comes before any request, so the FUSE side never sees the call.
        EXPECT_EQ(set("user.name", std::nullopt, policy), hostError(EINVAL));
    }
    expectNothingSent();
}

TEST(VolumeXattrSize, AValueLengthBeyond32BitsIsE2BIG) {
    // The size field in the request has 32 bits, so 4294967295 is the last length that fits. One
    // more has to be refused, since narrowing it would give 0 and announce an empty value.
    constexpr std::size_t largest = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(Volume::xattrSize(0), 0u);
    EXPECT_EQ(Volume::xattrSize(largest), largest);
    try {
        (void)Volume::xattrSize(largest + 1);
        // Reached only if the call above did not throw; without it, a missing error would let the
        // test pass.
        ADD_FAILURE() << "no error";
    } catch (const FSKit::Error& error) {
        EXPECT_EQ(error, fs_errorForPOSIXError(E2BIG));
    }
}

}  // namespace
}  // namespace ZKFSModule
