/*
 * Checks three duties of the mount helper: handing an open descriptor and a status back over a
 * socket, resolving the mount point, and creating it with the proper rights. Resolving reports the
 * first component that does not exist, and preparing the mount point creates it, with root's
 * rights directly below the volumes directory and with the caller's elsewhere. The privilege tests
 * do this in child processes that take on the ids of a set-user-id program, because the test
 * process must remain root. They are skipped when not run as root.
 */
#include "Support/FileSystemBundle/Mounter/mount_vornex.h"
#include "tests/Platform/Darwin/SimulationFixture.h"
#include "tests/Support/FileSystemBundle/Mounter/ReceiveDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using DarwinTesting::TemporaryDirectory;
using MounterTesting::receiveDescriptor;

// ---- descriptor hand-back

struct SocketPair {
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    // Ends marked -1 are left out, so a test can close one itself.
    ~SocketPair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    int fds[2] = {-1, -1};
};

TEST(SendDescriptor, ReceiverGetsAUsableDescriptorThenTheMountStatus) {
    TemporaryDirectory directory;
    std::string file = directory.path() + "/device";
    int device = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(device, 0);
    SocketPair pair;

    // The order on the socket matters: the descriptor comes first, with a single data byte, and
    // the status follows as a plain int.
    ASSERT_EQ(send_fd(pair.fds[0], device), 0);
    send_mount_status(pair.fds[0], EPERM);  // protocol version 2

    // Starts as 'x' so that the 0 checked below must have come from the sender.
    char byte = 'x';
    int received = receiveDescriptor(pair.fds[1], &byte);
    ASSERT_GE(received, 0);
    EXPECT_EQ(byte, 0);
    EXPECT_NE(received, device);
    ASSERT_EQ(::write(received, "hello", 5), 5);  // the receiver's copy works on the same file
    char content[8] = {};
    // Both descriptors share one file offset, which the write moved to 5; pread names offset 0
    // itself and so still finds the text.
    ASSERT_EQ(::pread(device, content, sizeof content, 0), 5);
    EXPECT_STREQ(content, "hello");

    int status = 0;
    // A stream may deliver an int in pieces, so MSG_WAITALL waits for all its bytes. The
    // descriptor's receiver must have taken just its own byte, or the status would be cut short.
    ASSERT_EQ(::recv(pair.fds[1], &status, sizeof status, MSG_WAITALL), static_cast<ssize_t>(sizeof status));
    EXPECT_EQ(status, EPERM);
    ::close(received);
    ::close(device);
}

// Writing to a closed peer raises SIGPIPE by default, which would end the test process; getting
// past both calls shows that the error is returned instead.
TEST(SendDescriptor, APeerThatIsGoneIsReportedNotSignalled) {
    SocketPair pair;
    ::close(pair.fds[1]);
    // Keeps the destructor from closing the same number a second time, when it might already
    // belong to another file.
    pair.fds[1] = -1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(send_fd(pair.fds[0], 0), -1);
    send_mount_status(pair.fds[0], 0);
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "sending file descriptor: Broken pipe\nsending mount status: Broken pipe\n");
}

// ---- resolving the mount point

class ResolvePath : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    // Declared after the directory because it is initialised from it. Expected results are built
    // on this path, so it must not contain symbolic links itself.
    std::string base = directory.path();
    char resolved[FUSE_MOUNT_PATH_MAX];
};

// On ENOENT the buffer names the next directory to create, with links already resolved: "link/b/c"
// leaves "a/b", although c does not exist either. A caller can therefore create that one directory
// and resolve again. The dangling link points to "nowhere/x", read from the link's own directory,
// so "nowhere" is what remains.
TEST_F(ResolvePath, LeavesTheFirstMissingComponentInTheBuffer) {
    ASSERT_EQ(::mkdir((base + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((base + "/a").c_str(), (base + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("a/../a", (base + "/relative").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere/x", (base + "/dangling").c_str()), 0);
    DarwinTesting::writeFile(base + "/file", "x");

    struct Case {
        std::string path;
        int error;  // 0: resolved
        std::string buffer;
    };
    const Case cases[] = {
        {base + "/a", 0, base + "/a"},
        {base + "//a/./", 0, base + "/a"},
        {base + "/a/../a", 0, base + "/a"},
        {base + "/link", 0, base + "/a"},
        {base + "/relative/", 0, base + "/a"},
        {base + "/a/b", ENOENT, base + "/a/b"},
        {base + "/a/b/c/d", ENOENT, base + "/a/b"},
        {base + "/link/b/c", ENOENT, base + "/a/b"},
        {base + "/dangling", ENOENT, base + "/nowhere"},
        {base + "/file/x", ENOTDIR, base + "/file"},
        {"", ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Filling the buffer with 'z' shows that a terminated string is written in each case, even
        // for the empty path.
        std::memset(resolved, 'z', sizeof resolved);
        errno = 0;
        char* result = resolve_path(c.path.c_str(), resolved);
        if (c.error == 0) {
            EXPECT_EQ(result, resolved);
        } else {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(errno, c.error);
        }
        EXPECT_EQ(std::string(resolved), c.buffer);
    }
}

TEST_F(ResolvePath, RelativePathsStartAtTheWorkingDirectoryAndLongPathsFail) {
    ASSERT_EQ(::mkdir((base + "/a").c_str(), 0755), 0);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(base.c_str()), 0);
    char* result = resolve_path("a/missing", resolved);
    // Saved at once because the chdir below may overwrite errno. The results are checked only
    // after the working directory is restored, as it is shared by all tests in the process.
    int error = errno;
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(std::string(resolved), base + "/a/missing");

    std::string longPath = base + "/a/" + std::string(FUSE_MOUNT_PATH_MAX, 'n');
    errno = 0;
    EXPECT_EQ(resolve_path(longPath.c_str(), resolved), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Even when the path is too long, the buffer has to end within its size.
    EXPECT_LT(std::strlen(resolved), size_t(FUSE_MOUNT_PATH_MAX));
}

// ---- creating the mount point with the caller's and root's rights

constexpr uid_t callerUid = 65534;
constexpr gid_t callerGid = 65534;

// Becomes what a set-user-id program is after it set its effective ids to
// the caller's: real and effective ids of the caller, saved ids root.
void becomeSetuidCaller() {
    ::umask(022);
    // The group ids go first, since changing them freely needs the root user id that the second
    // call gives up. Keeping 0 as saved id is what lets the code under test return to root. Status
    // 99 is one that no test expects.
    if (::setresgid(callerGid, callerGid, 0) != 0 || ::setresuid(callerUid, callerUid, 0) != 0) std::_Exit(99);
    // With root as saved id and the caller as effective id, the leak checker
    // of sanitizer builds cannot inspect the process at exit: leave before it.
    ::on_exit([](int status, void*) { ::_exit(status); }, nullptr);
}

class MountPointPrivileges : public ::testing::Test {
protected:
    void SetUp() override {
        // Taking on another user's ids is possible only for root.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a set-user-id program for another user";
        volumes = directory.path() + "/Volumes/";
        // With mode 0755 and root as owner the caller cannot create anything here, so a new
        // directory proves that root's rights were used.
        ASSERT_EQ(::mkdir(volumes.c_str(), 0755), 0);  // root's, like /Volumes
    }

    static void expectOwnedByCaller(const std::string& path) {
        // lstat does not follow links, so a symbolic link in place of the directory fails the
        // check.
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
        EXPECT_EQ(st.st_uid, callerUid) << path;
        EXPECT_EQ(st.st_gid, callerGid) << path;
        EXPECT_EQ(st.st_mode & 07777, 0755u) << path;
    }

    TemporaryDirectory directory;
    std::string volumes;
};

// As the caller of a set-user-id program: prepares the mount point, checks
// that root is still in reach only until the privileges are dropped, and
// exits with 0 when all went as expected.
[[noreturn]] void prepareThenDrop(const std::string& path, const std::string& volumes) {
    becomeSetuidCaller();
    char resolved[FUSE_MOUNT_PATH_MAX];
    prepare_mount_point(path.c_str(), resolved, volumes.c_str());
    uid_t r = 0, e = 0, s = 0;
    ::getresuid(&r, &e, &s);
    // After preparing, the effective id must be the caller's again, while the saved id is still
    // root because nothing has been dropped yet.
    if (r != callerUid || e != callerUid || s != 0 || path != resolved) std::_Exit(2);
    drop_privileges();
    ::getresuid(&r, &e, &s);
    gid_t rg = 0, eg = 0, sg = 0;
    ::getresgid(&rg, &eg, &sg);
    // The saved id counts as much as the other two: if it were still 0, the seteuid(0) below would
    // succeed. The different exit codes tell which check failed.
    if (r != callerUid || e != callerUid || s != callerUid) std::_Exit(3);
    if (rg != callerGid || eg != callerGid || sg != callerGid) std::_Exit(4);
    if (::seteuid(0) == 0) std::_Exit(5);
    std::_Exit(0);
}

TEST_F(MountPointPrivileges, DirectlyBelowVolumesIsCreatedByRootAndHandedToTheCaller) {
    const std::string path = volumes + "disk";
    // The child's changes to the file system outlast it, so the parent can look at the new
    // directory afterwards.
    EXPECT_EXIT(prepareThenDrop(path, volumes), ::testing::ExitedWithCode(0), "");
    expectOwnedByCaller(path);
}

// The first pass creates "outer" as root and gives it to the caller. The second finds "inner"
// below a directory the caller now owns, so the caller's own rights suffice.
TEST_F(MountPointPrivileges, TwoLevelsBelowVolumesTakesTwoPassesRootThenCaller) {
    const std::string path = volumes + "outer/inner";
    EXPECT_EXIT(
        {
            becomeSetuidCaller();
            char resolved[FUSE_MOUNT_PATH_MAX];
            prepare_mount_point(path.c_str(), resolved, volumes.c_str());
            std::_Exit(path == resolved ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
    expectOwnedByCaller(volumes + "outer");
    expectOwnedByCaller(path);
}

TEST_F(MountPointPrivileges, ElsewhereOnlyTheCallersRightsCount) {
    // Owned by root with mode 0755: the caller may pass through but not create anything, and being
    // outside the volumes directory it gets no help from root.
    const std::string rootOwned = directory.path() + "/private";
    ASSERT_EQ(::mkdir(rootOwned.c_str(), 0755), 0);
    const std::string path = rootOwned + "/disk";
    EXPECT_EXIT(
        {
            becomeSetuidCaller();
            char resolved[FUSE_MOUNT_PATH_MAX];
            prepare_mount_point(path.c_str(), resolved, volumes.c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(64), ": " + path + ": Permission denied\n");
    struct stat st {};
    // Failing to find the path shows that nothing was created before the error.
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
}

TEST_F(MountPointPrivileges, AnExistingSymbolicLinkBelowVolumesIsFollowedNotReplaced) {
    // A link the caller could not have made there, to a place the caller may
    // not write: resolving follows it, and the missing target is then the
    // caller's to create, so the attempt fails and nothing is handed over.
    const std::string target = directory.path() + "/private";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(::symlink((target + "/x").c_str(), (volumes + "link").c_str()), 0);
    // The given path lies below the volumes directory but the resolved one does not. The choice of
    // rights has to follow the resolved path, which the message names too.
    EXPECT_EXIT(
        {
            becomeSetuidCaller();
            char resolved[FUSE_MOUNT_PATH_MAX];
            prepare_mount_point((volumes + "link").c_str(), resolved, volumes.c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(64), ": " + target + "/x: Permission denied\n");
    struct stat st {};
    ASSERT_EQ(::lstat((volumes + "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Root is still the owner, so the link was not handed over in place of a directory.
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
