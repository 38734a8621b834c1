// Synchronisation on a volume mounted in this process: which items are synced
// and how, what follows a failure, and the statistics refresh.

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "VolumeFixture.h"
#include "tests/support/AsyncGate.h"

namespace ZKFSModule {
namespace {

using Testing::VolumeFixture;
using Testing::hostError;
using namespace ZKChannel;

class VolumeSynchronize : public VolumeFixture {
protected:
    std::shared_ptr<Item> withHandle(const std::string& name, std::uint64_t node, std::uint32_t mode,
                                   std::uint64_t handle) {
        auto item = itemOf(name, node, mode);
        item->setFh(std::make_shared<Item::FileHandle>(FSKit::FSVolumeOpenModes::read, handle, 0, 0));
        return item;
    }

    std::string synchronize(FSKit::FSSyncFlags flags = FSKit::FSSyncFlags::wait) {
        return failureOf([&]() { return volume().synchronize(flags); });
    }

    /// Checks that nothing more was sent: the next request is the
    /// FUSE_ACCESS this asks for.
    void expectNothingMoreSent() {
        (void)Concurrency::runBlocking([&]() { return volume().checkAccess(root_, FSKit::FSAccessMask()); });
        EXPECT_EQ(next().opcode(), FUSE_ACCESS.rawValue) << "something more was sent";
    }
};

TEST_F(VolumeSynchronize, WithoutAnOpenItemOnlyTheStatisticsAreRefreshed) {
    itemOf("file", 4, 0100644);
    for (const auto flags : {FSKit::FSSyncFlags::wait, FSKit::FSSyncFlags::noWait}) {
        auto statistics = Vornex::Testing::FuseFileSystem::defaultStatistics();
        statistics.blocks = 5000 + static_cast<std::uint64_t>(flags);
        fileSystem().setStatistics(statistics);
        EXPECT_EQ(synchronize(flags), "");
        EXPECT_EQ(next().opcode(), FUSE_STATFS.rawValue);
        EXPECT_EQ(volume().cachedVolumeStatistics().totalBlocks, statistics.blocks);
        expectNothingMoreSent();
    }
}

TEST_F(VolumeSynchronize, OpenFilesDirectoriesAndBlockDevicesAreSyncedWithTheirOwnHandle) {
    // The file and the directory are opened as the host opens them; the
    // others get a handle as an open would leave them (a FIFO cannot be
    // opened at all).
    const auto opened = [&](const std::string& name, std::uint64_t node, std::uint32_t mode) {
        auto item = itemOf(name, node, mode);
        EXPECT_EQ(failureOf([&]() { return volume().openItem(item, FSKit::FSVolumeOpenModes::read); }), "");
        next();
        return item->fh() ? item->fh()->fileDescriptor : 0;
    };
    const std::uint64_t fileHandle = opened("file", 4, 0100644);
    const std::uint64_t directoryHandle = opened("directory", 6, 040755);
    withHandle("block device", 8, 060600, 103);
    withHandle("symbolic link", 10, 0120777, 104);
    withHandle("fifo", 12, 010644, 105);
    withHandle("character device", 14, 020600, 106);
    itemOf("closed file", 16, 0100644);
    auto reclaimed = withHandle("reclaimed file", 18, 0100644, 108);
    // Reclaimed after the sync took its snapshot of the store.
    reclaimed->state = Item::State::reclaimed;

    EXPECT_EQ(synchronize(), "");
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> synced;
    for (int i = 0; i < 3; ++i) {
        const auto request = next();
        const auto in = request.record<fuse_fsync_in>();
        EXPECT_EQ(request.body.size(), sizeof(fuse_fsync_in));
        EXPECT_EQ(in.fsync_flags, 1u) << "data only";
        EXPECT_EQ(in.padding, 0u);
        synced.emplace_back(request.opcode(), request.header.nodeid, in.fh);
    }
    std::sort(synced.begin(), synced.end());
    EXPECT_NE(fileHandle, directoryHandle);
    EXPECT_EQ(synced, (decltype(synced){{FUSE_FSYNC.rawValue, 4, fileHandle},
                                        {FUSE_FSYNC.rawValue, 8, 103},
                                        {FUSE_FSYNCDIR.rawValue, 6, directoryHandle}}));
    EXPECT_EQ(next().opcode(), FUSE_STATFS.rawValue);
    expectNothingMoreSent();
}

TEST_F(VolumeSynchronize, AFuseProcessWithoutSyncGivesENOTSUPAndNoRefresh) {
    withHandle("file", 4, 0100644, 101);
    fileSystem().scriptNext(FUSE_FSYNC.rawValue, {}, -ENOSYS);
    EXPECT_EQ(synchronize(), hostError(ENOTSUP));
    EXPECT_EQ(next().opcode(), FUSE_FSYNC.rawValue);
    expectNothingMoreSent();
}

TEST_F(VolumeSynchronize, AFailedSyncEndsTheCallWithItsCodeAndTheSyncsNotYetSentAreNotSent) {
    withHandle("failing", 4, 0100644, 101);
    auto waiting = withHandle("waiting", 6, 0100644, 102);
    fileSystem().scriptNext(FUSE_FSYNC.rawValue, {}, -EIO, 4);

    // The test holds the second file, so its sync waits for the lock.
    VornexTest::AsyncGate release;
    Vornex::Testing::Mailbox<bool> held;
    auto holder = Concurrency::spawn([&]() -> Concurrency::Task<void> {
        co_await Item::withLocks({Item::LockStateConstraint::writing(waiting)}, [&]() -> Concurrency::Task<void> {
            held.put(true);
            co_await release.wait();
        });
    });
    ASSERT_TRUE(held.take());

    Vornex::Testing::Mailbox<std::string> outcome;
    auto sync = Concurrency::spawn([&]() -> Concurrency::Task<void> {
        outcome.put(co_await [&]() -> Concurrency::Task<std::string> {
            try {
                co_await volume().synchronize(FSKit::FSSyncFlags::wait);
            } catch (...) {
                co_return Testing::describe(std::current_exception());
            }
            co_return std::string();
        }());
    });
    const auto failed = next();
    EXPECT_EQ(failed.opcode(), FUSE_FSYNC.rawValue);
    EXPECT_EQ(failed.header.nodeid, 4u);
    // The failure cancels the other syncs; so does cancelling the call, which
    // makes the moment the lock is let go no matter.
    sync.cancel();
    release.open();
    EXPECT_EQ(outcome.take(), hostError(EIO));
    holder.waitBlocking().get();
    expectNothingMoreSent();
}

}  // namespace
}  // namespace ZKFSModule
