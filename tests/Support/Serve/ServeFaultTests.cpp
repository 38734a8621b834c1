// Faults on the road of a mount through vornex-serve: FUSE sides that stop
// reading, die or answer badly, a module program that dies, services that
// are missing. Each ends in a usable state with nothing left: no mount, no
// device, no module program.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "ServedMount.h"
#include "tests/support/Mailbox.h"

namespace ServeTests {
namespace {

using Vornex::Testing::Mailbox;

/// How a call through the mount ended: 0, or its errno.
using Ended = Mailbox<int>;

class ServeFaults : public ServedMount {
protected:
    /// The log holds `text`, within the suite's patience.
    bool logged(const std::string& text) {
        return eventually([&] { return readText(road_->log()).find(text) != std::string::npos; });
    }

    /// The module program serving the mount (it becomes this process's child
    /// once mount.vornex has left it), or 0.
    pid_t moduleProgram() {
        std::vector<pid_t> found;
        eventually([&] { return !(found = road_->rememberModules()).empty(); });
        return found.size() == 1 ? found[0] : 0;
    }

public:
    /// vornex-serve on a new directory `name` of the scratch directory.
    void startOn(const std::string& name) {
        const fs::path source = road_->scratch() / name;
        fs::create_directories(source);
        start({}, source.string());
    }
    /// vornex-serve's exit status, within the suite's patience.
    std::optional<int> serveStatus() { return serve_->wait(XPC::Testing::patience); }
    pid_t servePid() const { return serve_->pid(); }
    bool logHas(const std::string& text) { return readText(road_->log()).find(text) != std::string::npos; }
    std::string logText() { return readText(road_->log()); }
    /// No mount, no image, no loop device, no module program.
    bool nothingMountedOrAttached() { return !isMounted(mountPoint_) && devicesGivenBack() && noModuleLeft(); }

protected:
    /// umount -f: the kernel ends every call waiting for the volume.
    void forceUnmount() { ::umount2(mountPoint_.c_str(), MNT_FORCE); }

    /// Nothing is left of the mount: vornex-serve ended, nothing mounted, the
    /// device given back, no module program.
    void expectNothingLeft() {
        EXPECT_TRUE(serve_->wait(XPC::Testing::patience).has_value()) << "vornex-serve still runs";
        EXPECT_TRUE(eventually([&] { return !isMounted(mountPoint_); }));
        EXPECT_TRUE(devicesGivenBack());
        EXPECT_TRUE(noModuleLeft());
    }
};

TEST_F(ServeFaults, AForcedUnmountEndsAVolumeWhoseFuseSideStoppedReadingDuringAWrite) {
    // The FUSE side stays alive but stops reading its socket at the first
    // FUSE_WRITE, with most of the request still to come: the module's write
    // stays blocked until the volume ends.
    start({"--exec", std::string(HOSTILE_FUSE) + " {fd} stall-at-write"}, "hostile");
    ASSERT_TRUE(eventually([&] { return isMounted(mountPoint_); })) << readText(road_->log());
    auto written = std::make_shared<Ended>();
    std::thread writer([written, path = mountPoint_ / "big"] {
        const int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (file < 0) {
            written->put(errno);
            return;
        }
        const std::vector<char> bytes(std::size_t{64} << 20, 'x');
        const ssize_t count = ::write(file, bytes.data(), bytes.size());
        const int error = count < 0 ? errno : 0;
        ::close(file);
        written->put(error);
    });
    ASSERT_TRUE(logged("stalled")) << readText(road_->log());

    forceUnmount();
    const auto error = written->take(std::chrono::seconds(5));
    if (!error) {
        writer.detach();
        FAIL() << "the write still waits";
    }
    writer.join();
    EXPECT_NE(*error, 0);
    // The host gives up on the unanswered write and deactivates without the
    // FUSE side; the device goes back.
    expectNothingLeft();
    EXPECT_NE(readText(road_->log()).find("deactivating the volume without it"), std::string::npos);
}

/// Repeats `round` on `path` until it fails; its errno then.
int untilFailure(const fs::path& path, const std::function<int(const fs::path&)>& round,
                 std::atomic<int>& rounds) {
    for (;;) {
        if (const int error = round(path); error != 0) {
            return error;
        }
        ++rounds;
    }
}

/// Reads all of `path`, opened anew (an open drops the cached pages, so every
/// round reaches the FUSE side): 0, or the errno.
int readWhole(const fs::path& path) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return errno;
    }
    std::vector<char> buffer(std::size_t{4} << 20);
    ssize_t count;
    while ((count = ::read(file, buffer.data(), buffer.size())) > 0) {
    }
    const int error = count < 0 ? errno : 0;
    ::close(file);
    return error;
}

/// Lists all of directory `path`: 0, or the errno.
int listWhole(const fs::path& path) {
    DIR* directory = ::opendir(path.c_str());
    if (directory == nullptr) {
        return errno;
    }
    errno = 0;
    while (::readdir(directory) != nullptr) {
    }
    const int error = errno;
    ::closedir(directory);
    return error;
}

TEST_F(ServeFaults, AKilledFuseSideFailsTheWaitingCallsAndTheMountCanBeUnmounted) {
    // vornex-serve, the FUSE side, is killed while the calls come one after
    // another: a large read, and a listing of a large directory.
    const struct {
        const char* name;
        const char* target;
        int (*round)(const fs::path&);
    } cases[] = {{"a large read", "big", readWhole}, {"a listing", "many", listWhole}};
    const fs::path source = road_->scratch() / "source";
    fs::create_directory(source);
    {
        std::ofstream big(source / "big");
    }
    fs::resize_file(source / "big", std::size_t{64} << 20);
    fs::create_directory(source / "many");
    for (int i = 0; i < 2000; ++i) {
        std::ofstream(source / "many" / ("entry-" + std::to_string(i)));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(source);
        const pid_t module = moduleProgram();
        ASSERT_NE(module, 0);
        auto ended = std::make_shared<Ended>();
        auto rounds = std::make_shared<std::atomic<int>>(0);
        std::thread caller([ended, rounds, path = mountPoint_ / c.target, round = c.round] {
            ended->put(untilFailure(path, round, *rounds));
        });
        // A test that fails below leaves the caller to end with the mount
        // (it holds only what it shares) instead of aborting the program
        // with the mount and the road's processes left behind.
        const struct Detach {
            std::thread& thread;
            ~Detach() {
                if (thread.joinable()) {
                    thread.detach();
                }
            }
        } detachOnFailure{caller};
        EXPECT_TRUE(eventually([&] { return *rounds > 0; })) << "no round of the calls ended";
        ASSERT_EQ(::kill(serve_->pid(), SIGKILL), 0);
        EXPECT_EQ(serve_->wait(XPC::Testing::patience), std::optional(-1));
        const auto error = ended->take(std::chrono::seconds(5));
        if (!error) {
            FAIL() << "the call still waits";
        }
        caller.join();
        EXPECT_TRUE(*error == EIO || *error == ENOTCONN) << std::strerror(*error);
        // The module program is still there, and ends with the mount.
        EXPECT_EQ(::kill(module, 0), 0);
        ASSERT_EQ(road_->unmount(mountPoint_), 0) << readText(road_->log());
        EXPECT_TRUE(road_->modulesEndedCleanly());
        EXPECT_TRUE(devicesGivenBack());
    }
}

TEST_F(ServeFaults, AKilledModuleProgramEndsTheFuseSideAndTheDeadMountCanBeUnmounted) {
    const fs::path source = road_->scratch() / "source";
    fs::create_directory(source);
    std::ofstream(source / "file") << "bytes";
    // A killed module never gives its device back: vornex-serve does, once
    // it has waited for the module (1 s here instead of the usual 10).
    serve(source, {"--give-back-after", "1000"});
    const pid_t module = moduleProgram();
    ASSERT_NE(module, 0);
    ASSERT_EQ(::kill(module, SIGKILL), 0);
    ASSERT_EQ(::waitpid(module, nullptr, 0), module);
    // Calls fail at once: nobody serves the kernel's connection any more
    // (ENOTCONN), or vornex-serve saw the end first and the dead mount is
    // already gone, leaving the empty mount point (ENOENT).
    struct stat attributes {};
    EXPECT_NE(::stat((mountPoint_ / "file").c_str(), &attributes), 0);
    const int error = errno;
    EXPECT_TRUE(error == ENOTCONN || error == ENOENT) << std::strerror(error);
    // vornex-serve notices the end of its socket and cleans up: the dead
    // mount is unmounted and the device given back.
    const auto status = serve_->wait(XPC::Testing::patience);
    ASSERT_TRUE(status.has_value()) << "vornex-serve still runs";
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(logged("the connection to the file-system module ended abnormally"));
    EXPECT_TRUE(logged("the file-system module did not give " + road_->devicePath("disk")));
    EXPECT_FALSE(isMounted(mountPoint_));
    EXPECT_TRUE(devicesGivenBack()) << readText(road_->log());
}

TEST_F(ServeFaults, UnmountingWhileFilesAreOpenOrAListingRunsWaitsForThem) {
    const fs::path source = road_->scratch() / "source";
    fs::create_directory(source);
    std::ofstream(source / "file") << "bytes";
    for (int i = 0; i < 500; ++i) {
        std::ofstream(source / ("entry-" + std::to_string(i)));
    }
    serve(source);
    const int file = ::open((mountPoint_ / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    DIR* listing = ::opendir(mountPoint_.c_str());
    ASSERT_NE(listing, nullptr);
    // Names but "." and "..", which the kernel's listing does not carry.
    const auto named = [](const dirent* entry) {
        return entry != nullptr && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
    };
    const dirent* first = ::readdir(listing);  // the listing has begun
    ASSERT_NE(first, nullptr);
    int listed = named(first) ? 1 : 0;

    // Busy: umount refuses, and the volume goes on serving.
    EXPECT_NE(road_->unmount(mountPoint_), 0);
    EXPECT_TRUE(isMounted(mountPoint_));
    char bytes[8] = {};
    EXPECT_EQ(::pread(file, bytes, sizeof bytes, 0), 5);
    // Detached, it ends once the last of them lets go.
    EXPECT_EQ(ZKFSModule::Testing::run("/bin/umount", {"-l", mountPoint_.string()}, road_->log()), 0);
    EXPECT_FALSE(isMounted(mountPoint_));
    while (const dirent* entry = ::readdir(listing)) {
        listed += named(entry) ? 1 : 0;
    }
    EXPECT_EQ(listed, 500 + 1);
    EXPECT_EQ(::pread(file, bytes, sizeof bytes, 0), 5);
    EXPECT_EQ(std::string(bytes, 5), "bytes");
    EXPECT_EQ(serve_->wait(std::chrono::milliseconds(0)), std::nullopt) << "the volume ended while in use";
    ::closedir(listing);
    ::close(file);
    const auto status = serve_->wait(XPC::Testing::patience);
    ASSERT_TRUE(status.has_value()) << "vornex-serve still runs";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(road_->modulesEndedCleanly());
    EXPECT_TRUE(devicesGivenBack());
}

TEST_F(ServeFaults, AFuseSideAnsweringBadlyLeavesEveryCallEndingAndTheMountUsable) {
    // After the mount, the FUSE side answers in turn properly, with an
    // unknown error number, half its payload, 64 KiB too much, out of order,
    // twice or never. Each call ends with a value or an error; a call whose
    // answer never comes (or waits behind one) ends with the forced unmount.
    start({"--exec", std::string(HOSTILE_FUSE) + " {fd} chaos"}, "hostile");
    ASSERT_TRUE(eventually([&] { return isMounted(mountPoint_); })) << readText(road_->log());
    const pid_t module = moduleProgram();
    ASSERT_NE(module, 0);
    const fs::path root = mountPoint_;
    const std::vector<std::function<int()>> calls = {
        [root] { struct stat s {}; return ::stat(root.c_str(), &s) == 0 ? 0 : errno; },
        [root] { return listWhole(root); },
        [root] {
            const int file = ::open((root / "new").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
            if (file < 0) {
                return errno;
            }
            const std::vector<char> bytes(256 * 1024, 'b');
            int error = ::write(file, bytes.data(), bytes.size()) < 0 ? errno : 0;
            std::vector<char> back(bytes.size());
            if (error == 0 && ::pread(file, back.data(), back.size(), 0) < 0) {
                error = errno;
            }
            ::close(file);
            return error;
        },
        [root] { return ::mkdir((root / "directory").c_str(), 0755) == 0 ? 0 : errno; },
        [root] { struct statvfs s {}; return ::statvfs(root.c_str(), &s) == 0 ? 0 : errno; },
        [root] { char value[64]; return ::getxattr(root.c_str(), "user.x", value, sizeof value) >= 0 ? 0 : errno; },
        [root] { return ::setxattr(root.c_str(), "user.x", "v", 1, 0) == 0 ? 0 : errno; },
        [root] { return ::rename((root / "new").c_str(), (root / "renamed").c_str()) == 0 ? 0 : errno; },
        [root] { return ::unlink((root / "renamed").c_str()) == 0 ? 0 : errno; },
        [root] { char target[64]; return ::readlink((root / "new").c_str(), target, sizeof target) >= 0 ? 0 : errno; },
    };
    // Three rounds of every call, each call in a thread of its own.
    auto ended = std::make_shared<Ended>();
    std::vector<std::thread> callers;
    for (int round = 0; round < 3; ++round) {
        for (const auto& call : calls) {
            callers.emplace_back([ended, call] { ended->put(call()); });
        }
    }
    // Those whose answers come end on their own; the rest with the forced
    // unmount. The module program stays up meanwhile.
    std::size_t count = 0;
    while (count < callers.size() && ended->take(std::chrono::seconds(3))) {
        ++count;
    }
    EXPECT_EQ(::kill(module, 0), 0) << "the module program died";
    forceUnmount();
    while (count < callers.size() && ended->take(std::chrono::seconds(5))) {
        ++count;
    }
    EXPECT_EQ(count, callers.size()) << "calls still wait after a forced unmount";
    for (auto& caller : callers) {
        if (count == callers.size()) {
            caller.join();
        } else {
            caller.detach();
        }
    }
    // umount of what is left works; the device goes back.
    ZKFSModule::Testing::run("/bin/umount", {mountPoint_.string()}, road_->log());
    EXPECT_TRUE(road_->modulesEndedCleanly()) << readText(road_->log());
    expectNothingLeft();
}

/// vornex-serve (`pid`) holds a socket: it has reached the first service
/// of a mount, the device daemon.
bool holdsASocket(pid_t pid) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry.path(), unreadable).string().starts_with("socket:")) {
            return true;
        }
    }
    return false;
}

/// A service of the road (the device daemon or the broker) that goes away
/// before or during a mount, and what vornex-serve says then.
struct MissingService {
    const char* name;
    pid_t (ZKFSModule::Testing::MountRoad::*pid)() const;
    /// When the service, stopped from the start so that it does nothing for
    /// the mount, is killed; none: it is killed before the mount starts.
    std::function<bool(ServeFaults&)> killedWhen;
    const char* message;
};

std::ostream& operator<<(std::ostream& out, const MissingService& service) { return out << service.name; }

class ServeWithoutAService : public ServeFaults, public ::testing::WithParamInterface<MissingService> {};

/// vornex-serve fails with a clear message within the suite's patience and
/// leaves nothing behind: no mount, no device, no module program.
TEST_P(ServeWithoutAService, AMountFailsClearlyAndLeavesNothing) {
    const MissingService& service = GetParam();
    const pid_t pid = (*road_.*service.pid)();
    if (!service.killedWhen) {
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        startOn("source");
    } else {
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        startOn("source");
        const bool due = eventually([&] { return service.killedWhen(*this); });
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(due) << logText();
    }
    const auto status = serveStatus();
    ASSERT_TRUE(status.has_value()) << "vornex-serve still runs\n" << logText();
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(logHas(service.message)) << logText();
    EXPECT_TRUE(nothingMountedOrAttached()) << logText();
}

/// A broker that goes away is named as the cause even when the mount helper
/// has already failed: which of the two vornex-serve notices first is a race
/// under load, and the helper of a real mount fails only because its module
/// found no broker.
TEST_F(ServeFaults, ABrokerThatWentAwayIsNamedEvenWhenTheMountHelperFailedFirst) {
    const fs::path marker = road_->scratch() / "helper-ran";
    const fs::path helper = failingMountHelper(
        "echo $$ >'" + marker.string() + ".new' && mv '" + marker.string() + ".new' '" + marker.string() + "'", 1);
    const pid_t broker = road_->brokerPid();
    ASSERT_EQ(::kill(broker, SIGSTOP), 0);
    const fs::path source = road_->scratch() / "source";
    fs::create_directories(source);
    start({}, source.string(), {}, helper.string());
    // The helper has ended and vornex-serve has reaped it (a zombie still
    // takes signals) while its question to the broker still waits.
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); })) << logText();
    const pid_t helperPid = std::stoi(readText(marker));
    ASSERT_TRUE(eventually([&] { return ::kill(helperPid, 0) != 0 && errno == ESRCH; }));
    ASSERT_EQ(::kill(broker, SIGKILL), 0);
    const auto status = serveStatus();
    ASSERT_TRUE(status.has_value()) << "vornex-serve still runs\n" << logText();
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(logHas("vornex-serve: the broker did not answer for volume")) << logText();
    EXPECT_FALSE(logHas("the mount helper failed")) << logText();
    EXPECT_TRUE(nothingMountedOrAttached()) << logText();
}

INSTANTIATE_TEST_SUITE_P(
    Services, ServeWithoutAService,
    ::testing::Values(
        MissingService{"DaemonAbsent", &ZKFSModule::Testing::MountRoad::daemonPid, nullptr,
                       "vornex-serve: the device daemon gave no device: the connection ended without an answer"},
        MissingService{"DaemonKilledWhileItIsAsked", &ZKFSModule::Testing::MountRoad::daemonPid,
                       [](ServeFaults& test) { return holdsASocket(test.servePid()); },
                       "vornex-serve: the device daemon gave no device: the connection ended without an answer"},
        MissingService{"BrokerAbsent", &ZKFSModule::Testing::MountRoad::brokerPid, nullptr,
                       "vornex-serve: the broker did not answer for volume"},
        MissingService{"BrokerKilledOnceTheDeviceIsActive", &ZKFSModule::Testing::MountRoad::brokerPid,
                       [](ServeFaults& test) { return test.logHas("Activated device"); },
                       "vornex-serve: the broker did not answer for volume"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ServeTests
