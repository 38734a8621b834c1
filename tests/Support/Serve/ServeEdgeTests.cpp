// Bad input at the edges of the road: mount.vornex given missing, relative,
// non-directory, symbolic-link and overlong paths and unknown options ends
// with a clear error and starts nothing, for a device the daemon really made;
// vornex-serve given a mount point that names a mounted directory by another
// path still finds its mount to undo. (vornex-serve's own argument errors
// are in ServeProgramTests.)

#include <gtest/gtest.h>
#include <signal.h>

#include "DirectoryOperations.h"
#include "ServedMount.h"

namespace ServeTests {
namespace {

class ServeEdges : public ServedMount {};

TEST_F(ServeEdges, MountHelperRefusesBadArgumentsClearlyAndStartsNothing) {
    const Foundation::UUID volume;
    const std::string name = road_->activate(volume);
    ASSERT_FALSE(name.empty()) << "device-activate failed";
    const std::string device = road_->devicePath(name);
    const fs::path scratch = road_->scratch();
    const std::string mnt = mountPoint_.string();
    ASSERT_EQ(writeFile(scratch / "file", "x"), "close 0");
    fs::create_directory_symlink(mountPoint_, scratch / "link");
    const std::string missing = (scratch / "missing").string();
    const std::string file = (scratch / "file").string();
    const std::string link = (scratch / "link").string();
    const std::string overlong = "/" + std::string(5000, 'a');
    const std::string longName = (scratch / std::string(300, 'a')).string();
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{}, "a device and a mount point are needed"},
        {{device}, "a device and a mount point are needed"},
        {{device, mnt, "extra"}, "too many arguments"},
        {{name, mnt}, "the device '" + name + "' is not an absolute path"},
        {{missing, mnt}, "cannot use the device '" + missing + "': No such file or directory"},
        {{file, mnt}, "'" + file + "' is not a block device"},
        {{scratch.string(), mnt}, "'" + scratch.string() + "' is not a block device"},
        {{overlong, mnt}, "the device path is too long"},
        {{device, "mnt"}, "the mount point 'mnt' is not an absolute path"},
        {{device, missing}, "cannot use the mount point '" + missing + "': No such file or directory"},
        {{device, file}, "the mount point '" + file + "' is not a directory"},
        {{device, link}, "the mount point '" + link + "' is a symbolic link"},
        {{device, link + "/"}, "the mount point '" + link + "/' is a symbolic link"},
        {{device, overlong}, "the mount point path is too long"},
        {{device, longName}, "cannot use the mount point '" + longName + "': File name too long"},
        {{device, mnt, "-x"}, "unknown argument '-x'"},
        {{device, mnt, "--bogus"}, "unknown argument '--bogus'"},
        {{device, mnt, "-o"}, "option -o needs a value"},
        {{device, mnt, "-o", "bogus"}, "unknown option 'bogus'"},
        {{device, mnt, "-o", "ro,entry_timeout=-1"}, "option 'entry_timeout=-1' needs a number of seconds from 0 to 3600"},
        {{device, mnt, "-t", "ext4"}, "cannot mount a file system of type 'ext4'"},
        {{device, mnt, "-N", "/proc/1/ns/mnt"}, "mounting in another namespace is not supported"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(testing::PrintToString(arguments));
        fs::remove(road_->log());
        EXPECT_EQ(ZKFSModule::Testing::run(MOUNT_HELPER, arguments, road_->log(), {road_->serviceEnvironment()}), 1);
        const std::string output = readText(road_->log());
        EXPECT_NE(output.find("mount.vornex: " + message + "\n"), std::string::npos) << output;
        EXPECT_FALSE(isMounted(mountPoint_));
        EXPECT_TRUE(ZKFSModule::Testing::childrenRunning(MODULE_PROGRAM).empty());
    }
    EXPECT_TRUE(fs::is_empty(mountPoint_));
    EXPECT_TRUE(road_->deactivate(volume, name));
}

TEST_F(ServeEdges, AMountPointNamedByAnotherPathIsStillUnmountedWhenServingEnds) {
    // The mount point named through a symbolic link to its parent and with a
    // trailing slash; the kernel lists the mount under its canonical path.
    // The FUSE server that --exec runs is killed while the volume is
    // mounted: vornex-serve must find the mount to unmount it, so that the
    // module ends the volume and gives the device back.
    fs::create_directory_symlink(road_->scratch(), road_->scratch() / "via");
    const fs::path pidFile = road_->scratch() / "server.pid";
    start({"--exec", std::string(FUSE_PROCESS) + " --serve-fd {fd} & echo $! >'" + pidFile.string() + "'; wait $!"},
          "memory", (road_->scratch() / "via" / mountPoint_.filename()).string() + "/");
    ASSERT_TRUE(eventually([&] { return isMounted(mountPoint_); })) << readText(road_->log());
    ASSERT_TRUE(eventually([&] { return readText(pidFile).ends_with("\n"); }));
    ASSERT_EQ(::kill(std::stoi(readText(pidFile)), SIGKILL), 0);

    EXPECT_EQ(serve_->wait(), 137) << readText(road_->log());
    EXPECT_FALSE(isMounted(mountPoint_)) << readText(road_->log());
    EXPECT_TRUE(devicesGivenBack());
    EXPECT_TRUE(noModuleLeft());
}

}  // namespace
}  // namespace ServeTests
