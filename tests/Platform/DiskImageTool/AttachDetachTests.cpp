// Attaching and detaching real loop devices. Needs root and loop devices;
// every test uses its own temporary device directory and images, and the
// fixture frees any loop device still bound to them, even after a failure.

#include "ToolHarness.h"

#include "Platform/DiskImageTool/Names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <thread>

namespace DiskImageToolTests {
namespace {

namespace fs = std::filesystem;

// A whole number of 512-byte sectors, the unit in which loop devices are sized, so a device is
// exactly as long as its image and the two can be compared in full.
constexpr std::size_t imageSize = 4096;

// Reads to the end and then cuts, so `limit` shortens the result but not the reading. A file that
// cannot be opened yields an empty string.
std::string contents(const fs::path& path, std::size_t limit = SIZE_MAX) {
    std::ifstream stream(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    return data.substr(0, limit);
}

// Writes `data` at the start of `path`, keeping the rest of an existing file.
void writeFile(const fs::path& path, const std::string& data) {
    // Opening for output alone would empty an existing file, while adding input keeps its content
    // but fails if the file is missing. A 12-byte marker thus replaces the first 12 bytes of an
    // image and leaves the other 4084.
    const auto mode = fs::exists(path) ? std::ios::binary | std::ios::in | std::ios::out : std::ios::binary | std::ios::out;
    std::ofstream(path, mode) << data;
}

// Everything in a directory tree that a command could change: names, types,
// modes, owners, device numbers and file contents.
std::map<std::string, std::string> snapshot(const fs::path& directory) {
    // Keyed by relative path and sorted, so two snapshots compare equal whatever order the
    // directory is read in.
    std::map<std::string, std::string> result;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        // lstat describes a link itself, so replacing a node by a link to it would be noticed.
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        std::string description = std::to_string(status.st_mode) + " " + std::to_string(status.st_uid) + " " +
                                  std::to_string(status.st_rdev);
        // Only regular files are read. Device nodes are covered by their number, without reading
        // the device behind them.
        if (S_ISREG(status.st_mode)) {
            description += " " + contents(entry.path());
        } else if (S_ISLNK(status.st_mode)) {
            description += " -> " + fs::read_symlink(entry.path()).string();
        }
        result[fs::relative(entry.path(), directory).string()] = description;
    }
    return result;
}

// Gives each test a private tree with the images in `root_` and the device nodes in `devices_`,
// and runs the tool against that device directory. Any loop device still bound at the end is freed
// and also counts as a failure, so a test must detach what it attaches.
class AttachDetachTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = loopDevicesUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        std::string pattern = (fs::temp_directory_path() / "vornex-hdiutil-test.XXXXXX").string();
        // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The kernel keeps the backing file of a loop device as a resolved path. Resolving links
        // here as well lets paths be compared as text.
        root_ = fs::weakly_canonical(pattern);
        devices_ = root_ / "dev";
        fs::create_directory(devices_);
        // Set explicitly so that the mode does not depend on the umask.
        fs::permissions(devices_, fs::perms(0755));
    }

    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp; an empty path means that there is
        // nothing to clean up.
        if (root_.empty()) {
            return;
        }
        // Collected before anything is freed, so that a leak is still reported after it has been
        // cleaned up.
        const auto leftovers = loopDevicesBackedUnder(root_);
        for (const auto& [number, backing] : leftovers) {
            unbindLoopDevice(number, root_);
        }
        // The message is evaluated only when the check fails, so front() is never called on an
        // empty list.
        EXPECT_TRUE(leftovers.empty()) << leftovers.size() << " loop device(s) left bound, first to "
                                       << leftovers.front().second;
        EXPECT_TRUE(loopDevicesBackedUnder(root_).empty()) << "loop devices could not be freed";
        fs::remove_all(root_);
    }

    ToolResult tool(const std::vector<std::string>& arguments) const { return runTool(arguments, devices_.string()); }

    // A new image of `imageSize` bytes beginning with `marker`.
    fs::path makeImage(const std::string& name, const std::string& marker = {}) const {
        const fs::path image = root_ / name;
        const ToolResult result = tool({"create", "-size", std::to_string(imageSize), "-layout", "NONE", image});
        EXPECT_EQ(result.status, 0) << result.err;
        // Must follow the tool's create, as it overwrites the start of the existing image. An
        // empty marker changes nothing.
        writeFile(image, marker);
        return image;
    }

    // Attaches `image` and returns the device name the tool printed.
    std::string attach(const fs::path& image) const {
        const ToolResult result = tool({"attach", "-nomount", image});
        // These helpers return values, so they can use only EXPECT; the fatal ASSERT macros need a
        // function returning void. After a failure the caller carries on with whatever came back.
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_TRUE(result.out.starts_with(devices_.string() + "/disk") && result.out.ends_with("\n"))
            << result.out;
        // Drops the line break and the directory, so that "<devices_>/disk0" and its newline
        // become "disk0".
        return fs::path(result.out.substr(0, result.out.size() - 1)).filename();
    }

    std::vector<ListedImage> info() const {
        const ToolResult result = tool({"info", "-plist"});
        EXPECT_EQ(result.status, 0) << result.err;
        const auto images = parseInfo(result.out);
        EXPECT_TRUE(images) << "not the promised property list:\n" << result.out;
        // Output that cannot be parsed gives an empty list, which looks like nothing attached, but
        // the check above has already failed the test.
        return images.value_or(std::vector<ListedImage>{});
    }

    struct stat nodeStatus(const std::string& name) const {
        struct stat status {};
        // If the node is missing the caller gets a zeroed status, which matches no device type.
        EXPECT_EQ(::lstat((devices_ / name).c_str(), &status), 0) << name;
        return status;
    }

    fs::path root_;
    fs::path devices_;
};

TEST_F(AttachDetachTest, AttachedNodeReadsAndWritesTheImage) {
    const std::string marker = "image marker \x01\x02\x03";
    const fs::path image = makeImage("volume.dmg", marker);
    const std::string name = attach(image);
    ASSERT_TRUE(DiskImageTool::parseDiskName(name)) << name;
    const std::string rawName = "r" + name;

    const struct stat disk = nodeStatus(name);
    const struct stat raw = nodeStatus(rawName);
    EXPECT_TRUE(S_ISBLK(disk.st_mode));
    EXPECT_TRUE(S_ISBLK(raw.st_mode));  // no raw character devices on Linux
    // Equal numbers mean that both names lead to the same loop device.
    EXPECT_EQ(disk.st_rdev, raw.st_rdev);
    for (const struct stat& node : {disk, raw}) {
        // The mask removes the file type and keeps the permission bits: the owner may read and
        // write, the group may read, others have no access.
        EXPECT_EQ(node.st_mode & 07777, 0640u);
        EXPECT_EQ(node.st_uid, 0u);
    }
    ASSERT_EQ(loopDevicesBackedUnder(root_).size(), 1u);

    // Compares the full length too, so a device shorter or longer than its image would fail.
    EXPECT_EQ(contents(devices_ / name), contents(image));
    EXPECT_EQ(contents(devices_ / name, marker.size()), marker);

    // What the daemon does with the device: 16 bytes at offset 0.
    const std::string uuid = "0123456789abcdef";
    const int fd = ::open((devices_ / name).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, uuid.data(), uuid.size(), 0), static_cast<ssize_t>(uuid.size()));
    // Writes to a block device stay in its cache at first; this pushes them through to the image
    // before it is read by its own path.
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
    EXPECT_EQ(contents(image, uuid.size()), uuid);

    const ToolResult detached = tool({"detach", name});
    ASSERT_EQ(detached.status, 0) << detached.err;
    // symlink_status does not follow links, so even a dangling link left under the name would
    // count as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(devices_ / name)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(devices_ / rawName)));
    // The device number was saved while the node existed, so the binding can still be checked now
    // that the node is gone.
    EXPECT_FALSE(loopDeviceBoundTo(disk.st_rdev, image));
    EXPECT_TRUE(loopDevicesBackedUnder(root_).empty());
    EXPECT_EQ(contents(image, uuid.size()), uuid);
}

TEST_F(AttachDetachTest, InfoListsExactlyTheAttachedImages) {
    EXPECT_EQ(info(), std::vector<ListedImage>{});
    const fs::path first = makeImage("first.dmg");
    // The space in the name has to survive the tool's property list.
    const fs::path second = makeImage("second image.dmg");
    const std::string firstName = attach(first);
    const std::string secondName = attach(second);
    EXPECT_NE(firstName, secondName);

    // The comparison depends on order: the image attached first is expected first.
    const std::vector<ListedImage> both = {
        {first.string(), {(devices_ / firstName).string()}},
        {second.string(), {(devices_ / secondName).string()}},
    };
    EXPECT_EQ(info(), both);

    // Detaching the first image must not rename or drop the second.
    ASSERT_EQ(tool({"detach", firstName}).status, 0);
    const std::vector<ListedImage> remaining = {{second.string(), {(devices_ / secondName).string()}}};
    EXPECT_EQ(info(), remaining);
    ASSERT_EQ(tool({"detach", secondName}).status, 0);
    EXPECT_EQ(info(), std::vector<ListedImage>{});
}

TEST_F(AttachDetachTest, AttachRecordsARelativeImagePathAsAbsolute) {
    makeImage("relative.dmg");
    const ToolResult result = [&] {
        // The child inherits the working directory; restore it at once.
        const fs::path previous = fs::current_path();
        // The working directory belongs to the whole process. No assertion sits between the change
        // and the restore, so a failing check cannot leave the lambda in the wrong directory.
        fs::current_path(root_);
        ToolResult attached = tool({"attach", "-nomount", "relative.dmg"});
        fs::current_path(previous);
        return attached;
    }();
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string name = fs::path(result.out.substr(0, result.out.size() - 1)).filename();
    const std::vector<ListedImage> expected = {{(root_ / "relative.dmg").string(), {(devices_ / name).string()}}};
    EXPECT_EQ(info(), expected);
    EXPECT_EQ(tool({"detach", name}).status, 0);
}

TEST_F(AttachDetachTest, DetachRefusesMalformedOrForeignNamesAndTouchesNothing) {
    const fs::path image = makeImage("volume.dmg");
    const std::string name = attach(image);
    const dev_t device = nodeStatus(name).st_rdev;
    const auto before = snapshot(root_);
    // Some of these would reach a real disk0 if the name were used as a path or cleaned up first.
    // The adjacent literals "r" and "disk0" join to "rdisk0", the raw node, which is not accepted
    // either.
    for (const char* bad : {"disk", "../x", "disk1s1", "loop0", "r" "disk0", "disk01", "/dev/disk0", "",
                            "disk0/../disk0", ".vornex-hdiutil"}) {
        const ToolResult result = tool({"detach", bad});
        EXPECT_EQ(result.status, 1) << bad;
        EXPECT_NE(result.err.find("is not a device name of the form diskN"), std::string::npos) << result.err;
    }
    // Well formed but not attached by the tool.
    const ToolResult unknown = tool({"detach", "disk77"});
    // This name passes the check of its form and fails only at the lookup, hence the different
    // message.
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("is not attached by this tool"), std::string::npos) << unknown.err;

    EXPECT_EQ(snapshot(root_), before);
    // A snapshot covers nodes, state files and image contents, but not whether the loop device is
    // still bound, so that is checked separately.
    EXPECT_TRUE(loopDeviceBoundTo(device, image));
    EXPECT_EQ(tool({"detach", name}).status, 0);
}

// A caller that looked a name up, then lost the race to someone who detached
// the device and attached another image under the same name, names the image
// it found: the tool detaches only that image's device.
TEST_F(AttachDetachTest, DetachWithAnImageDetachesOnlyThatImagesDevice) {
    const fs::path first = makeImage("first.dmg");
    const std::string name = attach(first);
    ASSERT_EQ(tool({"detach", name}).status, 0);
    const fs::path second = makeImage("second.dmg");
    // The rest of the test depends on the name being reused: `name` now stands for the second
    // image.
    ASSERT_EQ(attach(second), name) << "the freed name is handed out again";
    const dev_t device = nodeStatus(name).st_rdev;
    fs::create_symlink(second, root_ / "link.dmg");
    const fs::path copy = root_ / "copy.dmg";
    fs::copy_file(second, copy);

    const auto before = snapshot(root_);
    // Covers the earlier image, a link to the right image, an identical copy, a missing file and a
    // directory. Refusing the link shows that it is not followed, and refusing the copy shows that
    // equal content is not enough.
    for (const fs::path& image : {first, root_ / "link.dmg", copy, root_ / "missing.dmg", root_}) {
        SCOPED_TRACE(image);
        const ToolResult refused = tool({"detach", "-image", image, name});
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err, "");
        // Checked after each attempt, so that the trace names the path that caused a wrong detach.
        EXPECT_TRUE(loopDeviceBoundTo(device, second));
    }
    EXPECT_EQ(snapshot(root_), before);

    const ToolResult detached = tool({"detach", "-image", second, name});
    EXPECT_EQ(detached.status, 0) << detached.err;
    EXPECT_FALSE(loopDeviceBoundTo(device, second));
    EXPECT_EQ(info(), std::vector<ListedImage>{});
}

TEST_F(AttachDetachTest, NewNamesAvoidNodesThatAreNotTheTools) {
    const fs::path victim = root_ / "victim";
    writeFile(victim, "victim");
    // A number is usable only if both diskN and rdiskN are free. The file blocks disk0 and the
    // link blocks rdisk1, so the first free number is 2.
    std::ofstream(devices_ / "disk0") << "someone else's";
    fs::create_symlink(victim, devices_ / "rdisk1");
    const std::string name = attach(makeImage("volume.dmg"));
    EXPECT_EQ(name, "disk2");
    EXPECT_EQ(contents(devices_ / "disk0"), "someone else's");
    EXPECT_EQ(fs::read_symlink(devices_ / "rdisk1"), victim);
    EXPECT_EQ(tool({"detach", name}).status, 0);
    // Creating or removing nodes must not have written through the link to its target.
    EXPECT_EQ(contents(victim), "victim");
}

TEST_F(AttachDetachTest, DetachLeavesNodesThatWereReplacedBehindItsBack) {
    const fs::path victim = root_ / "victim";
    writeFile(victim, "victim");

    // The raw node replaced by a link: the device is still detached, the link
    // and what it points to stay.
    const fs::path linkedImage = makeImage("linked.dmg");
    const std::string linked = attach(linkedImage);
    // Saved now, because the node is gone by the time the binding is checked.
    const dev_t linkedDevice = nodeStatus(linked).st_rdev;
    fs::remove(devices_ / ("r" + linked));
    fs::create_symlink(victim, devices_ / ("r" + linked));
    const ToolResult detached = tool({"detach", linked});
    EXPECT_EQ(detached.status, 0) << detached.err;
    // Success with a remark: the tool says on its error output that it left the foreign link in
    // place.
    EXPECT_NE(detached.err.find("left"), std::string::npos) << detached.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(devices_ / linked)));
    EXPECT_EQ(fs::read_symlink(devices_ / ("r" + linked)), victim);
    EXPECT_FALSE(loopDeviceBoundTo(linkedDevice, linkedImage));

    // The whole-disk node replaced by a file: the tool cannot tell which device
    // is meant, so it refuses and changes nothing (the fixture frees the loop).
    const fs::path replacedImage = makeImage("replaced.dmg");
    const std::string replaced = attach(replacedImage);
    const dev_t replacedDevice = nodeStatus(replaced).st_rdev;
    fs::remove(devices_ / replaced);
    // An ordinary file has no device number, so nothing under this name leads to the loop device
    // any more.
    std::ofstream(devices_ / replaced) << "not a node";
    const auto before = snapshot(root_);
    const ToolResult refused = tool({"detach", replaced});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err, "");
    EXPECT_EQ(snapshot(root_), before);
    EXPECT_TRUE(loopDeviceBoundTo(replacedDevice, replacedImage));
    EXPECT_EQ(contents(victim), "victim");
    // The tool was right to leave this device bound, but TearDown would count it as a leak, so the
    // test frees it itself.
    for (const auto& [number, backing] : loopDevicesBackedUnder(root_)) {
        unbindLoopDevice(number, root_);
    }
}

TEST_F(AttachDetachTest, LoopDeviceFreedBehindTheToolsBackIsNoLongerListed) {
    const std::string name = attach(makeImage("volume.dmg"));
    const auto bound = loopDevicesBackedUnder(root_);
    ASSERT_EQ(bound.size(), 1u);
    // Unbinds the device directly, so the tool's nodes and its own record remain and are now out
    // of date.
    unbindLoopDevice(bound.front().first, root_);

    // The listing has to reflect what is really bound and not just what the tool once recorded.
    EXPECT_EQ(info(), std::vector<ListedImage>{});
    const ToolResult detached = tool({"detach", name});
    // Detaching a device that is already free still succeeds, and clears away the nodes and the
    // record.
    EXPECT_EQ(detached.status, 0) << detached.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(devices_ / name)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(devices_ / ("r" + name))));
    EXPECT_TRUE(fs::is_empty(devices_ / ".vornex-hdiutil"));
}

TEST_F(AttachDetachTest, ParallelAttachesGetDistinctDevices) {
    constexpr int count = 8;
    std::vector<fs::path> images;
    for (int index = 0; index < count; ++index) {
        // Images are made one after another so that only attaching runs in parallel. The distinct
        // markers show later whether each name leads to its own image.
        images.push_back(makeImage("image" + std::to_string(index) + ".dmg", "marker " + std::to_string(index)));
    }
    // Sized before the threads start, so each one writes its own element, nothing is reallocated,
    // and no lock is needed.
    std::vector<ToolResult> results(count);
    {
        // Holds every thread until all eight have arrived, so that the attaches really overlap.
        // The threads are declared after the latch and thus joined before it is destroyed, and the
        // results are complete when the block ends.
        std::latch start(count);
        std::vector<std::jthread> threads;
        for (int index = 0; index < count; ++index) {
            threads.emplace_back([&, index] {
                start.arrive_and_wait();
                results[index] = tool({"attach", "-nomount", images[index]});
            });
        }
    }
    // Sets drop duplicates, so a size of eight below means that no name or device was handed out
    // twice.
    std::set<std::string> names;
    std::set<dev_t> devices;
    for (int index = 0; index < count; ++index) {
        ASSERT_EQ(results[index].status, 0) << results[index].err;
        const std::string name = fs::path(results[index].out.substr(0, results[index].out.size() - 1)).filename();
        names.insert(name);
        devices.insert(nodeStatus(name).st_rdev);
        const std::string marker = "marker " + std::to_string(index);
        EXPECT_EQ(contents(devices_ / name, marker.size()), marker) << name;
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(devices.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(info().size(), static_cast<std::size_t>(count));

    {
        // Names are in sorted order here, so an index no longer stands for the same image as
        // above. That does not matter, as each name is detached exactly once.
        const std::vector<std::string> ordered(names.begin(), names.end());
        std::latch start(count);
        std::vector<std::jthread> threads;  // joined first, while the rest still exists
        for (int index = 0; index < count; ++index) {
            threads.emplace_back([&, index] {
                start.arrive_and_wait();
                results[index] = tool({"detach", ordered[index]});
            });
        }
    }
    for (const ToolResult& result : results) {
        EXPECT_EQ(result.status, 0) << result.err;
    }
    EXPECT_EQ(info(), std::vector<ListedImage>{});
    EXPECT_TRUE(loopDevicesBackedUnder(root_).empty());
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(devices_)) {
        left.push_back(entry.path().filename());
    }
    // The state directory outlives the last detach, while the nodes are gone.
    EXPECT_EQ(left, std::vector<std::string>{".vornex-hdiutil"});
}

TEST_F(AttachDetachTest, RefusesAStateDirectoryOthersCouldReach) {
    const std::string name = attach(makeImage("volume.dmg"));
    // Read access for others is already enough for the tool to refuse the directory, even though
    // they could not write to it.
    fs::permissions(devices_ / ".vornex-hdiutil", fs::perms(0755));
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"info", "-plist"}, {"detach", name}}) {
        const ToolResult result = tool(command);
        EXPECT_EQ(result.status, 1) << command.front();
        EXPECT_NE(result.err.find("state directory"), std::string::npos) << result.err;
    }
    // A refused detach must leave the node in place.
    EXPECT_TRUE(fs::exists(devices_ / name));
    // With the mode restored the same detach works, which shows that the mode alone caused the
    // refusal.
    fs::permissions(devices_ / ".vornex-hdiutil", fs::perms(0700));
    EXPECT_EQ(tool({"detach", name}).status, 0);
}

// A caller that cannot learn the device's name could never detach it: attach
// then undoes everything it did.
TEST_F(AttachDetachTest, AttachThatCannotReportItsDeviceUndoesEverything) {
    const fs::path image = makeImage("volume.dmg");
    // The tool gets an output on which writing fails, so the error appears only after the device
    // has been attached.
    const ToolResult result = runTool({"attach", "-nomount", image}, devices_.string(), Output::broken);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("cannot write the result"), std::string::npos) << result.err;
    EXPECT_TRUE(loopDevicesBackedUnder(root_).empty());
    std::vector<std::string> left;
    // Walks into the state directory as well, so a record left behind there would be found.
    for (const auto& entry : fs::recursive_directory_iterator(devices_)) {
        left.push_back(fs::relative(entry.path(), devices_));
    }
    EXPECT_EQ(left, std::vector<std::string>{".vornex-hdiutil"});
    EXPECT_EQ(info(), std::vector<ListedImage>{});
}

// Started without a standard output, the tool must not take the next file it
// opens (the image) for its output.
TEST_F(AttachDetachTest, AttachWithoutStandardOutputLeavesTheImageAlone) {
    const std::string marker = "image marker";
    const fs::path image = makeImage("volume.dmg", marker);
    const ToolResult result = runTool({"attach", "-nomount", image}, devices_.string(), Output::closed);
    // A closed output is no failure, unlike the broken one in the test before, so the device stays
    // attached.
    EXPECT_EQ(result.status, 0) << result.err;
    constexpr std::size_t head = 64;
    // The 12 characters of the marker must be followed by 52 zero bytes. A device path written
    // into the image would show up within these 64 bytes.
    EXPECT_EQ(contents(image, head), marker + std::string(head - marker.size(), '\0'));
    EXPECT_EQ(fs::file_size(image), imageSize);
    const std::vector<ListedImage> listed = info();
    ASSERT_EQ(listed.size(), 1u);
    // Nothing was printed, so the listing is the only way to learn the name needed for detaching.
    EXPECT_EQ(tool({"detach", fs::path(listed.front().devEntries.at(0)).filename()}).status, 0);
}

TEST_F(AttachDetachTest, AttachRefusesWhatIsNotARegularFile) {
    fs::create_directory(root_ / "directory.dmg");
    for (const fs::path& path : {root_ / "missing.dmg", root_ / "directory.dmg"}) {
        const ToolResult result = tool({"attach", "-nomount", path});
        EXPECT_EQ(result.status, 1) << path;
        // A caller reads the device name from the output, so a failed attach must print nothing
        // there.
        EXPECT_EQ(result.out, "");
    }
    EXPECT_EQ(info(), std::vector<ListedImage>{});
    // Either outcome is accepted: the state directory was never created, or it holds no record.
    EXPECT_TRUE(!fs::exists(devices_ / ".vornex-hdiutil") || fs::is_empty(devices_ / ".vornex-hdiutil"));
}

}  // namespace
}  // namespace DiskImageToolTests
