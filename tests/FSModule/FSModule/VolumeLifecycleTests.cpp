// Activation, deactivation (the device given back to a daemon of the test's
// own) and statistics of a volume mounted in this process; what many whole
// loads, served and failed, leave behind.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "FSModule/Daemon/Parameters.h"
#include "FSModule/FSModule/FileSystem.h"
#include "MountedVolume.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/Foundation/POSIXError.h"
#include "Platform/Logging/CapturingSink.h"
#include "tests/support/QuiescentExit.h"
#include "tests/support/ReplyInbox.h"

namespace ZKFSModule {
namespace {

using Testing::MountedVolume;
using Vornex::Testing::FuseFileSystem;
using XPC::Object;
using namespace ZKChannel;

/// Listens as the device daemon and records every message.
class InProcessDaemon {
public:
    /// `onMessage` runs as each message arrives, before it is recorded.
    explicit InProcessDaemon(std::function<void()> onMessage = [] {})
        : listener_(XPC::Connection::createMachService(ZKDaemon::Parameters::machServiceName, true)),
          messages_(XPC::Testing::makeInbox<Object>()) {
        listener_->setEventHandler([messages = messages_, onMessage](const Object& event) {
            if (auto peer = event.connectionValue()) {
                // Like the daemon: one message per connection, which ends
                // once the message is handled.
                peer->setEventHandler([messages, onMessage, weak = std::weak_ptr(peer)](const Object& message) {
                    if (message.type() == XPC::Type::dictionary) {
                        onMessage();
                        messages->post(message);
                        if (auto peer = weak.lock()) {
                            peer->cancel();
                        }
                    }
                });
                peer->activate();
            }
        });
        listener_->activate();
    }
    ~InProcessDaemon() { listener_->cancel(); }

    Object nextMessage() { return messages_->take().value_or(Object()); }

private:
    std::shared_ptr<XPC::Connection> listener_;
    XPC::Testing::SharedInbox<Object> messages_;
};

using VolumeLifecycle = Testing::MountedVolumeTest;

TEST_F(VolumeLifecycle, MountAndUnmountSendNothing) {
    Concurrency::runBlocking([&]() -> Concurrency::Task<void> {
        co_await volume().mount({});
        co_await volume().unmount();
    });
    (void)volume().volumeStatistics();
    EXPECT_EQ(mounted_->nextRequest().opcode(), FUSE_STATFS.rawValue) << "the first request after them";
}

TEST_F(VolumeLifecycle, ActivationHandsOutTheRootAndASecondActivationTheSameObject) {
    auto root = Concurrency::runBlocking([&]() { return volume().activate({}); });
    auto again = Concurrency::runBlocking([&]() { return volume().activate({}); });
    auto item = std::dynamic_pointer_cast<Item>(root);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->fileID(), FSKit::FSItemID::rootDirectory);
    EXPECT_EQ(item->attributes->parentID(), FSKit::FSItemID::parentOfRoot);
    EXPECT_EQ(root, again);
}

TEST_F(VolumeLifecycle, DeactivationEndsTheFuseSessionAndGivesTheDeviceBack) {
    // The device is closed by the time the daemon hears of it: the daemon
    // cannot free a device that its volume still holds open.
    std::atomic<int> readError{0};
    InProcessDaemon daemon([&readError, resource = volume().resource] {
        std::byte byte{};
        try {
            resource->read(std::span(&byte, 1), 0, 1);
        } catch (const Foundation::POSIXError& error) {
            readError = error.code();
        }
    });
    EXPECT_EQ(failureOf([&]() { return volume().deactivate({}); }), "");
    EXPECT_EQ(mounted_->nextRequest().opcode(), FUSE_DESTROY.rawValue);
    EXPECT_EQ(volume().channel(), nullptr);

    const Object message = daemon.nextMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message.count(), 2u) << message.description();
    EXPECT_EQ(XPC::XPCDictionary(message).get<std::string>("BSDName"), "disk4");
    EXPECT_EQ(XPC::XPCDictionary(message).get<std::string>("Operation"), "device-deactivate");
    EXPECT_EQ(readError, EBADF) << "the device was still open when the daemon was asked";

    // Without a channel every operation fails with ENXIO and sends nothing;
    // a second deactivation still gives the device back.
    const std::string noDevice = "FSKit " + std::string(FSKit::fs_errorForPOSIXError(ENXIO).what());
    EXPECT_EQ(failureOf([&]() { return volume().updateVolumeStatistics(); }), noDevice);
    auto root = Concurrency::runBlocking([&]() { return volume().activate({}); });
    EXPECT_EQ(failureOf([&]() { return volume().lookupItem(FSKit::FSFileName("name"), root); }), noDevice);
    EXPECT_EQ(failureOf([&]() { return volume().reclaimItem(root); }), noDevice);
    EXPECT_EQ(failureOf([&]() { return volume().deactivate({}); }), "");
    EXPECT_TRUE(daemon.nextMessage());
}

TEST_F(VolumeLifecycle, StatisticsAnswerFromTheCacheAndEachReadRefreshesItAfterwards) {
    Logging::CapturingSink log;
    const auto first = FuseFileSystem::defaultStatistics();
    auto changed = first;
    changed.blocks = 4000;
    mounted_->fileSystem().setStatistics(changed);

    EXPECT_EQ(volume().volumeStatistics().totalBlocks, first.blocks) << "answered from the cache";
    EXPECT_EQ(mounted_->nextRequest().opcode(), FUSE_STATFS.rawValue);
    (void)volume().volumeStatistics();
    EXPECT_EQ(mounted_->nextRequest().opcode(), FUSE_STATFS.rawValue);
    // Once a refresh is through, the cache holds its answer.
    EXPECT_EQ(failureOf([&]() { return volume().updateVolumeStatistics(); }), "");
    EXPECT_EQ(volume().volumeStatistics().totalBlocks, changed.blocks);
}

TEST_F(VolumeLifecycle, AFailedRefreshKeepsTheCacheAndIsLogged) {
    Logging::CapturingSink log;
    InProcessDaemon daemon;
    EXPECT_EQ(failureOf([&]() { return volume().deactivate({}); }), "");
    const auto before = volume().cachedVolumeStatistics();
    EXPECT_EQ(volume().volumeStatistics(), before);
    EXPECT_TRUE(log.waitFor(Logging::Level::error, "Failed to update volume statistics: <private>"));
    EXPECT_EQ(volume().cachedVolumeStatistics(), before);
}

TEST_F(VolumeLifecycle, RefreshesReplaceTheCacheWholeWhileOthersReadIt) {
    // Every answer has one value in every field; a reader that saw two values
    // in one record saw half of a replacement.
    std::atomic<bool> done = false;
    std::vector<std::thread> readers;
    std::atomic<int> torn = 0;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto statistics = volume().cachedVolumeStatistics();
                const std::uint64_t k = statistics.totalBlocks;
                if (k == FuseFileSystem::defaultStatistics().blocks) {
                    continue;  // the mount's answer
                }
                if (statistics.freeBlocks != k || statistics.availableBlocks != k || statistics.totalFiles != k ||
                    statistics.freeFiles != k || static_cast<std::uint64_t>(statistics.blockSize) != k ||
                    static_cast<std::uint64_t>(statistics.ioSize) != k) {
                    ++torn;
                }
            }
        });
    }
    std::vector<Concurrency::TaskHandle<void>> refreshes;
    for (std::uint32_t k = 1; k <= 200; ++k) {
        ZKChannel::fuse_kstatfs statistics{};
        statistics.blocks = statistics.bfree = statistics.bavail = statistics.files = statistics.ffree = k;
        statistics.bsize = statistics.frsize = k;
        mounted_->fileSystem().setStatistics(statistics);
        refreshes.push_back(Concurrency::spawnDetached([&]() { return volume().updateVolumeStatistics(); }));
        (void)volume().volumeStatistics();
    }
    for (auto& refresh : refreshes) {
        refresh.waitBlocking().get();
    }
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(torn.load(), 0);
}

class VolumeWhoseFuseProcessFailsDestroy : public VolumeLifecycle {
protected:
    MountedVolume::Settings settings() override {
        MountedVolume::Settings settings;
        settings.failDestroy = true;
        return settings;
    }
};

TEST_F(VolumeWhoseFuseProcessFailsDestroy, StillGivesTheDeviceBackAndKeepsTheChannel) {
    Logging::CapturingSink log;
    InProcessDaemon daemon;
    EXPECT_EQ(failureOf([&]() { return volume().deactivate({}); }), "");
    EXPECT_TRUE(log.contains(Logging::Level::error, "Failed to close channel: <private>"));
    EXPECT_TRUE(daemon.nextMessage());
    EXPECT_NE(volume().channel(), nullptr);
}

/// A FUSE process that takes FUSE_DESTROY and never answers it.
class VolumeWhoseFuseProcessNeverAnswersDestroy : public VolumeLifecycle {
protected:
    MountedVolume::Responder responder() override {
        return [destroys = destroys_](FuseFileSystem& fileSystem, Vornex::Testing::FusePeer& peer,
                                      const Vornex::Testing::FuseRequest& request) {
            if (request.opcode() == FUSE_DESTROY.rawValue) {
                destroys->put(request.unique());
                return;
            }
            fileSystem.handle(peer, request);
        };
    }
    std::shared_ptr<Vornex::Testing::Mailbox<std::uint64_t>> destroys_ =
        std::make_shared<Vornex::Testing::Mailbox<std::uint64_t>>();
};

TEST_F(VolumeWhoseFuseProcessNeverAnswersDestroy, ClosesTheChannelAfterTheLimitAndGivesTheDeviceBack) {
    Logging::CapturingSink log;
    InProcessDaemon daemon;
    EXPECT_EQ(failureOf([&]() { return volume().deactivate({}); }), "");
    EXPECT_TRUE(destroys_->take(std::chrono::milliseconds(0)).has_value());
    EXPECT_TRUE(log.contains(Logging::Level::error, "FUSE_DESTROY not answered within 5 s; closing the channel"));
    EXPECT_EQ(volume().channel(), nullptr);
    EXPECT_TRUE(daemon.nextMessage());
}

TEST_F(VolumeWhoseFuseProcessNeverAnswersDestroy, AForcedDeactivationDoesNotAskTheFuseProcess) {
    InProcessDaemon daemon;
    EXPECT_EQ(failureOf([&]() { return volume().deactivate(FSKit::FSDeactivateOptions::force); }), "");
    EXPECT_EQ(volume().channel(), nullptr);
    EXPECT_FALSE(destroys_->take(std::chrono::milliseconds(0)).has_value());
    EXPECT_TRUE(daemon.nextMessage());
}

TEST_F(VolumeLifecycle, WithoutADaemonDeactivationFailsAfterEndingTheFuseSession) {
    EXPECT_EQ(failureOf([&]() { return volume().deactivate({}); }), "XPC Connection invalid");
    EXPECT_EQ(mounted_->nextRequest().opcode(), FUSE_DESTROY.rawValue);
}

/// How a load through the file system's entry point ends.
enum class LoadEnd { served, refusedRequest, peerGoneBeforeAsking, closedDuringInit, oldVersion, shortInit };

/// One whole load of a fresh device that ends as `end` says. A served volume
/// is activated and deactivated, its device given back to `daemon`; a failed
/// one is waited for until the FUSE side has seen its socket end.
void loadOnce(Testing::InProcessBroker& broker, InProcessDaemon& daemon, LoadEnd end) {
    Vornex::Testing::ReplyInbox<std::shared_ptr<FSKit::FSVolume>> replies;
    FileSystem::shared()->loadResource(Testing::deviceCarrying(Foundation::UUID()), {}, replies.handler("load"));
    const Object endpoint = broker.nextAdvertisement().get("Endpoint");
    ASSERT_TRUE(endpoint);
    FuseFileSystem::Settings settings;
    settings.closeAtInit = end == LoadEnd::closedDuringInit;
    settings.minor = end == LoadEnd::oldVersion ? 18 : 19;
    settings.shortInit = end == LoadEnd::shortInit;
    FuseFileSystem fileSystem(settings);
    // Goes first: its serving thread, which answers through the file
    // system, is joined before the file system goes.
    std::unique_ptr<Vornex::Testing::FusePeer> fuse;
    if (end == LoadEnd::refusedRequest) {
        EXPECT_NE(Testing::askForChannel(endpoint, Testing::channelRequest("socket")).type(), XPC::Type::dictionary);
    } else if (end == LoadEnd::peerGoneBeforeAsking) {
        Testing::connectTo(endpoint)->cancel();
    } else {
        const Object reply = Testing::askForChannel(endpoint);
        fuse = std::make_unique<Vornex::Testing::FusePeer>(reply.get("FileHandle").dupFileDescriptor());
        if (end == LoadEnd::served) {
            fuse->serve(fileSystem.handler());
        } else {
            const auto init = fuse->receive();
            ASSERT_TRUE(init);
            fileSystem.handle(*fuse, *init);
            if (end != LoadEnd::closedDuringInit) {
                fuse->waitForEndOfStream();
            }
        }
    }
    const auto outcome = replies.take();
    ASSERT_TRUE(outcome);
    if (end != LoadEnd::served) {
        EXPECT_TRUE(outcome->failureValue()) << "load end " << static_cast<int>(end);
        return;
    }
    ASSERT_TRUE(outcome->successValue()) << outcome->failureValue()->what();
    auto volume = std::dynamic_pointer_cast<Volume>(*outcome->successValue());
    ASSERT_TRUE(volume);
    Concurrency::runBlocking([volume]() -> Concurrency::Task<void> {
        (void)co_await volume->activate({});
        co_await volume->deactivate({});
    });
    EXPECT_TRUE(daemon.nextMessage());
}

TEST(VolumeLoads, TwoHundredWholeLoadsServedAndFailedLeaveNoDescriptorOrThreadBehind) {
    XPC::Testing::ServiceDirectory directory;
    Testing::InProcessBroker broker;
    InProcessDaemon daemon;
    const LoadEnd failures[] = {LoadEnd::refusedRequest, LoadEnd::peerGoneBeforeAsking, LoadEnd::closedDuringInit,
                                LoadEnd::oldVersion, LoadEnd::shortInit};
    // The first loads start what lives as long as the process (pools, queues).
    for (const LoadEnd failure : failures) {
        loadOnce(broker, daemon, LoadEnd::served);
        loadOnce(broker, daemon, failure);
    }
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_TRUE(Dispatch::quiesce());
    // Descriptors are compared one by one: one that was about to close when
    // they were listed (a listener's spare, a session's socket waiting for
    // its peer) must not hide one that a load left.
    const auto descriptors = Testing::openDescriptors();
    const std::size_t threads = Testing::threadCount();

    for (int i = 0; i < 200 && !::testing::Test::HasFailure(); ++i) {
        loadOnce(broker, daemon, LoadEnd::served);
        loadOnce(broker, daemon, failures[i % std::size(failures)]);
    }
    // Connections end on their own queues once their peers' ends close: what
    // is left must go within the patience. What is left is judged where it
    // settled: a worker started afterwards for late work comes and goes.
    std::string opened;
    std::size_t threadsLeft = 0;
    EXPECT_TRUE(XPC::Testing::eventually([&] {
        const bool quiet = Dispatch::quiesce();
        opened = Testing::descriptorsAdded(descriptors, Testing::openDescriptors());
        threadsLeft = Testing::threadCount();
        return quiet && opened.empty() && threadsLeft <= threads;
    })) << "opened:\n" << opened << threadsLeft << " threads (" << threads << " before)";
}

}  // namespace
}  // namespace ZKFSModule
