// FSBlockDeviceResource over a real loop device (root and loop devices
// needed: the device comes from vornex-hdiutil, in a device directory of the
// test's own, and is freed afterwards even on failure) and over a regular
// file.

#include "Platform/FSKit/FSResource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "Platform/Foundation/POSIXError.h"
#include "tests/Platform/DiskImageTool/ToolHarness.h"

namespace {

namespace fs = std::filesystem;

using FSKit::FSBlockDeviceResource;

// 8192 bytes are two 4096-byte blocks or sixteen of 512, so the image is whole in either unit and
// its end falls at the same offset on the loop device and in the regular file.
constexpr std::size_t imageSize = 8192;

// Byte i of the test content.
std::byte patternAt(std::size_t i) {
    // The first term alone repeats every 256 bytes, since 7 * 256 is a multiple of 256. Adding i /
    // 256 shifts each run by one, so data read from the wrong block shows: byte 0 is 0, byte 256
    // is 1, byte 512 is 2.
    return static_cast<std::byte>((i * 7 + i / 256) & 0xFF);
}

void writePattern(const fs::path& path) {
    std::vector<char> bytes(imageSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(patternAt(i));
    }
    // The stream is a temporary, so it is flushed and closed by the end of this statement, before
    // a caller opens or attaches the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads through `resource` and checks the bytes against the pattern.
void expectPatternRead(const FSBlockDeviceResource& resource, std::int64_t offset, std::size_t length,
                       std::size_t expectedCount) {
    // The buffer is 16 bytes longer than the read and filled with a marker, so a read that writes
    // too much changes a marker instead of running off the end.
    std::vector<std::byte> buffer(length + 16, std::byte{0xEE});
    const std::size_t count = resource.read(buffer, offset, length);
    // Checked before the loops, because both index the buffer by `count`.
    ASSERT_EQ(count, expectedCount) << "at " << offset << " for " << length;
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(buffer[i], patternAt(static_cast<std::size_t>(offset) + i)) << "byte " << i << " at " << offset;
    }
    // Covers the unfilled part of a short read as well as the spare bytes: 100 bytes asked at 8182
    // give a count of 10, so bytes 10 to 115 must still hold the marker.
    for (std::size_t i = count; i < buffer.size(); ++i) {
        ASSERT_EQ(buffer[i], std::byte{0xEE}) << "written beyond the count at " << i;
    }
}

// Reads at offsets, short reads at the end and nothing past it, as the
// device and the regular file must both do.
void expectReadsOfThePattern(const FSBlockDeviceResource& resource) {
    struct Case {
        std::int64_t offset;
        std::size_t length;
        std::size_t count;
    };
    // `imageSize` has to stay a constant here: inside braces, a std::size_t converts to
    // std::int64_t only when its value is known to fit at compile time.
    const Case cases[] = {
        {0, 16, 16},                       // the first bytes, as a volume reads its identifier
        {0, 512, 512},                     // a whole block
        {700, 1000, 1000},                 // unaligned, across a block boundary
        {imageSize - 10, 100, 10},         // short: only 10 bytes are left
        {imageSize, 10, 0},                // at the end
        {imageSize + 4096, 10, 0},         // past it
        {100, 0, 0},                       // nothing asked
    };
    for (const auto& test : cases) {
        expectPatternRead(resource, test.offset, test.length, test.count);
    }
}

// Passes only if `body` throws Foundation::POSIXError with this code. An exception of another type
// is not caught here and reaches GoogleTest, which fails the test.
template <class Body>
void expectPOSIXError(int code, Body body) {
    try {
        body();
        ADD_FAILURE() << "no error, expected errno " << code;
    } catch (const Foundation::POSIXError& error) {
        EXPECT_EQ(error.code(), code) << error.what();
    }
}

class ScratchDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X characters, so it needs a writable string
        // of our own.
        std::string pattern = (fs::temp_directory_path() / "vornex-fskit-resource.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Resolves symbolic links in the temporary path, so that root_ is spelled the way the
        // kernel reports a loop device's backing file. It is set only once the directory exists,
        // which both TearDown methods rely on.
        root_ = fs::weakly_canonical(pattern);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp failed or skipped, so there may be no directory
        // yet.
        if (!root_.empty()) {
            fs::remove_all(root_);
        }
    }
    fs::path root_;
};

class BlockDeviceResourceOnLoopDevice : public ScratchDirectory {
protected:
    void SetUp() override {
        // Skipping before the base SetUp leaves root_ empty, which makes TearDown return at once.
        if (const auto reason = DiskImageToolTests::loopDevicesUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        ScratchDirectory::SetUp();
        devices_ = root_ / "dev";
        fs::create_directory(devices_);
        // Set explicitly because the mode create_directory gives depends on the umask.
        fs::permissions(devices_, fs::perms(0755));
    }

    void TearDown() override {
        if (root_.empty()) {
            return;
        }
        // name_ is set only after a successful attach. The detach must use the same device
        // directory, and must come before the directory with the image is removed.
        if (!name_.empty()) {
            const auto detached = DiskImageToolTests::runTool({"detach", name_}, devices_.string());
            EXPECT_EQ(detached.status, 0) << detached.err;
        }
        // Catches a device that a failed attach or detach left bound: it fails the test, but is
        // still unbound while its backing file exists.
        for (const auto& [number, backing] : DiskImageToolTests::loopDevicesBackedUnder(root_)) {
            ADD_FAILURE() << "loop" << number << " left bound to " << backing;
            DiskImageToolTests::unbindLoopDevice(number, root_);
        }
        ScratchDirectory::TearDown();
    }

    // Attaches an image holding the pattern; returns the device node's name.
    std::string attachPatternImage() {
        const fs::path image = root_ / "device.img";
        const auto created = DiskImageToolTests::runTool(
            {"create", "-size", std::to_string(imageSize), "-layout", "NONE", image}, devices_.string());
        EXPECT_EQ(created.status, 0) << created.err;
        // Replaces the whole content of the created image at the same size. It is done before the
        // attach, so the device starts out with the pattern.
        writePattern(image);
        const auto attached = DiskImageToolTests::runTool({"attach", "-nomount", image}, devices_.string());
        EXPECT_EQ(attached.status, 0) << attached.err;
        // The EXPECT checks above do not stop this method. An empty name makes the caller's check
        // for "disk" fail instead.
        if (attached.status != 0 || attached.out.empty()) {
            return {};
        }
        // Drops the final newline, then the directory: "/x/dev/disk4\n" becomes "disk4". The check
        // for empty output above keeps size() - 1 from wrapping.
        name_ = fs::path(attached.out.substr(0, attached.out.size() - 1)).filename();
        return name_;
    }

    // The physical block size the kernel gives the loop device behind `node`.
    static std::uint32_t kernelPhysicalBlockSize(const fs::path& node) {
        struct stat status {};
        if (::stat(node.c_str(), &status) != 0) {
            return 0;
        }
        // The node is named "disk...", so sysfs is searched by device number instead: a node for
        // 7:3 leads to /sys/dev/block/7:3/queue. If the file cannot be read the result is 0, which
        // the test rejects.
        std::ifstream file("/sys/dev/block/" + std::to_string(major(status.st_rdev)) + ":" +
                           std::to_string(minor(status.st_rdev)) + "/queue/physical_block_size");
        std::uint32_t size = 0;
        file >> size;
        return size;
    }

    fs::path devices_;
    std::string name_;
};

TEST_F(BlockDeviceResourceOnLoopDevice, ReportsItsNodeNameAndBlockSizeAndReadsTheDevice) {
    const std::string name = attachPatternImage();
    ASSERT_TRUE(name.starts_with("disk")) << name;

    const auto resource = FSBlockDeviceResource::open((devices_ / name).string());
    EXPECT_EQ(resource->BSDName(), name);
    const std::uint32_t expectedBlockSize = kernelPhysicalBlockSize(devices_ / name);
    ASSERT_GT(expectedBlockSize, 0u);
    EXPECT_EQ(resource->physicalBlockSize(), expectedBlockSize);
    expectReadsOfThePattern(*resource);
}

TEST_F(ScratchDirectory, OpeningAMissingDeviceOrSomethingElseFailsWithItsPOSIXError) {
    expectPOSIXError(ENOENT, [&] { FSBlockDeviceResource::open((root_ / "disk9").string()); });
    std::ofstream(root_ / "plain") << "not a device";
    // The file and the directory both exist, so ENOTBLK shows that the kind of node is checked,
    // not just its presence.
    expectPOSIXError(ENOTBLK, [&] { FSBlockDeviceResource::open((root_ / "plain").string()); });
    expectPOSIXError(ENOTBLK, [&] { FSBlockDeviceResource::open(root_.string()); });
}

class BlockDeviceResourceOverFile : public ScratchDirectory {
protected:
    void SetUp() override {
        ScratchDirectory::SetUp();
        writePattern(root_ / "image");
        descriptor_ = ::open((root_ / "image").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor_, 0);
    }
    void TearDown() override {
        // Negative when the open failed or when a test already closed the descriptor and stored
        // -1, so a number that may have been reused is not closed here.
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        ScratchDirectory::TearDown();
    }
    int descriptor_ = -1;
};

TEST_F(BlockDeviceResourceOverFile, ReportsWhatItWasGivenAndReadsTheFile) {
    const auto resource = FSBlockDeviceResource::overFile(descriptor_, {.BSDName = "disk4", .physicalBlockSize = 0});
    EXPECT_EQ(resource->BSDName(), "disk4");
    // A block size of 0 is reported as given, not replaced with a default.
    EXPECT_EQ(resource->physicalBlockSize(), 0u);
    // The resource reads through its own copy of the descriptor.
    ::close(std::exchange(descriptor_, -1));
    expectReadsOfThePattern(*resource);
}

TEST_F(BlockDeviceResourceOverFile, AReadLimitDeliversTheBytesInParts) {
    const auto resource = FSBlockDeviceResource::overFile(descriptor_, {.BSDName = "disk4", .maximumReadLength = 5});
    // Of 16 bytes asked, the limit lets 5 through, and the next read carries on at offset 5. At
    // three bytes before the end, what is left is below the limit and decides the count.
    expectPatternRead(*resource, 0, 16, 5);
    expectPatternRead(*resource, 5, 16, 5);
    expectPatternRead(*resource, imageSize - 3, 16, 3);
}

TEST_F(BlockDeviceResourceOverFile, AClosedResourceReadsNothingAndClosesOnlyOnce) {
    const auto resource = FSBlockDeviceResource::overFile(descriptor_, {.BSDName = "disk4"});
    // The directory iterator holds a descriptor of its own while it counts. It is in every count
    // alike, so differences between counts stay right.
    auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = openDescriptors();
    resource->close();
    EXPECT_EQ(openDescriptors(), before - 1) << "its own descriptor is closed";
    std::vector<std::byte> buffer(8);
    expectPOSIXError(EBADF, [&] { resource->read(buffer, 0, 8); });
    // A second close must leave the count alone: closing the old number again could hit a
    // descriptor opened since.
    resource->close();
    EXPECT_EQ(openDescriptors(), before - 1);
    EXPECT_EQ(resource->BSDName(), "disk4") << "still names its device";
}

TEST_F(BlockDeviceResourceOverFile, BadArgumentsAreErrorsNotCrashes) {
    const auto resource = FSBlockDeviceResource::overFile(descriptor_, {.BSDName = "disk4"});
    std::vector<std::byte> buffer(8);
    expectPOSIXError(EINVAL, [&] { resource->read(buffer, 0, 9); });   // longer than the buffer
    expectPOSIXError(EINVAL, [&] { resource->read(buffer, -1, 8); });  // before the start

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    // A pipe cannot be read at an offset, so it is refused when the resource is made, not at the
    // first read.
    expectPOSIXError(EINVAL, [&] { FSBlockDeviceResource::overFile(pipe[0], {.BSDName = "disk4"}); });
    ::close(pipe[0]);
    ::close(pipe[1]);
    // Nothing is opened between the closes and this call, so the number still names no descriptor.
    expectPOSIXError(EBADF, [&] { FSBlockDeviceResource::overFile(pipe[0], {.BSDName = "disk4"}); });
}

}  // namespace
