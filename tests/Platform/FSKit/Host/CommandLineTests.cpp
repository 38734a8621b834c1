// The command lines of the host (the module program) and of mount.vornex:
// what they accept, the kernel's mount options they make, and a clear
// error, never a crash or a mount, for anything else. No root needed.

#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "MemoryFileSystem.h"
#include "Platform/FSKit/Host/MountHelper/MountHelper.h"
#include "Platform/FSKit/Host/MountOptions.h"
#include "Platform/FSKit/UnaryFileSystemExtension.h"

namespace {

namespace fs = std::filesystem;
using FSKit::Host::parseCommandLine;

/// Runs `main` with the program name and `arguments`; its status and what it
/// wrote to standard error.
template <class Main>
std::pair<int, std::string> run(const std::vector<std::string>& arguments, Main main) {
    // Owns writable copies of the arguments, since main takes char* and may change them. The first
    // entry is the name that the program's messages start with.
    std::vector<std::string> storage{"program"};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // Pointers are taken only after the last insert, because growing the vector could move the
    // strings and leave the pointers dangling.
    for (auto& argument : storage) {
        argv.push_back(argument.data());
    }
    // Ends the array with a null pointer, as for a real main. argc comes from `storage`, so it
    // does not count this entry.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStderr();
    const int status = main(static_cast<int>(storage.size()), argv.data());
    return {status, ::testing::internal::GetCapturedStderr()};
}

FSKit::Host::ParsedCommandLine parse(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "program");
    std::vector<const char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    // argc is the full size of argv and no null pointer follows, so the parser must not look past
    // argc.
    return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

TEST(HostCommandLine, AcceptedLinesAndTheKernelOptionsTheyMake) {
    // Together the cases show that options may stand before or after the paths, that `-o` may be
    // joined to its list or apart, and that several lists add up. An empty item, as in
    // "ro,,nosuid", is dropped, a repeated default_permissions appears once, and the timeouts are
    // taken out of the kernel's list.
    const struct {
        std::vector<std::string> arguments;
        double entryTimeout, attrTimeout;
        std::string kernelOptions;
    } cases[] = {
        // Permissions are always checked by the kernel against the
        // attributes: every request reaches the FUSE process as root.
        {{"/dev/disk4", "/mnt"}, 1, 1, "default_permissions,subtype=vornex,fsname=/dev/disk4"},
        {{"/dev/disk4", "/mnt", "-o", "default_permissions"}, 1, 1,
         "default_permissions,subtype=vornex,fsname=/dev/disk4"},
        {{"-o", "allow_other,entry_timeout=2.5", "/dev/disk4", "/mnt", "-oattr_timeout=0,ro,,nosuid"}, 2.5, 0,
         "default_permissions,subtype=vornex,fsname=/dev/disk4,allow_other,ro,nosuid"},
        {{"/dev/disk4", "/mnt", "-o", "entry_timeout=3600,attr_timeout=0.25,noexec,sync"}, 3600, 0.25,
         "default_permissions,subtype=vornex,fsname=/dev/disk4,noexec,sync"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(::testing::PrintToString(each.arguments));
        const auto parsed = parse(each.arguments);
        // Has to stop the test on failure, because the lines below dereference the command line.
        ASSERT_TRUE(parsed.commandLine) << parsed.error;
        EXPECT_EQ(parsed.commandLine->device, "/dev/disk4");
        EXPECT_EQ(parsed.commandLine->mountPoint, "/mnt");
        // Exact comparison works because the timeouts used, such as 2.5 and 0.25, have exact
        // binary values.
        EXPECT_EQ(parsed.commandLine->options.entryTimeout, each.entryTimeout);
        EXPECT_EQ(parsed.commandLine->options.attrTimeout, each.attrTimeout);
        EXPECT_EQ(parsed.commandLine->options.kernelOptions("/dev/disk4"), each.kernelOptions);
    }
    // libfuse splits its list at commas: a device path keeps its own.
    EXPECT_EQ(FSKit::Host::MountOptions().kernelOptions("/dev/a,b\\c"),
              "default_permissions,subtype=vornex,fsname=/dev/a\\,b\\\\c");
}

TEST(HostCommandLine, EveryOtherLineIsRefusedWithWhatIsWrong) {
    // Starts with the quote that closes the option's text, so each case supplies only the part up
    // to its value.
    const std::string seconds = "' needs a number of seconds from 0 to 3600";
    // The limit is tested from both sides: 3600 is accepted above and 3601 refused here. In a
    // list, only the bad item is named: "ro,writeback_cache" complains about writeback_cache
    // alone. A timeout without "=" counts as an unknown option, not as a bad number.
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{}, "a device and a mount point are needed"},
        {{"/dev/disk4"}, "a device and a mount point are needed"},
        {{"/dev/disk4", "/mnt", "/extra"}, "too many arguments: '/extra'"},
        {{"", "/mnt"}, "the device and the mount point must not be empty"},
        {{"/dev/disk4", "/mnt", "-o"}, "option -o needs a value"},
        {{"/dev/disk4", "/mnt", "-o", ""}, "empty option list"},
        {{"/dev/disk4", "/mnt", "-oallow_root"}, "unknown option 'allow_root'"},
        {{"/dev/disk4", "/mnt", "-o", "ro,writeback_cache"}, "unknown option 'writeback_cache'"},
        {{"/dev/disk4", "/mnt", "-x"}, "unknown argument '-x'"},
        {{"/dev/disk4", "/mnt", "-o", "entry_timeout=3601"}, "option 'entry_timeout=3601" + seconds},
        {{"/dev/disk4", "/mnt", "-o", "entry_timeout=-1"}, "option 'entry_timeout=-1" + seconds},
        {{"/dev/disk4", "/mnt", "-o", "attr_timeout="}, "option 'attr_timeout=" + seconds},
        {{"/dev/disk4", "/mnt", "-o", "attr_timeout=1s"}, "option 'attr_timeout=1s" + seconds},
        {{"/dev/disk4", "/mnt", "-o", "attr_timeout=nan"}, "option 'attr_timeout=nan" + seconds},
        {{"/dev/disk4", "/mnt", "-o", "attr_timeout=inf"}, "option 'attr_timeout=inf" + seconds},
        {{"/dev/disk4", "/mnt", "-o", "entry_timeout"}, "unknown option 'entry_timeout'"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(::testing::PrintToString(each.arguments));
        const auto parsed = parse(each.arguments);
        EXPECT_FALSE(parsed.commandLine);
        EXPECT_EQ(parsed.error, each.error);
    }
}

TEST(HostCommandLine, TheProgramAnswersABadLineOrDeviceWithItsErrorAndMountsNothing) {
    auto fileSystem = std::make_shared<FSKitHostTests::MemoryFileSystem>();
    const auto main = [&](int argc, char** argv) { return FSKit::runUnaryFileSystemExtension(fileSystem, argc, argv); };

    auto [status, output] = run({"/dev/disk4"}, main);
    // A line that cannot be parsed gives status 2 and the usage text; a device that cannot be
    // opened gives 1, below.
    EXPECT_EQ(status, 2);
    EXPECT_EQ(output, "program: a device and a mount point are needed\n"
                      "usage: program DEVICE MOUNTPOINT [-o OPTION[,OPTION...]]\n");

    std::tie(status, output) = run({"/nonexistent/disk4", "/mnt"}, main);
    EXPECT_EQ(status, 1);
    // Only the start of the message is compared, since the reason after the colon is left open.
    EXPECT_NE(output.find("program: cannot open the device /nonexistent/disk4: "), std::string::npos) << output;
    EXPECT_TRUE(fileSystem->events().empty()) << "neither probed nor loaded";
}

class MountHelperCommandLine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vornex-helper.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Set only after mkdtemp succeeded, so TearDown removes nothing if it failed.
        scratch_ = pattern;
        fs::create_directory(scratch_ / "mnt");
        std::ofstream(scratch_ / "file") << "not a device";
        // The link leads to a real directory, so a check that follows links would accept it as a
        // mount point.
        fs::create_directory_symlink(scratch_ / "mnt", scratch_ / "link");
    }
    void TearDown() override {
        if (!scratch_.empty()) {
            fs::remove_all(scratch_);
        }
    }

    /// mount.vornex with `arguments`, starting a module program that does
    /// not exist (none of these lines may get that far).
    std::pair<int, std::string> helper(const std::vector<std::string>& arguments) {
        return run(arguments, [](int argc, char** argv) {
            return FSKit::Host::mountHelperMain(argc, argv, "/nonexistent/module");
        });
    }

    fs::path scratch_;
};

TEST_F(MountHelperCommandLine, EveryBadLineIsRefusedWithWhatIsWrongBeforeAnythingStarts) {
    const std::string mnt = (scratch_ / "mnt").string();
    const std::string file = (scratch_ / "file").string();
    const std::string link = (scratch_ / "link").string();
    // One character longer than PATH_MAX, and absolute, so the length is the only thing wrong with
    // it.
    const std::string tooLong = "/" + std::string(PATH_MAX, 'a');
    // `file` is no block device, so every line that uses it would fail in the end anyway. That the
    // option and type errors are reported instead shows they are checked before the device. The
    // type "vornexfs" shows that merely starting with "vornex" is not enough; the next test
    // accepts "vornex.sub".
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{}, "a device and a mount point are needed"},
        {{file}, "a device and a mount point are needed"},
        {{file, mnt, "/extra"}, "too many arguments"},
        {{file, mnt, "-o"}, "option -o needs a value"},
        {{file, mnt, "-t"}, "option -t needs a value"},
        {{file, mnt, "-o", "bogus"}, "unknown option 'bogus'"},
        {{"-t", "ext4", file, mnt}, "cannot mount a file system of type 'ext4'"},
        {{"-t", "vornexfs", file, mnt}, "cannot mount a file system of type 'vornexfs'"},
        {{"-N", "/proc/1/ns/mnt", file, mnt}, "mounting in another namespace is not supported"},
        {{"-z", file, mnt}, "unknown argument '-z'"},
        {{"disk4", mnt}, "the device 'disk4' is not an absolute path"},
        {{"", mnt}, "the device is missing"},
        {{tooLong, mnt}, "the device path is too long"},
        {{(scratch_ / "disk9").string(), mnt},
         "cannot use the device '" + (scratch_ / "disk9").string() + "': No such file or directory"},
        {{file, mnt}, "'" + file + "' is not a block device"},
        {{scratch_.string(), mnt}, "'" + scratch_.string() + "' is not a block device"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(::testing::PrintToString(each.arguments));
        const auto [status, output] = helper(each.arguments);
        EXPECT_EQ(status, 1);
        // Matches from the program's prefix to the line's end, so the message must be complete,
        // while other output around it is allowed.
        EXPECT_NE(output.find("mount.vornex: " + each.error + "\n"), std::string::npos) << output;
    }
}

TEST_F(MountHelperCommandLine, TheMountPointIsCheckedOnceTheDeviceIsABlockDevice) {
    // A block device node of our own (the loop driver's major number); its
    // device need not exist, since the helper only looks at the node.
    const fs::path device = scratch_ / "disk4";
    // Making a device node needs privileges that the rest of these tests do without, so lacking
    // them skips this test and does not fail it.
    if (::mknod(device.c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0) {
        GTEST_SKIP() << "cannot make a block device node here: " << std::strerror(errno);
    }
    const std::string file = (scratch_ / "file").string();
    const std::string link = (scratch_ / "link").string();
    // With a device that passes, each refusal here comes from the mount point. In the last case
    // `-f` is bundled into "-svf" and must still be recognised, or the helper would try to start
    // the module.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string error;  // empty: accepted
    } cases[] = {
        {{device, "mnt"}, 1, "the mount point 'mnt' is not an absolute path"},
        {{device, (scratch_ / "none").string()}, 1,
         "cannot use the mount point '" + (scratch_ / "none").string() + "': No such file or directory"},
        {{device, link}, 1, "the mount point '" + link + "' is a symbolic link"},
        {{device, file}, 1, "the mount point '" + file + "' is not a directory"},
        // mount(8)'s fake mount checks the line and starts nothing.
        {{"-f", device, (scratch_ / "mnt").string()}, 0, ""},
        {{"-svf", "-t", "vornex.sub", device, (scratch_ / "mnt").string(), "-o", "ro,allow_other"}, 0, ""},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(::testing::PrintToString(each.arguments));
        const auto [status, output] = helper(each.arguments);
        EXPECT_EQ(status, each.status);
        // An accepted line must print nothing at all, so the whole output is compared instead of
        // searched.
        if (each.error.empty()) {
            EXPECT_EQ(output, "");
        } else {
            EXPECT_NE(output.find("mount.vornex: " + each.error + "\n"), std::string::npos) << output;
        }
    }
    // A line that passes every check starts the module; one that cannot be
    // started is reported with the path it tried.
    const auto [status, output] = helper({device, (scratch_ / "mnt").string()});
    // The same device and mount point passed with `-f` above, so only the start of the module can
    // fail here. The exact status is left open.
    EXPECT_NE(status, 0);
    // The path is the one that helper() hands to mountHelperMain, which shows that the checks were
    // passed and the start was tried.
    EXPECT_NE(output.find("cannot run /nonexistent/module"), std::string::npos) << output;
}

}  // namespace
