#pragma once
// The road of one mount with the real programs: the device daemon (started
// as DaemonProgram.h does, its images and device nodes in directories of its
// own) and the broker run in a service directory of the test's own; the test
// makes devices with "device-activate" (it carries the product application's
// identity), mounts them through mount.vornex and the module program, and
// checks afterwards that nothing is left: no mount, no device node, no image,
// no loop device bound under the daemon's directory, no process of the module
// program. Each of these is the test's own, so road tests may run beside each
// other.
//
// Tests that use it define DAEMON_PROGRAM, BROKER_PROGRAM, MODULE_PROGRAM and
// MOUNT_HELPER (mount.vornex of the build tree) as the programs' paths, and
// link tests/Platform/DiskImageTool/ToolHarness.cpp.

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FSModule/Daemon/Parameters.h"
#include "Platform/CodeSigning/Identity.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/XPC/Connection.h"
#include "tests/FSModule/Broker/BrokerProgram.h"
#include "tests/Platform/DiskImageTool/ToolHarness.h"
#include "tests/FSModule/Daemon/DaemonProgram.h"
#include "tests/Platform/XPC/XPCTestSupport.h"
#include "tests/support/MountTable.h"

namespace ZKFSModule::Testing {

namespace fs = std::filesystem;

/// Why a mount through the kernel cannot be made here, or nothing if it can.
inline std::optional<std::string> mountRoadUnavailable() {
    if (const auto reason = DiskImageToolTests::loopDevicesUnavailable()) {
        return reason;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return "needs /dev/fuse";
    }
    if (!CodeSigning::Identity::current().anchorTrusted) {
        return "this test program is writable by group or others, so the daemon cannot admit it";
    }
    return std::nullopt;
}

using VornexTest::eventually;
using VornexTest::isMounted;

/// The children of this process that run the executable `program`.
inline std::vector<pid_t> childrenRunning(const fs::path& program) {
    std::vector<pid_t> found;
    const fs::path wanted = fs::weakly_canonical(program);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code unreadable;
        const fs::path executable = fs::read_symlink(entry.path() / "exe", unreadable);
        if (unreadable || executable != wanted) {
            continue;
        }
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        // A process that ends while its stat is read fails the read (ESRCH),
        // which the stream reports by throwing; it runs no more. Module
        // programs of road tests running beside this one end at any time.
        const std::string stat = [&] {
            try {
                std::ifstream in(entry.path() / "stat");
                return std::string(std::istreambuf_iterator<char>(in), {});
            } catch (const std::ios_base::failure&) {
                return std::string();
            }
        }();
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long parent = 0;
        if (fields >> state >> parent && parent == ::getpid()) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

/// Runs `program` with `arguments` and `environment` ("NAME=value"), its
/// output (standard output and error) appended to `log`; its exit status,
/// or -1 when it did not exit normally.
inline int run(const std::string& program, const std::vector<std::string>& arguments, const fs::path& log,
               std::vector<std::string> environment = {}) {
    std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" >>'" + log.string() + "' 2>&1", program};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    XPC::Testing::Child child("/bin/sh", shell, std::move(environment));
    return child.wait();
}

inline std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class MountRoad {
public:
    /// Starts the daemon and the broker (whose parties wait
    /// `rendezvousTimeout` for their counterpart when given, instead of the
    /// usual 10 seconds). Makes this process the reaper of its orphaned
    /// descendants, so that the module program, which mount.vornex leaves
    /// running, ends as this process's child.
    explicit MountRoad(std::optional<std::chrono::milliseconds> rendezvousTimeout = std::nullopt) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::string pattern = (fs::temp_directory_path() / "vornex-mount-road.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        scratch_ = fs::weakly_canonical(pattern);
        daemon_ = std::make_unique<ZKDaemon::Testing::DaemonProgram>(DAEMON_PROGRAM, directory_.path(), "mount-road",
                                                                     log());
        broker_ = std::make_unique<ZKBroker::Testing::BrokerProgram>(directory_.path(), log().string(),
                                                                     rendezvousTimeout);
        ready_ = daemon_->listening() && broker_->listening();
    }

    MountRoad(const MountRoad&) = delete;
    MountRoad& operator=(const MountRoad&) = delete;

    /// Ends what is left (after reporting it) and the two services.
    ~MountRoad() {
        for (const auto& point : mountPoints_) {
            if (isMounted(point)) {
                ADD_FAILURE() << point << " left mounted";
                ::umount2(point.c_str(), MNT_DETACH);
            }
        }
        for (const pid_t pid : childrenRunning(MODULE_PROGRAM)) {
            ADD_FAILURE() << "module program " << pid << " left running";
            ::kill(pid, SIGKILL);
            modules_.push_back(pid);
        }
        for (const pid_t pid : modules_) {
            ::waitpid(pid, nullptr, 0);
        }
        broker_.reset();
        daemon_.reset();  // gives back, and reports, the devices a test left
        if (scratch_.empty()) {
            return;
        }
        if (::testing::Test::HasFailure()) {
            std::cerr << "--- log of the programs ---\n" << readText(log()) << "---\n";
        }
        fs::remove_all(scratch_);
    }

    /// The services listen.
    bool ready() const { return ready_; }

    const std::string& serviceDirectory() const { return directory_.path(); }
    /// The environment entry that points a program at the test's services.
    std::string serviceEnvironment() const {
        return std::string(XPC::serviceDirectoryVariable) + "=" + directory_.path();
    }
    /// The environment entry that points a program at the daemon's device
    /// directory (vornex-serve names the node it mounts in it).
    std::string deviceEnvironment() const { return daemon_->environmentEntry(); }
    /// The path of the daemon's device node `name` ("disk3").
    std::string devicePath(const std::string& name) const { return daemon_->devicePath(name); }
    const fs::path& scratch() const { return scratch_; }
    /// The processes of the two long-lived services.
    pid_t daemonPid() const { return daemon_->process().pid(); }
    pid_t brokerPid() const { return broker_->pid(); }
    /// Where the programs' output goes.
    fs::path log() const { return scratch_ / "programs.log"; }

    /// A new empty directory in the scratch directory, unmounted at the end
    /// if a test leaves it mounted.
    fs::path makeMountPoint(const std::string& name) {
        const fs::path point = scratch_ / name;
        fs::create_directory(point);
        mountPoints_.push_back(point);
        return point;
    }

    /// "device-activate" for `volume`: the device's BSD name, or "".
    std::string activate(const Foundation::UUID& volume) {
        XPC::Object request = XPC::Object::dictionary();
        request.set("Operation", XPC::Object::string("device-activate"));
        request.set("Identifier", XPC::Object::uuid(volume.bytes()));
        auto connection = XPC::Connection::createMachService(ZKDaemon::Parameters::machServiceName);
        connection->setEventHandler([](const XPC::Object&) {});
        connection->activate();
        auto replies = XPC::Testing::makeInbox<XPC::Object>();
        connection->sendMessageWithReply(request, XPC::Testing::post(replies));
        const XPC::Object reply = replies->take().value_or(XPC::Object());
        connection->cancel();
        const std::string* name = reply.get("BSDName").stringValue();
        return name ? *name : "";
    }

    /// "device-deactivate" of device `name` (one-way), as a FUSE side gives
    /// back a device it could not mount; true once the device is gone. The
    /// daemon admits a message only while its sender still holds the
    /// connection, so the connection stays until then.
    bool deactivate(const Foundation::UUID& volume, const std::string& name) {
        XPC::Object request = XPC::Object::dictionary();
        request.set("Operation", XPC::Object::string("device-deactivate"));
        request.set("BSDName", XPC::Object::string(name));
        auto connection = XPC::Connection::createMachService(ZKDaemon::Parameters::machServiceName);
        connection->setEventHandler([](const XPC::Object&) {});
        connection->activate();
        connection->sendMessage(request);
        const bool gone = deviceGivenBack(volume, name);
        connection->cancel();
        return gone;
    }

    /// The image file the daemon made for `volume`.
    fs::path image(const Foundation::UUID& volume) const {
        return daemon_->images() / (volume.uuidString() + ".dmg");
    }

    /// mount.vornex DEVICE MOUNTPOINT [arguments], as mount(8) runs it, with
    /// the test's services; its exit status. The module program it leaves
    /// running is remembered.
    int mount(const std::string& device, const fs::path& mountPoint, const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> all{device, mountPoint.string()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const int status = run(MOUNT_HELPER, all, log(), {serviceEnvironment()});
        rememberModules();
        return status;
    }

    /// umount(8) of `mountPoint`; its exit status.
    int unmount(const fs::path& mountPoint) { return run("/bin/umount", {mountPoint.string()}, log()); }

    /// Waits for every module program running as this process's child (or
    /// started by `mount` and not yet waited for) to end; true when each
    /// ended with status 0.
    bool modulesEndedCleanly() {
        rememberModules();
        bool clean = true;
        for (const pid_t pid : modules_) {
            int status = 0;
            pid_t ended = 0;
            if (!eventually([&] { return (ended = ::waitpid(pid, &status, WNOHANG)) != 0; }) || ended != pid ||
                !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                clean = false;
            }
        }
        modules_.clear();
        return clean && childrenRunning(MODULE_PROGRAM).empty();
    }

    /// Everything that belonged to the mount of `volume` on device `name` is
    /// gone: the device nodes, the image and its loop device.
    bool deviceGivenBack(const Foundation::UUID& volume, const std::string& name) {
        return eventually([&] {
            return !fs::exists(fs::symlink_status(devicePath(name))) &&
                   !fs::exists(fs::symlink_status(devicePath("r" + name))) && !fs::exists(image(volume)) &&
                   DiskImageToolTests::loopDevicesBackedUnder(daemon_->root()).empty();
        });
    }

    /// The daemon holds no image, device node or loop device any more.
    bool allDevicesGivenBack() {
        return eventually([&] {
            const fs::path& images = daemon_->images();
            return (!fs::exists(images) || fs::is_empty(images)) && noDeviceNodes() &&
                   DiskImageToolTests::loopDevicesBackedUnder(daemon_->root()).empty();
        });
    }

    /// Remembers the module programs running now as this process's
    /// children, for `modulesEndedCleanly`, and returns them.
    std::vector<pid_t> rememberModules() {
        const std::vector<pid_t> running = childrenRunning(MODULE_PROGRAM);
        for (const pid_t pid : running) {
            if (std::find(modules_.begin(), modules_.end(), pid) == modules_.end()) {
                modules_.push_back(pid);
            }
        }
        return running;
    }

private:
    /// The daemon's device directory holds no node (its tool's records,
    /// in a hidden directory, may stay).
    bool noDeviceNodes() const {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(daemon_->devices(), error)) {
            if (!entry.path().filename().string().starts_with(".")) {
                return false;
            }
        }
        return !error;
    }

    XPC::Testing::ServiceDirectory directory_;
    fs::path scratch_;
    std::unique_ptr<ZKDaemon::Testing::DaemonProgram> daemon_;
    std::unique_ptr<ZKBroker::Testing::BrokerProgram> broker_;
    std::vector<fs::path> mountPoints_;
    std::vector<pid_t> modules_;  // module programs started and not yet waited for
    bool ready_ = false;
};

}  // namespace ZKFSModule::Testing
