// Reading and writing file data on a volume mounted in this process: 1 MiB
// chunks, one request after another, ended by a short answer; write data sent
// as slices of the caller's buffer.

#include <gtest/gtest.h>

#include <cstring>

#include "VolumeFixture.h"

namespace ZKFSModule {
namespace {

using Testing::hostError;
using Testing::replyError;
using Vornex::Testing::Bytes;
using namespace ZKChannel;

// 1,048,576 bytes, the largest piece of data that one read or write request carries in these
// tests.
constexpr std::size_t MiB = 0x100000;

Foundation::Data dataOf(const Bytes& bytes) {
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return Foundation::Data(first, first + bytes.size());
}

// Starts each test with "file" as node 4, holding 4 MiB of known bytes and already open for
// reading and writing. `contents_` keeps the original bytes for comparison, whatever a test writes
// to the file.
class VolumeReadWrite : public Testing::VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        fileSystem().add(1, "file", 4, {.mode = 0100644});
        contents_ = Vornex::Testing::countingBytes(4 * MiB, 7);
        fileSystem().setContents(4, contents_);
        file_ = lookup("file");
        EXPECT_EQ(failureOf([&]() { return volume().openItem(file_, FSKit::FSVolumeOpenModes::read |
                                                                             FSKit::FSVolumeOpenModes::write); }),
                  "");
        // Takes the lookup and the open request, so that the first request a test sees is its own
        // read or write.
        next();
        next();
    }

    // After a failure `count` is still 0 and `bytes` is empty, since the count is assigned only
    // when the call returns normally.
    struct Outcome {
        std::string error;
        std::size_t count = 0;
        Bytes bytes;  // what the buffer holds up to `count`
    };

    Outcome read(std::shared_ptr<FSKit::FSItem> item, std::int64_t offset, std::int64_t length,
                 std::size_t bufferSize = 0) {
        // A `bufferSize` of 0 means a buffer as long as the read. A negative length gives an empty
        // buffer, while the volume still receives the negative value itself.
        auto buffer = FSKit::FSMutableFileDataBuffer::make(bufferSize ? bufferSize : static_cast<std::size_t>(
                                                                                         std::max<std::int64_t>(length, 0)));
        Outcome outcome;
        outcome.error = failureOf([&]() -> Concurrency::Task<void> {
            outcome.count = co_await volume().read(item, offset, length, buffer);
        });
        // Limited to the buffer's length, so that a count that is too large shows up in the test's
        // comparison and not as an access past the end.
        const auto bytes = buffer->bytes().first(std::min(outcome.count, buffer->length()));
        outcome.bytes.assign(bytes.begin(), bytes.end());
        return outcome;
    }

    // Returns the error text, empty on success, and the number of bytes written, which stays 0
    // when the call fails.
    std::pair<std::string, std::size_t> write(std::shared_ptr<FSKit::FSItem> item, Foundation::Data contents,
                                              std::int64_t offset) {
        std::size_t count = 0;
        const auto error = failureOf([&]() -> Concurrency::Task<void> {
            count = co_await volume().write(std::move(contents), item, offset);
        });
        return {error, count};
    }

    // Both ends must lie within the 4 MiB of `contents_`; the range isn't checked.
    Bytes slice(std::size_t from, std::size_t count) const {
        return Bytes(contents_.begin() + static_cast<std::ptrdiff_t>(from),
                     contents_.begin() + static_cast<std::ptrdiff_t>(from + count));
    }

    // The body of a write answer that claims `size` bytes were stored. The size is free, so a test
    // can acknowledge more or less than was sent.
    static Bytes acknowledgement(std::size_t size) {
        fuse_write_out reply{};
        reply.size = static_cast<std::uint32_t>(size);
        return Vornex::Testing::bytesOf(reply);
    }

    Bytes contents_;
    std::shared_ptr<Item> file_;
};

// Chunks are counted from the start of the read and not aligned to the file: 3 MiB from offset 100
// are asked for at 100, 100 + 1 MiB and 100 + 2 MiB. The last chunk takes the remainder, half a
// MiB for a length of 1.5 MiB. Once the length is filled, no extra request looks for the end of
// the file.
TEST_F(VolumeReadWrite, ReadsComeInChunksOfOneMebibyteAtConsecutiveOffsets) {
    struct Case {
        std::int64_t offset;
        std::int64_t length;
        std::vector<std::uint32_t> sizes;
    };
    const Case cases[] = {
        {100, 3 * MiB, {MiB, MiB, MiB}},
        {0, 3 * MiB / 2, {MiB, MiB / 2}},
        {5, 10, {10}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.length);
        const auto outcome = read(file_, each.offset, each.length);
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.count, static_cast<std::size_t>(each.length));
        EXPECT_TRUE(outcome.bytes == slice(static_cast<std::size_t>(each.offset), outcome.count));
        std::uint64_t offset = static_cast<std::uint64_t>(each.offset);
        for (const std::uint32_t size : each.sizes) {
            const auto request = next();
            ASSERT_EQ(request.opcode(), FUSE_READ.rawValue);
            EXPECT_EQ(request.header.nodeid, 4u);
            EXPECT_EQ(request.body.size(), sizeof(fuse_read_in));
            const auto record = request.record<fuse_read_in>();
            EXPECT_EQ(record.fh, file_->fh()->fileDescriptor);
            EXPECT_EQ(record.offset, offset);
            EXPECT_EQ(record.size, size);
            EXPECT_EQ(record.read_flags + record.lock_owner + record.flags + record.padding, 0u);
            offset += size;
        }
    }
    expectNothingSent();
}

TEST_F(VolumeReadWrite, AShortOrEmptyAnswerEndsTheRead) {
    // The file ends 10 bytes into the first chunk: one request.
    auto outcome = read(file_, 4 * MiB - 10, 3 * MiB);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.count, 10u);
    EXPECT_TRUE(outcome.bytes == slice(4 * MiB - 10, 10));
    EXPECT_EQ(next().opcode(), FUSE_READ.rawValue);
    expectNothingSent();

    // The file ends where the second chunk starts: that one comes back empty.
    outcome = read(file_, 3 * MiB, 3 * MiB);
    // The first chunk, from 3 to 4 MiB, comes back full and doesn't reveal the end of the file. It
    // takes the empty answer at 4 MiB to end the read, and the third chunk is never requested.
    EXPECT_EQ(outcome.count, MiB);
    EXPECT_EQ(next().record<fuse_read_in>().offset, 3 * MiB);
    EXPECT_EQ(next().record<fuse_read_in>().offset, 4 * MiB);
    expectNothingSent();
}

// The request itself is cut down to the smaller of length and buffer, here min(100, 10) = 10, so
// no surplus bytes arrive that would have to be dropped.
TEST_F(VolumeReadWrite, ABufferShorterThanTheLengthIsNeverWrittenPast) {
    const auto outcome = read(file_, 0, 100, 10);
    EXPECT_EQ(outcome.count, 10u);
    EXPECT_EQ(next().record<fuse_read_in>().size, 10u);
}

// 2.5 MiB starting at 1000 become two full chunks and a half one, each carrying its data directly
// behind the record. The final comparison covers the whole file, so bytes before 1000 and after
// the written range must be unchanged too.
TEST_F(VolumeReadWrite, WritesGoInChunksAndLandInTheFile) {
    const Bytes written = Vornex::Testing::countingBytes(5 * MiB / 2, 200);
    const auto [error, count] = write(file_, dataOf(written), 1000);
    EXPECT_EQ(error, "");
    EXPECT_EQ(count, written.size());
    std::uint64_t offset = 1000;
    for (const std::size_t size : {MiB, MiB, MiB / 2}) {
        const auto request = next();
        ASSERT_EQ(request.opcode(), FUSE_WRITE.rawValue);
        EXPECT_EQ(request.header.nodeid, 4u);
        const auto record = request.record<fuse_write_in>();
        EXPECT_EQ(record.fh, file_->fh()->fileDescriptor);
        EXPECT_EQ(record.offset, offset);
        EXPECT_EQ(record.size, size);
        EXPECT_EQ(record.write_flags + record.lock_owner + record.flags + record.padding, 0u);
        EXPECT_EQ(request.body.size(), sizeof(fuse_write_in) + size);
        offset += size;
    }
    Bytes expected = contents_;
    std::copy(written.begin(), written.end(), expected.begin() + 1000);
    EXPECT_TRUE(fileSystem().contents(4) == expected);
}

TEST_F(VolumeReadWrite, WriteDataIsASliceOfTheCallersBuffer) {
    const auto contents = std::make_shared<const Foundation::Data>(dataOf(Vornex::Testing::countingBytes(3 * MiB)));
    // The last two arguments choose the slice of `contents`: it starts at 1 MiB and is half a MiB
    // long.
    const Request request = Volume::writeRequest(4, 9, 77, contents, MiB, MiB / 2);
    const auto& regions = request.data().regions();
    ASSERT_EQ(regions.size(), 2u) << "the header and record, then the data";
    EXPECT_EQ(regions[0]->count(), static_cast<std::ptrdiff_t>(sizeof(fuse_in_header) + sizeof(fuse_write_in)));
    // Equal addresses, not just equal bytes, show that the data was not copied into the request.
    EXPECT_EQ(static_cast<const void*>(regions[1]->bytes().data()), static_cast<const void*>(contents->data() + MiB));
    EXPECT_EQ(regions[1]->count(), static_cast<std::ptrdiff_t>(MiB / 2));
    // The request keeps the caller's buffer alive.
    EXPECT_GT(contents.use_count(), 1);
}

TEST_F(VolumeReadWrite, FaultyAnswersFailTheCallOrEndIt) {
    const Bytes twoMiB = Vornex::Testing::countingBytes(2 * MiB);
    // Without a node number the answers apply by opcode, in the order scripted. A call that stops
    // early must therefore use up exactly the answers meant for it, or the next check would get a
    // leftover one.
    const auto script = [&](std::uint32_t opcode, Bytes body, std::int32_t error = 0) {
        fileSystem().scriptNext(opcode, std::move(body), error);
    };

    script(FUSE_READ.rawValue, Bytes(101));
    EXPECT_EQ(read(file_, 0, 100).error, hostError(EIO)) << "a read answer longer than asked";
    EXPECT_TRUE(read(file_, 0, 100).bytes == slice(0, 100)) << "and the next read goes on as usual";
    // A good first chunk doesn't rescue the read: an error on a later one fails the whole call.
    script(FUSE_READ.rawValue, slice(0, MiB));
    script(FUSE_READ.rawValue, {}, -EACCES);
    EXPECT_EQ(read(file_, 0, 2 * MiB).error, replyError(EACCES)) << "an error on the second chunk";
    // The call stops at this answer, so just one of the two possible chunks is sent.
    script(FUSE_WRITE.rawValue, acknowledgement(MiB + 1));
    EXPECT_EQ(write(file_, dataOf(twoMiB), 0).first, hostError(EIO)) << "more acknowledged than sent";
    script(FUSE_WRITE.rawValue, acknowledgement(MiB));
    script(FUSE_WRITE.rawValue, acknowledgement(MiB + 1));
    EXPECT_EQ(write(file_, dataOf(twoMiB), 0).first, hostError(EIO)) << "more acknowledged on the second chunk";
    script(FUSE_WRITE.rawValue, acknowledgement(MiB));
    script(FUSE_WRITE.rawValue, {}, -EACCES);
    EXPECT_EQ(write(file_, dataOf(twoMiB), 0).first, replyError(EACCES)) << "an error on the second chunk";
    script(FUSE_WRITE.rawValue, Bytes(sizeof(fuse_write_out) - 1));
    EXPECT_EQ(write(file_, dataOf(twoMiB), 0).first, "other insufficientData");
    // One term for each call above, in order: the overlong read, the normal read, the read failing
    // on its second chunk, then the writes with 1, 2, 2 and 1 requests. That makes 10, and a chunk
    // sent after a failure would be left over for the check below.
    for (int i = 0; i < 1 + 1 + 2 + 1 + 2 + 2 + 1; ++i) {
        next();
    }
    expectNothingSent();

    // Acknowledged in part: the bytes so far, and no further chunk.
    script(FUSE_WRITE.rawValue, acknowledgement(MiB - 10));
    const auto [error, count] = write(file_, dataOf(twoMiB), 0);
    EXPECT_EQ(error, "");
    EXPECT_EQ(count, MiB - 10);
    EXPECT_EQ(next().opcode(), FUSE_WRITE.rawValue);
    expectNothingSent();
}

TEST_F(VolumeReadWrite, WhatSendsNothing) {
    // A length of zero or less and empty data are answered with a count of 0 and no request.
    EXPECT_EQ(read(file_, 0, 0).count, 0u);
    EXPECT_EQ(read(file_, 0, -1).count, 0u);
    EXPECT_EQ(write(file_, {}, 0), std::make_pair(std::string(), std::size_t{0}));

    fileSystem().add(1, "closed", 6, {.mode = 0100644});
    auto closed = lookup("closed");
    next();
    // The item was looked up but not opened, so it has no handle to put into a request. Reading
    // and writing don't open it on their own.
    EXPECT_EQ(read(closed, 0, 10).error, hostError(EIO)) << "an item not open";
    EXPECT_EQ(write(closed, {1, 2}, 0).first, hostError(EIO));
    EXPECT_EQ(read(std::make_shared<Testing::ForeignItem>(), 0, 10).error, hostError(EIO));
    EXPECT_EQ(write(std::make_shared<Testing::ForeignItem>(), {1}, 0).first, hostError(EIO));
    expectNothingSent();
}

}  // namespace
}  // namespace ZKFSModule
