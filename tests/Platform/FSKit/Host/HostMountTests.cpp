// The host serving the in-memory test file system on a real kernel mount
// (root and /dev/fuse needed), driven with ordinary system calls.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MemoryFileSystem.h"
#include "Platform/FSKit/Host/Host.h"
#include "Platform/FSKit/Host/KernelSession.h"
#include "Platform/Logging/CapturingSink.h"
#include "tests/support/Eventually.h"
#include "tests/support/MountTable.h"

namespace {

namespace fs = std::filesystem;
using FSKitHostTests::MemoryFileSystem;
using VornexTest::eventually;
using VornexTest::isMounted;

std::optional<std::string> fuseUnavailable() {
    if (::geteuid() != 0) {
        return "needs root to mount";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return "needs /dev/fuse";
    }
    return std::nullopt;
}

class HostMount : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto reason = fuseUnavailable()) {
            GTEST_SKIP() << *reason;
        }
        std::string pattern = (fs::temp_directory_path() / "vornex-host.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
        mountPoint_ = scratch_ / "mnt";
        fs::create_directory(mountPoint_);
        std::ofstream(scratch_ / "device") << "image";
        const int descriptor = ::open((scratch_ / "device").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        resource_ = FSKit::FSBlockDeviceResource::overFile(descriptor, {"disk7", 512, 0});
        ::close(descriptor);
    }

    void TearDown() override {
        if (host_) {
            stop();
        }
        if (!scratch_.empty()) {
            if (isMounted(mountPoint_)) {
                ::umount2(mountPoint_.c_str(), MNT_DETACH);
            }
            fs::remove_all(scratch_);
        }
    }

    void start(std::vector<std::string> options = {}) {
        FSKit::Host::CommandLine line{"/dev/disk7", mountPoint_.string(), {}};
        for (const auto& option : options) {
            ASSERT_FALSE(line.options.add(option).has_value());
        }
        host_ = std::make_unique<FSKit::Host::Host>(fileSystem_, resource_, line);
        host_->start();
        served_ = std::async(std::launch::async, [this] { return host_->serve(); });
        ASSERT_TRUE(isMounted(mountPoint_));
    }

    // Stops the host and waits for its teardown.
    bool stop() {
        host_->stop();
        const bool clean = served_.get();
        host_.reset();
        return clean;
    }

    fs::path path(const std::string& name) const { return mountPoint_ / name; }

    std::shared_ptr<MemoryFileSystem> fileSystem_ = std::make_shared<MemoryFileSystem>();
    std::shared_ptr<FSKit::FSBlockDeviceResource> resource_;
    fs::path scratch_;
    fs::path mountPoint_;
    std::unique_ptr<FSKit::Host::Host> host_;
    std::future<bool> served_;
};

void writeFile(const fs::path& file, const std::string& contents) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << contents;
}

std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(HostMount, FilesDirectoriesAndLinksBehaveAsOnAnyFileSystem) {
    start();
    // Create, write, read back (more than one request's worth), append, truncate.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 31 + i / 4096);
    }
    writeFile(path("big"), big);
    EXPECT_EQ(readFile(path("big")), big);
    EXPECT_EQ(fs::file_size(path("big")), big.size());
    std::ofstream(path("big"), std::ios::app) << "tail";
    EXPECT_EQ(fs::file_size(path("big")), big.size() + 4);
    // The kernel writes up to the module's I/O size (1 MiB) at a time and
    // never reads more (its read-ahead window may keep reads smaller).
    const auto [longestRead, longestWrite] = fileSystem_->volume()->longestReadAndWrite();
    EXPECT_EQ(longestWrite, 1024u * 1024u);
    EXPECT_GT(longestRead, 0u);
    EXPECT_LE(longestRead, 1024u * 1024u);
    fs::resize_file(path("big"), 10);
    EXPECT_EQ(readFile(path("big")), big.substr(0, 10));

    // Directories; rmdir of a full one.
    fs::create_directory(path("dir"));
    writeFile(path("dir/inside"), "x");
    EXPECT_TRUE(fs::is_directory(path("dir")));
    EXPECT_EQ(::rmdir(path("dir").c_str()), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    fs::remove(path("dir/inside"));
    EXPECT_EQ(::rmdir(path("dir").c_str()), 0);

    // Rename to a free name and over an existing file.
    writeFile(path("a"), "first");
    writeFile(path("b"), "second");
    fs::rename(path("a"), path("c"));
    EXPECT_FALSE(fs::exists(path("a")));
    EXPECT_EQ(readFile(path("c")), "first");
    fs::rename(path("c"), path("b"));
    EXPECT_EQ(readFile(path("b")), "first");
    EXPECT_FALSE(fs::exists(path("c")));

    // Hard link: one node, two names.
    fs::create_hard_link(path("b"), path("b2"));
    EXPECT_EQ(fs::hard_link_count(path("b")), 2u);
    std::ofstream(path("b2"), std::ios::app) << "+";
    EXPECT_EQ(readFile(path("b")), "first+");

    // Symbolic link and FIFO.
    fs::create_symlink("b", path("link"));
    EXPECT_EQ(fs::read_symlink(path("link")), "b");
    EXPECT_EQ(readFile(path("link")), "first+");
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(fs::is_fifo(path("fifo")));

    // Modes, owners and times.
    fs::permissions(path("b"), fs::perms(0640));
    EXPECT_EQ(fs::status(path("b")).permissions(), fs::perms(0640));
    ASSERT_EQ(::chown(path("b").c_str(), 1234, 5678), 0);
    struct stat status {};
    ASSERT_EQ(::stat(path("b").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
    const timespec times[2] = {{1000, 0}, {2000, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("b").c_str(), times, 0), 0);
    ASSERT_EQ(::stat(path("b").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtim.tv_sec, 2000);
    EXPECT_EQ(status.st_mtim.tv_nsec, 500);

    EXPECT_TRUE(fileSystem_->volume()->contractErrors().empty());
}

TEST_F(HostMount, RenameFlagsAreHonoured) {
    start();
    writeFile(path("from"), "1");
    writeFile(path("to"), "2");
    // The kernel has not seen "hidden" yet when the volume already has it,
    // so the host itself must refuse the no-replace rename.
    EXPECT_EQ(::renameat2(AT_FDCWD, path("from").c_str(), AT_FDCWD, path("to").c_str(), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(::renameat2(AT_FDCWD, path("from").c_str(), AT_FDCWD, path("to").c_str(), RENAME_EXCHANGE), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::renameat2(AT_FDCWD, path("from").c_str(), AT_FDCWD, path("free").c_str(), RENAME_NOREPLACE), 0);
    EXPECT_EQ(readFile(path("free")), "1");
}

TEST_F(HostMount, ExtendedAttributesStatisticsAndSync) {
    start();
    writeFile(path("f"), "data");
    const std::string value = "some value";
    ASSERT_EQ(::setxattr(path("f").c_str(), "user.one", value.data(), value.size(), 0), 0);
    EXPECT_EQ(::setxattr(path("f").c_str(), "user.one", "x", 1, XATTR_CREATE), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(::setxattr(path("f").c_str(), "user.two", "x", 1, XATTR_REPLACE), -1);
    EXPECT_EQ(errno, ENODATA);
    // The size-0 probe, then the value; too small a buffer is ERANGE.
    EXPECT_EQ(::getxattr(path("f").c_str(), "user.one", nullptr, 0), static_cast<ssize_t>(value.size()));
    char buffer[64];
    ASSERT_EQ(::getxattr(path("f").c_str(), "user.one", buffer, sizeof buffer), static_cast<ssize_t>(value.size()));
    EXPECT_EQ(std::string(buffer, value.size()), value);
    EXPECT_EQ(::getxattr(path("f").c_str(), "user.one", buffer, 2), -1);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(::setxattr(path("f").c_str(), "user.two", "y", 1, 0), 0);
    const ssize_t listed = ::listxattr(path("f").c_str(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, listed > 0 ? listed : 0), std::string("user.one\0user.two\0", 18));
    ASSERT_EQ(::removexattr(path("f").c_str(), "user.one"), 0);
    EXPECT_EQ(::getxattr(path("f").c_str(), "user.one", nullptr, 0), -1);
    EXPECT_EQ(errno, ENODATA);

    struct statvfs statistics {};
    ASSERT_EQ(::statvfs(mountPoint_.c_str(), &statistics), 0);
    EXPECT_EQ(statistics.f_bsize, 4096u);
    EXPECT_EQ(statistics.f_blocks, 1000u);
    EXPECT_EQ(statistics.f_bavail, 600u);
    EXPECT_EQ(statistics.f_files, 500u);
    EXPECT_EQ(statistics.f_namemax, 255u);

    const int file = ::open(path("f").c_str(), O_RDWR);
    ASSERT_GE(file, 0);
    EXPECT_EQ(::fsync(file), 0);
    EXPECT_EQ(::fdatasync(file), 0);
    ::close(file);
    const auto events = fileSystem_->volume()->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "synchronize"), 2);
}

TEST_F(HostMount, AnErrorOfThePOSIXDomainAnswersItsCodeAndAnyOtherEIOWithALogLine) {
    Logging::CapturingSink log;
    Logging::setPrivateDataEnabled(true);  // the error's text is private data
    start();
    const struct {
        const char* name;
        FSKit::Error error;
        int answered;
        const char* logged;  // none for an error the kernel gets as it is
    } cases[] = {
        {"denied", FSKit::fs_errorForPOSIXError(EACCES), EACCES, nullptr},
        {"too-long", FSKit::fs_errorForPOSIXError(ENAMETOOLONG), ENAMETOOLONG, nullptr},
        {"module", FSKit::Error("ZKFSModule.Volume.VError", 3), EIO,
         "lookupItem failed: Error Domain=ZKFSModule.Volume.VError Code=3"},
        // No errno of the POSIX domain: 0 would answer the kernel "done" with
        // no entry, and a number beyond the errno range is no error to it.
        {"posix-zero", FSKit::Error(FSKit::Error::posixDomain, 0), EIO,
         "lookupItem failed: Error Domain=NSPOSIXErrorDomain Code=0"},
        {"posix-beyond", FSKit::Error(FSKit::Error::posixDomain, 5000), EIO,
         "lookupItem failed: Error Domain=NSPOSIXErrorDomain Code=5000"},
        {"posix-negative", FSKit::Error(FSKit::Error::posixDomain, -2), EIO,
         "lookupItem failed: Error Domain=NSPOSIXErrorDomain Code=-2"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        fileSystem_->volume()->failLookupsOf(each.name, each.error);
        struct stat status {};
        EXPECT_EQ(::stat(path(each.name).c_str(), &status), -1);
        EXPECT_EQ(errno, each.answered) << std::strerror(errno);
        if (each.logged) {
            EXPECT_TRUE(log.contains(Logging::Level::error, each.logged));
        }
    }
    EXPECT_FALSE(log.contains(Logging::Level::error, "lookupItem failed: Error Domain=NSPOSIXErrorDomain Code=13"));
    Logging::setPrivateDataEnabled(false);
    // The host goes on serving.
    writeFile(path("after"), "still here");
    EXPECT_EQ(readFile(path("after")), "still here");
}

TEST_F(HostMount, ListsAFullLargeDirectory) {
    start();
    fs::create_directory(path("many"));
    std::set<std::string> made;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "entry-with-a-longish-name-" + std::to_string(i);
        writeFile(path("many/" + name), "");
        made.insert(name);
    }
    std::set<std::string> listed;
    for (const auto& entry : fs::directory_iterator(path("many"))) {
        EXPECT_TRUE(listed.insert(entry.path().filename()).second) << "listed twice: " << entry.path();
    }
    EXPECT_EQ(listed, made);
}

TEST_F(HostMount, OpenModesOfOtherOpensAreKeptAtClose) {
    start();
    writeFile(path("f"), "x");
    const int reader = ::open(path("f").c_str(), O_RDONLY);
    const int writer = ::open(path("f").c_str(), O_WRONLY);
    ASSERT_GE(reader, 0);
    ASSERT_GE(writer, 0);
    auto volume = fileSystem_->volume();
    EXPECT_EQ(volume->openModesOf("f"), 3u);
    ::close(writer);
    // The kernel's release is asynchronous to close(2).
    EXPECT_TRUE(eventually([&] { return volume->openModesOf("f") == 1u; }));
    ::close(reader);
    EXPECT_TRUE(eventually([&] { return volume->openModesOf("f") == 0u; }));
    EXPECT_TRUE(volume->contractErrors().empty());
}

TEST_F(HostMount, TheKernelMountNamesTheDeviceAndTypeAndChecksPermissionsItself) {
    const struct {
        std::vector<std::string> options;
        std::vector<std::string> present, absent;
    } cases[] = {
        {{}, {"rw", "default_permissions"}, {"allow_other", "noexec"}},
        {{"allow_other,ro,noexec"}, {"ro", "noexec", "default_permissions", "allow_other"}, {"rw"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(::testing::PrintToString(each.options));
        fileSystem_ = std::make_shared<MemoryFileSystem>();
        ASSERT_NO_FATAL_FAILURE(start(each.options));
        const auto mount = VornexTest::mountAt(mountPoint_);
        ASSERT_TRUE(mount);
        EXPECT_EQ(mount->device, "/dev/disk7");
        EXPECT_EQ(mount->type, "fuse.vornex");
        const std::string& options = mount->options;
        std::set<std::string> words;
        for (std::size_t start = 0; start <= options.size();) {
            const auto comma = std::min(options.find(',', start), options.size());
            words.insert(options.substr(start, comma - start));
            start = comma + 1;
        }
        for (const auto& word : each.present) {
            EXPECT_TRUE(words.contains(word)) << word << " in " << options;
        }
        for (const auto& word : each.absent) {
            EXPECT_FALSE(words.contains(word)) << word << " in " << options;
        }
        EXPECT_TRUE(stop());
    }
}

TEST_F(HostMount, LookupsAndCreationsThatCarryAttributesAreAnsweredWithoutAskingForThem) {
    // Names are looked up again on every use; attributes stay valid.
    start({"entry_timeout=0", "attr_timeout=60"});
    auto volume = fileSystem_->volume();
    volume->answerItemsWithAttributes();
    const int file = ::open(path("file").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0640);
    ASSERT_GE(file, 0);
    ::close(file);
    ASSERT_EQ(::mkdir(path("dir").c_str(), 0750), 0);
    ASSERT_EQ(::mknod(path("fifo").c_str(), S_IFIFO | 0600, 0), 0);
    ASSERT_EQ(::symlink("file", path("link").c_str()), 0);
    struct stat status {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::lstat(path("file").c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }
    ASSERT_EQ(::lstat(path("dir").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    ASSERT_EQ(::lstat(path("link").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(::unlink(path("fifo").c_str()), 0);
    fs::rename(path("file"), path("moved"));
    EXPECT_EQ(volume->attributeCallsBeyondRoot(), 0u);
    EXPECT_TRUE(volume->contractErrors().empty());
}

TEST_F(HostMount, RemovalsTakeTheItemTheKernelResolvedWithoutLookingItUpAgain) {
    // The kernel keeps every name resolved for the whole take, unless another
    // program drops the machine's caches meanwhile: then a removal looks its
    // name up again, and the test takes its measure again in a fresh
    // directory. One quiet take is what shows removals need no lookup.
    start({"entry_timeout=60"});
    auto volume = fileSystem_->volume();
    int take = 0;
    const auto removesWithoutLookups = [&] {
        const std::string base = "take" + std::to_string(take++) + "/";
        fs::create_directory(path(base));
        const auto at = [&](const std::string& name) { return path(base + name); };
        for (const char* name : {"plain", "moved", "over", "target", "linked", "again"}) {
            writeFile(at(name), name);
        }
        EXPECT_EQ(::link(at("linked").c_str(), at("second").c_str()), 0);
        fs::create_directory(at("dir"));
        fs::rename(at("moved"), at("dir/renamed"));
        fs::rename(at("over"), at("target"));  // replaces the item "target" named
        EXPECT_EQ(::unlink(at("again").c_str()), 0);
        writeFile(at("again"), "new");  // the name now stands for another item
        EXPECT_EQ(readFile(at("target")), "over");

        // Each removal must reach the volume with the item the name stands
        // for now (the volume refuses another with ENOENT), and without a
        // lookup.
        const std::vector<std::pair<std::string, int (*)(const char*)>> removals{
            {"plain", ::unlink}, {"dir/renamed", ::unlink}, {"target", ::unlink}, {"linked", ::unlink},
            {"again", ::unlink}, {"dir", ::rmdir}};
        bool quiet = true;
        for (const auto& [name, remove] : removals) {
            SCOPED_TRACE(name);
            const std::uint64_t before = volume->lookups();
            EXPECT_EQ(remove(at(name).c_str()), 0) << std::strerror(errno);
            quiet = quiet && volume->lookups() == before;
        }
        EXPECT_EQ(readFile(at("second")), "linked");
        EXPECT_EQ(::unlink(at("second").c_str()), 0);
        EXPECT_TRUE(fs::is_empty(path(base)));
        fs::remove(path(base));
        return quiet;
    };
    EXPECT_TRUE(eventually(removesWithoutLookups));
    EXPECT_TRUE(fs::is_empty(mountPoint_));
    EXPECT_TRUE(volume->contractErrors().empty());
}

TEST_F(HostMount, ACreatedFileIsOpenedAtTheVolumeOnlyWhenItIsReadOrWritten) {
    start();
    auto volume = fileSystem_->volume();
    // Created and closed: no open, and no close of what was never opened.
    int file = ::open(path("empty").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::close(file), 0);
    EXPECT_EQ(volume->opens(), 0u);

    // Written and read through the handle of its creation: opened once, with
    // the creation's modes, and closed with the handle.
    file = ::open(path("data").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    EXPECT_EQ(::pwrite(file, "first", 5, 0), 5);
    EXPECT_EQ(::pwrite(file, "second", 6, 5), 6);
    char back[11] = {};
    EXPECT_EQ(::pread(file, back, sizeof back, 0), 11);
    EXPECT_EQ(std::string(back, sizeof back), "firstsecond");
    EXPECT_EQ(volume->opens(), 1u);
    EXPECT_EQ(volume->openModesOf("data"), 3u);
    ASSERT_EQ(::close(file), 0);
    // The kernel's release is asynchronous to close(2).
    EXPECT_TRUE(eventually([&] { return volume->openModesOf("data") == 0u; }));

    // Another open of the file opens the creation's handle first: the volume
    // keeps the first open's handle for all of them, and the creation's may
    // read what one for writing only could not.
    file = ::open(path("shared").c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    const int writer = ::open(path("shared").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(::write(writer, "abc", 3), 3);
    ASSERT_EQ(::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED), 0);
    EXPECT_EQ(::pread(file, back, 3, 0), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
    ::close(writer);
    ::close(file);
    EXPECT_TRUE(eventually([&] { return volume->openModesOf("shared") == 0u; }));

    // An open the volume refuses fails the write that needed it; the next
    // write opens again.
    file = ::open(path("refused").c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    volume->failOpensWith(EACCES);
    EXPECT_EQ(::write(file, "x", 1), -1);
    EXPECT_EQ(errno, EACCES);
    volume->failOpensWith(0);
    EXPECT_EQ(::write(file, "x", 1), 1);
    EXPECT_EQ(volume->openModesOf("refused"), 2u);
    ASSERT_EQ(::close(file), 0);
    EXPECT_TRUE(eventually([&] { return volume->openModesOf("refused") == 0u; }));
    EXPECT_EQ(readFile(path("refused")), "x");
    EXPECT_TRUE(volume->contractErrors().empty());
}

TEST_F(HostMount, AFileIsReadFromTheKernelsCacheAcrossOpensUntilItsAttributesShowAChange) {
    // Attributes expire at once: every open and read asks for them again,
    // so a change behind the host shows at the next one.
    start({"attr_timeout=0"});
    auto volume = fileSystem_->volume();
    // Whether opening `name` again and reading it all reached the volume.
    // Another program dropping the machine's caches between two opens also
    // makes the second read reach it: one quiet pair is what shows the
    // kernel kept the pages across the open.
    const auto readsAgain = [&](const std::string& name, const std::string& expected) {
        return !eventually([&] {
            EXPECT_EQ(readFile(path(name)), expected);
            const std::uint64_t before = volume->reads();
            EXPECT_EQ(readFile(path(name)), expected);
            return volume->reads() == before;
        });
    };
    const std::string first(3 * 4096 + 100, 'a');  // whole pages and a part of one
    writeFile(path("file"), first);
    EXPECT_FALSE(readsAgain("file", first));

    // Changes the kernel can only learn from the attributes: new contents
    // of the same size (a new modification time), longer, shorter.
    const std::string changes[] = {std::string(first.size(), 'b'), std::string(5 * 4096, 'c'), "d"};
    for (const std::string& contents : changes) {
        ASSERT_TRUE(volume->replaceBehind("file", contents));
        EXPECT_EQ(readFile(path("file")), contents) << contents.size() << " bytes";
        EXPECT_FALSE(readsAgain("file", contents)) << contents.size() << " bytes";
    }

    // A descriptor held open across the change reads the new contents too.
    const int file = ::open(path("file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    char back[8] = {};
    EXPECT_EQ(::pread(file, back, sizeof back, 0), 1);
    ASSERT_TRUE(volume->replaceBehind("file", "efg"));
    EXPECT_EQ(::pread(file, back, sizeof back, 0), 3);
    EXPECT_EQ(std::string(back, 3), "efg");
    ::close(file);
    EXPECT_TRUE(volume->contractErrors().empty());
}

TEST_F(HostMount, DotDotOfAListedDirectoryIsTheParentTheKernelKnowsWithoutAskingTheVolume) {
    // Names and attributes stay valid, so the kernel asks for neither.
    start({"entry_timeout=60", "attr_timeout=60"});
    auto volume = fileSystem_->volume();
    fs::create_directories(path("a/b"));
    fs::create_directory(path("c"));
    fs::rename(path("a/b"), path("c/b"));
    // The move changed the attributes of both: the kernel fetches them now.
    struct stat parent {}, moved {};
    ASSERT_EQ(::stat(path("c").c_str(), &parent), 0);
    ASSERT_EQ(::stat(path("c/b").c_str(), &moved), 0);
    const std::uint64_t before = volume->attributeCallsBeyondRoot();
    DIR* stream = ::opendir(path("c/b").c_str());
    ASSERT_NE(stream, nullptr);
    std::map<std::string, ino_t> listed;
    while (const dirent* entry = ::readdir(stream)) {
        listed[entry->d_name] = entry->d_ino;
    }
    ::closedir(stream);
    EXPECT_EQ(listed[".."], parent.st_ino);
    EXPECT_EQ(volume->attributeCallsBeyondRoot(), before);
}

TEST_F(HostMount, ForgottenItemsAreReclaimedOnceAndTheRestAtUnmount) {
    start();
    for (int i = 0; i < 20; ++i) {
        writeFile(path("file" + std::to_string(i)), "x");
    }
    auto volume = fileSystem_->volume();
    // Held, or already let go of: another program may drop the machine's
    // caches at any time.
    EXPECT_GE(volume->itemsHandedOut() + volume->reclaims(), 21u);
    // Dropping the kernel's caches makes it forget the items it holds.
    std::ofstream("/proc/sys/vm/drop_caches") << "2";
    EXPECT_TRUE(eventually([&] { return volume->reclaims() >= 20; })) << volume->reclaims();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(readFile(path("file" + std::to_string(i))), "x");
    }
    EXPECT_TRUE(stop());
    EXPECT_FALSE(isMounted(mountPoint_));
    // Only the root is still handed out; every other item was reclaimed once.
    EXPECT_EQ(volume->itemsHandedOut(), 1u);
    EXPECT_TRUE(volume->contractErrors().empty());
    EXPECT_EQ(volume->events(), (std::vector<std::string>{"mount", "activate", "unmount", "deactivate"}));
    EXPECT_EQ(fileSystem_->events(), (std::vector<std::string>{"probe", "load", "unload"}));
}

TEST_F(HostMount, AListingWithAttributesHandsTheKernelEachEntryAsALookupWould) {
    fileSystem_ = std::make_shared<MemoryFileSystem>(false, true);
    // Names and attributes stay valid while the test looks at them, however
    // slowly it runs: a lookup below is one the listing did not spare.
    start({"entry_timeout=60", "attr_timeout=60"});
    auto volume = fileSystem_->volume();
    volume->answerItemsWithAttributes();
    constexpr int kEntries = 2000;
    fs::create_directory(path("many"));
    fs::create_directory(path("many/sub"));
    ASSERT_EQ(::symlink("target", path("many/link").c_str()), 0);
    for (int i = 0; i < kEntries; ++i) {
        writeFile(path("many/entry-" + std::to_string(i)), std::string(static_cast<std::size_t>(i % 7), 'x'));
    }
    // ls -l: the listing, then each entry's status, which the listing
    // already gave the kernel: no lookup per entry. Each take starts with
    // the kernel holding none of the entries. Another program dropping the
    // machine's caches between the listing and the statuses makes the
    // kernel look the names up again: one quiet take is what shows the
    // listing spared them.
    const auto listsWithoutLookups = [&] {
        std::ofstream("/proc/sys/vm/drop_caches") << "2";
        if (!eventually([&] { return volume->itemsHandedOut() <= 2; })) {
            ADD_FAILURE() << "the kernel still holds " << volume->itemsHandedOut() << " items";
            return true;
        }
        const std::uint64_t lookupsBefore = volume->lookups();
        struct Listed {
            ino_t inode;
            unsigned char type;
        };
        std::map<std::string, Listed> listed;
        DIR* stream = ::opendir(path("many").c_str());
        if (stream == nullptr) {
            ADD_FAILURE() << "opendir: " << std::strerror(errno);
            return true;
        }
        while (const dirent* entry = ::readdir(stream)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                EXPECT_TRUE(listed.emplace(name, Listed{entry->d_ino, entry->d_type}).second) << name;
            }
        }
        ::closedir(stream);
        EXPECT_EQ(listed.size(), kEntries + 2u);  // and "sub", "link"
        for (const auto& [name, entry] : listed) {
            struct stat status {};
            EXPECT_EQ(::lstat(path("many/" + name).c_str(), &status), 0) << name;
            EXPECT_EQ(status.st_ino, entry.inode) << name;
            EXPECT_EQ(IFTODT(status.st_mode), entry.type) << name;
            if (name.starts_with("entry-")) {
                EXPECT_EQ(status.st_size, std::stoi(name.substr(6)) % 7) << name;
            }
        }
        return volume->lookups() - lookupsBefore < kEntries / 10u;
    };
    EXPECT_TRUE(eventually(listsWithoutLookups));

    // Every entry the listing handed over is held once per time the kernel
    // counted it: when the kernel lets go, each is reclaimed once, and the
    // names still resolve afterwards.
    std::ofstream("/proc/sys/vm/drop_caches") << "2";
    EXPECT_TRUE(eventually([&] { return volume->itemsHandedOut() <= 2; })) << volume->itemsHandedOut();
    EXPECT_EQ(readFile(path("many/entry-6")), "xxxxxx");
    EXPECT_TRUE(stop());
    EXPECT_EQ(volume->itemsHandedOut(), 1u);
    EXPECT_TRUE(volume->contractErrors().empty()) << volume->contractErrors().front();
}

TEST_F(HostMount, ARequestAnsweredLateDoesNotHoldUpOthers) {
    start();
    writeFile(path("slow"), "held");
    writeFile(path("quick"), "x");
    auto volume = fileSystem_->volume();
    volume->holdReadsOf("slow");
    // The kernel drops the pages it holds of "slow" (and of nothing else:
    // the machine's whole cache would cost every other program, and a sync
    // of the machine waits for all of its disks), so the read must reach
    // the volume.
    const int file = ::open(path("slow").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0) << std::strerror(errno);
    EXPECT_EQ(::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(file);
    auto slowRead = std::async(std::launch::async, [&] { return readFile(path("slow")); });
    ASSERT_TRUE(eventually([&] { return volume->heldReads() > 0; }));
    struct stat status {};
    EXPECT_EQ(::stat(path("quick").c_str(), &status), 0);
    EXPECT_EQ(readFile(path("quick")), "x");
    volume->releaseHeldReads();
    EXPECT_EQ(slowRead.get(), "held");
}

TEST_F(HostMount, UnmountByTheKernelEndsTheHostCleanly) {
    start();
    writeFile(path("f"), "x");
    ASSERT_EQ(::umount2(mountPoint_.c_str(), 0), 0);
    EXPECT_TRUE(served_.get());
    host_.reset();
    EXPECT_FALSE(isMounted(mountPoint_));
    EXPECT_EQ(fileSystem_->volume()->events(),
              (std::vector<std::string>{"mount", "activate", "unmount", "deactivate"}));
    EXPECT_EQ(fileSystem_->volume()->itemsHandedOut(), 1u);
}

TEST_F(HostMount, AFailingKernelMountUndoesTheVolume) {
    fs::remove(mountPoint_);
    FSKit::Host::CommandLine line{"/dev/disk7", mountPoint_.string(), {}};
    FSKit::Host::Host host(fileSystem_, resource_, line);
    EXPECT_THROW(host.start(), FSKit::Host::HostError);
    EXPECT_EQ(fileSystem_->volume()->events(),
              (std::vector<std::string>{"mount", "activate", "unmount", "deactivate"}));
    EXPECT_EQ(fileSystem_->events(), (std::vector<std::string>{"probe", "load", "unload"}));
}

TEST(HostLoad, AFailingLoadThrowsAndMountsNothing) {
    auto fileSystem = std::make_shared<MemoryFileSystem>(true);
    char name[] = "/tmp/vornex-host-device.XXXXXX";
    const int descriptor = ::mkstemp(name);
    ASSERT_GE(descriptor, 0);
    auto resource = FSKit::FSBlockDeviceResource::overFile(descriptor, {"disk7", 512, 0});
    ::close(descriptor);
    ::unlink(name);
    FSKit::Host::Host host(fileSystem, resource, {"/dev/disk7", "/nonexistent", {}});
    try {
        host.start();
        ADD_FAILURE() << "started";
    } catch (const FSKit::Host::HostError& error) {
        EXPECT_STREQ(error.what(), "cannot load /dev/disk7: Input/output error");
    }
    EXPECT_EQ(fileSystem->events(), (std::vector<std::string>{"probe", "load"}));
}

}  // namespace
