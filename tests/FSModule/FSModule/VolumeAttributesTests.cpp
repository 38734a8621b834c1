// Item attributes on a volume mounted in this process: fetched and changed at
// the FUSE process every time, with the open handle when there is one.

#include <gtest/gtest.h>

#include "ItemTestSupport.h"
#include "VolumeFixture.h"
#include "tests/support/ManualExecutor.h"

namespace ZKFSModule {
namespace {

using Testing::hostError;
using Testing::replyError;
using Vornex::Testing::Bytes;
using namespace ZKChannel;

// Gives each test one looked-up file, node 4, with known attributes. get() and set() run one
// operation to its end and return its error text ("" for success) with the attributes it produced,
// while next() takes the oldest request not yet looked at. Requests made by the setup and by
// open() are therefore taken off at once, so that the next one a test reads is its own.
class VolumeAttributes : public Testing::VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        // Octal file type and permissions together: a regular file with 0640. The volume reports
        // them apart, as a type and a mode of 0640.
        attributes_.mode = 0100640;
        attributes_.size = 123;
        attributes_.uid = 501;
        attributes_.gid = 20;
        attributes_.nlink = 2;
        attributes_.mtime = 1700000000;
        attributes_.mtimensec = 5;
        fileSystem().add(1, "file", 4, attributes_);
        file_ = lookup("file");
        next();
    }

    std::pair<std::string, std::shared_ptr<FSKit::FSItemAttributes>> get(std::shared_ptr<FSKit::FSItem> item) {
        std::shared_ptr<FSKit::FSItemAttributes> result;
        // When the operation throws, the assignment never happens and `result` stays null, so
        // callers check the error or the pointer before using it.
        const auto error = failureOf([&]() -> Concurrency::Task<void> {
            result = co_await volume().attributes(std::make_shared<FSKit::FSItemGetAttributesRequest>(), item);
        });
        return {error, result};
    }
    std::pair<std::string, std::shared_ptr<FSKit::FSItemAttributes>> set(
        std::shared_ptr<FSKit::FSItemSetAttributesRequest> request, std::shared_ptr<FSKit::FSItem> item) {
        std::shared_ptr<FSKit::FSItemAttributes> result;
        const auto error = failureOf([&]() -> Concurrency::Task<void> {
            result = co_await volume().setAttributes(request, item);
        });
        return {error, result};
    }
    void open() {
        EXPECT_EQ(failureOf([&]() { return volume().openItem(file_, FSKit::FSVolumeOpenModes::read); }), "");
        next();
    }

    // Kept as a member so that a test can alter one field and hand the whole record to the file
    // system again.
    fuse_attr attributes_{};
    std::shared_ptr<Item> file_;
};

TEST_F(VolumeAttributes, AFetchCarriesTheOpenHandleAndReturnsTheReplysAttributes) {
    // Changes the size at the FUSE process only, after the lookup has already reported 123; an
    // answer taken from the item would still say 123.
    attributes_.size = 456;
    fileSystem().setAttributes(4, attributes_);
    auto [error, result] = get(file_);
    EXPECT_EQ(error, "");
    const auto closed = next();
    EXPECT_EQ(closed.opcode(), FUSE_GETATTR.rawValue);
    EXPECT_EQ(closed.header.nodeid, 4u);
    EXPECT_EQ(closed.body.size(), sizeof(fuse_getattr_in));
    // The file is not open yet, so there is no handle to send.
    EXPECT_EQ(closed.record<fuse_getattr_in>().fh, 0u);
    EXPECT_EQ(closed.record<fuse_getattr_in>().getattr_flags, 0u);

    ASSERT_TRUE(result);
    EXPECT_EQ(result->fileID(), FSKit::FSItemID{5}) << "ino + 1";
    EXPECT_EQ(result->size(), 456u) << "not cached: the lookup's size was 123";
    EXPECT_EQ(result->mode(), 0640u);
    EXPECT_EQ(result->type(), FSKit::FSItemType::file);
    EXPECT_EQ(result->uid(), 501u);
    EXPECT_EQ(result->linkCount(), 2u);
    EXPECT_EQ(result->modifyTime().tv_sec, 1700000000);
    EXPECT_EQ(file_->attributes->size(), 456u) << "the item's own attributes follow the reply";
    EXPECT_EQ(file_->attributes->fileID(), FSKit::FSItemID{5});

    open();
    std::tie(error, result) = get(file_);
    EXPECT_EQ(error, "");
    const auto opened = next();
    EXPECT_EQ(opened.record<fuse_getattr_in>().fh, file_->fh()->fileDescriptor);
    // Without this check the comparison above would also pass with 0 on both sides, which is what
    // a fetch without a handle sends.
    EXPECT_NE(file_->fh()->fileDescriptor, 0u);
    EXPECT_EQ(opened.record<fuse_getattr_in>().getattr_flags, 0u);
}

TEST_F(VolumeAttributes, AChangeSendsWhatTheRequestAsksAndMarksItConsumed) {
    open();
    auto change = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    // Zero is a real size here, a truncation. Only the bit in `valid` tells it from a size that
    // was not asked for.
    change->setSize(0);
    auto [error, result] = set(change, file_);
    EXPECT_EQ(error, "");
    const auto sized = next();
    EXPECT_EQ(sized.opcode(), FUSE_SETATTR.rawValue);
    EXPECT_EQ(sized.header.nodeid, 4u);
    const auto record = sized.record<fuse_setattr_in>();
    // 0x48 is 0x08 for the size plus 0x40 for the handle.
    EXPECT_EQ(record.valid, 0x48u) << "FATTR_SIZE with FATTR_FH on an open file";
    EXPECT_EQ(record.fh, file_->fh()->fileDescriptor);
    EXPECT_EQ(record.size, 0u);
    // Only the size counts as consumed; the handle bit belongs to the FUSE request and is nothing
    // the host asked for.
    EXPECT_EQ(change->consumedAttributes, FSKit::FSItemAttribute::size);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 0u);
    EXPECT_EQ(file_->attributes->size(), 0u);

    // Closing with no modes kept drops the handle, so the next change must go out with neither the
    // handle nor its bit.
    EXPECT_EQ(failureOf([&]() { return volume().closeItem(file_, {}); }), "");
    next();
    auto linkCount = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    linkCount->setLinkCount(9);
    std::tie(error, result) = set(linkCount, file_);
    EXPECT_EQ(error, "");
    const auto unknown = next();
    EXPECT_EQ(unknown.opcode(), FUSE_SETATTR.rawValue) << "sent all the same, to refresh the attributes";
    EXPECT_EQ(unknown.record<fuse_setattr_in>().valid, 0u);
    EXPECT_EQ(unknown.record<fuse_setattr_in>().fh, 0u);
    EXPECT_TRUE(linkCount->consumedAttributes.isEmpty());
    // The reply's link count, not the 9 that was asked for: a FUSE_SETATTR record has no field for
    // it, so the request changed nothing.
    EXPECT_EQ(result->linkCount(), 2u);
}

TEST_F(VolumeAttributes, AFailedRequestLeavesTheAttributesAsTheyWere) {
    // A copy of the values, not of the pointer, so that a change made in place would be noticed.
    const auto before = *file_->attributes;
    fileSystem().scriptNext(FUSE_GETATTR.rawValue, {}, -ENOENT);
    // One byte short of a full reply, so the change fails while the reply is decoded, unlike the
    // fetch, which fails with an error from the FUSE process.
    fileSystem().scriptNext(FUSE_SETATTR.rawValue, Bytes(sizeof(fuse_attr_out) - 1));
    auto change = std::make_shared<FSKit::FSItemSetAttributesRequest>();
    change->setSize(1);
    EXPECT_EQ(get(file_).first, replyError(ENOENT));
    EXPECT_EQ(set(change, file_).first, "other insufficientData");
    EXPECT_EQ(file_->attributes->size(), before.size());
    EXPECT_EQ(file_->attributes->mode(), before.mode());

    // The parameter type admits items of other classes than Item; these end with EIO.
    EXPECT_EQ(get(std::make_shared<Testing::ForeignItem>()).first, hostError(EIO));
    EXPECT_EQ(set(change, std::make_shared<Testing::ForeignItem>()).first, hostError(EIO));
}

// Two fetches hold the item for reading and both want to become its writer:
// one waits for the other reader to leave, the other is refused, leaves and
// runs again as the writer. Both send one FUSE_GETATTR and see the same
// attributes. A third reader (the test) holds the item until both are in.
TEST_F(VolumeAttributes, OfTwoFetchesRacingToUpgradeOneRunsAgainAsTheWriter) {
    VornexTest::ManualExecutor executor(VornexTest::ManualExecutor::OtherThreads::holdAside);
    auto& lock = ItemLockProbe::lock(*file_);
    // As long as the test reads too, neither fetch can become the writer, so both get as far as
    // the upgrade before one can finish.
    ASSERT_TRUE(lock.tryLock(ZKFoundation::AsyncReadWriteLock::Mode::reading));

    std::shared_ptr<FSKit::FSItemAttributes> results[2];
    int done = 0;
    std::vector<Concurrency::TaskHandle<void>> fetches;
    for (auto& result : results) {
        fetches.push_back(Concurrency::spawn(
            [&]() -> Concurrency::Task<void> {
                // The fetch accepts a null request.
                result = co_await volume().attributes(nullptr, file_);
                ++done;
            },
            executor.here()));
    }
    // Runs both fetches until they can go no further. Releasing the lock before this could let one
    // finish before the other has started, and there would be no race.
    executor.drain();
    EXPECT_EQ(done, 0);
    EXPECT_EQ(fileSystem().requests().delivered(), 3u) << "nothing sent since the lookup";

    lock.unlock();
    // `done` is checked again after draining: once the second fetch has ended there may be no
    // further arrival to wait for. Work coming from other threads runs only after admitArrivals(),
    // which keeps the order under the test's control.
    while (done < 2) {
        executor.drain();
        if (done < 2) {
            ASSERT_TRUE(executor.awaitArrival()) << "a fetch never ended";
            executor.admitArrivals();
        }
    }
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(results[0]->size(), results[1]->size());
    EXPECT_EQ(results[0]->fileID(), results[1]->fileID());
    EXPECT_EQ(results[0]->mode(), results[1]->mode());
    EXPECT_EQ(next().opcode(), FUSE_GETATTR.rawValue);
    EXPECT_EQ(next().opcode(), FUSE_GETATTR.rawValue);
    // Exactly two requests in total, so the refused fetch had sent nothing before it ran again.
    expectNothingSent();
    EXPECT_EQ(ItemTesting::lockState(*file_), "free");
}

}  // namespace
}  // namespace ZKFSModule
