// DiskImage through the real vornex-hdiutil on real loop devices. Needs root
// and loop devices. Images and device nodes live in a private temporary
// directory (the device directory named in this process's environment, which
// the tool inherits and the lookup matches entries against): in the
// machine's /dev a name this test has just freed may at once be another
// test's device. Whatever a test leaves attached is detached afterwards, even
// on failure.

#include "FSModule/Foundation/DiskImage.h"

#include "Platform/Concurrency/TaskHandle.h"
#include "Platform/DiskImageTool/DevicePath.h"
#include "Platform/DiskImageTool/ToolPath.h"
#include "TaskErrors.h"
#include "tests/Platform/DiskImageTool/ToolHarness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>

namespace {

using Concurrency::Task;
using Foundation::URL;
using ZKFoundation::DiskImage;

namespace fs = std::filesystem;

class DiskImageRoundTripTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = DiskImageToolTests::loopDevicesUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        std::string pattern = (fs::temp_directory_path() / "vornex-diskimage-roundtrip.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = fs::weakly_canonical(pattern);
        devices_ = root_ / "dev";
        fs::create_directory(devices_);
        fs::permissions(devices_, fs::perms(0755));
        ASSERT_EQ(::setenv(DiskImageTool::deviceDirectoryVariable, devices_.c_str(), 1), 0);
        ASSERT_EQ(DiskImage::toolPath(), DiskImageTool::toolPath);
    }

    void TearDown() override {
        ::unsetenv(DiskImageTool::deviceDirectoryVariable);
        if (root_.empty()) {
            return;
        }
        // Detach through the tool whatever it still lists from here, so its
        // nodes and records go too; then free any loop device it lost track of.
        const auto listed = DiskImageToolTests::runTool({"info", "-plist"}, devices_.string());
        const auto images = DiskImageToolTests::parseInfo(listed.out);
        EXPECT_TRUE(images) << listed.out << listed.err;
        std::size_t left = 0;
        for (const auto& image : images.value_or(std::vector<DiskImageToolTests::ListedImage>{})) {
            if (image.imagePath.starts_with(root_.string() + "/")) {
                ++left;
                for (const auto& entry : image.devEntries) {
                    DiskImageToolTests::runTool({"detach", fs::path(entry).filename()}, devices_.string());
                }
            }
        }
        EXPECT_EQ(left, 0u) << "images left attached";
        for (const auto& [number, backing] : DiskImageToolTests::loopDevicesBackedUnder(root_)) {
            ADD_FAILURE() << "loop" << number << " left bound to " << backing;
            DiskImageToolTests::unbindLoopDevice(number, root_);
        }
        fs::remove_all(root_);
    }

    fs::path root_;
    fs::path devices_;
};

TEST_F(DiskImageRoundTripTest, CreateAttachLookUpAndDetach) {
    // The URL's escape becomes a space in the file the tool creates.
    const URL imageURL = URL::fileURLWithPath((root_ / "round%20trip.dmg").string());
    const fs::path imageFile = root_ / "round trip.dmg";
    Concurrency::runBlocking([imageURL] { return DiskImage::create(imageURL, 4096); });
    ASSERT_TRUE(fs::is_regular_file(imageFile));
    EXPECT_EQ(fs::file_size(imageFile), 4096u);

    const URL device = Concurrency::runBlocking([imageURL] { return DiskImage::attach(imageURL); });
    const std::string name = device.lastPathComponent();
    ASSERT_TRUE(device.path().starts_with((devices_ / "disk").string())) << device.path();
    for (const fs::path& node : {devices_ / name, devices_ / ("r" + name)}) {
        struct stat status {};
        ASSERT_EQ(::stat(node.c_str(), &status), 0) << node;
        EXPECT_TRUE(S_ISBLK(status.st_mode)) << node;
    }

    // What the device daemon does with it: 16 bytes at offset 0 of the device.
    const std::array<char, 16> identifier {'\x01', '\x23', '\x45', '\x67', '\x89', '\xab', '\xcd', '\xef',
                                           '\x10', '\x32', '\x54', '\x76', '\x98', '\xba', '\xdc', '\xfe'};
    {
        std::ofstream stream(device.path(), std::ios::binary);
        stream.write(identifier.data(), identifier.size());
    }
    std::array<char, 16> readBack {};
    std::ifstream(device.path(), std::ios::binary).read(readBack.data(), readBack.size());
    EXPECT_EQ(readBack, identifier);

    const auto found = Concurrency::runBlocking([name] { return DiskImage::url(name); });
    EXPECT_EQ(found, URL::fileURLWithPath(imageFile.string()));
    EXPECT_EQ(Concurrency::runBlocking([name] { return DiskImage::url(name + "0"); }), std::nullopt);

    Concurrency::runBlocking([name] { return DiskImage::detach(name); });
    EXPECT_FALSE(fs::exists(fs::symlink_status(devices_ / name)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(devices_ / ("r" + name))));
    EXPECT_EQ(Concurrency::runBlocking([name] { return DiskImage::url(name); }), std::nullopt);
    EXPECT_TRUE(DiskImageToolTests::loopDevicesBackedUnder(root_).empty());

    std::array<char, 16> stored {};
    std::ifstream(imageFile, std::ios::binary).read(stored.data(), stored.size());
    EXPECT_EQ(stored, identifier);
}

TEST_F(DiskImageRoundTripTest, ToolFailuresBecomeTheirErrors) {
    const URL image = URL::fileURLWithPath((root_ / "existing.dmg").string());
    Concurrency::runBlocking([image] { return DiskImage::create(image, 4096); });

    using VornexTest::errorOf;
    EXPECT_EQ(errorOf<DiskImage::Error>([image] { return DiskImage::create(image, 4096); }),
              DiskImage::Error::createFailed(1));
    const URL missing = URL::fileURLWithPath((root_ / "missing.dmg").string());
    EXPECT_EQ(errorOf<DiskImage::Error>([missing] { return DiskImage::attach(missing); }),
              DiskImage::Error::attachFailed(1));
    EXPECT_EQ(errorOf<DiskImage::Error>([] { return DiskImage::detach("disk999999"); }),
              DiskImage::Error::detachFailed(1));
    EXPECT_EQ(Concurrency::runBlocking([] { return DiskImage::url("disk999999"); }), std::nullopt);
    EXPECT_TRUE(DiskImageToolTests::loopDevicesBackedUnder(root_).empty());
}

}  // namespace
