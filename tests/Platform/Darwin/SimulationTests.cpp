/*
 * Exercises the Darwin:: platform calls against a simulated kernel kept in a temporary directory,
 * checking both what a call returns and what it records. A test usually fills `state`, lets
 * useInProcess() write it to disk and select that directory for this process, then makes platform
 * calls and reads back the events or the saved state. Calls such as mount change the state on disk
 * but not the copy held by the test. A test that alters the simulation midway therefore loads it
 * first, because save() would otherwise write the old copy over those changes.
 */
#include "Platform/Darwin/Darwin.h"
#include "Platform/Darwin/Simulation.h"
#include "tests/Platform/Darwin/SimulationFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using DarwinTesting::SimulatedKernel;
using Darwin::Simulation::Event;

TEST(DarwinSysctl, ReadsSizesAndWritesAsTheKernelDoes) {
    SimulatedKernel kernel;
    kernel.state.setString("kern.osrelease", "23.6.0");
    kernel.state.setInt("vfs.generic.vornex.control.tunables_initialized", 0);
    kernel.useInProcess();

    // Larger than the seven bytes needed, so the length check shows that the call reports the size
    // it used and not the size it was offered.
    char buffer[16];
    size_t length = sizeof buffer;
    ASSERT_EQ(Darwin::sysctlbyname("kern.osrelease", buffer, &length, nullptr, 0), 0);
    EXPECT_EQ(length, 7u);  // with its terminating zero
    EXPECT_STREQ(buffer, "23.6.0");

    // With no buffer the call only reports the needed size. Starting from 0 shows that the
    // incoming length is not taken as a limit in this form.
    length = 0;
    EXPECT_EQ(Darwin::sysctlbyname("kern.osrelease", nullptr, &length, nullptr, 0), 0);
    EXPECT_EQ(length, 7u);
    // With both pointers null the call is a bare test of whether the name exists.
    EXPECT_EQ(Darwin::sysctlbyname("kern.osrelease", nullptr, nullptr, nullptr, 0), 0);

    // Three bytes cannot hold the seven of the value, so the call fails with ENOMEM instead of
    // cutting the text short. Clearing errno first keeps a value left by an earlier call from
    // passing the check.
    length = 3;
    errno = 0;
    EXPECT_EQ(Darwin::sysctlbyname("kern.osrelease", buffer, &length, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);

    errno = 0;
    EXPECT_EQ(Darwin::sysctlbyname("no.such.name", nullptr, nullptr, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);

    // A pure write passes no old-value buffer. Reading the integer back afterwards shows that the
    // write reached the state and was not merely logged.
    int32_t one = 1;
    ASSERT_EQ(Darwin::sysctlbyname("vfs.generic.vornex.control.tunables_initialized", nullptr, nullptr, &one,
                                   sizeof one),
              0);
    int32_t value = 0;
    length = sizeof value;
    ASSERT_EQ(Darwin::sysctlbyname("vfs.generic.vornex.control.tunables_initialized", &value, &length, nullptr, 0),
              0);
    EXPECT_EQ(value, 1);
    // The reads above add nothing of this kind, so the single write is the only entry. The size is
    // asserted because the next check indexes the first element.
    ASSERT_EQ(kernel.events("sysctl-write").size(), 1u);
    EXPECT_EQ(kernel.events("sysctl-write")[0].fields,
              (std::vector<std::string>{"vfs.generic.vornex.control.tunables_initialized", "1"}));

    // The name exists, so the refusal is EPERM and not the ENOENT of an unknown name: a value set
    // up as a string does not accept this write.
    errno = 0;
    EXPECT_EQ(Darwin::sysctlbyname("kern.osrelease", nullptr, nullptr, &one, sizeof one), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST(DarwinDevices, NodesOpenAsCharacterDevicesWithTheirNumbersAndIoctls) {
    SimulatedKernel kernel;
    // The fields are the name, the device number, whether opening fails with EBUSY, the number
    // handed out by the random ioctl, and the errno with which that ioctl fails, 0 meaning
    // success.
    kernel.state.devices = {{"vornex0", 0x18000000, true, 0, 0}, {"vornex1", 0x18000001, false, 0xC0FFEE, 0}};
    kernel.useInProcess();

    errno = 0;
    EXPECT_EQ(Darwin::open("/dev/vornex0", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);

    int fd = Darwin::open("/dev/vornex1", O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(Darwin::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The same number goes into devname_r below, so the two calls have to agree on which device it
    // names.
    EXPECT_EQ(st.st_rdev, 0x18000001u);

    char name[32];
    ASSERT_NE(Darwin::devname_r(st.st_rdev, S_IFCHR, name, sizeof name), nullptr);
    EXPECT_STREQ(name, "vornex1");
    // The lookup depends on the type as well as the number: the right number asked for as a block
    // device finds nothing, and neither does an unknown number.
    EXPECT_EQ(Darwin::devname_r(st.st_rdev, S_IFBLK, name, sizeof name), nullptr);
    EXPECT_EQ(Darwin::devname_r(12345, S_IFCHR, name, sizeof name), nullptr);
    // "vornex1" has seven characters and needs an eighth byte for the terminating zero. With room
    // for seven the result is null, not a shortened name.
    EXPECT_EQ(Darwin::devname_r(st.st_rdev, S_IFCHR, name, 7), nullptr);  // does not fit

    uint32_t random = 0;
    ASSERT_EQ(Darwin::ioctl(fd, Darwin::FUSE_IOC_GET_RANDOM, &random), 0);
    EXPECT_EQ(random, 0xC0FFEEu);
    // The descriptor merely serves as a recognisable integer here; the event below must show the
    // value behind the pointer, not the pointer.
    int signalled = fd;
    ASSERT_EQ(Darwin::ioctl(fd, Darwin::FUSE_IOC_SIGNAL, &signalled), 0);
    auto ioctls = kernel.events("ioctl");
    ASSERT_EQ(ioctls.size(), 2u);
    // An ioctl event holds the device name, the request in hexadecimal and the value in decimal,
    // so 0xC0FFEE is recorded as "12648430".
    EXPECT_EQ(ioctls[0].fields, (std::vector<std::string>{"vornex1", "0x40044605", std::to_string(0xC0FFEE)}));
    EXPECT_EQ(ioctls[1].fields, (std::vector<std::string>{"vornex1", "0x80044603", std::to_string(fd)}));

    // An ordinary file is no device.
    int other = ::open(kernel.directory().c_str(), O_RDONLY | O_DIRECTORY);
    errno = 0;
    EXPECT_EQ(Darwin::ioctl(other, Darwin::FUSE_IOC_GET_RANDOM, &random), -1);
    EXPECT_EQ(errno, ENOTTY);
    // For a descriptor that is not a simulated device, fstat still reports the real object, here
    // the simulation's own directory.
    ASSERT_EQ(Darwin::fstat(other, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ::close(other);
    ::close(fd);
}

TEST(DarwinDevices, FailingRandomIoctlReportsItsError) {
    SimulatedKernel kernel;
    // The last field makes only the ioctl fail; opening the device still succeeds.
    kernel.state.devices = {{"vornex2", 0x18000002, false, 0, EIO}};
    kernel.useInProcess();
    int fd = Darwin::open("/dev/vornex2", O_RDWR);
    ASSERT_GE(fd, 0);
    // A starting value other than 0 shows that a failed ioctl leaves the caller's variable as it
    // was.
    uint32_t random = 7;
    errno = 0;
    EXPECT_EQ(Darwin::ioctl(fd, Darwin::FUSE_IOC_GET_RANDOM, &random), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(random, 7u);
    ::close(fd);
}

TEST(DarwinMount, RecordsTheDataRecordAndNamesTheMountedType) {
    SimulatedKernel kernel;
    kernel.state.fileSystems = {"vornex"};
    kernel.useInProcess();
    // The nested directory lets the test ask about a path below the mount point as well as the
    // mount point itself.
    std::string outer = kernel.scratch() + "/outer";
    std::string inner = outer + "/inner";
    ASSERT_EQ(::mkdir(outer.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);

    struct Darwin::statfs sfs;
    // Taken before mounting, so that the same question answered differently later can only come
    // from the mount.
    ASSERT_EQ(Darwin::statfs(inner.c_str(), &sfs), 0);
    EXPECT_STRNE(sfs.f_fstypename, "vornex");

    // The zero byte in the middle would end a C string, so finding 0xFF in the event proves that
    // the record is taken by its length. The 0x01 checks that small bytes keep their leading zero
    // in hex.
    const unsigned char record[] = {0x01, 0xAB, 0x00, 0xFF};
    ASSERT_EQ(Darwin::mount("vornex", outer.c_str(), 0x1, record, sizeof record), 0);
    auto mounts = kernel.events("mount");
    ASSERT_EQ(mounts.size(), 1u);
    // A mount event lists the type, the mount point, the flags and the data in hex, two digits for
    // each byte.
    EXPECT_EQ(mounts[0].fields, (std::vector<std::string>{"vornex", outer, "1", "01ab00ff"}));
    EXPECT_EQ(Darwin::Simulation::fromHex(mounts[0].fields[3]),
              (std::vector<unsigned char>{0x01, 0xAB, 0x00, 0xFF}));

    ASSERT_EQ(Darwin::statfs(inner.c_str(), &sfs), 0);
    EXPECT_STREQ(sfs.f_fstypename, "vornex");
    ASSERT_EQ(Darwin::statfs(outer.c_str(), &sfs), 0);
    EXPECT_STREQ(sfs.f_fstypename, "vornex");
    // The path begins with the same text as the mount point but is not below it. Matching by plain
    // prefix would wrongly report it as mounted.
    ASSERT_EQ(Darwin::statfs((outer + "x").c_str(), &sfs), -1);  // a sibling that does not exist

    // Only "vornex" was registered in `fileSystems`, so another type is refused with ENODEV.
    errno = 0;
    EXPECT_EQ(Darwin::mount("othertype", inner.c_str(), 0, record, sizeof record), -1);
    EXPECT_EQ(errno, ENODEV);

    kernel.state = Darwin::Simulation::load(kernel.directory());
    // Forces mounting to fail with this error even though the type is registered.
    kernel.state.mountErrno = EPERM;
    kernel.save();
    errno = 0;
    EXPECT_EQ(Darwin::mount("vornex", inner.c_str(), 0, record, sizeof record), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST(DarwinMount, AMountThatCannotBeRecordedFailsAndIsNotReported) {
    // Each obstacle stands where the simulation writes: a directory cannot be
    // opened for writing, even by root.
    struct Case {
        // Names the case in the output of a failing check.
        const char* what;
        std::string obstacle;  // made a directory inside the simulation
    };
    // The state is first written under a name that carries the writer's process id. The calls
    // below run in this very process, so its own id gives the name to block.
    const Case cases[] = {
        {"lock", "lock"},
        {"state", "state.new." + std::to_string(::getpid())},
        {"events", "events"},
    };
    const unsigned char record[] = {0x01};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh simulation for each case keeps one obstacle from affecting the next.
        SimulatedKernel kernel;
        kernel.state.fileSystems = {"vornex"};
        kernel.state.setInt("vfs.generic.vornex.tunables.admin_group", 0);
        // Has to come before the obstacle is made, since it writes the state and would run into
        // the obstacle itself.
        kernel.useInProcess();
        const std::string point = kernel.scratch() + "/point";
        ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((kernel.directory() + "/" + c.obstacle).c_str(), 0755), 0);

        errno = 0;
        EXPECT_EQ(Darwin::mount("vornex", point.c_str(), 0, record, sizeof record), -1);
        // EISDIR is what opening a directory for writing gives, so the cause of the failure
        // reaches the caller unchanged.
        EXPECT_EQ(errno, EISDIR);
        struct Darwin::statfs sfs;
        // The failed mount must show up neither in statfs nor in the saved state. In the "events"
        // case this means that a mount whose event cannot be written does not stay in the state.
        ASSERT_EQ(Darwin::statfs(point.c_str(), &sfs), 0);
        EXPECT_STRNE(sfs.f_fstypename, "vornex");
        EXPECT_TRUE(Darwin::Simulation::load(kernel.directory()).mounts.empty());

        // The other recorded changes fail the same way.
        const int32_t group = 20;
        errno = 0;
        EXPECT_EQ(Darwin::sysctlbyname("vfs.generic.vornex.tunables.admin_group", nullptr, nullptr, &group,
                                       sizeof group), -1);
        EXPECT_EQ(errno, EISDIR);
        // Loading a kext reports failure through its own result code and not through errno, so it
        // is enough that the code is not 0.
        EXPECT_NE(Darwin::KextManagerLoadKextWithURL("file:///x/vornex.kext/"), 0);
    }
}

// The parent prepares the directories as root, and a child gives up root and tries the mounts. The
// child drops its group ids before its user ids, because once it is no longer root it may not
// change the group.
TEST(DarwinMount, ACallerOtherThanRootMountsOnlyOnItsOwnDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t caller = 65534;
    SimulatedKernel kernel;
    kernel.state.fileSystems = {"vornex"};
    // Saves without selecting the simulation here; the child selects it for itself.
    kernel.save();
    // The caller may write the simulation; only the mount points differ.
    for (const std::string& path : {kernel.directory(), kernel.directory() + "/state", kernel.directory() + "/dev",
                                    kernel.directory() + "/root"}) {
        // Without this the attempts would fail because they could not be recorded, hiding the
        // errors that the test is about.
        ASSERT_EQ(::chown(path.c_str(), caller, caller), 0) << path;
    }
    const std::string own = kernel.scratch() + "/own";
    const std::string foreign = kernel.scratch() + "/foreign";  // root's, like /etc
    const std::string file = kernel.scratch() + "/file";
    ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(::chown(own.c_str(), caller, caller), 0);
    ASSERT_EQ(::mkdir(foreign.c_str(), 0755), 0);
    // A failed open passes -1 on to close, which then fails too, so the one assertion covers both
    // calls.
    ASSERT_EQ(::close(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)), 0);
    ASSERT_EQ(::chown(file.c_str(), caller, caller), 0);

    // In a child, which may change its ids for good: each case is one bit of
    // the exit status, set when the case went wrong.
    EXPECT_EXIT(
        {
            Darwin::Simulation::use(kernel.directory());
            if (::setresgid(caller, caller, caller) != 0 || ::setresuid(caller, caller, caller) != 0) std::_Exit(99);
            const unsigned char record[] = {0x01};
            int failures = 0;
            auto expect = [&](int bit, const std::string& point, int error) {
                errno = 0;
                const int result = Darwin::mount("vornex", point.c_str(), 0, record, sizeof record);
                // An expected error of 0 demands success; any other demands -1 together with that
                // errno. If only case 2 goes wrong the child exits with 4, and all five give 31,
                // so the 99 for a failed change of ids cannot be mistaken for a mix of cases.
                if (error == 0 ? result != 0 : result != -1 || errno != error) failures |= 1 << bit;
            };
            expect(0, foreign, EPERM);
            expect(1, "/etc", EPERM);
            expect(2, file, ENOTDIR);
            expect(3, kernel.scratch() + "/missing", ENOENT);
            expect(4, own, 0);
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
    // The child's memory is gone, so its result is read from disk, where only the last case may
    // have left a mount.
    const auto mounts = Darwin::Simulation::load(kernel.directory()).mounts;
    ASSERT_EQ(mounts.size(), 1u);
    EXPECT_EQ(mounts[0].path, own);
    EXPECT_EQ(kernel.events("mount").size(), 5u) << "every attempt is recorded";
}

TEST(DarwinKextManager, LoadRegistersTheFileSystemAndUnloadRemovesIt) {
    SimulatedKernel kernel;
    // Identifier, version and file system name, which become visible through three different calls
    // once the kext is loaded.
    kernel.state.kextOnLoad = {"com.orvane.vornex.filesystems.vornex", "5.0.4", "vornex"};
    kernel.useInProcess();

    std::vector<Darwin::LoadedKext> info;
    ASSERT_TRUE(Darwin::KextManagerCopyLoadedKextInfo(info));
    EXPECT_TRUE(info.empty());

    EXPECT_EQ(Darwin::KextManagerLoadKextWithURL("file:///x/vornex.kext/"), 0);
    ASSERT_TRUE(Darwin::KextManagerCopyLoadedKextInfo(info));
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].identifier, "com.orvane.vornex.filesystems.vornex");
    Darwin::vfsconf vfc;
    // Loading also registers the file system type and publishes the version as a sysctl; both must
    // vanish again on unloading.
    EXPECT_EQ(Darwin::getvfsbyname("vornex", &vfc), 0);
    EXPECT_STREQ(vfc.vfc_name, "vornex");
    char version[16];
    size_t length = sizeof version;
    ASSERT_EQ(Darwin::sysctlbyname("vfs.generic.vornex.version.number", version, &length, nullptr, 0), 0);
    EXPECT_STREQ(version, "5.0.4");

    EXPECT_EQ(Darwin::KextManagerUnloadKextWithIdentifier("com.orvane.vornex.filesystems.vornex"), 0);
    ASSERT_TRUE(Darwin::KextManagerCopyLoadedKextInfo(info));
    EXPECT_TRUE(info.empty());
    errno = 0;
    EXPECT_EQ(Darwin::getvfsbyname("vornex", &vfc), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Darwin::sysctlbyname("vfs.generic.vornex.version.number", nullptr, nullptr, nullptr, 0), -1);

    auto all = kernel.events();
    // The queries in between leave no events, so just the load and the unload are counted.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].kind, "kext-load");
    EXPECT_EQ(all[0].fields[0], "file:///x/vornex.kext/");
    EXPECT_EQ(all[1].kind, "kext-unload");

    kernel.state = Darwin::Simulation::load(kernel.directory());
    // The constant does not fit a positive int32_t, so the cast makes it negative. The caller must
    // get exactly this result, and the kext must not be listed afterwards.
    kernel.state.kextLoadResult = int32_t(0xDC008013);
    kernel.save();
    EXPECT_EQ(Darwin::KextManagerLoadKextWithURL("file:///x/"), int32_t(0xDC008013));
    ASSERT_TRUE(Darwin::KextManagerCopyLoadedKextInfo(info));
    EXPECT_TRUE(info.empty());
}

TEST(DarwinDesktop, NoticesAlertsNotificationsAndURLsAreRecorded) {
    SimulatedKernel kernel;
    kernel.state.alertResponse = Darwin::alertAlternateResponse;
    kernel.useInProcess();

    // The line break and tab in the message must come back unchanged from the event log.
    EXPECT_EQ(Darwin::displayNotice(0, Darwin::AlertLevel::caution, "file:///i.icns", "Head", "Line\n\tTwo", "OK"),
              0);
    // Starts with a different answer from the configured one, so the check proves that the call
    // stored its response.
    Darwin::AlertResponse response = Darwin::alertDefaultResponse;
    EXPECT_EQ(Darwin::displayAlert(0, Darwin::AlertLevel::caution, "", "H", "M", "A", "B", "C", &response), 0);
    EXPECT_EQ(response, Darwin::alertAlternateResponse);
    Darwin::UserInfo info{{"kFUSEMountPath", "/Volumes/x"}};
    EXPECT_TRUE(Darwin::postDistributedNotification("kTessvarMount", "com.orvane.vornex", &info, false));
    EXPECT_TRUE(Darwin::postDistributedNotification("kTessvarSystemPolicy", "com.orvane.vornex", nullptr, true));
    // The byte 0xFF occurs nowhere in valid UTF-8, and the 0xC3 below opens a two-byte character
    // that never ends. Both notifications are rejected.
    EXPECT_FALSE(Darwin::postDistributedNotification("bad\xff", "com.orvane.vornex", nullptr, false));
    Darwin::UserInfo bad{{"k", "\xc3"}};
    EXPECT_FALSE(Darwin::postDistributedNotification("kTessvarMount", "com.orvane.vornex", &bad, false));
    EXPECT_TRUE(Darwin::openURL("https://example.invalid/"));

    auto all = kernel.events();
    // Seven calls were made, and the two rejected ones leave no event.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].kind, "notice");
    EXPECT_EQ(all[0].fields,
              (std::vector<std::string>{"caution", "file:///i.icns", "Head", "Line\n\tTwo", "OK"}));
    EXPECT_EQ(all[1].kind, "alert");
    // The last field is the number of the response that was given.
    EXPECT_EQ(all[1].fields, (std::vector<std::string>{"caution", "", "H", "M", "A", "B", "C", "1"}));
    // The flag is recorded as a word, followed by each key and its value. With null user info, as
    // in the next event, nothing follows the word.
    EXPECT_EQ(all[2].fields, (std::vector<std::string>{"kTessvarMount", "com.orvane.vornex", "deferred",
                                                       "kFUSEMountPath", "/Volumes/x"}));
    EXPECT_EQ(all[3].fields,
              (std::vector<std::string>{"kTessvarSystemPolicy", "com.orvane.vornex", "immediate"}));
    EXPECT_EQ(all[4].kind, "open-url");
}

TEST(DarwinFiles, FileURLsArePercentEncodedAndNeedValidText) {
    std::string url;
    // The second argument says that the path is a directory, which adds the closing slash.
    ASSERT_TRUE(Darwin::makeFileURL("/Library/Filesystems/vornex.fs/Contents/Extensions/15/vornex.kext", true, url));
    EXPECT_EQ(url, "file:///Library/Filesystems/vornex.fs/Contents/Extensions/15/vornex.kext/");
    // The accented letter is two bytes and each is encoded separately. The percent sign itself
    // becomes %25, while slashes stay as they are.
    ASSERT_TRUE(Darwin::makeFileURL("/a b/\xc3\xa9%", false, url));
    EXPECT_EQ(url, "file:///a%20b/%C3%A9%25");
    // 0xC3 must be followed by a continuation byte, which "(" is not. The three bytes in the next
    // case would encode a surrogate, which UTF-8 does not allow.
    EXPECT_FALSE(Darwin::makeFileURL("/bad/\xc3(", false, url));
    EXPECT_FALSE(Darwin::makeFileURL("/surrogate/\xed\xa0\x80", false, url));
    EXPECT_FALSE(Darwin::makeFileURL("relative", false, url));
}

TEST(DarwinSelection, PrivilegedRunsIgnoreTheEnvironmentAndTrustOnlyRootsDirectory) {
    DarwinTesting::TemporaryDirectory system;
    const std::string chosen = "/somewhere/else";
    // In an ordinary run the variable wins. Empty or null counts as unset and falls back to the
    // system directory, and if that is missing too the answer is an empty string, meaning no
    // simulation.
    EXPECT_EQ(Darwin::Simulation::chooseDirectory(false, chosen.c_str(), system.path()), chosen);
    EXPECT_EQ(Darwin::Simulation::chooseDirectory(false, "", system.path()), system.path());
    EXPECT_EQ(Darwin::Simulation::chooseDirectory(false, nullptr, system.path() + "/missing"), "");

    // A privileged run never follows the variable, and needs a directory
    // that only root can change.
    ::chmod(system.path().c_str(), 0777);
    // Mode 0777 lets anyone change the directory, so it is refused even when root owns it.
    EXPECT_EQ(Darwin::Simulation::chooseDirectory(true, chosen.c_str(), system.path()), "");
    ::chmod(system.path().c_str(), 0755);
    // The directory belongs to whoever runs the test, so it qualifies only when that is root.
    std::string expected = ::geteuid() == 0 ? system.path() : std::string();
    EXPECT_EQ(Darwin::Simulation::chooseDirectory(true, chosen.c_str(), system.path()), expected);
}

TEST(DarwinSelection, RootPathsLieInTheSimulation) {
    SimulatedKernel kernel;
    kernel.useInProcess();
    // The absolute path is appended below "root" in the simulation, and the file need not exist
    // for that.
    EXPECT_EQ(Darwin::rootPath("/System/Library/CoreServices/SystemVersion.plist"),
              kernel.directory() + "/root/System/Library/CoreServices/SystemVersion.plist");
}

}  // namespace
