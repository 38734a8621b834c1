/*
 * Exercises the value helpers on literal inputs: counted ranges, bit-mask tests, in-place updates
 * through with, and Data built from a span. Broken range preconditions end the process, so they
 * are checked in death tests, while an exception thrown by an update is expected to reach the
 * caller. The tests run in any order; the one piece of shared state, Counted::alive, is back at
 * zero once its test has destroyed its objects.
 */
#include "FSModule/Channel/Extensions/ValueHelpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

#include "FSModule/Channel/Data/Data.h"
#include "FSModule/Channel/Messages/FuseKernel.h"

namespace ZKChannel {
namespace {

TEST(ValueHelpers, CountedRangeIsStartAndLength) {
    struct Case {
        std::ptrdiff_t a, n, lower, upper;
    };
    // The second argument is a length, not an end: start -4 with length 2 gives the upper bound -4
    // + 2 = -2.
    for (const auto& c : {Case{10, 0, 10, 10}, Case{3, 5, 3, 8}, Case{-4, 2, -4, -2}}) {
        const auto range = countedRange(c.a, c.n);
        EXPECT_EQ(range, Range(c.lower, c.upper)) << c.a << " ..<+ " << c.n;
        EXPECT_EQ(range.count(), c.n);
    }
    EXPECT_TRUE(countedRange(10, 0).isEmpty());
}

TEST(ValueHelpersDeathTest, CountedRangeRejectsNegativeLengthAndOverflow) {
    // The threadsafe style re-runs the test binary for each death statement instead of continuing
    // in a bare fork, which matters when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)countedRange(10, -1), "Fatal error");
    // The length is valid here, but start + length would pass the largest ptrdiff_t.
    EXPECT_DEATH((void)countedRange(std::numeric_limits<std::ptrdiff_t>::max(), 1), "Fatal error");
    EXPECT_DEATH((void)Range(5, 4), "Fatal error");
}

enum class Permissions : std::uint16_t { none = 0, read = 1, write = 2, execute = 4 };
constexpr Permissions operator|(Permissions a, Permissions b) {
    return static_cast<Permissions>(static_cast<std::uint16_t>(a) | static_cast<std::uint16_t>(b));
}

TEST(ValueHelpers, BitTests) {
    struct Case {
        std::uint32_t lhs, rhs;
        bool hasAll;
    };
    // 0x9 is 1001 in binary and 0x3 is 0011, so bit 1 is missing and the answer is false. A zero
    // mask asks for nothing, so even 0x0 has all of it.
    for (const auto& c : {Case{0xB, 0x3, true}, Case{0x9, 0x3, false}, Case{0x9, 0x0, true}, Case{0x0, 0x0, true},
                          Case{0x0, 0x1, false}, Case{0xFFFFFFFF, 0x80000001, true}}) {
        EXPECT_EQ(hasAllBits(c.lhs, c.rhs), c.hasAll) << std::hex << c.lhs << " &== " << c.rhs;
        EXPECT_EQ(lacksSomeBits(c.lhs, c.rhs), !c.hasAll) << std::hex << c.lhs << " &!= " << c.rhs;
    }
    // Narrow types are not widened into wrong answers.
    EXPECT_TRUE(hasAllBits<std::uint8_t>(0xFF, 0x81));
    // Values with an unsigned raw value compare their raw values.
    EXPECT_TRUE(hasAllBits(fuse_opcode{0xB}, fuse_opcode{0x3}));
    EXPECT_TRUE(lacksSomeBits(fuse_opcode{0x9}, fuse_opcode{0x3}));
    EXPECT_TRUE(hasAllBits(Permissions::read | Permissions::write, Permissions::write));
    EXPECT_FALSE(hasAllBits(Permissions::read, Permissions::read | Permissions::execute));
}

TEST(ValueHelpers, OptionSetIntersection) {
    EXPECT_TRUE(isIntersecting(Permissions::read | Permissions::write, Permissions::write | Permissions::execute));
    EXPECT_FALSE(isIntersecting(Permissions::read, Permissions::write | Permissions::execute));
    EXPECT_FALSE(isIntersecting(Permissions::none, Permissions::read | Permissions::write | Permissions::execute));
    // Equal operands do not count as intersecting when they have no bit in common.
    EXPECT_FALSE(isIntersecting(Permissions::none, Permissions::none));
}

// Counts live instances. Declaring the copy constructor and destructor suppresses the implicit
// move constructor, so a move also runs the counting copy and each construction is matched by one
// destruction.
struct Counted {
    static inline int alive = 0;
    int value = 0;
    Counted() { ++alive; }
    Counted(const Counted& other) : value(other.value) { ++alive; }
    ~Counted() { --alive; }
};

TEST(ValueHelpers, WithValueChangesAndReturnsTheValue) {
    const auto point = with(std::pair<int, int>{1, 2}, [](auto& p) { p.second = 7; });
    EXPECT_EQ(point, (std::pair<int, int>{1, 7}));

    // unique_ptr cannot be copied, so this compiles only while with moves the value in and out.
    auto owned = with(std::make_unique<int>(1), [](std::unique_ptr<int>& p) { *p = 5; });
    EXPECT_EQ(*owned, 5);
}

TEST(ValueHelpers, WithValueDiscardsTheValueWhenTheUpdateThrows) {
    EXPECT_THROW((void)with(Counted{}, [](Counted& c) {
        c.value = 1;
        throw std::runtime_error("update");
    }),
                 std::runtime_error);
    // Zero shows that the temporary and whatever with made from it were destroyed during
    // unwinding.
    EXPECT_EQ(Counted::alive, 0);
}

TEST(ValueHelpers, WithPointerChangesThePointee) {
    int value = 1;
    with(&value, [](int& v) { v += 41; });
    EXPECT_EQ(value, 42);
}

TEST(ValueHelpers, DataFromBufferCopies) {
    std::byte source[3] = {std::byte{1}, std::byte{2}, std::byte{3}};
    const Data copy{std::span<const std::byte>(source)};
    // Changing the source after construction tells a copy from a view: the copy must still hold 1.
    source[0] = std::byte{9};
    ASSERT_EQ(copy.count(), 3);
    EXPECT_NE(copy.bytes().data(), source);
    EXPECT_EQ(copy.bytes()[0], std::byte{1});

    EXPECT_TRUE(Data(std::span<const std::byte>()).isEmpty());            // no base address
    EXPECT_TRUE(Data(std::span<const std::byte>(source, 0)).isEmpty());   // count 0
    EXPECT_EQ(Data(std::span<const std::byte>(source, 0)).region(), nullptr);
}

}  // namespace
}  // namespace ZKChannel
