/*
 * Exercises a byte sequence made of separate regions: how regions are kept, shared, sliced and
 * read. The tests build values with dataOf and countingRegions, whose bytes count up from 0 across
 * region borders, then compare region sizes through regionCounts and content through bytesOf.
 * Equal bytes cannot tell sharing from copying, so addresses and use counts are compared as well.
 * Broken preconditions end the process and therefore sit in a death test suite of their own.
 */
#include "FSModule/Channel/Data/DiscontiguousData.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ChannelTestSupport.h"
#include "FSModule/Channel/Messages/FuseKernel.h"

namespace ZKChannel {
namespace {

using Testing::bytesOf;
using Testing::countingRegions;
using Testing::dataOf;
using Testing::regionCounts;
using Bytes = std::vector<std::uint8_t>;

TEST(DiscontiguousData, EmptyRegionsAreNeverStored) {
    const DiscontiguousData fromList(Data(), dataOf({1, 2, 3}), Data());
    EXPECT_EQ(regionCounts(fromList), (std::vector<std::ptrdiff_t>{3}));
    EXPECT_EQ(fromList.count(), 3);

    // Empty regions stand both before and between the filled ones, so dropping them has to keep
    // the order of the rest: 4, then 5.
    const DiscontiguousData fromArray(std::vector<DiscontiguousData::RegionRef>{
        Data().region(), dataOf({4}).region(), Data(std::span<const std::byte>()).region(), dataOf({5}).region()});
    EXPECT_EQ(bytesOf(fromArray), (Bytes{4, 5}));

    DiscontiguousData appended;
    appended.append(Data());
    // A null region reference is accepted and skipped like an empty region, so only the one-byte
    // region remains.
    appended.append(std::vector<DiscontiguousData::RegionRef>{nullptr, dataOf({6}).region()});
    EXPECT_EQ(regionCounts(appended), (std::vector<std::ptrdiff_t>{1}));
    EXPECT_TRUE(DiscontiguousData().regions().empty());
}

TEST(DiscontiguousData, RegionsAreSharedNotCopied) {
    const Data buffer = dataOf({1, 2, 3, 4});
    DiscontiguousData data(buffer);
    const DiscontiguousData copy = data;
    data.append(dataOf({5}));
    EXPECT_EQ(copy.count(), 4);  // the copy keeps its own region list
    // Both lists still lead to the address of buffer, so neither copying the value nor appending
    // to it moved any bytes.
    EXPECT_EQ(copy.regions()[0]->bytes().data(), buffer.bytes().data());
    EXPECT_EQ(data.regions()[0]->bytes().data(), buffer.bytes().data());
}

TEST(DiscontiguousData, NewRegionIsZeroFilledThenInitialized) {
    // The second argument asks for zeroing before the initializer runs. It writes only byte 1, so
    // bytes 0, 2 and 3 must read as 0.
    DiscontiguousData data(4, true, [](std::span<std::byte> bytes) {
        // A failed ASSERT_EQ leaves only this lambda, not the test; it still keeps the write to
        // bytes[1] from running on a span of the wrong size.
        ASSERT_EQ(bytes.size(), 4u);
        bytes[1] = std::byte{7};
    });
    EXPECT_EQ(bytesOf(data), (Bytes{0, 7, 0, 0}));

    // The count comes from the record type here. The 8 bytes form a second region behind the first
    // 4, which is why the record is read back at offset 4.
    data.append(ofType<fuse_write_out>, true, [](std::span<std::byte> bytes) {
        const fuse_write_out record{.size = 9, .padding = 0};
        std::memcpy(bytes.data(), &record, sizeof record);
    });
    EXPECT_EQ(regionCounts(data), (std::vector<std::ptrdiff_t>{4, 8}));
    data.withUnsafeValue<fuse_write_out>(4, [](const fuse_write_out& out) { EXPECT_EQ(out.size, 9u); });

    // Without zeroing, the content is up to the initializer alone, so this one fills every byte.
    const DiscontiguousData typed(ofType<fuse_attr>, false, [](std::span<std::byte> bytes) {
        EXPECT_EQ(bytes.size(), sizeof(fuse_attr));
        std::fill(bytes.begin(), bytes.end(), std::byte{1});
    });
    EXPECT_EQ(typed.count(), 104);
}

TEST(DiscontiguousData, AppendOfNothingOrAFailedInitializerLeavesTheValueUnchanged) {
    DiscontiguousData data = countingRegions({2});
    int calls = 0;
    // A count of 0 still runs the initializer, once and with an empty span, but adds no region.
    data.append(0, true, [&](std::span<std::byte> bytes) {
        ++calls;
        EXPECT_TRUE(bytes.empty());
    });
    EXPECT_EQ(calls, 1);
    // The exception reaches the caller and the 16 new bytes never join the list; the checks at the
    // end still find the single region of 2.
    EXPECT_THROW(data.append(16, false,
                             [](std::span<std::byte>) -> void { throw std::runtime_error("initializer"); }),
                 std::runtime_error);
    EXPECT_THROW(DiscontiguousData(8, true, [](std::span<std::byte>) { throw std::runtime_error("initializer"); }),
                 std::runtime_error);
    EXPECT_EQ(regionCounts(data), (std::vector<std::ptrdiff_t>{2}));
    EXPECT_EQ(bytesOf(data), (Bytes{0, 1}));
}

TEST(DiscontiguousData, CallerMemoryRunsItsDeallocatorOnceWhenTheLastHolderGoes) {
    struct Released {
        int calls = 0;
        void* bytes = nullptr;
        std::size_t count = 0;
    };
    // The callback keeps a reference to its Released record, so the record has to outlive every
    // holder of the memory. That is why the array is declared outside the inner block.
    auto deallocator = [](Released& released) {
        return Data::Deallocator::custom([&released](void* bytes, std::size_t count) {
            ++released.calls;
            released.bytes = bytes;
            released.count = count;
        });
    };
    std::array<std::uint32_t, 3> words{1, 2, 3};
    std::array<std::byte, 5> raw{};

    // The four buffer forms: raw and typed, read-only and mutable.
    std::array<Released, 4> released;
    {
        // The same memory is handed over twice, read-only and mutable, each time with its own
        // deallocator, so the calls are counted per hand-over and not per address.
        DiscontiguousData data(std::span<const std::byte>(raw), deallocator(released[0]));
        data.append(std::span<std::byte>(raw), deallocator(released[1]));
        data.append(std::span<const std::uint32_t>(words), deallocator(released[2]));
        data.append(std::span<std::uint32_t>(words), deallocator(released[3]));
        EXPECT_EQ(regionCounts(data), (std::vector<std::ptrdiff_t>{5, 5, 12, 12}));
        EXPECT_EQ(data.regions()[2]->bytes().data(), reinterpret_cast<const std::byte*>(words.data()));

        // The regions start at 0, 5, 10 and 22. The copy holds all four, while the slice from 3 to
        // 20 touches the first three, so those have two holders once data is replaced.
        const auto copy = data;
        const auto slice = data[Range(3, 20)];
        data = DiscontiguousData();
        for (const auto& r : released) {
            EXPECT_EQ(r.calls, 0);
        }
        (void)copy;
        (void)slice;
    }
    // Both holders went at the end of the block. A count of 2 would mean that a region with two
    // holders was released by each of them.
    for (const auto& r : released) {
        EXPECT_EQ(r.calls, 1);
    }
    EXPECT_EQ(released[0].bytes, raw.data());
    EXPECT_EQ(released[2].bytes, words.data());
    // The deallocator is told the size in bytes, not in elements: 3 words of 4 bytes give 12.
    EXPECT_EQ(released[2].count, 12u);

    // An empty buffer with a base address was still handed over: released at once.
    Released empty;
    const DiscontiguousData none(std::span<std::byte>(raw.data(), 0), deallocator(empty));
    EXPECT_TRUE(none.regions().empty());
    // Checked while none is still alive, so the call cannot have come from its destructor.
    EXPECT_EQ(empty.calls, 1);
}

TEST(DiscontiguousData, RangeSubscript) {
    // Regions [0 1 2 3] [4 5 6] [7 8 9 10 11].
    const auto data = countingRegions({4, 3, 5});
    struct Case {
        std::ptrdiff_t lower, upper;
        std::vector<std::ptrdiff_t> regions;
    };
    const Case cases[] = {
        {5, 5, {}},              // equal bounds: nothing
        {0, 0, {}},              //
        {12, 12, {}},            // at the end
        {1, 3, {2}},             // inside the first region
        {4, 7, {3}},             // exactly the second region
        {3, 5, {1, 1}},          // across one boundary
        {2, 9, {2, 3, 2}},       // tail of the first, whole second, head of the third
        {0, 12, {4, 3, 5}},      // everything
        {7, 12, {5}},            // exactly the last region
        {11, 12, {1}},           // the last byte
    };
    for (const auto& c : cases) {
        const auto slice = data[Range(c.lower, c.upper)];
        EXPECT_EQ(regionCounts(slice), c.regions) << c.lower << " ..< " << c.upper;
        // Each byte equals its own offset, so the expected content follows from the bounds: the
        // slice from 2 to 9 reads 2 to 8, whatever pieces it is made of.
        Bytes expected;
        for (auto i = c.lower; i < c.upper; ++i) {
            expected.push_back(static_cast<std::uint8_t>(i));
        }
        EXPECT_EQ(bytesOf(slice), expected) << c.lower << " ..< " << c.upper;
    }
    EXPECT_EQ(bytesOf(data[RangeFrom{9}]), (Bytes{9, 10, 11}));
    // A start equal to the count is within bounds and gives an empty value rather than a stop.
    EXPECT_TRUE(data[RangeFrom{12}].regions().empty());
}

TEST(DiscontiguousData, SlicesShareTheBytesOfTheirRegions) {
    const auto data = countingRegions({4, 3, 5});
    const auto inside = data[Range(1, 3)];
    // The slice begins one byte into the first region's own memory, which a copy could not do.
    EXPECT_EQ(inside.regions()[0]->bytes().data(), data.regions()[0]->bytes().data() + 1);

    const auto across = data[Range(2, 9)];
    EXPECT_EQ(across.regions()[1], data.regions()[1]);  // the middle region itself, whole
    // Only 2 of this region's 5 bytes are in the slice, yet they start at the same address.
    EXPECT_EQ(across.regions()[2]->bytes().data(), data.regions()[2]->bytes().data());
}

TEST(DiscontiguousData, SlicesNeverNest) {
    const auto whole = countingRegions({20});  // bytes 0 ... 19
    // Taken by reference on purpose: a copy of the pointer would be one more holder and raise each
    // use count below by one.
    const auto& underlying = whole.regions()[0];
    const auto outer = whole[Range(5, 16)];
    EXPECT_EQ(underlying.use_count(), 2);  // `whole` and the outer slice

    // Offsets add up: 2 within a slice that starts at 5 is byte 7 of the underlying region, so the
    // bytes are 7 and 8.
    const auto inner = outer[Range(2, 4)];
    EXPECT_EQ(bytesOf(inner), (Bytes{7, 8}));
    EXPECT_EQ(bytesOf(outer[Range(0, 3)]), (Bytes{5, 6, 7}));
    // The inner slice holds the underlying region, not the outer slice.
    EXPECT_EQ(outer.regions()[0].use_count(), 1);
    // The holders are whole, outer and inner. The temporary slice taken for the comparison above
    // is already gone.
    EXPECT_EQ(underlying.use_count(), 3);
    EXPECT_EQ(inner.regions()[0]->bytes().data(), underlying->bytes().data() + 7);
}

TEST(DiscontiguousData, WithUnsafeBytesCopiesOnlyAcrossRegions) {
    // The body runs even when there are no bytes, and has to cope with a null pointer and a size
    // of 0.
    DiscontiguousData().withUnsafeBytes([](std::span<const std::byte> bytes) {
        EXPECT_EQ(bytes.data(), nullptr);
        EXPECT_EQ(bytes.size(), 0u);
    });

    const auto one = countingRegions({6});
    // A single region is already contiguous, so the body sees its memory directly.
    one.withUnsafeBytes([&](std::span<const std::byte> bytes) {
        EXPECT_EQ(bytes.data(), one.regions()[0]->bytes().data());
        EXPECT_EQ(bytes.size(), 6u);
    });

    const auto three = countingRegions({2, 1, 3});
    // Three regions have to be joined first, so the address the body sees belongs to none of them.
    // The body's result is passed through to the caller.
    const auto seen = three.withUnsafeBytes([&](std::span<const std::byte> bytes) {
        for (const auto& region : three.regions()) {
            EXPECT_NE(bytes.data(), region->bytes().data());
        }
        return Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                     reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
    });
    EXPECT_EQ(seen, (Bytes{0, 1, 2, 3, 4, 5}));
    // A throwing body releases the copy (the leak checker would tell) and rethrows.
    EXPECT_THROW(three.withUnsafeBytes([](std::span<const std::byte>) -> int { throw std::runtime_error("body"); }),
                 std::runtime_error);
}

TEST(DiscontiguousData, WithUnsafeValueReadsAcrossARegionBoundary) {
    const fuse_out_header header{.len = 0x11223344, .error = -2, .unique = 0x0102030405060708};
    std::array<std::byte, 20> bytes{};
    std::memcpy(bytes.data() + 1, &header, sizeof header);  // at an odd, unaligned offset
    // The header takes bytes 1 to 16, and its unique field bytes 9 to 16. The border at 10
    // therefore cuts through that field, and the value is only right if both pieces are joined.
    const DiscontiguousData data(Data(std::span<const std::byte>(bytes.data(), 10)),
                                 Data(std::span<const std::byte>(bytes.data() + 10, 10)));
    const auto unique = data.withUnsafeValue<fuse_out_header>(1, [](const fuse_out_header& read) {
        EXPECT_EQ(read.len, 0x11223344u);
        EXPECT_EQ(read.error, -2);
        return read.unique;
    });
    EXPECT_EQ(unique, 0x0102030405060708u);

    const auto twoAligned = countingRegions({10, 10});
    const auto first = twoAligned.withUnsafeValue<fuse_out_header>(0, [](const fuse_out_header& read) { return read.len; });
    // The first four bytes are 0, 1, 2 and 3, which read as 0x03020100 in little-endian order.
    EXPECT_EQ(first, 0x03020100u);
}

TEST(DiscontiguousDataDeathTest, BrokenPreconditionsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto data = countingRegions({4, 3});
    // The regions hold 7 bytes, so an upper bound of 8 is one too many.
    EXPECT_DEATH((void)data[Range(2, 8)], "Fatal error: DiscontiguousData range out of bounds");
    EXPECT_DEATH((void)data[Range(-1, 2)], "Fatal error: DiscontiguousData range out of bounds");
    EXPECT_DEATH((void)data[RangeFrom{-1}], "Fatal error: DiscontiguousData range out of bounds");
    // The record needs 16 bytes and only 7 are there; reading a typed value is bound by the same
    // check as slicing.
    EXPECT_DEATH(data.withUnsafeValue<fuse_out_header>(0, [](const fuse_out_header&) {}),
                 "Fatal error: DiscontiguousData range out of bounds");
    EXPECT_DEATH(DiscontiguousData(-1, true, [](std::span<std::byte>) {}),
                 "Fatal error: A region cannot have a negative count");
    // Being empty is no excuse for a null address: an empty span that has an address is accepted,
    // as the deallocator test shows.
    EXPECT_DEATH(DiscontiguousData(std::span<std::byte>(), Data::Deallocator::none()),
                 "Fatal error: A caller buffer needs a base address");
}

}  // namespace
}  // namespace ZKChannel
