#pragma once
// The device daemon program run by a test: serving a service directory of the
// test's, with its images in a temporary directory of its own. Stopping it
// detaches whatever is still attached from there (a test that leaves
// something attached has failed) and removes the directory.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FSModule/Daemon/Parameters.h"
#include "tests/Platform/DiskImageTool/ToolHarness.h"
#include "tests/Platform/XPC/XPCTestSupport.h"

namespace ZKDaemon::Testing {

/// Waits until `name` appears in `directory` (a service listens once its
/// socket is there); false when the patience ran out first.
inline bool waitForSocket(const std::filesystem::path& directory, const std::string& name) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        if (watch >= 0) {
            ::close(watch);
        }
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + XPC::Testing::patience;
    bool present = std::filesystem::exists(directory / name);
    while (!present && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{watch, POLLIN, 0};
        if (::poll(&waiting, 1, 100) > 0) {
            alignas(inotify_event) char events[4096];
            (void)::read(watch, events, sizeof events);
        }
        present = std::filesystem::exists(directory / name);
    }
    ::close(watch);
    return present;
}

class DaemonProgram {
public:
    /// Starts `program` on `serviceDirectory`, with its images under a new
    /// temporary directory named after `purpose`, and waits until it listens.
    DaemonProgram(const std::string& program, const std::string& serviceDirectory, const std::string& purpose) {
        std::string pattern = (std::filesystem::temp_directory_path() / ("vornex-" + purpose + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        root_ = std::filesystem::weakly_canonical(pattern);
        images_ = root_ / "images";
        // The daemon logs on standard error; the line channel reads standard output.
        process_ = std::make_unique<XPC::Testing::Child>(
            "/bin/sh", std::vector<std::string>{"-c", "exec \"$0\" \"$@\" 2>&1", program, "--service-directory",
                                                serviceDirectory, "--temporary-directory", images_.string()});
        listening_ = waitForSocket(serviceDirectory, Parameters::machServiceName);
    }
    DaemonProgram(const DaemonProgram&) = delete;
    DaemonProgram& operator=(const DaemonProgram&) = delete;

    ~DaemonProgram() {
        process_.reset();
        if (root_.empty()) {
            return;
        }
        namespace Tool = DiskImageToolTests;
        const auto listed = Tool::runTool({"info", "-plist"}, std::nullopt);
        const auto images = Tool::parseInfo(listed.out);
        EXPECT_TRUE(images) << listed.out << listed.err;
        for (const auto& image : images.value_or(std::vector<Tool::ListedImage>{})) {
            if (image.imagePath.starts_with(root_.string() + "/")) {
                ADD_FAILURE() << image.imagePath << " left attached";
                for (const auto& entry : image.devEntries) {
                    Tool::runTool({"detach", std::filesystem::path(entry).filename()}, std::nullopt);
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
    /// The program, whose standard output carries its log.
    XPC::Testing::Child& process() { return *process_; }

private:
    std::filesystem::path root_;
    std::filesystem::path images_;
    std::unique_ptr<XPC::Testing::Child> process_;
    bool listening_ = false;
};

}  // namespace ZKDaemon::Testing
