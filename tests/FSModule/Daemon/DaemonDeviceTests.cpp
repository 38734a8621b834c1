// The daemon's operations called in process with the real disk-image tool on
// real loop devices (root only), with a device directory and an image
// directory of the test's own, for requests of several users: who may
// deactivate which device, the limit of devices per user, a device whose
// activation is under way, and a deactivation that loses a race for its
// device's name. The tool runs behind a wrapper that can stop a command at a
// gate, so every interleaving here is set up step by step.

#include "FSModule/Daemon/Daemon.h"

#include "FSModule/Foundation/DiskImage.h"
#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/DiskImageTool/DevicePath.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Logging/CapturingSink.h"
#include "tests/Platform/DiskImageTool/ToolHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

using Foundation::UUID;
using ZKFoundation::DiskImage;

namespace fs = std::filesystem;

constexpr uid_t alice = 1001;
constexpr uid_t bob = 1002;
constexpr std::chrono::seconds patience {30};

XPC::Object activateRequest(const UUID& volume) {
    XPC::Object request = XPC::Object::dictionary();
    request.set("Operation", XPC::Object::string("device-activate"));
    request.set("Identifier", XPC::Object::uuid(volume.bytes()));
    return request;
}

XPC::Object deactivateRequest(const std::string& name) {
    XPC::Object request = XPC::Object::dictionary();
    request.set("Operation", XPC::Object::string("device-deactivate"));
    request.set("BSDName", XPC::Object::string(name));
    return request;
}

// The device name an activation replied, or "" when it failed.
std::string activate(const UUID& volume, uid_t user) {
    XPC::Object reply = XPC::Object::dictionary();
    XPC::Object request = activateRequest(volume);
    Concurrency::runBlocking([request, reply, user] { return ZKDaemon::deviceActivateFor(request, reply, user); });
    const std::string* name = reply.get("BSDName").stringValue();
    return reply.get("Success").boolValue() == true && name != nullptr ? *name : std::string();
}

void deactivate(const std::string& name, uid_t user) {
    XPC::Object request = deactivateRequest(name);
    Concurrency::runBlocking([request, user] { return ZKDaemon::deviceDeactivateFor(request, user); });
}

class DaemonDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = DiskImageToolTests::loopDevicesUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        std::string pattern = (fs::temp_directory_path() / "vornex-daemon-devices.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = fs::weakly_canonical(pattern);
        images_ = root_ / "images";
        devices_ = root_ / "dev";
        fs::create_directory(devices_);
        fs::permissions(devices_, fs::perms(0755));
        ASSERT_EQ(::mkfifo((root_ / "paused").c_str(), 0600), 0);

        // Runs the real tool. A command for which a FIFO "before.<command>"
        // exists says so on "paused" and waits at that gate before it runs;
        // with "after.<command>" it runs first and waits before it prints.
        realTool_ = DiskImage::toolPath();
        const fs::path wrapper = root_ / "tool";
        std::ofstream(wrapper) << "#!/bin/sh\n"
                                  "d='" << root_.string() << "'\n"
                                  "if [ -p \"$d/before.$1\" ]; then\n"
                                  "  echo \"$1\" > \"$d/paused\"; read line < \"$d/before.$1\"\n"
                                  "fi\n"
                                  "if [ -p \"$d/after.$1\" ]; then\n"
                                  "  out=$('" << realTool_ << "' \"$@\"); status=$?\n"
                                  "  echo \"$1\" > \"$d/paused\"; read line < \"$d/after.$1\"\n"
                                  "  [ -n \"$out\" ] && printf '%s\\n' \"$out\"; exit $status\n"
                                  "fi\n"
                                  "exec '" << realTool_ << "' \"$@\"\n";
        fs::permissions(wrapper, fs::perms(0755));
        DiskImage::setToolPath(wrapper.string());
        ZKDaemon::setTemporaryDirectory(images_.string());
        ASSERT_EQ(::setenv(DiskImageTool::deviceDirectoryVariable, devices_.c_str(), 1), 0);
        Logging::setPrivateDataEnabled(true);
    }

    void TearDown() override {
        if (root_.empty()) {
            return;
        }
        Logging::setPrivateDataEnabled(false);
        ZKDaemon::setDeviceLimit(ZKDaemon::defaultDeviceLimit);
        ZKDaemon::setTemporaryDirectory(ZKDaemon::defaultTemporaryDirectory);
        DiskImage::setToolPath(realTool_);
        for (const auto& [number, backing] : DiskImageToolTests::loopDevicesBackedUnder(root_)) {
            DiskImageToolTests::unbindLoopDevice(number, root_);
        }
        ::unsetenv(DiskImageTool::deviceDirectoryVariable);
        fs::remove_all(root_);
    }

    DiskImageToolTests::ToolResult tool(const std::vector<std::string>& arguments) const {
        return DiskImageToolTests::runTool(arguments, devices_.string());
    }

    fs::path imageOf(const UUID& volume) const { return images_ / (volume.uuidString() + ".dmg"); }

    bool attached(const std::string& name, const fs::path& image) const {
        struct stat status {};
        return ::lstat((devices_ / name).c_str(), &status) == 0 &&
               DiskImageToolTests::loopDeviceBoundTo(status.st_rdev, image);
    }

    // Makes the tool stop at `gate` ("before.<command>" or "after.<command>")
    // from now on.
    void closeGate(const std::string& gate) const { ASSERT_EQ(::mkfifo((root_ / gate).c_str(), 0600), 0); }

    // Waits until the tool has stopped at a gate; false when none came in time.
    bool waitUntilPaused() const {
        const int fd = ::open((root_ / "paused").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        pollfd ready {fd, POLLIN, 0};
        const bool paused = ::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) == 1;
        char line[64];
        (void)::read(fd, line, sizeof line);
        ::close(fd);
        return paused;
    }

    // Lets the command stopped at `gate` go on; later runs no longer stop.
    void openGate(const std::string& name) const {
        const fs::path gate = root_ / name;
        const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fs::remove(gate);
        ASSERT_EQ(::write(fd, "\n", 1), 1);
        ::close(fd);
    }

    // The daemon's error lines since the last call.
    std::vector<std::string> takeErrors() {
        std::vector<std::string> lines;
        for (const Logging::Record& record : log_.records()) {
            if (record.category == "daemon" && record.level == Logging::Level::error) {
                lines.push_back(record.message);
            }
        }
        log_.clear();
        return lines;
    }

    Logging::CapturingSink log_;
    fs::path root_;
    fs::path images_;
    fs::path devices_;
    std::string realTool_;
};

TEST_F(DaemonDeviceTest, OnlyTheUserWhoActivatedADeviceOrRootDeactivatesIt) {
    const UUID first;
    const UUID second;
    const std::string name = activate(first, alice);
    ASSERT_EQ(name, "disk0") << "the test's own device directory is empty";
    EXPECT_EQ(activate(second, bob), "disk1");

    // The UUID is on the device, and both nodes in the tool's directory are
    // open to all.
    std::array<char, 16> bytes {};
    std::ifstream(devices_ / name, std::ios::binary).read(bytes.data(), bytes.size());
    EXPECT_EQ(std::string(bytes.data(), bytes.size()), std::string(first.bytes().begin(), first.bytes().end()));
    for (const std::string& node : {name, "r" + name}) {
        EXPECT_EQ(fs::status(devices_ / node).permissions(), fs::perms(0666)) << node;
    }

    for (const uid_t stranger : {bob, ZKDaemon::noUser}) {
        deactivate(name, stranger);
        EXPECT_TRUE(attached(name, imageOf(first)));
        EXPECT_TRUE(fs::exists(imageOf(first)));
    }
    EXPECT_EQ(takeErrors().back(), "Failed to detach disk image: ZKDaemon.Error.notPermitted");

    deactivate(name, alice);
    EXPECT_FALSE(attached(name, imageOf(first)));
    EXPECT_FALSE(fs::exists(imageOf(first)));
    deactivate("disk1", 0);  // root may deactivate anyone's
    EXPECT_FALSE(attached("disk1", imageOf(second)));
    EXPECT_FALSE(fs::exists(imageOf(second)));
}

TEST_F(DaemonDeviceTest, EachUserHasAtMostTheLimitOfDevices) {
    ZKDaemon::setDeviceLimit(2);
    const UUID volumes[4];
    const std::string first = activate(volumes[0], alice);
    EXPECT_NE(first, "");
    EXPECT_NE(activate(volumes[1], alice), "");
    EXPECT_EQ(activate(volumes[2], alice), "");
    EXPECT_EQ(takeErrors().back(), "Failed to activate device: ZKDaemon.Error.deviceLimitReached");
    EXPECT_FALSE(fs::exists(imageOf(volumes[2])));
    EXPECT_NE(activate(volumes[3], bob), "") << "the limit is per user";

    // A deactivation gives the device back to the count.
    deactivate(first, alice);
    EXPECT_NE(activate(volumes[2], alice), "");

    // A request over no connection acts for nobody.
    const UUID stray;
    EXPECT_EQ(activate(stray, ZKDaemon::noUser), "");
    EXPECT_EQ(takeErrors().back(), "Failed to activate device: ZKDaemon.Error.notPermitted");
    EXPECT_FALSE(fs::exists(imageOf(stray)));
}

TEST_F(DaemonDeviceTest, ADeviceWhoseActivationIsUnderWayIsNobodysToDeactivate) {
    const UUID volume;
    closeGate("after.attach");
    auto activating = std::async(std::launch::async, [&] { return activate(volume, alice); });
    ASSERT_TRUE(waitUntilPaused());
    // Attached and listed, but the activation has not finished.
    ASSERT_TRUE(attached("disk0", imageOf(volume)));
    for (const uid_t user : {alice, uid_t(0)}) {
        deactivate("disk0", user);
        EXPECT_TRUE(attached("disk0", imageOf(volume)));
    }
    // Nor may the same volume be activated again meanwhile.
    EXPECT_EQ(activate(volume, bob), "");
    EXPECT_TRUE(fs::exists(imageOf(volume)));
    openGate("after.attach");
    EXPECT_EQ(activating.get(), "disk0");
    EXPECT_TRUE(attached("disk0", imageOf(volume)));
    deactivate("disk0", alice);
    EXPECT_FALSE(attached("disk0", imageOf(volume)));
}

// A node replaced by a link between the attach and the change of modes: the
// link is not followed, and the activation undoes what it made.
TEST_F(DaemonDeviceTest, ANodeThatIsNoLongerTheDevicesFailsTheActivationAndItIsUndone) {
    const UUID volume;
    const fs::path victim = root_ / "victim";
    std::ofstream(victim) << "victim";
    fs::permissions(victim, fs::perms(0600));
    closeGate("after.attach");
    auto activating = std::async(std::launch::async, [&] { return activate(volume, alice); });
    ASSERT_TRUE(waitUntilPaused());
    fs::remove(devices_ / "rdisk0");
    fs::create_symlink(victim, devices_ / "rdisk0");
    openGate("after.attach");
    EXPECT_EQ(activating.get(), "");
    EXPECT_EQ(takeErrors().back(), "Failed to activate device: ZKDaemon.Error.changingDeviceModeFailed");
    EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0600));
    EXPECT_FALSE(attached("disk0", imageOf(volume)));
    EXPECT_FALSE(fs::exists(imageOf(volume)));
    EXPECT_TRUE(DiskImageToolTests::loopDevicesBackedUnder(root_).empty());
}

// The race of two deactivations and a new activation, step by step: one
// deactivation has found the image behind disk0 and is about to detach when
// the device is detached behind its back and disk0 goes to another image. Its
// detach must leave the other image's device alone.
TEST_F(DaemonDeviceTest, ADeactivationThatLostItsDeviceToAnotherImageLeavesItAttached) {
    const UUID volume;
    ASSERT_EQ(activate(volume, alice), "disk0");
    closeGate("before.detach");
    auto deactivating = std::async(std::launch::async, [&] { deactivate("disk0", alice); });
    ASSERT_TRUE(waitUntilPaused());
    // Behind the daemon's back: disk0 is detached, and another image takes
    // the name.
    ASSERT_EQ(tool({"detach", "disk0"}).status, 0);
    const fs::path other = root_ / "other.dmg";
    ASSERT_EQ(tool({"create", "-size", "4096", "-layout", "NONE", other.string()}).status, 0);
    const auto attachedOther = tool({"attach", "-nomount", other.string()});
    ASSERT_EQ(attachedOther.out, (devices_ / "disk0").string() + "\n") << attachedOther.err;
    openGate("before.detach");
    deactivating.get();
    EXPECT_TRUE(attached("disk0", other));

    // A second deactivation of the stale name finds the other image, which is
    // not the daemon's, and leaves it too.
    deactivate("disk0", alice);
    EXPECT_TRUE(attached("disk0", other));
    EXPECT_EQ(tool({"detach", "disk0"}).status, 0);
}

}  // namespace
