// Nothing outside the served directory can be reached: not through names,
// not through symbolic links inside it, not through a link swapped in for a
// directory while the peer holds that directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ServedDirectory.h"

namespace Serve::Testing {
namespace {

using namespace ZKChannel;

TEST(ServeSafety, NamesThatAreNotOneEntryAreRefused) {
    ServedDirectory served;
    ASSERT_EQ(::mkdir((served.root() / "dir").c_str(), 0755), 0);
    writeFile(served.root() / "dir" / "file", "x");
    const std::string tooLong(256, 'n');
    const struct {
        std::string entry;
        int error;
    } cases[] = {
        {"..", EINVAL}, {".", EINVAL}, {"", EINVAL}, {"dir/file", EINVAL}, {"../outside", EINVAL},
        {"/etc", EINVAL}, {tooLong, ENAMETOOLONG},
    };
    for (const auto& [entry, error] : cases) {
        SCOPED_TRACE(entry);
        EXPECT_EQ(served.call(FUSE_LOOKUP, 1, {name(entry)}).error, error);
        EXPECT_EQ(served.call(FUSE_MKDIR, 1, {record(fuse_mkdir_in{0755, 0}), name(entry)}).error, error);
        EXPECT_EQ(served.call(FUSE_CREATE, 1, {record(fuse_create_in{0xA02, 0644, 0, 0}), name(entry)}).error, error);
        EXPECT_EQ(served.call(FUSE_MKNOD, 1, {record(fuse_mknod_in{0644, 0, 0, 0}), name(entry)}).error, error);
        EXPECT_EQ(served.call(FUSE_SYMLINK, 1, {name(entry), name("target")}).error, error);
        EXPECT_EQ(served.call(FUSE_UNLINK, 1, {name(entry)}).error, error);
        EXPECT_EQ(served.call(FUSE_RMDIR, 1, {name(entry)}).error, error);
        EXPECT_EQ(served.call(FUSE_RENAME, 1, {record(fuse_rename_in{1, 0, 0}), name("dir"), name(entry)}).error, error);
        EXPECT_EQ(served.call(FUSE_RENAME, 1, {record(fuse_rename_in{1, 0, 0}), name(entry), name("moved")}).error, error);
    }
    // A name without its terminating zero byte is malformed.
    EXPECT_EQ(served.call(FUSE_LOOKUP, 1, {bytes(std::string("dir"))}).error, EINVAL);
    EXPECT_TRUE(std::filesystem::is_directory(served.root() / "dir"));
    EXPECT_EQ(contentsOf(served.outside() / "secret"), "outside");
}

TEST(ServeSafety, SymbolicLinksInsideAreNeverFollowed) {
    ServedDirectory served;
    std::filesystem::create_directory_symlink(served.outside(), served.root() / "escape");
    std::filesystem::create_symlink(served.outside() / "secret", served.root() / "file-link");
    std::filesystem::create_symlink(served.outside() / "new", served.root() / "dangling");

    // Looking a link up gives the link itself.
    const auto escape = served.lookup(1, "escape");
    EXPECT_TRUE(S_ISLNK(served.attributes(escape).mode));
    // A name inside a link is not resolved through it.
    EXPECT_EQ(served.call(FUSE_LOOKUP, escape, {name("secret")}).error, ENOTDIR);
    EXPECT_EQ(served.call(FUSE_MKDIR, escape, {record(fuse_mkdir_in{0755, 0}), name("made")}).error, ENOTDIR);
    EXPECT_EQ(served.call(FUSE_CREATE, escape, {record(fuse_create_in{0xA02, 0644, 0, 0}), name("made")}).error, ENOTDIR);
    EXPECT_EQ(served.call(FUSE_OPENDIR, escape, {record(fuse_open_in{})}).error, ENOTDIR);

    // Opening a link opens it only with the link flag, never its target.
    const auto fileLink = served.lookup(1, "file-link");
    EXPECT_EQ(served.call(FUSE_OPEN, fileLink, {record(fuse_open_in{0, 0})}).error, ELOOP);
    const auto linkHandle = served.open(fileLink, 0x200000);
    fuse_read_in read{};
    read.fh = linkHandle;
    read.size = 100;
    EXPECT_NE(served.call(FUSE_READ, fileLink, {record(read)}).error, 0);

    // Creating, truncating or writing attributes through a link fails and
    // leaves the outside alone.
    EXPECT_NE(served.call(FUSE_CREATE, 1, {record(fuse_create_in{0x202, 0644, 0, 0}), name("dangling")}).error, 0);
    EXPECT_NE(served.call(FUSE_CREATE, 1, {record(fuse_create_in{0x602, 0644, 0, 0}), name("file-link")}).error, 0);
    EXPECT_FALSE(std::filesystem::exists(served.outside() / "new"));
    fuse_setattr_in truncate{};
    truncate.valid = FATTR_SIZE;
    EXPECT_EQ(served.call(FUSE_SETATTR, fileLink, {record(truncate)}).error, EINVAL);
    fuse_setattr_in mode{};
    mode.valid = FATTR_MODE;
    mode.mode = 0777;
    EXPECT_EQ(served.call(FUSE_SETATTR, fileLink, {record(mode)}).error, EOPNOTSUPP);
    fuse_setxattr_in xattr{1, 0, 0, 0};
    EXPECT_EQ(served.call(FUSE_SETXATTR, fileLink, {record(xattr), name("user.x"), bytes(std::string("y"))}).error, EPERM);
    EXPECT_EQ(contentsOf(served.outside() / "secret"), "outside");
    struct stat outside {};
    ASSERT_EQ(::stat((served.outside() / "secret").c_str(), &outside), 0);
    EXPECT_NE(outside.st_mode & 07777, 0777u);

    // A hard link of a link links the link, not its target.
    const auto linked = served.call(FUSE_LINK, 1, {record(fuse_link_in{fileLink}), name("link-again")});
    ASSERT_EQ(linked.error, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(served.root() / "link-again"));
    // Renaming and removing act on the link itself.
    EXPECT_EQ(served.call(FUSE_RENAME, 1, {record(fuse_rename_in{1, 0, 0}), name("escape"), name("moved")}).error, 0);
    EXPECT_EQ(served.call(FUSE_UNLINK, 1, {name("moved")}).error, 0);
    EXPECT_TRUE(std::filesystem::exists(served.outside() / "secret"));
}

TEST(ServeSafety, ALinkSwappedInForAHeldDirectoryDoesNotRedirectIt) {
    ServedDirectory served;
    ASSERT_EQ(::mkdir((served.root() / "dir").c_str(), 0755), 0);
    writeFile(served.root() / "dir" / "inside", "in");
    const auto directory = served.lookup(1, "dir");

    // The directory moves away and a link to the outside takes its name.
    std::filesystem::rename(served.root() / "dir", served.root() / "moved");
    std::filesystem::create_directory_symlink(served.outside(), served.root() / "dir");

    // The held node still names the directory itself.
    EXPECT_EQ(served.call(FUSE_LOOKUP, directory, {name("secret")}).error, ENOENT);
    EXPECT_NE(served.lookup(directory, "inside"), 0u);
    served.create(directory, "created");
    EXPECT_TRUE(std::filesystem::exists(served.root() / "moved" / "created"));
    EXPECT_FALSE(std::filesystem::exists(served.outside() / "created"));
    EXPECT_EQ(served.call(FUSE_UNLINK, directory, {name("secret")}).error, ENOENT);
    EXPECT_TRUE(std::filesystem::exists(served.outside() / "secret"));

    // Looking the name up again gives the link, which leads nowhere.
    const auto swapped = served.lookup(1, "dir");
    EXPECT_NE(swapped, directory);
    EXPECT_EQ(served.call(FUSE_LOOKUP, swapped, {name("secret")}).error, ENOTDIR);
}

TEST(ServeSafety, TheServedDirectoryMustBeARealDirectory) {
    ServedDirectory served;
    std::filesystem::create_directory_symlink(served.outside(), served.root() / "link");
    writeFile(served.root() / "file", "");
    int error = 0;
    EXPECT_EQ(FileSystem::open((served.root() / "link").string(), error), nullptr);
    EXPECT_EQ(error, ENOTDIR);  // not followed, so not a directory
    EXPECT_EQ(FileSystem::open((served.root() / "file").string(), error), nullptr);
    EXPECT_EQ(error, ENOTDIR);
    EXPECT_EQ(FileSystem::open((served.root() / "missing").string(), error), nullptr);
    EXPECT_EQ(error, ENOENT);
}

}  // namespace
}  // namespace Serve::Testing
