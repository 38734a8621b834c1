// Each request's main path and its errors, driven by the module's channel.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <vector>

#include "ServedDirectory.h"

namespace Serve::Testing {
namespace {

using namespace ZKChannel;

Bytes bytesOf(const std::string& text) {
    Bytes out(text.size());
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

std::string textOf(const Bytes& data) { return {reinterpret_cast<const char*>(data.data()), data.size()}; }

/// Whether the file system of `path` can tell a read that would wait for
/// the disk (RWF_NOWAIT); tmpfs, for one, cannot.
bool readsWithoutWaiting(const std::filesystem::path& path) {
    const int file = ::open(path.c_str(), O_RDONLY);
    std::byte byte{};
    iovec first{&byte, 1};
    const bool refused = ::preadv2(file, &first, 1, 0, RWF_NOWAIT) < 0 && errno == EOPNOTSUPP;
    ::close(file);
    return !refused;
}

/// Drops the host's cached pages of `path` and tells whether any of them is
/// still in memory (a file system that keeps every page, like tmpfs).
bool dropCachedPages(const std::filesystem::path& path) {
    const int file = ::open(path.c_str(), O_RDONLY);
    struct stat status {};
    if (file < 0 || ::fsync(file) != 0 || ::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED) != 0 ||
        ::fstat(file, &status) != 0) {
        ADD_FAILURE() << "cannot drop the cached pages of " << path << ": " << std::strerror(errno);
        return true;
    }
    void* mapping = ::mmap(nullptr, status.st_size, PROT_READ, MAP_SHARED, file, 0);
    ::close(file);
    std::vector<unsigned char> resident((status.st_size + ::getpagesize() - 1) / ::getpagesize());
    const bool known = mapping != MAP_FAILED && ::mincore(mapping, status.st_size, resident.data()) == 0;
    if (mapping != MAP_FAILED) {
        ::munmap(mapping, status.st_size);
    }
    return !known || std::any_of(resident.begin(), resident.end(), [](unsigned char page) { return page & 1; });
}

TEST(ServeSession, InitAnswersTheProtocolAndIsRequiredFirst) {
    ServedDirectory served(false);
    EXPECT_EQ(served.call(FUSE_GETATTR, 1, {record(fuse_getattr_in{})}).error, EIO);

    const auto reply = served.call(FUSE_INIT, 0, {record(fuse_init_in{7, 19, 1 << 24, 0x67800000})});
    ASSERT_EQ(reply.error, 0);
    const auto out = reply.record<fuse_init_out>();
    EXPECT_EQ(out.major, 7u);
    EXPECT_EQ(out.minor, 19u);
    EXPECT_EQ(out.max_write, 1u << 20);
    // Renaming the volume is served; case-insensitivity and extended access
    // bits are not announced.
    EXPECT_EQ(out.flags, 0x40000000u);

    EXPECT_EQ(served.call(FUSE_INIT, 0, {record(fuse_init_in{7, 19, 0, 0})}).error, EPROTO);
    EXPECT_EQ(served.attributes(1).ino, 1u);
}

TEST(ServeSession, DestroyThenEndOfStreamEndsServing) {
    ServedDirectory served;
    EXPECT_EQ(served.finish(), Server::End::destroyed);
}

TEST(ServeSession, RequestsAfterDestroyAreRefused) {
    ServedDirectory served;
    ASSERT_EQ(served.call(FUSE_DESTROY, 1).error, 0);
    EXPECT_EQ(served.call(FUSE_GETATTR, 1, {record(fuse_getattr_in{})}).error, ENOTCONN);
}

TEST(ServeSession, StatisticsAndVolumeName) {
    ServedDirectory served;
    const auto reply = served.call(FUSE_STATFS, 1);
    struct statfs host {};
    ASSERT_EQ(::statfs(served.root().c_str(), &host), 0);
    const auto out = reply.record<fuse_statfs_out>();
    EXPECT_EQ(out.st.blocks, host.f_blocks);
    EXPECT_EQ(out.st.bsize, static_cast<std::uint32_t>(host.f_bsize));
    EXPECT_EQ(out.st.frsize, static_cast<std::uint32_t>(host.f_frsize));
    EXPECT_EQ(out.st.namelen, static_cast<std::uint32_t>(host.f_namelen));

    EXPECT_EQ(served.call(FUSE_SETVOLNAME, 0, {name("Mine")}).error, 0);
    EXPECT_EQ(served.fileSystem().volumeName(), "Mine");
}

TEST(ServeSession, UnknownOpcodesAndNodes) {
    ServedDirectory served;
    EXPECT_EQ(served.call(fuse_opcode{7}, 1).error, ENOSYS);
    EXPECT_EQ(served.call(FUSE_GETATTR, 999, {record(fuse_getattr_in{})}).error, ENOENT);
    EXPECT_EQ(served.call(FUSE_LOOKUP, 0, {name("x")}).error, ENOENT);
}

TEST(ServeNames, LookupReportsTheNodeAsItsInode) {
    ServedDirectory served;
    writeFile(served.root() / "file", "12345");
    const auto reply = served.call(FUSE_LOOKUP, 1, {name("file")});
    const auto entry = reply.record<fuse_entry_out>();
    EXPECT_GE(entry.nodeid, 2u);
    EXPECT_EQ(entry.attr.ino, entry.nodeid);
    EXPECT_EQ(entry.attr.size, 5u);
    EXPECT_TRUE(S_ISREG(entry.attr.mode));
    EXPECT_EQ(served.call(FUSE_LOOKUP, 1, {name("missing")}).error, ENOENT);
}

TEST(ServeNames, ALookupFindsTheInodeTheNameHasNow) {
    // The node of a name looked up again is found from what the name shows
    // at that moment: one replaced on the host since is a new node, whose
    // bytes are the new file's, and the node held for the old inode still
    // reaches it.
    ServedDirectory served;
    writeFile(served.root() / "name", "old");
    const auto old = served.lookup(1, "name");
    EXPECT_EQ(served.lookup(1, "name"), old);
    writeFile(served.root() / "other", "newer");
    std::filesystem::rename(served.root() / "other", served.root() / "name");
    const auto entry = served.call(FUSE_LOOKUP, 1, {name("name")}).record<fuse_entry_out>();
    EXPECT_NE(entry.nodeid, old);
    EXPECT_EQ(entry.attr.ino, entry.nodeid);
    EXPECT_EQ(entry.attr.size, 5u);
    EXPECT_EQ(textOf(served.read(served.open(entry.nodeid, O_RDONLY), 0, 100)), "newer");
    EXPECT_EQ(served.attributes(old).size, 3u);

    // A symbolic link found again is the link's node, never its target's.
    ASSERT_EQ(::symlink("name", (served.root() / "link").c_str()), 0);
    const auto link = served.lookup(1, "link");
    EXPECT_NE(link, entry.nodeid);
    const auto again = served.call(FUSE_LOOKUP, 1, {name("link")}).record<fuse_entry_out>();
    EXPECT_EQ(again.nodeid, link);
    EXPECT_TRUE(S_ISLNK(again.attr.mode));
}

TEST(ServeNames, CreationTimeComesFromTheHost) {
    ServedDirectory served;
    writeFile(served.root() / "file", "");
    struct statx host {};
    ASSERT_EQ(::statx(AT_FDCWD, (served.root() / "file").c_str(), 0, STATX_BTIME, &host), 0);
    const auto attr = served.attributes(served.lookup(1, "file"));
    if ((host.stx_mask & STATX_BTIME) == 0) {
        GTEST_SKIP() << "the host file system keeps no creation times";
    }
    EXPECT_EQ(attr.crtime, host.stx_btime.tv_sec);
    EXPECT_EQ(attr.crtimensec, static_cast<std::int32_t>(host.stx_btime.tv_nsec));
}

TEST(ServeNames, MakeRemoveAndReadLinks) {
    ServedDirectory served;
    const auto directory = served.makeDirectory(1, "dir", 0750);
    EXPECT_TRUE(std::filesystem::is_directory(served.root() / "dir"));
    EXPECT_EQ(served.attributes(directory).mode & 07777, 0750u & ~static_cast<unsigned>(::umask(::umask(0))));

    const auto fifo = served.call(FUSE_MKNOD, directory, {record(fuse_mknod_in{S_IFIFO | 0644, 0, 0, 0}), name("fifo")});
    ASSERT_EQ(fifo.error, 0);
    EXPECT_TRUE(S_ISFIFO(fifo.record<fuse_entry_out>().attr.mode));
    // A mode without type bits makes a regular file.
    const auto plain = served.call(FUSE_MKNOD, directory, {record(fuse_mknod_in{0644, 0, 0, 0}), name("plain")});
    EXPECT_TRUE(S_ISREG(plain.record<fuse_entry_out>().attr.mode));
    // Device nodes are never made.
    EXPECT_EQ(served.call(FUSE_MKNOD, directory, {record(fuse_mknod_in{S_IFBLK | 0666, 0x801, 0, 0}), name("disk")}).error, EPERM);
    EXPECT_FALSE(std::filesystem::exists(served.root() / "dir" / "disk"));

    const auto link = served.call(FUSE_SYMLINK, directory, {name("link"), name("../../outside/secret")});
    ASSERT_EQ(link.error, 0);
    const auto linkNode = link.record<fuse_entry_out>().nodeid;
    EXPECT_EQ(served.call(FUSE_READLINK, linkNode).text(), "../../outside/secret");
    EXPECT_EQ(served.call(FUSE_READLINK, directory).error, EINVAL);

    EXPECT_EQ(served.call(FUSE_MKDIR, 1, {record(fuse_mkdir_in{0755, 0}), name("dir")}).error, EEXIST);
    EXPECT_EQ(served.call(FUSE_RMDIR, 1, {name("dir")}).error, ENOTEMPTY);
    for (const auto* entry : {"fifo", "plain", "link"}) {
        EXPECT_EQ(served.call(FUSE_UNLINK, directory, {name(entry)}).error, 0) << entry;
    }
    EXPECT_EQ(served.call(FUSE_UNLINK, 1, {name("dir")}).error, EISDIR);
    EXPECT_EQ(served.call(FUSE_RMDIR, 1, {name("dir")}).error, 0);
    EXPECT_FALSE(std::filesystem::exists(served.root() / "dir"));
    // The removed directory's node still answers until it is forgotten.
    EXPECT_EQ(served.attributes(directory).nlink, 0u);
}

TEST(ServeNames, RenameFlags) {
    ServedDirectory served;
    writeFile(served.root() / "a", "A");
    writeFile(served.root() / "b", "B");
    const auto directory = served.makeDirectory(1, "dir");
    auto rename = [&](const char* from, std::uint64_t to, const char* target, std::uint32_t flags) {
        return served.call(FUSE_RENAME, 1, {record(fuse_rename_in{to, flags, 0}), name(from), name(target)}).error;
    };
    // 4: fails when the destination exists.
    EXPECT_EQ(rename("a", 1, "b", 4), EEXIST);
    EXPECT_EQ(rename("a", directory, "a2", 4), 0);
    EXPECT_EQ(contentsOf(served.root() / "dir" / "a2"), "A");
    // 2: exchanges the two names' nodes.
    writeFile(served.root() / "c", "C");
    EXPECT_EQ(rename("b", 1, "c", 2), 0);
    EXPECT_EQ(contentsOf(served.root() / "b"), "C");
    EXPECT_EQ(contentsOf(served.root() / "c"), "B");
    EXPECT_EQ(rename("b", 1, "missing", 2), ENOENT);
    // 0: replaces the destination.
    EXPECT_EQ(rename("b", 1, "c", 0), 0);
    EXPECT_EQ(contentsOf(served.root() / "c"), "C");
    EXPECT_FALSE(std::filesystem::exists(served.root() / "b"));
    EXPECT_EQ(rename("c", 1, "d", 1), EINVAL);
    EXPECT_EQ(rename("c", 999, "d", 0), ENOENT);
}

TEST(ServeNames, HardLinksShareOneNode) {
    ServedDirectory served;
    const auto [node, handle] = served.create(1, "first");
    const auto link = served.call(FUSE_LINK, 1, {record(fuse_link_in{node}), name("second")});
    ASSERT_EQ(link.error, 0);
    const auto entry = link.record<fuse_entry_out>();
    EXPECT_EQ(entry.nodeid, node);
    EXPECT_EQ(entry.attr.nlink, 2u);
    EXPECT_EQ(served.lookup(1, "second"), node);

    // A link made on the host is the same node too.
    ASSERT_EQ(::link((served.root() / "first").c_str(), (served.root() / "third").c_str()), 0);
    EXPECT_EQ(served.lookup(1, "third"), node);

    // Bytes written through one name are read at once through another.
    const auto other = served.open(served.lookup(1, "third"), 0);
    EXPECT_EQ(served.write(handle, 0, bytesOf("shared")), 6u);
    EXPECT_EQ(textOf(served.read(other, 0, 100)), "shared");

    const auto directory = served.makeDirectory(1, "dir");
    EXPECT_EQ(served.call(FUSE_LINK, 1, {record(fuse_link_in{directory}), name("dir2")}).error, EPERM);
    EXPECT_EQ(served.call(FUSE_LINK, 1, {record(fuse_link_in{node}), name("first")}).error, EEXIST);
}

TEST(ServeNames, ForgetTakesReferencesBack) {
    // One worker answers in order, so a request after a forget sees it done.
    ServedDirectory served(true, {.workers = 1});
    writeFile(served.root() / "file", "");
    const auto node = served.lookup(1, "file");
    EXPECT_EQ(served.lookup(1, "file"), node);
    EXPECT_EQ(served.fileSystem().nodes().references(node), 2u);

    served.forget(node, 1);
    EXPECT_EQ(served.attributes(node).ino, node);
    EXPECT_EQ(served.fileSystem().nodes().references(node), 1u);

    served.forget(node, 1);
    EXPECT_EQ(served.call(FUSE_GETATTR, node, {record(fuse_getattr_in{})}).error, ENOENT);
    EXPECT_EQ(served.fileSystem().nodes().count(), 1u);
    // A new lookup makes the node again, with the id its inode had: the
    // peer's listings report inode numbers from lookups it forgets at once.
    // Forgetting more than is held, or an unknown node, drops what there is.
    const auto again = served.lookup(1, "file");
    EXPECT_EQ(again, node);
    served.forget(again, 10);
    served.forget(12345, 1);
    // The root is never dropped.
    served.forget(1, 100);
    EXPECT_EQ(served.attributes(1).ino, 1u);
    EXPECT_EQ(served.fileSystem().nodes().count(), 1u);
}

TEST(ServeData, CreateWriteReadAndRelease) {
    ServedDirectory served;
    const auto [node, handle] = served.create(1, "file", 0600);
    struct stat host {};
    ASSERT_EQ(::stat((served.root() / "file").c_str(), &host), 0);
    EXPECT_EQ(host.st_mode & 07777, 0600u);
    EXPECT_EQ(served.call(FUSE_CREATE, 1, {record(fuse_create_in{0xA02, 0644, 0, 0}), name("file")}).error, EEXIST);

    Bytes big(3 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<std::byte>(i * 7);
    }
    for (std::size_t offset = 0; offset < big.size(); offset += 1 << 20) {
        EXPECT_EQ(served.write(handle, offset, Bytes(big.begin() + offset, big.begin() + offset + (1 << 20))), 1u << 20);
    }
    const auto reader = served.open(node, 0);
    Bytes back;
    for (std::size_t offset = 0;; offset += 1 << 20) {
        const auto chunk = served.read(reader, offset, 1 << 20);
        back.insert(back.end(), chunk.begin(), chunk.end());
        if (chunk.size() < 1u << 20) {
            break;
        }
    }
    EXPECT_EQ(back, big);
    // A read of bytes the host's page cache no longer holds is no quick
    // answer: it waits for the disk, and reads the same bytes. Where the
    // file system cannot tell, no read is answered without waiting.
    const bool tells = readsWithoutWaiting(served.root() / "file");
    // Pages the host could not drop may still be read at once.
    const bool someAnsweredAtOnce = tells && dropCachedPages(served.root() / "file");
    fuse_read_in second{};
    second.fh = reader;
    second.offset = 1 << 20;
    second.size = 1 << 20;
    fuse_in_header header{};
    header.opcode = FUSE_READ.rawValue;
    header.nodeid = node;
    const auto body = std::as_bytes(std::span(&second, 1));
    if (!someAnsweredAtOnce) {
        EXPECT_FALSE(served.fileSystem().handleWithoutWaiting(header, body));
    }
    EXPECT_EQ(served.read(reader, second.offset, second.size), Bytes(big.begin() + (1 << 20), big.begin() + (2 << 20)));
    const auto atOnce = served.fileSystem().handleWithoutWaiting(header, body);
    if (tells) {
        ASSERT_TRUE(atOnce) << "the bytes just read are held";
        EXPECT_EQ(atOnce->payload, Bytes(big.begin() + (1 << 20), big.begin() + (2 << 20)));
    } else {
        EXPECT_FALSE(atOnce);
    }
    // A read past the end is empty; larger reads than the largest I/O are cut.
    EXPECT_TRUE(served.read(reader, big.size() + 10, 100).empty());
    EXPECT_EQ(served.read(reader, 0, 8 << 20).size(), 1u << 20);

    // Writing through a read-only handle fails; released handles are gone.
    fuse_write_in in{};
    in.fh = reader;
    in.size = 1;
    EXPECT_EQ(served.call(FUSE_WRITE, node, {record(in), bytes(std::string("x"))}).error, EBADF);
    EXPECT_EQ(served.call(FUSE_RELEASE, node, {record(fuse_release_in{reader, 0, 0, 0})}).error, 0);
    EXPECT_EQ(served.call(FUSE_RELEASE, node, {record(fuse_release_in{reader, 0, 0, 0})}).error, EBADF);
    fuse_read_in read{};
    read.fh = reader;
    read.size = 10;
    EXPECT_EQ(served.call(FUSE_READ, node, {record(read)}).error, EBADF);
    EXPECT_EQ(served.call(FUSE_FSYNC, node, {record(fuse_fsync_in{handle, 1, 0})}).error, 0);
    EXPECT_EQ(served.call(FUSE_FSYNC, node, {record(fuse_fsync_in{reader, 0, 0})}).error, EBADF);
}

TEST(ServeData, ACreationWithoutExclusionOpensAnExistingFileAndNothingElse) {
    ServedDirectory served;
    writeFile(served.root() / "file", "kept");
    ASSERT_EQ(::mkfifo((served.root() / "fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(served.root() / "directory");
    const auto open = [&](const std::string& entry, std::uint32_t flags = 0x202) {
        return served.call(FUSE_CREATE, 1, {record(fuse_create_in{flags, 0644, 0, 0}), name(entry)});
    };
    const auto existing = open("file");
    ASSERT_EQ(existing.error, 0);
    EXPECT_EQ(existing.record<fuse_entry_out>().nodeid, served.lookup(1, "file"));
    EXPECT_EQ(textOf(served.read(existing.record<fuse_open_out>(sizeof(fuse_entry_out)).fh, 0, 100)), "kept");
    // Another type of node is refused, a FIFO without a writer at once
    // (an open of it for reading would wait for one).
    EXPECT_EQ(open("fifo").error, EEXIST);
    EXPECT_EQ(open("fifo", 0x200).error, EEXIST);
    EXPECT_EQ(open("directory").error, EISDIR);
    // The exclusive form refuses all three.
    for (const auto* entry : {"file", "fifo", "directory"}) {
        EXPECT_EQ(served.call(FUSE_CREATE, 1, {record(fuse_create_in{0xA02, 0644, 0, 0}), name(entry)}).error, EEXIST)
            << entry;
    }
}

TEST(ServeData, OpenFlags) {
    ServedDirectory served;
    writeFile(served.root() / "file", "0123456789");
    const auto node = served.lookup(1, "file");
    // Append (0x8) writes at the end whatever the offset.
    const auto appender = served.open(node, 0x1 | 0x8);
    EXPECT_EQ(served.write(appender, 0, bytesOf("ab")), 2u);
    EXPECT_EQ(contentsOf(served.root() / "file"), "0123456789ab");
    // Truncate (0x400) empties the file.
    served.open(node, 0x2 | 0x400);
    EXPECT_EQ(contentsOf(served.root() / "file"), "");
    EXPECT_EQ(served.call(FUSE_OPEN, node, {record(fuse_open_in{3, 0})}).error, EINVAL);

    const auto directory = served.makeDirectory(1, "dir");
    EXPECT_EQ(served.call(FUSE_OPEN, directory, {record(fuse_open_in{1, 0})}).error, EISDIR);
    EXPECT_EQ(served.call(FUSE_OPENDIR, node, {record(fuse_open_in{})}).error, ENOTDIR);
    ASSERT_EQ(::mkfifo((served.root() / "fifo").c_str(), 0644), 0);
    EXPECT_EQ(served.call(FUSE_OPEN, served.lookup(1, "fifo"), {record(fuse_open_in{0, 0})}).error, EPERM);
}

TEST(ServeData, SetAttributes) {
    ServedDirectory served;
    writeFile(served.root() / "file", "0123456789");
    const auto node = served.lookup(1, "file");
    const auto handle = served.open(node, 2);

    fuse_setattr_in in{};
    in.valid = FATTR_MODE | FATTR_SIZE | FATTR_ATIME | FATTR_MTIME | FATTR_FH | FATTR_CRTIME | FATTR_FLAGS;
    in.fh = handle;
    in.mode = 0640;
    in.size = 4;
    in.atime = 1000;
    in.atimensec = 5;
    in.mtime = 2000;
    in.mtimensec = 7;
    const auto reply = served.call(FUSE_SETATTR, node, {record(in)});
    ASSERT_EQ(reply.error, 0);
    const auto attr = reply.record<fuse_attr_out>().attr;
    EXPECT_EQ(attr.mode, S_IFREG | 0640u);
    EXPECT_EQ(attr.size, 4u);
    EXPECT_EQ(attr.atime, 1000);
    EXPECT_EQ(attr.atimensec, 5);
    EXPECT_EQ(attr.mtime, 2000);
    EXPECT_EQ(contentsOf(served.root() / "file"), "0123");

    // Without a handle the size still changes; owners change too.
    fuse_setattr_in size{};
    size.valid = FATTR_SIZE | FATTR_UID | FATTR_GID;
    size.size = 1;
    size.uid = ::geteuid();
    size.gid = ::getegid();
    EXPECT_EQ(served.call(FUSE_SETATTR, node, {record(size)}).record<fuse_attr_out>().attr.size, 1u);

    const auto directory = served.makeDirectory(1, "dir");
    EXPECT_EQ(served.call(FUSE_SETATTR, directory, {record(size)}).error, EISDIR);
    EXPECT_EQ(served.call(FUSE_SETATTR, node, {bytes(std::string("short"))}).error, EINVAL);
}

TEST(ServeData, AccessChecks) {
    ServedDirectory served;
    writeFile(served.root() / "file", "");
    const auto node = served.lookup(1, "file");
    EXPECT_EQ(served.call(FUSE_ACCESS, node, {record(fuse_access_in{4 | 2, 0})}).error, 0);
    // The extended bits above the classic three are ignored.
    EXPECT_EQ(served.call(FUSE_ACCESS, node, {record(fuse_access_in{0x200000 | 4, 0})}).error, 0);
    // Nobody may execute a file without an execute bit, root included.
    EXPECT_EQ(served.call(FUSE_ACCESS, node, {record(fuse_access_in{1, 0})}).error, EACCES);
}

TEST(ServeData, ExtendedAttributes) {
    ServedDirectory served;
    writeFile(served.root() / "file", "");
    const auto node = served.lookup(1, "file");
    auto set = [&](const std::string& key, const std::string& value, std::uint32_t flags) {
        fuse_setxattr_in in{static_cast<std::uint32_t>(value.size()), flags, 0, 0};
        return served.call(FUSE_SETXATTR, node, {record(in), name(key), bytes(value)}).error;
    };
    ASSERT_EQ(set("user.colour", "blue", 0), 0);
    EXPECT_EQ(set("user.colour", "red", 2), EEXIST);  // create only
    EXPECT_EQ(set("user.size", "x", 4), ENODATA);      // replace only
    EXPECT_EQ(set("user.colour", "green", 4), 0);
    EXPECT_EQ(set("user.empty", "", 0), 0);

    // Two phases: the size, then the value.
    const auto size = served.call(FUSE_GETXATTR, node, {record(fuse_getxattr_in{}), name("user.colour")});
    EXPECT_EQ(size.record<fuse_getxattr_out>().size, 5u);
    const auto value = served.call(FUSE_GETXATTR, node, {record(fuse_getxattr_in{5, 0, 0, 0}), name("user.colour")});
    EXPECT_EQ(value.text(), "green");
    EXPECT_EQ(served.call(FUSE_GETXATTR, node, {record(fuse_getxattr_in{2, 0, 0, 0}), name("user.colour")}).error, ERANGE);
    EXPECT_EQ(served.call(FUSE_GETXATTR, node, {record(fuse_getxattr_in{}), name("user.missing")}).error, ENODATA);

    const auto listSize = served.call(FUSE_LISTXATTR, node, {record(fuse_getxattr_in{})}).record<fuse_getxattr_out>().size;
    const auto list = served.call(FUSE_LISTXATTR, node, {record(fuse_getxattr_in{listSize, 0, 0, 0})});
    EXPECT_EQ(list.payload.size(), listSize);
    EXPECT_NE(list.text().find(std::string("user.colour\0", 12)), std::string::npos);
    EXPECT_NE(list.text().find(std::string("user.empty\0", 11)), std::string::npos);

    EXPECT_EQ(served.call(FUSE_REMOVEXATTR, node, {name("user.colour")}).error, 0);
    EXPECT_EQ(served.call(FUSE_REMOVEXATTR, node, {name("user.colour")}).error, ENODATA);
    char buffer[8];
    EXPECT_LT(::getxattr((served.root() / "file").c_str(), "user.colour", buffer, sizeof buffer), 0);

    // A value whose length differs from its record's, or a position, is refused.
    fuse_setxattr_in wrong{10, 0, 0, 0};
    EXPECT_EQ(served.call(FUSE_SETXATTR, node, {record(wrong), name("user.x"), bytes(std::string("abc"))}).error, EINVAL);
    fuse_setxattr_in positioned{1, 0, 4, 0};
    EXPECT_EQ(served.call(FUSE_SETXATTR, node, {record(positioned), name("user.x"), bytes(std::string("a"))}).error, EINVAL);
}

}  // namespace
}  // namespace Serve::Testing
