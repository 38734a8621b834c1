#pragma once
// The device daemon program run by a test: serving a service directory of the
// test's, with its images and its device nodes in a temporary directory of its
// own. Its nodes are made there rather than in the machine's /dev because a
// device name freed in /dev is handed at once to whoever attaches next: a test
// checking that its node is gone could find another test's new device under
// the same name. Stopping it detaches whatever is still attached from there
// (a test that leaves something attached has failed) and removes the
// directory.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FSModule/Daemon/Parameters.h"
#include "Platform/DiskImageTool/DevicePath.h"
#include "tests/Platform/DiskImageTool/ToolHarness.h"
#include "tests/Platform/XPC/XPCTestSupport.h"

namespace ZKDaemon::Testing {

class DaemonProgram {
public:
    /// Starts `program` on `serviceDirectory`, with its images and device
    /// nodes under a new temporary directory named after `purpose`, and waits
    /// until it listens.
    /// Its log goes to the line channel of `process()`, or is appended to
    /// `log` when one is given (for a test that does not read it as it goes).
    DaemonProgram(const std::string& program, const std::string& serviceDirectory, const std::string& purpose,
                  const std::optional<std::filesystem::path>& log = std::nullopt) {
        std::string pattern = (std::filesystem::temp_directory_path() / ("vornex-" + purpose + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        root_ = std::filesystem::weakly_canonical(pattern);
        images_ = root_ / "images";
        // Owned by root and writable by nobody else, as the disk-image tool
        // insists; searchable by all, so that any user can reach the nodes the
        // daemon opens to all users.
        devices_ = root_ / "dev";
        std::filesystem::create_directory(devices_);
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
        std::filesystem::permissions(devices_, std::filesystem::perms(0755));
        // The daemon logs on standard error; the line channel reads standard output.
        const std::string output = log ? ">>'" + log->string() + "' 2>&1" : "2>&1";
        process_ = std::make_unique<XPC::Testing::Child>(
            "/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" \"$@\" " + output, program, "--service-directory",
                                                serviceDirectory, "--temporary-directory", images_.string()},
            std::vector<std::string>{environmentEntry()});
        listening_ = XPC::Testing::waitForService(serviceDirectory, Parameters::machServiceName);
    }
    DaemonProgram(const DaemonProgram&) = delete;
    DaemonProgram& operator=(const DaemonProgram&) = delete;

    ~DaemonProgram() {
        process_.reset();
        if (root_.empty()) {
            return;
        }
        namespace Tool = DiskImageToolTests;
        const auto listed = Tool::runTool({"info", "-plist"}, devices_.string());
        const auto images = Tool::parseInfo(listed.out);
        EXPECT_TRUE(images) << listed.out << listed.err;
        for (const auto& image : images.value_or(std::vector<Tool::ListedImage>{})) {
            if (image.imagePath.starts_with(root_.string() + "/")) {
                ADD_FAILURE() << image.imagePath << " left attached";
                for (const auto& entry : image.devEntries) {
                    Tool::runTool({"detach", std::filesystem::path(entry).filename()}, devices_.string());
                }
            }
        }
        for (const auto& [number, backing] : Tool::loopDevicesBackedUnder(root_)) {
            ADD_FAILURE() << "loop" << number << " left bound to " << backing;
            Tool::unbindLoopDevice(number, root_);
        }
        std::filesystem::remove_all(root_);
    }

    /// Whether the program listened on the service directory in time.
    bool listening() const { return listening_; }
    /// The temporary directory of the program's images, empty when it could
    /// not be made.
    const std::filesystem::path& root() const { return root_; }
    /// Where the program puts its images.
    const std::filesystem::path& images() const { return images_; }
    /// The program's device directory, where the nodes diskN and rdiskN of
    /// the devices it activates are.
    const std::filesystem::path& devices() const { return devices_; }
    /// The path of device node `name` ("disk3", "rdisk3") in it.
    std::string devicePath(const std::string& name) const { return (devices_ / name).string(); }
    /// The environment entry that points a program (the disk-image tool, or
    /// vornex-serve, which names the node to mount) at that directory.
    std::string environmentEntry() const {
        return std::string(DiskImageTool::deviceDirectoryVariable) + "=" + devices_.string();
    }
    /// The program, whose standard output carries its log.
    XPC::Testing::Child& process() { return *process_; }

private:
    std::filesystem::path root_;
    std::filesystem::path images_;
    std::filesystem::path devices_;
    std::unique_ptr<XPC::Testing::Child> process_;
    bool listening_ = false;
};

}  // namespace ZKDaemon::Testing
