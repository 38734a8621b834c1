#pragma once
// A fixture that serves host directories through the whole road: the real
// daemon and broker (MountRoad), vornex-serve with the build's mount.vornex,
// the module program and the kernel's FUSE client (root, /dev/fuse and loop
// devices; elsewhere its tests skip and say why). A test serves a directory,
// works through the mount point, then unmounts and checks that nothing is
// left: no mount, no image or loop device, no module program.
//
// Tests that use it define VORNEX_SERVE and what MountRoad.h asks for (see
// serve_road_test in this folder's CMakeLists.txt).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/FSModule/FSModule/MountRoad.h"

namespace ServeTests {

// What the road's tests use throughout.
namespace fs = std::filesystem;
using ZKFSModule::Testing::eventually;
using ZKFSModule::Testing::isMounted;
using ZKFSModule::Testing::readText;

class ServedMount : public ::testing::Test {
protected:
    using MountRoad = ZKFSModule::Testing::MountRoad;

    void SetUp() override {
        if (const auto reason = ZKFSModule::Testing::mountRoadUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        road_ = std::make_unique<MountRoad>(rendezvousTimeout_);
        ASSERT_TRUE(road_->ready()) << "the daemon and the broker did not start";
        mountPoint_ = road_->makeMountPoint("mnt");
    }

    void TearDown() override {
        serve_.reset();
        reapModules();
        road_.reset();
    }

    /// Starts vornex-serve with `arguments` before SOURCE and MOUNTPOINT (the
    /// fixture's mount point, unless another path for it is given), its
    /// output going to the road's log, mounting with the build's mount.vornex
    /// unless another helper is given.
    void start(std::vector<std::string> arguments, const std::string& source, const std::string& mountPoint = {},
               const std::string& mountHelper = MOUNT_HELPER) {
        std::vector<std::string> all{"-c", "exec \"$0\" \"$@\" >>'" + road_->log().string() + "' 2>&1", VORNEX_SERVE,
                                     "--mount-helper", mountHelper};
        all.insert(all.end(), arguments.begin(), arguments.end());
        all.insert(all.end(), {source, mountPoint.empty() ? mountPoint_.string() : mountPoint});
        serve_ = std::make_unique<XPC::Testing::Child>("/bin/sh", all, std::vector{road_->serviceEnvironment(), road_->deviceEnvironment()});
    }

    /// A stand-in mount helper in the road's scratch directory: a shell
    /// script with `body` that exits with `status`, for the tests of a mount
    /// whose helper fails.
    fs::path failingMountHelper(const std::string& body, int status) {
        const fs::path helper = road_->scratch() / "failing-helper";
        std::ofstream(helper) << "#!/bin/sh\n" << body << "\nexit " << status << "\n";
        fs::permissions(helper, fs::perms::owner_all);
        return helper;
    }

    /// Serves `source` (made if missing) at the mount point with `arguments`
    /// and waits until it is mounted; a fatal failure when it never is.
    void serve(const fs::path& source, std::vector<std::string> arguments = {}) {
        fs::create_directories(source);
        start(std::move(arguments), source.string());
        ASSERT_TRUE(eventually([&] { return isMounted(mountPoint_); })) << readText(road_->log());
    }

    /// umount(8) of the mount point, then vornex-serve ends as it does on
    /// its own (`endedLeavingNothing`).
    void unmountLeavingNothing() {
        ASSERT_EQ(road_->unmount(mountPoint_), 0) << readText(road_->log());
        endedLeavingNothing();
    }

    /// `signal` to vornex-serve, which ends the volume as an unmount does
    /// (`endedLeavingNothing`).
    void signalLeavingNothing(int signal) {
        ASSERT_EQ(::kill(serve_->pid(), signal), 0);
        endedLeavingNothing();
    }

    /// vornex-serve ends with status 0, nothing is mounted at the mount
    /// point, the device goes back to the daemon and no module program is
    /// left.
    void endedLeavingNothing() {
        EXPECT_EQ(serve_->wait(), 0) << readText(road_->log());
        EXPECT_FALSE(isMounted(mountPoint_));
        EXPECT_TRUE(devicesGivenBack());
        EXPECT_TRUE(noModuleLeft());
    }

    /// The images and loop devices of the road's daemon are all gone.
    bool devicesGivenBack() { return road_->allDevicesGivenBack(); }

    /// No module program runs as this process's child (the road makes this
    /// process the reaper of the module programs mount.vornex leaves).
    bool noModuleLeft() {
        return eventually([] {
            reapModules();
            return ZKFSModule::Testing::childrenRunning(MODULE_PROGRAM).empty();
        });
    }

    static void reapModules() {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    std::optional<std::chrono::milliseconds> rendezvousTimeout_;  // the broker's, when not the usual one
    std::unique_ptr<MountRoad> road_;
    fs::path mountPoint_;
    std::unique_ptr<XPC::Testing::Child> serve_;
};

}  // namespace ServeTests
