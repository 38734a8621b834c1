// vornex-serve as a program: its command line, and the road of a mount with
// the real daemon, broker, mount.vornex and module program (root,
// /dev/fuse and loop devices; elsewhere those tests skip and say why),
// where operations through the mount give what they give directly.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>

#include "DirectoryOperations.h"
#include "ServedMount.h"
#include "Platform/CodeSigning/ExecutableSections.h"
#include "Platform/CodeSigning/Identity.h"
#include "Platform/Foundation/PropertyList.h"
#include "tests/FSModule/FSModule/MountRoad.h"
#include "tests/support/FuseFileSystem.h"

namespace ServeTests {
namespace {

/// A scratch directory of its own.
struct Scratch {
    fs::path path;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "vornex-serve-args.XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Scratch() { fs::remove_all(path); }
};

TEST(ServeProgram, CarriesTheApplicationIdentity) {
    // The daemon's authorised clients and the module's hand-over listener
    // admit the product application.
    const int fd = ::open(VORNEX_SERVE, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto identity = CodeSigning::Identity::ofExecutable(fd);
    const auto information = CodeSigning::readPropertyListSection(fd, CodeSigning::informationPropertyListSection);
    ::close(fd);
    EXPECT_EQ(identity.teamIdentifier, "4RWN7XQ2PL");
    EXPECT_EQ(identity.signingIdentifier, "com.orvane.vornex.app");
    ASSERT_TRUE(information.has_value());
    EXPECT_EQ(Foundation::PropertyListValue::parse(*information)["CFBundleIdentifier"].string(), "com.orvane.vornex.app");
}

TEST(ServeProgram, ArgumentErrorsAreClearAndMakeNothing) {
    Scratch scratch;
    const fs::path source = scratch.path / "source";
    const fs::path mountPoint = scratch.path / "mnt";
    fs::create_directory(source);
    fs::create_directory(mountPoint);
    std::ofstream(scratch.path / "file") << "x";
    fs::create_directory_symlink(source, scratch.path / "link");
    const std::string tooLong = "/" + std::string(5000, 'a');
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{}, "SOURCE and MOUNTPOINT are both needed"},
        {{source.string()}, "SOURCE and MOUNTPOINT are both needed"},
        {{source.string(), mountPoint.string(), "extra"}, "too many arguments"},
        {{"source", mountPoint.string()}, "SOURCE 'source' is not an absolute path"},
        {{(scratch.path / "missing").string(), mountPoint.string()}, "No such file or directory"},
        {{(scratch.path / "file").string(), mountPoint.string()}, "is not a directory"},
        {{(scratch.path / "link").string(), mountPoint.string()}, "is a symbolic link"},
        {{(scratch.path / "link/").string(), mountPoint.string()}, "is a symbolic link"},
        {{tooLong, mountPoint.string()}, "SOURCE is longer than"},
        {{source.string(), "mnt"}, "MOUNTPOINT 'mnt' is not an absolute path"},
        {{source.string(), (scratch.path / "link").string()}, "MOUNTPOINT '" + (scratch.path / "link").string() + "' is a symbolic link"},
        {{source.string(), (scratch.path / "link//").string()}, "MOUNTPOINT '" + (scratch.path / "link//").string() + "' is a symbolic link"},
        {{"--bogus", source.string(), mountPoint.string()}, "unknown option '--bogus'"},
        {{source.string(), mountPoint.string(), "-o"}, "option -o needs a value"},
        {{"-o", "ro,,x", source.string(), mountPoint.string()}, "hold an empty option"},
        {{"-o", "a b", source.string(), mountPoint.string()}, "hold a space or a control character"},
        {{"--exec", "", source.string(), mountPoint.string()}, "the command of --exec is empty"},
        {{"--mount-helper", "mount.vornex", source.string(), mountPoint.string()}, "is not an executable given by its absolute path"},
        {{"--give-back-after", "0", source.string(), mountPoint.string()}, "from 1 to 10000, not '0'"},
        {{"--give-back-after", "10001", source.string(), mountPoint.string()}, "from 1 to 10000, not '10001'"},
        {{"--give-back-after", "1s", source.string(), mountPoint.string()}, "from 1 to 10000, not '1s'"},
        {{"--give-back-after", "-5", source.string(), mountPoint.string()}, "from 1 to 10000, not '-5'"},
        {{source.string(), mountPoint.string(), "--give-back-after"}, "option --give-back-after needs a value"},
    };
    for (const auto& [arguments, message] : cases) {
        const fs::path log = scratch.path / "log";
        fs::remove(log);
        SCOPED_TRACE(testing::PrintToString(arguments));
        // No services exist here: a program that went past its checks would
        // fail differently (and slowly).
        EXPECT_EQ(ZKFSModule::Testing::run(VORNEX_SERVE, arguments, log,
                                           {std::string(XPC::serviceDirectoryVariable) + "=" + scratch.path.string()}),
                  2);
        const auto output = readText(log);
        EXPECT_NE(output.find(message), std::string::npos) << output;
        EXPECT_NE(output.find("usage: vornex-serve"), std::string::npos);
    }
    EXPECT_FALSE(isMounted(mountPoint));
    EXPECT_TRUE(fs::is_empty(mountPoint));
}

/// The road's fixture under this file's suite name.
class ServeProgramMount : public ServedMount {};

// A road whose broker gives a party up after 2 seconds, for the tests that
// wait for that bound.
class ServeProgramBoundMount : public ServeProgramMount {
protected:
    ServeProgramBoundMount() { rendezvousTimeout_ = std::chrono::seconds(2); }
};

TEST_F(ServeProgramMount, ServesADirectoryUntilInterrupted) {
    const fs::path source = road_->scratch() / "source";
    ASSERT_NO_FATAL_FAILURE(serve(source));

    // The statistics travel from the host directory through the module and
    // the kernel.
    struct statvfs mounted {}, host {};
    ASSERT_EQ(::statvfs(mountPoint_.c_str(), &mounted), 0) << std::strerror(errno);
    ASSERT_EQ(::statvfs(source.c_str(), &host), 0);
    EXPECT_EQ(mounted.f_blocks * mounted.f_frsize, host.f_blocks * host.f_frsize);
    EXPECT_EQ(mounted.f_files, host.f_files);

    signalLeavingNothing(SIGINT);
    EXPECT_NE(readText(road_->log()).find("vornex-serve: serving '" + source.string() + "'"), std::string::npos);
}

TEST_F(ServeProgramMount, EveryOperationGivesWhatItGivesDirectlyAndLandsInTheSource) {
    // Each operation starts from a directory prepared alike in the source and
    // in a plain reference directory beside it, and runs through the mount
    // and directly in the reference.
    const fs::path source = road_->scratch() / "source";
    const fs::path reference = road_->scratch() / "reference";
    fs::create_directory(source);
    fs::create_directory(reference);
    const auto operations = directoryOperations();
    for (const auto& operation : operations) {
        for (const fs::path& root : {source, reference}) {
            fs::create_directory(root / operation.name);
            operation.prepare(root / operation.name);
        }
    }
    ASSERT_NO_FATAL_FAILURE(serve(source));
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.name);
        const std::string served = operation.run(mountPoint_ / operation.name);
        const std::string direct = operation.run(reference / operation.name);
        EXPECT_EQ(served, direct);
        EXPECT_EQ(readFile(source / operation.name / "file"),
                  readFile(reference / operation.name / "file"));
        EXPECT_EQ(joined(listNames(source / operation.name)),
                  joined(listNames(reference / operation.name)));
    }
    unmountLeavingNothing();
}

/// A directory entry as listed: name and inode number.
using Listed = std::pair<std::string, ino_t>;

/// The entries of `directory` in the order listed.
std::vector<Listed> listing(const fs::path& directory) {
    std::vector<Listed> entries;
    DIR* stream = ::opendir(directory.c_str());
    if (stream == nullptr) {
        ADD_FAILURE() << "opendir " << directory << ": " << std::strerror(errno);
        return entries;
    }
    while (const dirent* entry = ::readdir(stream)) {
        entries.emplace_back(entry->d_name, entry->d_ino);
    }
    ::closedir(stream);
    return entries;
}

ino_t inodeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

TEST_F(ServeProgramMount, ListingsGiveEachEntryTheInodeStatGives) {
    const fs::path source = road_->scratch() / "source";
    fs::create_directories(source / "sub" / "deeper");
    fs::create_directories(source / "other" / "moved");
    std::ofstream(source / "sub" / "file") << "x";
    ASSERT_NO_FATAL_FAILURE(serve(source));
    // A directory moved through the mount names its new parent.
    fs::rename(mountPoint_ / "other" / "moved", mountPoint_ / "sub" / "moved");

    struct Case {
        fs::path directory;
        fs::path parent;  // the root's is the root
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {mountPoint_, mountPoint_, {".", "..", "other", "sub"}},
        {mountPoint_ / "sub", mountPoint_, {".", "..", "deeper", "file", "moved"}},
        {mountPoint_ / "sub" / "deeper", mountPoint_ / "sub", {".", ".."}},
        {mountPoint_ / "sub" / "moved", mountPoint_ / "sub", {".", ".."}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.directory);
        const auto entries = listing(each.directory);
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[0], Listed(".", inodeOf(each.directory)));
        EXPECT_EQ(entries[1], Listed("..", inodeOf(each.parent)));
        std::vector<std::string> names;
        for (const auto& entry : entries) {
            names.push_back(entry.first);
            // Also an entry the kernel never looked up before the listing,
            // which the listing looked up and gave back at once.
            if (entry.first != "." && entry.first != "..") {
                EXPECT_EQ(entry.second, inodeOf(each.directory / entry.first)) << entry.first;
            }
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, each.names);
    }
    unmountLeavingNothing();
}

TEST_F(ServeProgramMount, AListingResumesAtEveryPositionItGave) {
    // More entries than one kernel request holds, so that the listing takes
    // several, and a position after each entry, the dots included.
    const fs::path source = road_->scratch() / "source";
    fs::create_directories(source / "many");
    std::vector<std::string> expected{".", ".."};
    for (int i = 0; i < 300; ++i) {
        const std::string name = "entry-with-a-longish-name-" + std::to_string(i);
        std::ofstream(source / "many" / name) << i;
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_NO_FATAL_FAILURE(serve(source));

    DIR* stream = ::opendir((mountPoint_ / "many").c_str());
    ASSERT_NE(stream, nullptr) << std::strerror(errno);
    std::vector<std::string> names;
    std::vector<long> positions{::telldir(stream)};  // positions[i]: where names[i] is read
    while (const dirent* entry = ::readdir(stream)) {
        names.push_back(entry->d_name);
        positions.push_back(::telldir(stream));
    }
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, expected) << "every entry once";
    // Back to a few positions, from the end to the start: the listing goes
    // on from each with the entry that followed it.
    for (std::size_t i = names.size(); i-- > 0;) {
        if (i > 4 && i % 37 != 0 && i != names.size() - 1) {
            continue;
        }
        SCOPED_TRACE(i);
        ::seekdir(stream, positions[i]);
        const dirent* entry = ::readdir(stream);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(names[i], entry->d_name);
    }
    ::seekdir(stream, positions.back());
    EXPECT_EQ(::readdir(stream), nullptr) << "the end stays the end";
    ::rewinddir(stream);
    const dirent* first = ::readdir(stream);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->d_name, ".");
    ::closedir(stream);
    unmountLeavingNothing();
}

TEST_F(ServeProgramMount, AFileChangedInTheSourceReadsChangedOnceItsAttributesAreAskedAgain) {
    // Attributes expire at once: the kernel asks for them at every open and
    // read, and what it cached of the file must go when they show a change.
    const fs::path source = road_->scratch() / "source";
    fs::create_directory(source);
    const std::string first(10000, 'a');
    writeFile(source / "file", first);
    ASSERT_NO_FATAL_FAILURE(serve(source, {"-o", "attr_timeout=0"}));
    EXPECT_EQ(readFile(mountPoint_ / "file"), first);
    EXPECT_EQ(readFile(mountPoint_ / "file"), first);  // from the kernel's cache, as a rule
    // The same size (only the modification time tells), longer, shorter.
    // Each change moves the time a second on: a coarse clock could give
    // two quick writes the same time, which no cache keyed on it can see.
    for (const std::string& contents : {std::string(first.size(), 'b'), std::string(20000, 'c'), std::string("d")}) {
        const auto before = fs::last_write_time(source / "file");
        writeFile(source / "file", contents);
        fs::last_write_time(source / "file", before + std::chrono::seconds(1));
        EXPECT_EQ(readFile(mountPoint_ / "file"), contents) << contents.size() << " bytes";
    }
    unmountLeavingNothing();
}

TEST_F(ServeProgramMount, UnmountingEndsServing) {
    ASSERT_NO_FATAL_FAILURE(serve(road_->scratch() / "source", {"-o", "nosuid,attr_timeout=2"}));
    unmountLeavingNothing();
}

TEST_F(ServeProgramBoundMount, AFailedMountIsUndone) {
    // A stand-in mount helper that fails at once: the module never comes, so
    // the broker finds no endpoint; the device goes back to the daemon.
    const fs::path helper = failingMountHelper("echo \"stand-in helper: $*\"", 3);
    const fs::path source = road_->scratch() / "source";
    fs::create_directory(source);
    start({}, source.string(), {}, helper.string());
    EXPECT_EQ(serve_->wait(), 1);
    const auto log = readText(road_->log());
    EXPECT_NE(log.find("stand-in helper: " + road_->devicePath("disk")), std::string::npos) << log;
    EXPECT_NE(log.find("vornex-serve: the mount helper failed with status 3"), std::string::npos) << log;
    EXPECT_FALSE(isMounted(mountPoint_));
    EXPECT_TRUE(devicesGivenBack());
}

TEST_F(ServeProgramMount, ExecServesThroughTheGivenCommand) {
    // The in-memory test file system serves the volume on the socket it is
    // given; its statistics show through the mount.
    start({"--exec", std::string(FUSE_PROCESS) + " --serve-fd {fd}"}, "memory");
    ASSERT_TRUE(eventually([&] { return isMounted(mountPoint_); })) << readText(road_->log());
    struct statvfs mounted {};
    ASSERT_EQ(::statvfs(mountPoint_.c_str(), &mounted), 0) << std::strerror(errno);
    const auto expected = Vornex::Testing::FuseFileSystem::defaultStatistics();
    EXPECT_EQ(mounted.f_blocks, expected.blocks);
    EXPECT_EQ(mounted.f_files, expected.files);

    signalLeavingNothing(SIGTERM);
    const auto log = readText(road_->log());
    EXPECT_NE(log.find("request 26 0"), std::string::npos) << log;  // FUSE_INIT reached the command
}

}  // namespace
}  // namespace ServeTests
