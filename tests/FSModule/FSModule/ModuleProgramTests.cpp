// The module program: what it carries, and one mount through it with the
// real programs (root, /dev/fuse and loop devices needed): a device made by
// "device-activate" at the daemon, mounted by mount.vornex, which runs the
// module program, with the FUSE-side test program serving the volume; then
// umount, after which nothing is left.

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "MountRoad.h"
#include "Platform/CodeSigning/ExecutableSections.h"
#include "Platform/CodeSigning/Identity.h"
#include "Platform/Foundation/PropertyList.h"
#include "tests/support/FuseFileSystem.h"

namespace ZKFSModule {
namespace {

namespace fs = std::filesystem;
using Testing::MountRoad;

TEST(ModuleProgram, CarriesTheModuleIdentityAndItsEntitlements) {
    const int fd = ::open(MODULE_PROGRAM, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto identity = CodeSigning::Identity::ofExecutable(fd);
    const auto entitlements = CodeSigning::readPropertyListSection(fd, CodeSigning::entitlementsPropertyListSection);
    ::close(fd);
    EXPECT_EQ(identity.teamIdentifier, "4RWN7XQ2PL");
    EXPECT_EQ(identity.signingIdentifier, "com.orvane.vornex.app.fsmodule.vornex");

    ASSERT_TRUE(entitlements.has_value());
    const auto list = Foundation::PropertyListValue::parse(*entitlements);
    EXPECT_EQ(list["com.apple.application-identifier"].string(), "4RWN7XQ2PL.com.orvane.vornex.app.fsmodule.vornex");
    EXPECT_EQ(list["com.apple.developer.team-identifier"].string(), "4RWN7XQ2PL");
    const auto groups = list["com.apple.security.application-groups"].array();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].string(), "4RWN7XQ2PL.com.orvane.vornex.app");
    std::vector<std::string> keys;
    for (const auto& [key, value] : list.dictionary()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"com.apple.application-identifier", "com.apple.developer.fskit.fsmodule",
                                              "com.apple.developer.team-identifier", "com.apple.security.app-sandbox",
                                              "com.apple.security.application-groups"}));
}

class ModuleProgramMount : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = Testing::mountRoadUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        road_ = std::make_unique<MountRoad>(rendezvousTimeout_);
        ASSERT_TRUE(road_->ready()) << "the daemon and the broker did not start";
    }

    void TearDown() override {
        fuse_.reset();
        road_.reset();
    }

    /// Starts the FUSE-side test program for `volume`, serving the in-memory
    /// file system with `entries` ("PARENT NAME NODE" triples).
    void startFuseSide(const Foundation::UUID& volume, const std::vector<std::string>& entries = {}) {
        std::vector<std::string> arguments{road_->serviceDirectory(), volume.uuidString()};
        arguments.insert(arguments.end(), entries.begin(), entries.end());
        fuse_ = std::make_unique<XPC::Testing::Child>(FUSE_PROCESS, arguments);
    }

    /// Reads the FUSE side's lines until `line`; false when it never comes.
    bool fuseSideSays(const std::string& line) {
        for (std::string read = fuse_->readLine(); !read.empty(); read = fuse_->readLine()) {
            if (read == line) {
                return true;
            }
        }
        return false;
    }

    /// What an unmount of `volume` on the daemon's device `name` leaves: the
    /// FUSE side's socket closed and its program ended, the module program
    /// ended cleanly, and the device given back. The module closed the device
    /// before it asked for the detach, so the disk-image tool did not have to
    /// leave the device to the loop driver.
    void expectEndedLeavingNothing(const Foundation::UUID& volume, const std::string& name) {
        EXPECT_TRUE(fuseSideSays("end")) << "the module closes the FUSE side's socket";
        EXPECT_EQ(fuse_->wait(), 0);
        EXPECT_TRUE(road_->modulesEndedCleanly());
        EXPECT_TRUE(road_->deviceGivenBack(volume, name));
        EXPECT_EQ(Testing::readText(road_->log()).find("still open elsewhere"), std::string::npos)
            << Testing::readText(road_->log());
    }

    std::optional<std::chrono::milliseconds> rendezvousTimeout_;  // the broker's, when not the usual one
    std::unique_ptr<MountRoad> road_;
    std::unique_ptr<XPC::Testing::Child> fuse_;
};

// A road whose broker gives a party up after 2 seconds, for the tests that
// wait for that bound.
class ModuleProgramBoundMount : public ModuleProgramMount {
protected:
    ModuleProgramBoundMount() { rendezvousTimeout_ = std::chrono::seconds(2); }
};

TEST_F(ModuleProgramMount, MountsADaemonDeviceServesItAndUnmountsLeavingNothing) {
    const Foundation::UUID volume;
    const std::string name = road_->activate(volume);
    ASSERT_FALSE(name.empty()) << "device-activate failed";
    const fs::path mountPoint = road_->makeMountPoint("mnt");
    startFuseSide(volume, {"--entry", "1", "hello", "5", "--entry", "1", "world", "6"});

    ASSERT_EQ(road_->mount(road_->devicePath(name), mountPoint), 0);
    EXPECT_TRUE(Testing::isMounted(mountPoint));
    EXPECT_TRUE(fuseSideSays("handle"));

    // Statistics travel the whole road: the kernel asks the host, the host
    // the volume, which answers what the FUSE side told it.
    struct statvfs statistics {};
    ASSERT_EQ(::statvfs(mountPoint.c_str(), &statistics), 0) << std::strerror(errno);
    const auto expected = Vornex::Testing::FuseFileSystem::defaultStatistics();
    EXPECT_EQ(statistics.f_blocks, expected.blocks);
    EXPECT_EQ(statistics.f_bfree, expected.bfree);
    EXPECT_EQ(statistics.f_bavail, expected.bavail);
    EXPECT_EQ(statistics.f_files, expected.files);
    EXPECT_EQ(statistics.f_ffree, expected.ffree);

    // The root lists the FUSE side's names.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(mountPoint)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"hello", "world"}));

    ASSERT_EQ(road_->unmount(mountPoint), 0);
    EXPECT_FALSE(Testing::isMounted(mountPoint));
    expectEndedLeavingNothing(volume, name);
}

TEST_F(ModuleProgramMount, MountAndUmountOfTheSystemRunTheHelperForTypeVornex) {
    // mount(8) finds mount.vornex only in /sbin. The machine's own /sbin is
    // left alone: mount(8) runs in a mount namespace of the test's own, where
    // a directory holding the build's helper is bound over /sbin. The kernel
    // mount lives in that namespace, which the module program keeps alive;
    // the listing and umount(8) run in it too.
    for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter"}) {
        if (::access(tool, X_OK) != 0) {
            GTEST_SKIP() << "needs " << tool << " for a mount namespace of the test's own";
        }
    }
    const Foundation::UUID volume;
    const std::string name = road_->activate(volume);
    ASSERT_FALSE(name.empty()) << "device-activate failed";
    const fs::path mountPoint = road_->makeMountPoint("mnt");
    const fs::path helpers = road_->scratch() / "sbin";
    fs::create_directory(helpers);
    fs::create_symlink(MOUNT_HELPER, helpers / "mount.vornex");
    const fs::path listing = road_->scratch() / "listing";
    startFuseSide(volume, {"--entry", "1", "hello", "5", "--entry", "1", "world", "6"});

    const std::string mounting = "set -e\n"
                                 "mount --bind \"$1\" /sbin\n"
                                 "mount -t vornex -o entry_timeout=2 \"$2\" \"$3\"\n"
                                 "grep -q \" $3 fuse.vornex \" /proc/self/mounts\n";
    ASSERT_EQ(Testing::run("/usr/bin/unshare",
                           {"--mount", "--propagation", "private", "/bin/sh", "-c", mounting, "sh", helpers.string(),
                            road_->devicePath(name), mountPoint.string()},
                           road_->log(), {road_->serviceEnvironment()}),
              0)
        << Testing::readText(road_->log());
    EXPECT_FALSE(Testing::isMounted(mountPoint)) << "mounted outside the test's namespace";
    EXPECT_TRUE(fuseSideSays("handle"));
    const std::vector<pid_t> modules = road_->rememberModules();
    ASSERT_EQ(modules.size(), 1u);

    const std::string unmounting = "set -e\n"
                                   "ls -1 \"$1\" > \"$2\"\n"
                                   "umount \"$1\"\n"
                                   "! grep -q \" $1 \" /proc/self/mounts\n";
    EXPECT_EQ(Testing::run("/usr/bin/nsenter",
                           {"--mount=/proc/" + std::to_string(modules[0]) + "/ns/mnt", "/bin/sh", "-c", unmounting,
                            "sh", mountPoint.string(), listing.string()},
                           road_->log()),
              0)
        << Testing::readText(road_->log());
    EXPECT_EQ(Testing::readText(listing), "hello\nworld\n");
    expectEndedLeavingNothing(volume, name);
}

TEST_F(ModuleProgramMount, SIGTERMAndSIGINTEndTheVolumeAsAnUnmountDoes) {
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(signal));
        const Foundation::UUID volume;
        const std::string name = road_->activate(volume);
        ASSERT_FALSE(name.empty()) << "device-activate failed";
        const fs::path mountPoint = road_->makeMountPoint("mnt" + std::to_string(signal));
        startFuseSide(volume);
        ASSERT_EQ(road_->mount(road_->devicePath(name), mountPoint), 0) << Testing::readText(road_->log());
        EXPECT_TRUE(fuseSideSays("handle"));
        const std::vector<pid_t> modules = road_->rememberModules();
        ASSERT_EQ(modules.size(), 1u);

        ASSERT_EQ(::kill(modules[0], signal), 0);
        EXPECT_TRUE(road_->modulesEndedCleanly()) << "exit status 0";
        EXPECT_FALSE(Testing::isMounted(mountPoint));
        EXPECT_TRUE(fuseSideSays("end")) << "the module closes the FUSE side's socket";
        EXPECT_EQ(fuse_->wait(), 0);
        EXPECT_TRUE(road_->deviceGivenBack(volume, name));
    }
}

TEST_F(ModuleProgramBoundMount, AFailedMountLeavesNothingMounted) {
    // The device exists but no FUSE process comes for its volume: the broker
    // gives the advertisement up at its bound and the mount fails.
    const Foundation::UUID volume;
    const std::string name = road_->activate(volume);
    ASSERT_FALSE(name.empty()) << "device-activate failed";
    const fs::path mountPoint = road_->makeMountPoint("mnt");

    EXPECT_NE(road_->mount(road_->devicePath(name), mountPoint), 0);
    EXPECT_FALSE(Testing::isMounted(mountPoint));
    EXPECT_NE(Testing::readText(road_->log()).find("cannot load " + road_->devicePath(name)), std::string::npos)
        << Testing::readText(road_->log());
    EXPECT_TRUE(road_->modulesEndedCleanly());
    EXPECT_TRUE(road_->deactivate(volume, name));
}

}  // namespace
}  // namespace ZKFSModule
