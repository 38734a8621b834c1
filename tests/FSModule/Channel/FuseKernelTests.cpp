#include "FSModule/Channel/Messages/FuseKernel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "FSModule/Channel/Data/DiscontiguousData.h"

// Sizes and field offsets of every record are checked at compile time in the
// header; these tests cover what the layout means on the wire.

namespace ZKChannel {
namespace {

TEST(FuseKernel, DirectoryEntriesArePaddedToEightBytes) {
    struct Case {
        std::uint32_t namelen;
        std::size_t size, padding;
    };
    for (const auto& c : {Case{0, 24, 0}, Case{1, 32, 7}, Case{5, 32, 3}, Case{8, 32, 0}, Case{9, 40, 7},
                          Case{255, 280, 1}, Case{0xFFFFFFFF, 24 + 0x100000000ull, 1}}) {
        EXPECT_EQ(fuse_dirent::entrySize(c.namelen), c.size) << c.namelen;
        EXPECT_EQ(fuse_dirent::paddingSize(c.namelen), c.padding) << c.namelen;
    }
}

TEST(FuseKernel, NestedAttributesSitAtTheirOffsetsInTheBytes) {
    // A reply body as the peer lays it out, read back field by field at an
    // unaligned position inside a larger buffer.
    std::array<std::byte, 1 + sizeof(fuse_entry_out)> bytes{};
    const auto put = [&](std::size_t offset, auto value) { std::memcpy(bytes.data() + 1 + offset, &value, sizeof value); };
    put(0, std::uint64_t{6});             // nodeid
    put(40 + 0, std::uint64_t{5});        // attr.ino
    put(40 + 48, std::int64_t{-3});       // attr.crtime
    put(40 + 72, std::uint32_t{0100644}); // attr.mode
    put(40 + 92, std::uint32_t{0x8000});  // attr.flags
    const DiscontiguousData data{Data(std::span<const std::byte>(bytes))};
    data.withUnsafeValue<fuse_entry_out>(1, [](const fuse_entry_out& entry) {
        EXPECT_EQ(entry.nodeid, 6u);
        EXPECT_EQ(entry.attr.ino, 5u);
        EXPECT_EQ(entry.attr.crtime, -3);
        EXPECT_EQ(entry.attr.mode, 0100644u);
        EXPECT_EQ(entry.attr.flags, 0x8000u);
    });
}

}  // namespace
}  // namespace ZKChannel
