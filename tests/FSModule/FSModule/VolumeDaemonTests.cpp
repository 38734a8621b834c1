// Deactivation against the real device daemon on a real loop device (root
// and loop devices needed): the daemon makes the device with
// "device-activate", a volume is mounted from it in this process (its UUID
// read from the device), and deactivating the volume gives the device back:
// the device nodes and the image are gone afterwards, also when the FUSE
// process fails FUSE_DESTROY.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "MountedVolume.h"
#include "Platform/CodeSigning/Identity.h"
#include "tests/FSModule/Daemon/DaemonProgram.h"
#include "tests/Platform/DiskImageTool/ToolHarness.h"
#include "tests/support/QuiescentExit.h"

namespace ZKFSModule {
namespace {

namespace fs = std::filesystem;
using Testing::InProcessBroker;
using Testing::MountedVolume;
using XPC::Object;

/// True once `path` is gone (checked until the patience runs out).
bool eventuallyGone(const fs::path& path) {
    return VornexTest::eventually([&] { return !fs::exists(fs::symlink_status(path)); },
                                  std::chrono::milliseconds(5));
}

class VolumeWithDaemon : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (const auto reason = DiskImageToolTests::loopDevicesUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        if (!CodeSigning::Identity::current().anchorTrusted) {
            GTEST_SKIP() << "this test program is writable by group or others, so the daemon cannot admit it";
        }
        daemon_ = std::make_unique<ZKDaemon::Testing::DaemonProgram>(DAEMON_PROGRAM, directory_.path(), "volume-daemon");
        ASSERT_FALSE(daemon_->root().empty());
        ASSERT_TRUE(daemon_->listening());
    }

    /// "device-activate" for `volume`: the device's BSD name, or "".
    std::string activate(const Foundation::UUID& volume) {
        Object request = Object::dictionary();
        request.set("Operation", Object::string("device-activate"));
        request.set("Identifier", Object::uuid(volume.bytes()));
        auto connection = XPC::Connection::createMachService(ZKDaemon::Parameters::machServiceName);
        connection->setEventHandler([](const Object&) {});
        connection->activate();
        auto replies = XPC::Testing::makeInbox<Object>();
        connection->sendMessageWithReply(request, XPC::Testing::post(replies));
        const Object reply = replies->take().value_or(Object());
        connection->cancel();
        const std::string* name = reply.get("BSDName").stringValue();
        return name ? *name : "";
    }

    XPC::Testing::ServiceDirectory directory_;
    std::unique_ptr<ZKDaemon::Testing::DaemonProgram> daemon_;
};

TEST_P(VolumeWithDaemon, DeactivationGivesTheDeviceMadeForTheVolumeBack) {
    const bool failDestroy = GetParam();
    InProcessBroker broker;
    const Foundation::UUID volume;
    const std::string name = activate(volume);
    ASSERT_FALSE(name.empty());
    const fs::path image = daemon_->images() / (volume.uuidString() + ".dmg");
    ASSERT_TRUE(fs::exists(image));

    MountedVolume::Settings settings;
    settings.failDestroy = failDestroy;
    MountedVolume mounted(broker, settings, FSKit::FSBlockDeviceResource::open(daemon_->devicePath(name)));
    ASSERT_TRUE(mounted.volume()) << mounted.error();
    EXPECT_EQ(mounted.volume()->uuid(), volume) << "read back from the device";
    EXPECT_EQ(mounted.volume()->resource->BSDName(), name);

    const auto failure = Concurrency::runBlocking([&]() -> Concurrency::Task<std::string> {
        try {
            co_await mounted.volume()->deactivate({});
        } catch (...) {
            co_return Testing::describe(std::current_exception());
        }
        co_return std::string();
    });
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(eventuallyGone(daemon_->devicePath(name)));
    EXPECT_TRUE(eventuallyGone(daemon_->devicePath("r" + name)));
    EXPECT_TRUE(eventuallyGone(image));
}

INSTANTIATE_TEST_SUITE_P(FuseDestroy, VolumeWithDaemon, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Failing" : "Answered"; });

}  // namespace
}  // namespace ZKFSModule
