// Item operations running at once on a volume mounted in this process (meant
// for the TSan build too): readers of one item share it, a writer has it
// alone, different items do not wait for each other, and a random mix of
// operations from several threads leaves the files as a model says.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "ItemTestSupport.h"
#include "VolumeFixture.h"
#include "tests/support/Mailbox.h"

namespace ZKFSModule {
namespace {

using Vornex::Testing::Bytes;
using Vornex::Testing::FusePeer;
using Vornex::Testing::FuseRequest;
using Vornex::Testing::Mailbox;
using namespace ZKChannel;

// Serves both as the modes an open asks for and as the modes a close says are still in use.
const FSKit::FSVolumeOpenModes readWrite = FSKit::FSVolumeOpenModes::read | FSKit::FSVolumeOpenModes::write;

// Mounts a volume with three looked-up files of equal size, and puts a responder in front of the
// file system that can withhold the answers to reads of the first file. That lets a test fix the
// moment a read ends, and so see what the item's lock lets through in the meantime.
class VolumeConcurrency : public Testing::VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        for (const auto& [name, node] : {std::pair{"a", 4}, std::pair{"b", 6}, std::pair{"c", 8}}) {
            fileSystem().add(1, name, static_cast<std::uint64_t>(node), {.mode = 0100644});
            // Each file has 4 * 4096 = 16384 bytes, one region for each worker, and is built like
            // the model in the random test, so both start out equal.
            fileSystem().setContents(static_cast<std::uint64_t>(node), Bytes(kWorkers * kRegion));
            items_.push_back(lookup(name));
            next();
        }
    }

    // While `holdReads_` is set, the FUSE process holds the reads of node 4
    // for the test to answer, and notes how many it had answered when a
    // write of node 4 arrived.
    Testing::MountedVolume::Responder responder() override {
        // The flag is read at each request, so a test can mount and open its files normally and
        // start holding reads later.
        return [this](Vornex::Testing::FuseFileSystem& fileSystem, FusePeer& peer, const FuseRequest& request) {
            if (holdReads_ && request.header.nodeid == 4 && request.opcode() == FUSE_READ.rawValue) {
                heldReads_.put(request);
                // No reply goes out, so the operation that sent the read stays suspended, with its
                // hold on the item, until the test answers by the request's unique number.
                return;
            }
            // A write is not held back: the count is noted and the request then goes on to the
            // file system.
            if (holdReads_ && request.header.nodeid == 4 && request.opcode() == FUSE_WRITE.rawValue) {
                answeredAtWrite_ = answered_.load();
            }
            fileSystem.handle(peer, request);
        };
    }

    // Worker w owns the bytes from w * 4096 up to (w + 1) * 4096; worker 2, for example, has 8192
    // to 12287.
    static constexpr std::size_t kWorkers = 4;
    static constexpr std::size_t kRegion = 4096;
    std::vector<std::shared_ptr<Item>> items_;
    // Atomic, like the counters below, because the responder may run on another thread than the
    // test.
    std::atomic<bool> holdReads_{false};
    Mailbox<FuseRequest> heldReads_;
    std::atomic<int> answered_{0};
    // -1 means that no write came while reads were held, which 0 could not say: that is a write
    // arriving before the first answer.
    std::atomic<int> answeredAtWrite_{-1};
};

/// What a spawned operation ended with: its error text ("" for none) and
/// the byte count it returned.
using Ended = std::pair<std::string, std::size_t>;

// Runs the operation detached and reports through `ended`. The operation is copied into the
// coroutine, but the mailbox is held by reference, so the caller must take the outcome before the
// mailbox goes out of scope.
template <class Operation>
void start(Mailbox<Ended>& ended, Operation operation) {
    Concurrency::spawnDetached([&ended, operation]() -> Concurrency::Task<void> {
        Ended outcome;
        try {
            outcome.second = co_await operation();
        } catch (...) {
            outcome.first = Testing::describe(std::current_exception());
        }
        // Reached after a failure as well, with a count of 0, so a test waiting in take() gets the
        // error text instead of hanging.
        ended.put(outcome);
    });
}

TEST_F(VolumeConcurrency, ReadersShareAnItemAWriterWaitsForThemAndOtherItemsGoOn) {
    auto& a = items_[0];
    auto& b = items_[1];
    for (const auto& item : {a, b}) {
        ASSERT_EQ(failureOf([&]() { return volume().openItem(item, readWrite); }), "");
        next();
    }
    // Set only once both files are open, and before the first read starts.
    holdReads_ = true;

    Mailbox<Ended> reads;
    Mailbox<Ended> written;
    Mailbox<Ended> other;
    for (int i = 0; i < 2; ++i) {
        start(reads, [&]() { return volume().read(a, 0, 100, FSKit::FSMutableFileDataBuffer::make(100)); });
    }
    std::optional<FuseRequest> inFlight[2];
    // Both reads are taken before either is answered. If one reader kept the other out, the second
    // request could not arrive here.
    inFlight[0] = heldReads_.take();
    inFlight[1] = heldReads_.take();
    ASSERT_TRUE(inFlight[0] && inFlight[1]) << "both reads are at the FUSE process at once";

    start(written, [&]() { return volume().write(Foundation::Data(10, 0xAB), a, 0); });
    start(other, [&]() { return volume().read(b, 0, 10, FSKit::FSMutableFileDataBuffer::make(10)); });
    // Waited for before a's reads are answered; taken later, it would not show that b is
    // independent of a.
    EXPECT_EQ(other.take(), Ended("", 10)) << "b is read while a's reads are held";

    for (const auto& request : inFlight) {
        // Counted before the reply is sent: the second reply may let the write through at once,
        // and the responder must then already find 2.
        ++answered_;
        mounted_->fuse().reply(request->unique(), Bytes(100));
    }
    EXPECT_EQ(reads.take(), Ended("", 100));
    EXPECT_EQ(reads.take(), Ended("", 100));
    EXPECT_EQ(written.take(), Ended("", 10));
    // 0 or 1 would mean that the write reached the FUSE process while a read was still unanswered.
    EXPECT_EQ(answeredAtWrite_.load(), 2) << "the write waited for both reads";
}

// Each worker thread opens, reads, writes, fetches and changes the
// attributes of, and closes the three items at random, writing only its own
// region of each file and checking every read of it against its model.
// Opens and closes of one item are ordered among the workers so that each
// close says truly which modes stay open, as the host does.
TEST_F(VolumeConcurrency, ARandomMixLeavesTheFilesAsTheModelAndNoLockHeld) {
    constexpr int kOperations = 150;
    const std::size_t size = kWorkers * kRegion;
    std::vector<Bytes> model(items_.size(), Bytes(size));
    // One mutex and one count of open workers for each of the three items.
    std::mutex openClose[3];
    int opens[3] = {0, 0, 0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;

    auto worker = [&](std::size_t w) {
        // A fixed seed for each worker repeats its choices from run to run; only the interleaving
        // of the threads varies.
        std::mt19937 random(static_cast<std::uint32_t>(w + 1));
        bool open[3] = {false, false, false};
        // Workers collect their failures under a mutex, and the main thread reports them after
        // joining.
        auto fail = [&](std::string what) {
            std::lock_guard guard(failuresMutex);
            failures.push_back("worker " + std::to_string(w) + ": " + what);
        };
        auto openOrClose = [&](std::size_t i, bool opening) {
            // Held across the volume call as well, so that the count and the order in which opens
            // and closes take effect cannot disagree.
            std::lock_guard guard(openClose[i]);
            opens[i] += opening ? 1 : -1;
            // With two workers holding the item open, the first close brings the count to 1 and
            // keeps both modes; the second brings it to 0 and keeps none, which ends the use of
            // the handle.
            const auto keeping = opens[i] > 0 ? readWrite : FSKit::FSVolumeOpenModes();
            const auto error = failureOf([&]() {
                return opening ? volume().openItem(items_[i], readWrite) : volume().closeItem(items_[i], keeping);
            });
            if (!error.empty()) {
                fail((opening ? "open: " : "close: ") + error);
            }
            open[i] = opening;
        };
        for (int n = 0; n < kOperations; ++n) {
            const std::size_t i = random() % items_.size();
            const auto& item = items_[i];
            const std::size_t regionStart = w * kRegion;
            switch (random() % 6) {
                case 0:
                    if (!open[i]) {
                        openOrClose(i, true);
                    }
                    break;
                case 1:
                    if (open[i]) {
                        openOrClose(i, false);
                    }
                    break;
                case 2:
                    if (open[i]) {
                        auto buffer = FSKit::FSMutableFileDataBuffer::make(kRegion);
                        std::size_t count = 0;
                        const auto error = failureOf([&]() -> Concurrency::Task<void> {
                            count = co_await volume().read(item, static_cast<std::int64_t>(regionStart),
                                                           kRegion, buffer);
                        });
                        // Only this worker writes these bytes, in the file and in the model, so
                        // the comparison needs no lock even while others write elsewhere in the
                        // file.
                        const auto* expected = model[i].data() + regionStart;
                        if (!error.empty() || count != kRegion ||
                            std::memcmp(buffer->bytes().data(), expected, kRegion) != 0) {
                            fail("read: " + error);
                        }
                    }
                    break;
                case 3:
                    if (open[i]) {
                        const std::size_t from = random() % kRegion;
                        // Between 1 and kRegion - from bytes: never empty, and never past the
                        // region's end. With `from` at 4095 the count can only be 1.
                        const std::size_t count = 1 + random() % (kRegion - from);
                        Foundation::Data data(count, static_cast<std::uint8_t>(random()));
                        std::size_t written = 0;
                        const auto error = failureOf([&]() -> Concurrency::Task<void> {
                            written = co_await volume().write(data, item, static_cast<std::int64_t>(regionStart + from));
                        });
                        if (!error.empty() || written != count) {
                            fail("write: " + error);
                        }
                        std::memcpy(model[i].data() + regionStart + from, data.data(), count);
                    }
                    break;
                case 4: {
                    std::shared_ptr<FSKit::FSItemAttributes> attributes;
                    const auto error = failureOf([&]() -> Concurrency::Task<void> {
                        attributes = co_await volume().attributes(nullptr, item);
                    });
                    // The error is tested first, because `attributes` is null after a failure. The
                    // size is constant, since writes stay inside the file and changes set the same
                    // size.
                    if (!error.empty() || attributes->size() != size || attributes->fileID() != item->fileID()) {
                        fail("attributes: " + error);
                    }
                    break;
                }
                case 5: {
                    auto change = std::make_shared<FSKit::FSItemSetAttributesRequest>();
                    change->setMode(random() % 2 ? 0600 : 0644);
                    // The size the file already has, so the request takes the path of a size
                    // change without disturbing the contents the model expects.
                    change->setSize(size);
                    const auto error = failureOf([&]() { return volume().setAttributes(change, item); });
                    if (!error.empty()) {
                        fail("set attributes: " + error);
                    }
                    break;
                }
            }
        }
        // Closes what this worker still has open; the checks for handles at the end rely on it.
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (open[i]) {
                openOrClose(i, false);
            }
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t w = 0; w < kWorkers; ++w) {
        // The thread gets a copy of the lambda, but its captures refer to locals of the test,
        // which is why the threads are joined before those are used again.
        workers.emplace_back(worker, w);
    }
    for (auto& thread : workers) {
        thread.join();
    }

    // The message is evaluated only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(failures.empty()) << failures.front();
    for (std::size_t i = 0; i < items_.size(); ++i) {
        SCOPED_TRACE(i);
        // File IDs are one above the node number, so ID 5 is node 4. Comparing inside EXPECT_TRUE
        // keeps a mismatch from printing whole files.
        EXPECT_TRUE(fileSystem().contents(items_[i]->fileID().rawValue - 1) == model[i]);
        EXPECT_FALSE(items_[i]->fh());
        EXPECT_EQ(ItemTesting::lockState(*items_[i]), "free");
    }
    // The FUSE process's own count: the handles were released there too, not just forgotten by the
    // items.
    EXPECT_EQ(fileSystem().openHandles(), 0u);
}

}  // namespace
}  // namespace ZKFSModule
