/*
 * Exercises how a request is put together: a 40-byte header followed by its parts, under an id
 * drawn from a counter. Managed parts are sized first and then written in place, in a region
 * shared by neighbouring managed parts and, at the front, by the header. Unmanaged parts keep the
 * regions they came with. The tests read the header back from the finished bytes, and since the id
 * counter belongs to the process, they mostly compare ids with each other instead of expecting
 * fixed values.
 */
#include "FSModule/Channel/Messages/Request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "ChannelTestSupport.h"

namespace ZKChannel {
namespace {

using Testing::bytesOf;
using Testing::dataOf;
using Testing::regionCounts;
using Bytes = std::vector<std::uint8_t>;

// Returns the header by value, so callers can keep it after the read has ended, even when the
// request was a temporary.
fuse_in_header headerOf(const Request& request) {
    return request.data().withUnsafeValue<fuse_in_header>(0, [](const fuse_in_header& header) { return header; });
}

TEST(RequestDeathTest, ProcessWideIdsStartAtOne) {
    // A fresh process (the thread-safe style re-runs the test binary) builds
    // its first requests with ids 1 and 2.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first ids can only be seen before any other request is built, hence the separate
    // process. It reports through its exit code: 0 if the first id is 1 both in the object and in
    // the header bytes, and the second is 2.
    EXPECT_EXIT(
        {
            const auto first = Request::statfs();
            const auto second = Request::destroy();
            std::exit(first.unique() == 1 && headerOf(first).unique == 1 && second.unique() == 2 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Request, UniqueIdsWrapToOneAndNeverYieldZero) {
    // A counter of its own lets the test start just below the limit without disturbing the ids of
    // the process. After the largest value the sequence goes on with 1, leaving out 0.
    Request::Unique::Counter counter(std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(Request::Unique::next(counter), std::numeric_limits<std::uint64_t>::max() - 1);
    EXPECT_EQ(Request::Unique::next(counter), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(Request::Unique::next(counter), 1u);
    EXPECT_EQ(Request::Unique::next(counter), 2u);
}

TEST(Request, ConcurrentBuildersNeverShareAnId) {
    constexpr int threads = 8;
    constexpr int perThread = 2000;
    // Sized before the threads start, so the outer vector never moves, and each thread appends
    // only to its own inner one. No lock is needed.
    std::vector<std::vector<std::uint64_t>> ids(threads);
    std::vector<std::thread> builders;
    for (int t = 0; t < threads; ++t) {
        builders.emplace_back([&ids, t] {
            for (int i = 0; i < perThread; ++i) {
                ids[t].push_back(Request(FUSE_GETATTR, 1, 0, 0, 0).unique());
            }
        });
    }
    for (auto& builder : builders) {
        builder.join();
    }
    // A set drops duplicates, so any id given out twice would make it smaller than the 16000
    // requests built.
    std::set<std::uint64_t> all;
    for (const auto& list : ids) {
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), std::size_t{threads * perThread});
    EXPECT_EQ(all.count(0), 0u);
}

TEST(Request, PreparedRequestsAreBareHeaders) {
    struct Case {
        Request request;
        fuse_opcode opcode;
    };
    const Case cases[] = {{Request::statfs(), FUSE_STATFS}, {Request::destroy(), FUSE_DESTROY}};
    for (const auto& c : cases) {
        // One region of 40 bytes means that the header is all there is.
        EXPECT_EQ(regionCounts(c.request.data()), (std::vector<std::ptrdiff_t>{40}));
        const auto header = headerOf(c.request);
        EXPECT_EQ(header.len, 40u);
        EXPECT_EQ(header.opcode, c.opcode.rawValue);
        EXPECT_EQ(header.unique, c.request.unique());
        EXPECT_EQ(header.nodeid, 1u);
        EXPECT_EQ(header.uid, 0u);
        EXPECT_EQ(header.gid, 0u);
        EXPECT_EQ(header.pid, 0u);
        EXPECT_EQ(header.padding, 0u);
    }
    // Each call builds a new request with a new id; a prepared request is not one shared value.
    EXPECT_NE(Request::statfs().unique(), Request::statfs().unique());
}

TEST(Request, HeaderCarriesTheCallersValues) {
    const Request request(FUSE_SETVOLNAME, 0x1122334455667788, 501, 20, 77, Request::Part::unmanaged(dataOf({'v'})),
                          Request::Part::nullByte());
    const auto header = headerOf(request);
    // 40 bytes of header, 1 of name and 1 null byte. The length in the header counts the header
    // itself.
    EXPECT_EQ(header.len, 42u);
    EXPECT_EQ(header.opcode, 61u);
    EXPECT_EQ(header.nodeid, 0x1122334455667788u);
    EXPECT_EQ(header.uid, 501u);
    EXPECT_EQ(header.gid, 20u);
    EXPECT_EQ(header.pid, 77u);
    EXPECT_EQ(request.count(), 42);
}

TEST(Request, ManagedRunsShareARegionAndUnmanagedPartsKeepTheirs) {
    const Data name = dataOf({'h', 'e', 'l', 'l', 'o'});
    const Request request(FUSE_LOOKUP, 1, 0, 0, 0,
                          {Request::Part::managed<fuse_read_in>([](fuse_read_in& in) { in.fh = 3; }),
                           Request::Part::unmanaged(name), Request::Part::nullByte(),
                           Request::Part::managed<fuse_forget_in>([](fuse_forget_in& in) { in.nlookup = 1; })});
    // The 40-byte read record directly follows the header and shares its region, giving 80. The
    // name and the null byte stay separate and end that run, so the last record needs a new region
    // of 8.
    EXPECT_EQ(regionCounts(request.data()), (std::vector<std::ptrdiff_t>{80, 5, 1, 8}));
    EXPECT_EQ(headerOf(request).len, 94u);
    EXPECT_EQ(request.data().regions()[1]->bytes().data(), name.bytes().data());  // not copied
    request.data().withUnsafeValue<fuse_read_in>(40, [](const fuse_read_in& in) { EXPECT_EQ(in.fh, 3u); });
    // The null byte comes after 80 + 5 bytes, and the record behind it starts at the odd offset
    // 86.
    EXPECT_EQ(bytesOf(request.data()[Range(85, 86)]), (Bytes{0}));
    request.data().withUnsafeValue<fuse_forget_in>(86, [](const fuse_forget_in& in) { EXPECT_EQ(in.nlookup, 1u); });
}

TEST(Request, PartsAreZeroFilledAndWrittenInPlace) {
    std::byte* runStart = nullptr;
    // A managed part without an initializer stays zero. The second part is sized by a plain byte
    // count and sets only its middle byte.
    const Request request(FUSE_WRITE, 2, 0, 0, 0, Request::Part::managed<fuse_write_in>(),
                          Request::Part::managed(3, [&](std::byte* record) {
                              record[1] = std::byte{0xAB};
                              runStart = record;
                          }),
                          Request::Part::unmanaged(Data()));
    // An assertion, because the next check uses the first region. 40 + 40 + 3 bytes form one run.
    ASSERT_EQ(regionCounts(request.data()), (std::vector<std::ptrdiff_t>{83}));
    // The address the initializer was given is where the bytes lie in the finished request: behind
    // the header and the 40-byte write record.
    EXPECT_EQ(runStart, request.data().regions()[0]->bytes().data() + 80);  // written in place, no copy
    Bytes expected(40, 0);
    expected.push_back(0);
    expected.push_back(0xAB);
    expected.push_back(0);
    EXPECT_EQ(bytesOf(request.data()[RangeFrom{40}]), expected);
    EXPECT_EQ(headerOf(request).len, 83u);  // the empty unmanaged part adds nothing
}

TEST(Request, ArrayAndArgumentFormsBuildTheSameBytes) {
    const auto parts = std::vector<Request::Part>{
        Request::Part::managed<fuse_mkdir_in>([](fuse_mkdir_in& in) { in.mode = 0755; }),
        Request::Part::unmanaged(DiscontiguousData(dataOf({'a'}), dataOf({'b'}))), Request::Part::nullByte()};
    // The same parts go into two requests, so an initializer has to be able to run more than once.
    const Request fromArray(FUSE_MKDIR, 9, 1, 2, 3, parts);
    const Request fromArguments(FUSE_MKDIR, 9, 1, 2, 3, parts[0], parts[1], parts[2]);
    // The two-region value keeps its regions of 1 byte each instead of being joined, and the null
    // byte adds another.
    EXPECT_EQ(regionCounts(fromArray.data()), (std::vector<std::ptrdiff_t>{48, 1, 1, 1}));
    EXPECT_EQ(regionCounts(fromArguments.data()), regionCounts(fromArray.data()));
    // The id takes bytes 8 to 15 and has to differ between the two requests, so the comparison
    // starts right behind it.
    const auto withoutId = [](const Request& request) { return bytesOf(request.data()[RangeFrom{16}]); };
    EXPECT_EQ(withoutId(fromArray), withoutId(fromArguments));
    // Ids are drawn one after the other, so this holds as long as no other request is built
    // between the two.
    EXPECT_EQ(fromArguments.unique(), fromArray.unique() + 1);
}

// The size limit is met by one byte too many: 40 for the header plus 0xFFFFFFFF - 39 make
// 0x100000000, which no 32-bit length can hold.
TEST(RequestDeathTest, BrokenPreconditionsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)Request::Part::managed(-1, nullptr), "Fatal error: A part cannot have a negative byte count");
    // Sizes alone decide: nothing of this is allocated before the check.
    EXPECT_DEATH((void)Request(FUSE_WRITE, 1, 0, 0, 0, Request::Part::managed(0xFFFFFFFFll - 39, nullptr)),
                 "Fatal error: Request does not fit in 32 bits");
    // Here the sum of the parts already exceeds the signed size type, which is reported separately
    // from a total that is merely too large for the header.
    EXPECT_DEATH((void)Request(FUSE_WRITE, 1, 0, 0, 0,
                               Request::Part::managed(std::numeric_limits<std::ptrdiff_t>::max(), nullptr),
                               Request::Part::managed(1, nullptr)),
                 "Fatal error: Request parts overflow");
}

}  // namespace
}  // namespace ZKChannel
