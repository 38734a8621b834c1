/*
 * Exercises the cursor that reads a message from front to back. consumePart moves it over bytes or
 * hands them to a body, reset and setConsumedCount place it directly, and consume, called on an
 * rvalue, uses the message up. A read past the end throws and leaves the cursor in place, whereas
 * a negative count ends the process.
 */
#include "FSModule/Channel/Messages/Reply.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "ChannelTestSupport.h"

namespace ZKChannel {
namespace {

using Testing::countingRegions;
using Bytes = std::vector<std::uint8_t>;

// Serves as the body for the reading calls and copies what it is shown, so the result does not
// depend on the span's memory. An empty span gives an empty vector.
Bytes toBytes(std::span<const std::byte> bytes) {
    return Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                 reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
}

// Compares the error's value, so a ConsumableError of another kind does not pass.
bool isInsufficientData(const ConsumableError& error) {
    return error == ConsumableError(ConsumableError::insufficientData);
}

TEST(Reply, SkippingStopsExactlyAtTheEnd) {
    struct Case {
        std::ptrdiff_t first, second;
        bool fits;
    };
    // The message has 10 bytes: 4 and 6 end exactly on the last one, while 4 and 7 ask for an
    // eleventh.
    for (const auto& c : {Case{10, 0, true}, Case{4, 6, true}, Case{4, 7, false}, Case{0, 11, false}}) {
        Reply reply(7, countingRegions({3, 7}));
        reply.consumePart(c.first);
        if (c.fits) {
            reply.consumePart(c.second);
            EXPECT_EQ(reply.unconsumedCount(), 10 - c.first - c.second);
        } else {
            // Written out instead of EXPECT_THROW because the value of the error is checked too.
            try {
                reply.consumePart(c.second);
                ADD_FAILURE() << "consumed " << c.second << " after " << c.first;
            } catch (const ConsumableError& error) {
                EXPECT_TRUE(isInsufficientData(error));
            }
            EXPECT_EQ(reply.consumedCount(), c.first);  // nothing was consumed
        }
    }
}

TEST(Reply, ReadsRecordsNamesAndPaddingFrontToBack) {
    // A directory entry with a 5-byte name, split so that its head spans two regions.
    std::vector<std::byte> entry(32);
    // The head takes 24 bytes and the name 5, which leaves 3 bytes of padding to reach 32. The cut
    // at 20 puts the head's last field, type, into the second region.
    const fuse_dirent head{.ino = 5, .off = 3, .namelen = 5, .type = 8};
    std::memcpy(entry.data(), &head, sizeof head);
    std::memcpy(entry.data() + 24, "hello", 5);
    Reply reply(1, DiscontiguousData(Data(std::span<const std::byte>(entry.data(), 20)),
                                     Data(std::span<const std::byte>(entry.data() + 20, 12))));

    // The body's return value comes back from consumePart, so the length read here can size the
    // next read.
    const auto namelen = reply.consumePart<fuse_dirent>([](const fuse_dirent& read) {
        EXPECT_EQ(read.ino, 5u);
        EXPECT_EQ(read.type, 8u);
        return read.namelen;
    });
    const auto name = reply.consumePart(namelen, [](std::span<const std::byte> bytes) {
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    });
    EXPECT_EQ(name, "hello");
    // Padding for a 5-byte name is 3, and 24 + 5 + 3 uses up the entry exactly.
    reply.consumePart(static_cast<std::ptrdiff_t>(fuse_dirent::paddingSize(namelen)));
    EXPECT_EQ(reply.unconsumedCount(), 0);
    EXPECT_EQ(reply.consumedCount(), 32);
}

TEST(Reply, ReadingNothingCallsTheBodyEvenWhenNothingIsLeft) {
    Reply reply(1, countingRegions({2}));
    reply.consumePart(2);
    int calls = 0;
    // The cursor is already at the end, but a read of 0 bytes still fits there and does not throw.
    reply.consumePart(0, [&](std::span<const std::byte> bytes) {
        ++calls;
        EXPECT_TRUE(bytes.empty());
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reply.consumedCount(), 2);
}

TEST(Reply, AFailedReadConsumesNothing) {
    // 100 bytes cannot hold a fuse_entry_out, whose attributes alone take 104.
    Reply reply(1, countingRegions({100}));
    // Too short for the record: thrown before the body runs.
    EXPECT_THROW(reply.consumePart<fuse_entry_out>([](const fuse_entry_out&) { ADD_FAILURE(); }), ConsumableError);
    EXPECT_EQ(reply.consumedCount(), 0);
    // A body that throws leaves the cursor where it was.
    EXPECT_THROW(reply.consumePart(8, [](std::span<const std::byte>) { throw std::runtime_error("body"); }),
                 std::runtime_error);
    EXPECT_EQ(reply.consumedCount(), 0);
    // Starts at byte 0, which shows that both failed reads left the message readable from its
    // beginning.
    EXPECT_EQ(reply.consumePart(2, toBytes), (Bytes{0, 1}));
}

TEST(Reply, ConsumingUsesTheMessageUp) {
    Reply record(3, countingRegions({8, 4}));
    const auto size = std::move(record).consume<fuse_write_out>([](const fuse_write_out& out) { return out.size; });
    EXPECT_EQ(size, 0x03020100u);  // the bytes after the record are ignored
    EXPECT_EQ(record.count(), 0);  // NOLINT(bugprone-use-after-move): checks what is left

    Reply rest(3, countingRegions({2, 3}));
    rest.consumePart(1);
    // consume begins at the cursor, not at the front: byte 0 was skipped, and the remaining four
    // are joined across the region border.
    EXPECT_EQ(std::move(rest).consume(toBytes), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(rest.count(), 0);  // NOLINT(bugprone-use-after-move)

    Reply empty(3, DiscontiguousData());
    // With no record type asked for, an empty message is no error; the body simply gets no bytes.
    EXPECT_EQ(std::move(empty).consume(toBytes), Bytes{});
}

TEST(Reply, CursorCanBeResetAndSet) {
    Reply reply(9, countingRegions({4}));
    reply.consumePart(3);
    reply.reset();
    EXPECT_EQ(reply.unconsumedCount(), 4);
    // A position beyond the 4 bytes is accepted here. It shows up later, as nothing left to read
    // and an error on the next read.
    reply.setConsumedCount(6);
    EXPECT_EQ(reply.unconsumedCount(), 0);  // never below 0
    EXPECT_THROW(reply.consumePart(1), ConsumableError);
    EXPECT_EQ(reply.unique(), 9u);
}

TEST(Notification, CarriesItsCodeAndBytes) {
    Notification notification(fuse_notify_code{3}, countingRegions({2, 2}));
    EXPECT_EQ(notification.type(), fuse_notify_code{3});
    // Notifications are read with the same cursor calls as replies; these 3 bytes cross the border
    // between the two regions.
    EXPECT_EQ(notification.consumePart(3, toBytes), (Bytes{0, 1, 2}));
    EXPECT_EQ(notification.unconsumedCount(), 1);
}

TEST(ReplyDeathTest, NegativeByteCountsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Reply reply(1, countingRegions({4}));
    // Both forms, with and without a body, have to check the count.
    EXPECT_DEATH(reply.consumePart(-1), "Fatal error: A part cannot have a negative byte count");
    EXPECT_DEATH(reply.consumePart(-1, toBytes), "Fatal error: A part cannot have a negative byte count");
}

}  // namespace
}  // namespace ZKChannel
