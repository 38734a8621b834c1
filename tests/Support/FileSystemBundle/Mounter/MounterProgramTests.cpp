// Runs the real vornex-mounter program as a child process against a
// simulated kernel, one case per row of the table below.

#include "include/fuse_mount.h"
#include "tests/Platform/Darwin/SimulationFixture.h"
#include "tests/Support/FileSystemBundle/Mounter/ReceiveDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Darwin::Simulation::Event;
using DarwinTesting::SimulatedKernel;

// The path as the program under test names it. Tests pass it through kernel.root() first, so what
// they create or delete lies under the simulated root.
const std::string loaderPath = "/Library/Filesystems/vornex.fs/Contents/Resources/load_vornex";
// Shared by standardKernel, which loads the extension up front, and by the row that lets the
// loader load it, so both describe the same extension.
const std::string identifier = "com.orvane.vornex.filesystems.vornex";

// Compared byte for byte with standard error, so column spacing and the leading blank line count.
// "Help" expects it alone; other rows expect it after a first message.
const char usageText[] =
    "\nAvailable mount options:\n"
    "    -o allow_other         allow access to others besides the user who mounted\n"
    "                           the file system\n"
    "    -o allow_recursion     allow a mount point that itself resides on a Tessvar\n"
    "                           volume (by default, such mounting is disallowed)\n"
    "    -o allow_root          allow access to root (can't be used with allow_other)\n"
    "    -o auto_xattr          handle extended attributes entirely through ._ files\n"
    "    -o blocksize=<size>    specify block size in bytes of \"storage\"\n"
    "    -o daemon_timeout=<s>  timeout in seconds for kernel calls to daemon\n"
    "    -o debug               turn on debug information printing\n"
    "    -o default_permissions let the kernel handle permission checks locally\n"
    "    -o defer_permissions   defer permission checks to file operations themselves\n"
    "    -o direct_io           use alternative (direct) path for kernel-user I/O\n"
    "    -o extended_security   turn on macOS extended security (ACLs)\n"
    "    -o fsid=<fsid>         set the second 32-bit component of the fsid\n"
    "    -o fsname=<name>       set the file system's name\n"
    "    -o fssubtype=<num>     set the file system's fssubtype identifier\n"
    "    -o fstypename=<name>   set the file system's type name\n"
    "    -o iosize=<size>       specify maximum I/O size in bytes\n"
    "    -o jail_symlinks       contain symbolic links within the mount\n"
    "    -o local               mark the volume as \"local\" (default is \"nonlocal\")\n"
    "    -o negative_vncache    enable vnode name caching of non-existent objects\n"
    "    -o sparse              enable support for sparse files\n"
    "    -o volname=<name>      set the file system's volume name\n"
    "\nAvailable negative mount options:\n"
    "    -o noalerts            disable all graphical alerts (if any) in Tessvar Core\n"
    "    -o noappledouble       ignore Apple Double (._) and .DS_Store files entirely\n"
    "    -o noapplexattr        ignore all \"com.apple.*\" extended attributes\n"
    "    -o nobrowse            mark the volume as non-browsable by the Finder\n"
    "    -o nolocalcaches       meta option equivalent to noreadahead,noubc,novncache\n"
    "    -o noreadahead         disable I/O read-ahead behavior for this file system\n"
    "    -o nosynconclose       disable sync-on-close behavior (enabled by default)\n"
    "    -o nosyncwrites        disable synchronous-writes behavior (dangerous)\n"
    "    -o noubc               disable the unified buffer cache for this file system\n"
    "    -o novncache           disable the vnode name cache for this file system\n";

// The whole output for -v and --version, and the first line when the program is started outside
// the library.
const char versionLine[] = "Tessvar mount version 5.0.6\n";

// Compared as one complete field of the alert event, so the line breaks inside it must match too.
const char blockedText[] =
    "The system extension required for mounting Tessvar volumes could not be loaded.\n\nPlease open the "
    "Privacy & Security System Settings and allow loading system software from developer \"Corin Dalvey\". "
    "A restart might be required before the system extension can be loaded.\n\nThen try mounting the volume "
    "again.";

// What a test sets up before the program runs.
struct Arrangement {
    // A reference, so a setup function edits the test body's own kernel. The program sees such
    // edits only because the test body saves the kernel again afterwards.
    SimulatedKernel& kernel;
    // Starts with the test body's defaults. A row removes one by assigning nullopt, which run()
    // skips when it builds the child's environment.
    std::map<std::string, std::optional<std::string>> environment;  // nullopt: unset
    // Opened by a setup function and closed by the test body after run(). With -1, run() leaves
    // descriptor 4 alone.
    int passDescriptor = -1;  // given to the program as descriptor 4

    // The test body creates this directory before the setup function runs, so rows can add files
    // or directories below it at once.
    std::string mnt() const { return kernel.scratch() + "/mnt"; }

    /// The loader is a script that exits with `status`.
    void loaderExits(int status) const {
        // The script leaves its marker before exiting, so loaderRan() is true whatever the status.
        // For status 2 its last line is "exit 2".
        std::string script = "#!/bin/sh\n: > \"" + kernel.scratch() + "/loader-ran\"\nexit " +
                             std::to_string(status) + "\n";
        // The test body has put a symbolic link to the built loader here. It has to go first, or a
        // write or chmod that follows the link would change that binary instead of placing a
        // script.
        std::string path = kernel.root(loaderPath);
        ::unlink(path.c_str());
        kernel.writeRootFile(loaderPath, script);
        ::chmod(path.c_str(), 0755);
    }
    // Takes away the link made by the test body, so that nothing is left at the loader's path to
    // execute.
    void noLoader() const { ::unlink(kernel.root(loaderPath).c_str()); }
    // Looks for the marker left by the loaderExits() script, so the answer means something only in
    // rows that installed that script.
    bool loaderRan() const { return ::access((kernel.scratch() + "/loader-ran").c_str(), F_OK) == 0; }
};

// What the program did.
struct Outcome {
    // The child's exit code, or 128 plus the signal number if a signal ended it: signal 11 gives
    // 139. That keeps a crash from matching a small expected code.
    int exitCode = -1;
    std::string err;
    // Open in the test process, which owns it from here on; -1 means that none arrived.
    int received = -1;              // descriptor received over the comm socket
    // Stays empty unless a descriptor came first, since run() reads statuses only after receiving
    // one.
    std::vector<int> statuses;      // mount statuses received after it
    std::vector<Event> events;
    const SimulatedKernel* kernel = nullptr;

    // Returns copies in the order of the event list, and an empty vector when no event matches.
    // Callers therefore check the size before they index.
    std::vector<Event> of(const std::string& kind) const {
        std::vector<Event> out;
        for (auto& e : events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }

    /// The record of the one mount(2) call.
    fuse_mount_args record() const {
        // Zeroed first, so that a failed check hands back a blank record and the caller's
        // comparisons fail on known values instead of reading indeterminate memory.
        fuse_mount_args args{};
        auto mounts = of("mount");
        // An EXPECT with a separate return, because the ASSERT macros can only be used in
        // functions returning void.
        EXPECT_EQ(mounts.size(), 1u);
        if (mounts.size() != 1) return args;
        // A mount event holds the file system type, the path, the flags in decimal, and then the
        // argument record as hex text.
        auto bytes = Darwin::Simulation::fromHex(mounts[0].fields[3]);
        // The size must match before copying: a shorter record would be read past its end. It also
        // catches a program whose idea of the structure differs in size from the test's.
        EXPECT_EQ(bytes.size(), sizeof args);
        if (bytes.size() == sizeof args) std::memcpy(&args, bytes.data(), sizeof args);
        return args;
    }

    // The device is the bare name, such as "vornex3", without "/dev/". The request is compared as
    // text, so the digits must be spelled as the event spells them.
    bool signalled(const std::string& device) const {
        for (auto& e : of("ioctl"))
            if (e.fields[0] == device && e.fields[1] == "0x80044603") return true;
        return false;
    }
};

// Rows are brace-initialised by position, so adding or moving a field here means changing the
// table as well. A nullptr for either function makes it empty, and the test body skips it.
struct Case {
    // Becomes the last part of the test's name, so it must be unique and consist of letters and
    // digits.
    const char* name;
    // Leaves out the program name, which run() puts in front.
    std::vector<std::string> arguments;  // "{mnt}" and "{scratch}" are replaced
    // Runs after the standard kernel, the default environment and the loader link are in place, so
    // it can override any of them.
    std::function<void(Arrangement&)> setup;
    // Zero carries a second demand: the test body then also requires standard error to be empty.
    int exitCode;
    std::string err;  // the exact standard error ("{mnt}" replaced); ignored when empty
    std::function<void(const Outcome&, const Arrangement&)> check;
};

// Works at run time because the scratch directory is not known when the table is built.
// "{mnt}/inner" becomes the scratch path followed by "/mnt/inner".
std::string replaced(std::string text, const Arrangement& setup) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{mnt}", setup.mnt()},
                              {"{scratch}", setup.kernel.scratch()}}) {
        // Searches from the beginning after each replacement, so a key may occur several times.
        // This ends only as long as the inserted path does not itself contain the key.
        for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    }
    return text;
}

// Starts the program with the descriptors the library would give it, drains its standard error,
// waits for it, and only then collects what it sent and what the kernel recorded. The order keeps
// both processes from blocking on each other.
Outcome run(const std::vector<std::string>& arguments, Arrangement& setup) {
    Outcome outcome;
    // Index 0 stays with the test and index 1 goes to the child; likewise the pipe is read at 0
    // and written at 1.
    int sockets[2];
    int errPipe[2];
    // A Unix socket is needed because it can carry an open descriptor as well as bytes.
    // Close-on-exec keeps these original numbers out of the program, which gets only the copies
    // made below.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);

    std::vector<std::string> argv{"vornex-mounter"};
    for (auto& a : arguments) argv.push_back(replaced(a, setup));
    // Built from nothing instead of inherited, so that FUSE variables in the shell running the
    // tests cannot change a result. Only PATH and the sanitizer settings pass through.
    std::vector<std::string> env;
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "PATH"})
        if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    for (auto& [key, value] : setup.environment)
        if (value) env.push_back(key + "=" + replaced(*value, setup));
    // Filled only once argv and env are complete. Growing those vectors moves their strings, and
    // pointers taken earlier could then dangle. Both lists end in the null pointer that execve
    // requires.
    std::vector<char*> argvp, envp;
    for (auto& a : argv) argvp.push_back(a.data());
    argvp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The strings and pointer lists are ready by now, so the child makes only plain system calls
    // before execve. Allocating there could hang if another thread held the heap lock at the fork.
    pid_t pid = ::fork();
    if (pid == 0) {
        // Out of the way first, so that no source is overwritten by a target.
        int err = ::fcntl(errPipe[1], F_DUPFD_CLOEXEC, 100);
        // If the pipe's write end were descriptor 3, placing the socket there would destroy it.
        // Copies from 100 upward cannot collide with targets 2, 3 and 4. The copies close on exec,
        // while dup2 leaves the targets open.
        int comm = ::fcntl(sockets[1], F_DUPFD_CLOEXEC, 100);
        int device = setup.passDescriptor >= 0 ? ::fcntl(setup.passDescriptor, F_DUPFD_CLOEXEC, 100) : -1;
        ::dup2(err, 2);
        ::dup2(comm, 3);
        // The number 4 is what the row using FUSE_DEV_FD passes in its environment; the two must
        // agree.
        if (device >= 0) ::dup2(device, 4);
        ::execve(VORNEX_MOUNTER_PATH, argvp.data(), envp.data());
        // Reached only if execve failed. _Exit skips the exit handlers and buffered output that
        // the child copied from the test process.
        std::_Exit(127);
    }
    ::close(errPipe[1]);
    ::close(sockets[1]);
    // The parent's write end has to be closed by now. Otherwise the loop below would never see end
    // of file, even after the program exits.
    char buffer[4096];
    // Reads to the end before waiting. Were waitpid called first, a program that filled the pipe
    // would block on writing while the test blocked on waiting.
    for (ssize_t n; (n = ::read(errPipe[0], buffer, sizeof buffer)) > 0;) outcome.err.append(buffer, size_t(n));
    ::close(errPipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning only for a normal exit, so death by signal is turned into a
    // separate range above 128.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    // The program has exited: everything it sent is waiting in the socket.
    char byte = 1;
    // The byte was preset to 1, so finding 0 afterwards shows that the program's own byte arrived.
    // MSG_DONTWAIT matters for rows in which nothing is sent.
    outcome.received = MounterTesting::receiveDescriptor(sockets[0], &byte, MSG_DONTWAIT);
    if (outcome.received >= 0) {
        EXPECT_EQ(byte, 0);
        int value;
        // Takes whole integers until the socket is empty or closed. Protocol 1 leaves the list
        // empty, a successful mount under protocol 2 gives {0}, and a refused one gives {EPERM}.
        while (::recv(sockets[0], &value, sizeof value, MSG_DONTWAIT | MSG_WAITALL) == sizeof value)
            outcome.statuses.push_back(value);
    }
    ::close(sockets[0]);
    // Fetched after the program has exited, so its events are complete.
    outcome.events = setup.kernel.events();
    outcome.kernel = &setup.kernel;
    return outcome;
}

// A kernel with the extension loaded and answering, and device unit 3 free.
void standardKernel(SimulatedKernel& kernel) {
    // The version matters: the mismatch row replaces the reported one with 5.0.3 and expects the
    // program to refuse it.
    kernel.state.loadKext({identifier, "5.0.4", "vornex"});
    // Unit 0 is busy, so the search for a free unit ends at 3. Units 64 and 65 stand on either
    // side of the accepted limit, and disk5 is a device with a foreign name. Unit 9 is left out
    // for the row that cannot open it. Keep vornex3 at index 1, because one row changes it by
    // position.
    kernel.state.devices = {{"vornex0", 0x18000000, true, 0, 0}, {"vornex3", 0x18000003, false, 0x5EED, 0},
                            {"vornex64", 0x18000040, false, 1, 0}, {"vornex65", 0x18000041, false, 1, 0},
                            {"disk5", 0x01000005, false, 0, 0}};
}

// Gives the file that stands for a device in the simulated kernel, so a test can open it or
// compare its inode with a received descriptor.
std::string deviceFile(const Arrangement& s, const char* name) {
    return Darwin::Simulation::devicePath(s.kernel.directory(), name);
}

// The pattern is captured by value because the returned check lives in the table long after this
// call. It is expanded only when the check runs: "{scratch}/new/deeper" must match although that
// row's argument ends in a slash.
auto expectMountedAt(const std::string& mntPattern) {
    return [mntPattern](const Outcome& o, const Arrangement& s) {
        auto args = o.record();
        EXPECT_STREQ(args.mntpath, replaced(mntPattern, s).c_str());
    };
}

// Used where a failure must stay silent, so all four kinds of event a user could notice have to be
// absent.
void expectNoDesktopEvents(const Outcome& o) {
    EXPECT_TRUE(o.of("notice").empty());
    EXPECT_TRUE(o.of("alert").empty());
    EXPECT_TRUE(o.of("notification").empty());
    EXPECT_TRUE(o.of("open-url").empty());
}

// Comparing the whole list checks the names, their order and their number at once, so an extra
// notification fails as well.
std::vector<std::string> notificationNames(const Outcome& o) {
    std::vector<std::string> names;
    for (auto& e : o.of("notification")) names.push_back(e.fields[0]);
    return names;
}

// Builds the check shared by the version failures. The pointers are captured as they are, which
// works because the callers pass string literals.
auto noticeThenNotification(const char* header, const char* textStart, const char* notification) {
    return [=](const Outcome& o, const Arrangement&) {
        auto notices = o.of("notice");
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].fields[0], "caution");
        EXPECT_EQ(notices[0].fields[1], "file:///Library/Filesystems/vornex.fs/Contents/Resources/Volume.icns");
        EXPECT_EQ(notices[0].fields[2], header);
        // Searching backwards from position 0 can match only at the start, so this compares a
        // prefix and leaves the rest of the message free.
        EXPECT_EQ(notices[0].fields[3].rfind(textStart, 0), 0u) << notices[0].fields[3];
        EXPECT_EQ(notices[0].fields[4], "OK");
        EXPECT_EQ(notificationNames(o), std::vector<std::string>{notification});
        EXPECT_EQ(o.of("notification")[0].fields, (std::vector<std::string>{notification, "com.orvane.vornex",
                                                                               "deferred"}));
        // The failure must come before any attempt to mount.
        EXPECT_TRUE(o.of("mount").empty());
    };
}

// Rows follow the program's stages, from command line to mounting. A row for a late stage relies
// on the standard kernel to get it through the earlier ones. The table is built on the first call
// and lives until the process ends.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // ---- command line and environment
        {"NotCalledByTheLibrary", {"-o", "ro", "{mnt}"}, [](Arrangement& s) { s.environment["_FUSE_CALL_BY_LIB"] = std::nullopt; },
         64,
         std::string(versionLine) +
             "\nThis program is not meant to be called directly. The Tessvar library calls it.\n" + usageText,
         nullptr},
        {"Help", {"-h"}, nullptr, 64, usageText, nullptr},
        {"LongHelp", {"--help", "{mnt}"}, nullptr, 64, usageText, nullptr},
        {"Version", {"-v", "{mnt}"}, nullptr, 64, versionLine, nullptr},
        {"LongVersion", {"--version"}, nullptr, 64, versionLine, nullptr},
        {"UnknownOption", {"-x", "{mnt}"}, nullptr, 64,
         std::string("vornex-mounter: invalid option -- 'x'\n") + usageText, nullptr},
        {"MissingMountPoint", {"-o", "ro"}, nullptr, 64, "vornex-mounter: missing mount point\n", nullptr},
        {"MissingCommFd", {"{mnt}"}, [](Arrangement& s) { s.environment["_FUSE_COMMFD"] = std::nullopt; }, 64,
         "vornex-mounter: mew style mounting requires commfd\n", nullptr},
        {"CommFdNotANumber", {"{mnt}"}, [](Arrangement& s) { s.environment["_FUSE_COMMFD"] = "abc"; }, 64,
         "vornex-mounter: invalid commfd\n", nullptr},
        {"CommFdNegative", {"{mnt}"}, [](Arrangement& s) { s.environment["_FUSE_COMMFD"] = "-1"; }, 64,
         "vornex-mounter: invalid commfd\n", nullptr},
        {"CommVersZero", {"{mnt}"}, [](Arrangement& s) { s.environment["_FUSE_COMMVERS"] = "0"; }, 64,
         "vornex-mounter: invalid commvers\n", nullptr},
        {"CommVersThree", {"{mnt}"}, [](Arrangement& s) { s.environment["_FUSE_COMMVERS"] = "3"; }, 64,
         "vornex-mounter: invalid commvers\n", nullptr},
        {"CommVersNotANumber", {"{mnt}"}, [](Arrangement& s) { s.environment["_FUSE_COMMVERS"] = "two"; }, 64,
         "vornex-mounter: invalid commvers\n", nullptr},

        // ---- loading the kernel extension
        {"OldDarwinFailsTheGateWithoutRunningTheLoader", {"{mnt}"},
         [](Arrangement& s) {
             s.kernel.state.setString("kern.osrelease", "12.6.0");
             // This loader would succeed, so the failure can only come from the gate before it,
             // and the marker must be missing.
             s.loaderExits(0);
         },
         69, "vornex-mounter: the file system is not available (22)\n",
         [](const Outcome& o, const Arrangement& s) {
             EXPECT_FALSE(s.loaderRan());
             // The helper returns a check, which is called on the spot so that it can be combined
             // with others. The heading is the same as for loader status 2; only the text and the
             // notification tell the two apart.
             noticeThenNotification("Unsupported macOS Version", "The installed version of Tessvar is too new",
                                    "kTessvarOSIsTooOld")(o, s);
         }},
        {"UnreadableReleaseFailsTheGate", {"{mnt}"},
         [](Arrangement& s) { s.kernel.state.strings.clear(); s.loaderExits(0); }, 69,
         "vornex-mounter: the file system is not available (22)\n",
         [](const Outcome&, const Arrangement& s) { EXPECT_FALSE(s.loaderRan()); }},
        {"LoaderStatusTwo", {"{mnt}"}, [](Arrangement& s) { s.loaderExits(2); }, 69,
         "vornex-mounter: the file system is not available (2)\n",
         noticeThenNotification("Unsupported macOS Version", "The installed version of Tessvar is too old",
                                "kTessvarOSIsTooNew")},
        {"LoaderStatusSixteen", {"{mnt}"}, [](Arrangement& s) { s.loaderExits(16); }, 69,
         "vornex-mounter: the file system is not available (16)\n",
         [](const Outcome& o, const Arrangement& s) {
             noticeThenNotification("Version Mismatch", "Tessvar has been updated but an incompatible",
                                    "kTessvarVersionMismatch")(o, s);
             // The shared check covers just the start of the message, so this one looks for the
             // paragraph break and the advice further on.
             EXPECT_NE(o.of("notice")[0].fields[3].find("mounted.\n\nPlease eject"), std::string::npos);
         }},
        {"LoaderStatusSevenShowsNothing", {"{mnt}"}, [](Arrangement& s) { s.loaderExits(7); }, 69,
         "vornex-mounter: the file system is not available (7)\n",
         [](const Outcome& o, const Arrangement& s) {
             // Proves that the 7 came from the loader. Without it, the silence checked next could
             // also mean that the loader was never reached.
             EXPECT_TRUE(s.loaderRan());
             expectNoDesktopEvents(o);
         }},
        {"QuietBlockedLoadOnlyNotifies", {"-q", "{mnt}"}, [](Arrangement& s) { s.loaderExits(1); }, 69,
         "vornex-mounter: the file system is not available (1)\n",
         [](const Outcome& o, const Arrangement&) {
             // With -q the alert and the page it could open are dropped, but the notification
             // still goes out.
             EXPECT_TRUE(o.of("alert").empty());
             EXPECT_TRUE(o.of("open-url").empty());
             EXPECT_EQ(notificationNames(o), std::vector<std::string>{"kTessvarSystemPolicy"});
         }},
        {"BlockedLoadDefaultButtonOpensSettings", {"{mnt}"}, [](Arrangement& s) { s.loaderExits(1); }, 69,
         "vornex-mounter: the file system is not available (1)\n",
         [](const Outcome& o, const Arrangement&) {
             auto alerts = o.of("alert");
             ASSERT_EQ(alerts.size(), 1u);
             // The three buttons come in the order default, alternate, other, which is what the
             // response values in the next rows refer to.
             EXPECT_EQ(alerts[0].fields,
                       (std::vector<std::string>{"caution",
                                                 "file:///Library/Filesystems/vornex.fs/Contents/Resources/Volume.icns",
                                                 "System Extension Blocked", blockedText, "Open System Settings",
                                                 "Open Getting Started", "Cancel", "0"}));
             // This row sets no response, so the simulated user takes the default button, and
             // exactly one page opens.
             ASSERT_EQ(o.of("open-url").size(), 1u);
             EXPECT_EQ(o.of("open-url")[0].fields[0],
                       "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?General");
             EXPECT_EQ(notificationNames(o), std::vector<std::string>{"kTessvarSystemPolicy"});
         }},
        {"BlockedLoadAlternateButtonOpensGettingStarted", {"{mnt}"},
         [](Arrangement& s) {
             s.loaderExits(1);
             // Chooses the second button, "Open Getting Started", so a web page is expected
             // instead of the settings pane.
             s.kernel.state.alertResponse = Darwin::alertAlternateResponse;
         },
         69, "vornex-mounter: the file system is not available (1)\n",
         [](const Outcome& o, const Arrangement&) {
             ASSERT_EQ(o.of("open-url").size(), 1u);
             EXPECT_EQ(o.of("open-url")[0].fields[0], "https://orvane.com/tessvar/getting-started");
         }},
        {"BlockedLoadCancelOpensNothing", {"{mnt}"},
         [](Arrangement& s) {
             s.loaderExits(1);
             s.kernel.state.alertResponse = Darwin::alertOtherResponse;
         },
         69, "vornex-mounter: the file system is not available (1)\n",
         [](const Outcome& o, const Arrangement&) {
             // The alert must have appeared, or an empty list of opened pages would say nothing
             // about the Cancel button.
             EXPECT_EQ(o.of("alert").size(), 1u);
             EXPECT_TRUE(o.of("open-url").empty());
         }},
        {"LoaderThatCannotRunCountsAsBlocked", {"{mnt}"}, [](Arrangement& s) { s.noLoader(); }, 69,
         "vornex-mounter: the file system is not available (1)\n",
         [](const Outcome& o, const Arrangement&) { EXPECT_EQ(o.of("alert").size(), 1u); }},
        {"ExtensionFileSystemMissing", {"{mnt}"},
         [](Arrangement& s) {
             s.loaderExits(0);
             // The loader reports success but no file system is registered, so the program has to
             // notice this on its own.
             s.kernel.state.fileSystems.clear();
         },
         69, "vornex-mounter: the Tessvar kernel extension is not loaded\n", nullptr},
        {"ExtensionVersionMismatch", {"{mnt}"},
         [](Arrangement& s) {
             s.loaderExits(0);
             // Differs from the 5.0.4 of the standard kernel only in the last number, which is
             // enough to be refused.
             s.kernel.state.setString("vfs.generic.vornex.version.number", "5.0.3");
         },
         69, "vornex-mounter: the loaded Tessvar kernel extension has a mismatched version\n", nullptr},
        {"ExtensionVersionUnreadable", {"{mnt}"},
         [](Arrangement& s) {
             s.loaderExits(0);
             // Removes the entry instead of emptying it, so the query itself fails. That has its
             // own message, distinct from a version that was read but does not match.
             std::erase_if(s.kernel.state.strings,
                           [](auto& v) { return v.name == "vfs.generic.vornex.version.number"; });
         },
         69, "vornex-mounter: failed to query the loaded Tessvar kernel extension (-1)\n", nullptr},

        // ---- the device
        {"NoFreeUnit", {"{mnt}"},
         [](Arrangement& s) {
             // A failed search for a free unit exits with 71, whereas a device named by the caller
             // that does not open exits with 64.
             for (auto& d : s.kernel.state.devices) d.busy = true;
         },
         71, "vornex-mounter: failed to open device\n", nullptr},
        {"DeviceNameNotOurs", {"{mnt}"},
         [](Arrangement& s) { s.environment["FUSE_DEV_NAME"] = "/dev/disk5"; }, 64,
         "vornex-mounter: mounting inappropriate device\n",
         [](const Outcome& o, const Arrangement&) {
             // Even a device the program refuses is signalled, while its descriptor is not handed
             // over.
             EXPECT_TRUE(o.signalled("disk5"));
             EXPECT_EQ(o.received, -1);
         }},
        {"DeviceNameUnitTooHigh", {"{mnt}"},
         [](Arrangement& s) { s.environment["FUSE_DEV_NAME"] = "/dev/vornex65"; }, 64,
         "vornex-mounter: invalid Tessvar device unit (#65)\n\n", nullptr},
        {"DeviceNameThatDoesNotOpen", {"{mnt}"},
         [](Arrangement& s) { s.environment["FUSE_DEV_NAME"] = "/dev/vornex9"; }, 64,
         "vornex-mounter: failed to open device\n", nullptr},
        {"DeviceNameUnit64IsAccepted", {"{mnt}"},
         [](Arrangement& s) { s.environment["FUSE_DEV_NAME"] = "/dev/vornex64"; }, 0, "",
         [](const Outcome& o, const Arrangement&) {
             // Unit 64 is the highest one accepted. Unit 65 exists in the standard kernel too, so
             // the row above fails because of its number, not because the device is absent.
             auto args = o.record();
             EXPECT_STREQ(args.fsname, "instance@vornex64");
             // The low byte 0x40 is 64, so the record carries the device number of the unit that
             // was named.
             EXPECT_EQ(args.rdev, 0x18000040u);
         }},
        {"DeviceDescriptorNotANumber", {"{mnt}"}, [](Arrangement& s) { s.environment["FUSE_DEV_FD"] = "four"; }, 64,
         "vornex-mounter: invalid value given in FUSE_DEV_FD\n", nullptr},
        {"DeviceDescriptorFromTheEnvironment", {"{mnt}"},
         [](Arrangement& s) {
             s.environment["FUSE_DEV_FD"] = "4";
             // run() places a copy at descriptor 4. Close-on-exec keeps this original out of the
             // program, and the test body closes it later.
             s.passDescriptor = ::open(deviceFile(s, "vornex3").c_str(), O_RDWR | O_CLOEXEC);
         },
         0, "",
         [](const Outcome& o, const Arrangement&) {
             auto args = o.record();
             // The row passes only a number, so the unit in this name must have been worked out
             // from the open descriptor.
             EXPECT_STREQ(args.fsname, "instance@vornex3");
             EXPECT_EQ(args.random, 0x5EEDu);
         }},
        {"RandomValueCannotBeRead", {"{mnt}"},
         [](Arrangement& s) { s.kernel.state.devices[1].ioctlErrno = EIO; }, 69,
         "vornex-mounter: failed to negotiate with /dev/vornex3\n",
         [](const Outcome& o, const Arrangement&) { EXPECT_TRUE(o.signalled("vornex3")); }},

        // ---- the mount point
        {"MountPointIsAFile", {"{scratch}/file"},
         [](Arrangement& s) { DarwinTesting::writeFile(s.kernel.scratch() + "/file", "x"); }, 64,
         "vornex-mounter: {scratch}/file: not a directory\n",
         [](const Outcome& o, const Arrangement&) { EXPECT_TRUE(o.signalled("vornex3")); }},
        {"MountPointBelowAFile", {"{scratch}/file/sub"},
         [](Arrangement& s) { DarwinTesting::writeFile(s.kernel.scratch() + "/file", "x"); }, 64,
         "vornex-mounter: {scratch}/file: Not a directory\n", nullptr},
        {"MissingMountPointIsCreatedOneComponentPerPass", {"{scratch}/new/deeper/"}, nullptr, 0, "",
         expectMountedAt("{scratch}/new/deeper")},
        {"MountPointOnAVornexVolume", {"{mnt}/inner"},
         [](Arrangement& s) {
             ::mkdir((s.mnt() + "/inner").c_str(), 0755);
             // Lists the parent directory as a mounted volume, so the mount point counts as inside
             // it without being a mount itself.
             s.kernel.state.mounts = {{s.mnt(), "vornex"}};
         },
         64, "vornex-mounter: mount point {mnt}/inner is itself on a Tessvar volume\n",
         [](const Outcome& o, const Arrangement&) { EXPECT_TRUE(o.signalled("vornex3")); }},
        {"MountPointOnAVornexSubtypeVolume", {"{mnt}"},
         [](Arrangement& s) { s.kernel.state.mounts = {{s.mnt(), "vornex_ntfs"}}; }, 64,
         "vornex-mounter: mount point {mnt} is itself on a Tessvar volume\n", nullptr},
        {"MountPointOnAVornexVolumeWithAllowRecursion", {"-o", "allow_recursion", "{mnt}/inner"},
         [](Arrangement& s) {
             ::mkdir((s.mnt() + "/inner").c_str(), 0755);
             // The same arrangement as in the refused case; allow_recursion alone turns it into a
             // success.
             s.kernel.state.mounts = {{s.mnt(), "vornex"}};
         },
         0, "", expectMountedAt("{mnt}/inner")},

        // ---- options
        {"InvalidFsidIsAUsageError", {"-o", "fsid=0", "{mnt}"}, nullptr, 64,
         "vornex-mounter: invalid value for argument fsid (must be 0 < fsid < 0xFFFFFF)\n",
         [](const Outcome& o, const Arrangement&) { EXPECT_TRUE(o.signalled("vornex3")); }},
        {"NoLocalCachesImpliesNoVncache", {"-o", "nolocalcaches,negative_vncache", "{mnt}"}, nullptr, 64,
         "vornex-mounter: 'negative_vncache' can't be used with 'novncache'\n", nullptr},
        {"NoSyncWritesWithNoUbc", {"-o", "nosyncwrites", "-o", "noubc", "{mnt}"}, nullptr, 64,
         "vornex-mounter: disabling local caching can't be used with 'nosyncwrites'\n", nullptr},
        {"NoSyncWritesWithNoReadahead", {"-o", "nosyncwrites,noreadahead", "{mnt}"}, nullptr, 64,
         "vornex-mounter: disabling local caching can't be used with 'nosyncwrites'\n", nullptr},
        {"NoSyncOnCloseAlone", {"-o", "nosynconclose", "{mnt}"}, nullptr, 64,
         "vornex-mounter: the 'nosynconclose' option requires 'nosyncwrites'\n", nullptr},
        {"DefaultAndDeferPermissions", {"-o", "default_permissions,defer_permissions", "{mnt}"}, nullptr, 64,
         "vornex-mounter: 'default_permissions' can't be used with 'defer_permissions'\n", nullptr},
        {"AutoAndNativeXattr", {"-o", "auto_xattr,native_xattr", "{mnt}"}, nullptr, 64,
         "vornex-mounter: 'auto_xattr' can't be used with 'native_xattr'\n", nullptr},
        {"FsTypeNameTooLong", {"-o", "fstypename=ABCDEFGH", "{mnt}"}, nullptr, 64,
         "vornex-mounter: fstypename can be at most 7 characters\n", nullptr},
        {"OptionValuesInTheRecord",
         {"-o", "ro,nosuid,nobrowse,nolocalcaches", "-o",
          "daemon_timeout=900,blocksize=4096,iosize=1048576,fsid=77,fstypename=ABCDEFG", "-o",
          "fsname=my\\054fs,volname=Vol\\,ume", "{mnt}"},
         nullptr, 0, "",
         [](const Outcome& o, const Arrangement&) {
             auto mounts = o.of("mount");
             ASSERT_EQ(mounts.size(), 1u);
             // Read-only, no set-user-ID and not browsable: 1 + 8 + 1048576 gives "1048585", since
             // the event holds the flags in decimal.
             EXPECT_EQ(mounts[0].fields[2], std::to_string(0x1 | 0x8 | 0x100000));
             auto args = o.record();
             // The pieces combine to 0x2CF015830. The last one lies above bit 31, so a value cut
             // to 32 bits anywhere on the way would fail here.
             EXPECT_EQ(args.altflags, 0x2000000u | 0x4000000u | 0xC9000000u | 0x20 | 0x10 | 0x10000 | 0x800 |
                                          0x4000 | 0x1000 | 0x200000000u);
             // The row asks for 900 and expects 600: too large a timeout is lowered to the limit
             // instead of being rejected.
             EXPECT_EQ(args.daemon_timeout, 600u);
             EXPECT_EQ(args.blocksize, 4096u);
             EXPECT_EQ(args.iosize, 1048576u);
             EXPECT_EQ(args.fsid, 77u);
             // Seven letters is the longest name accepted; the row above fails with eight.
             EXPECT_STREQ(args.fstypename, "ABCDEFG");
             // The argument holds a backslash and 054, the octal code of a comma. It is decoded
             // after the list has been split, so the name stays in one piece.
             EXPECT_STREQ(args.fsname, "my,fs");
             // A backslash before a comma keeps it from ending the option, and is itself removed.
             EXPECT_STREQ(args.volname, "Vol,ume");
         }},
        {"DefaultNamesWithoutDaemonPath", {"{mnt}"}, nullptr, 0, "",
         [](const Outcome& o, const Arrangement&) {
             auto args = o.record();
             // With no daemon path the name falls back to "instance", and the volume name gets no
             // part in brackets.
             EXPECT_STREQ(args.fsname, "instance@vornex3");
             EXPECT_STREQ(args.volname, "Tessvar Volume 3");
             EXPECT_STREQ(args.fstypename, "");
         }},
        {"DefaultNamesFromTheDaemonPath", {"{mnt}"},
         [](Arrangement& s) { s.environment["_FUSE_DAEMON_PATH"] = "/usr/local/bin/myfs"; }, 0, "",
         [](const Outcome& o, const Arrangement&) {
             auto args = o.record();
             // Only the last component of the daemon path is used, here and in the brackets of the
             // volume name.
             EXPECT_STREQ(args.fsname, "myfs@vornex3");
             EXPECT_STREQ(args.volname, "Tessvar Volume 3 (myfs)");
         }},
        {"LongNamesAreCutToTheirFields", {"-o", "volname=" + std::string(3000, 'v'), "{mnt}"}, nullptr, 0, "",
         [](const Outcome& o, const Arrangement&) {
             auto args = o.record();
             // Of 3000 letters 1023 remain, followed by the terminating null that lets strlen stop
             // there.
             EXPECT_EQ(std::strlen(args.volname), 1023u);
         }},

        // ---- mounting
        {"MountsAndHandsTheDeviceToTheLibrary", {"{mnt}"}, nullptr, 0, "",
         [](const Outcome& o, const Arrangement& s) {
             auto mounts = o.of("mount");
             ASSERT_EQ(mounts.size(), 1u);
             EXPECT_EQ(mounts[0].fields[0], "vornex");
             EXPECT_EQ(mounts[0].fields[1], s.mnt());
             // No options were given, so this and the values below are the defaults that the
             // option row overrides.
             EXPECT_EQ(mounts[0].fields[2], "0");
             auto args = o.record();
             EXPECT_STREQ(args.mntpath, s.mnt().c_str());
             EXPECT_EQ(args.altflags, 0u);
             EXPECT_EQ(args.blocksize, 16384u);
             EXPECT_EQ(args.daemon_timeout, 60u);
             EXPECT_EQ(args.iosize, 65536u);
             EXPECT_EQ(args.fsid, 0u);
             EXPECT_EQ(args.fssubtype, 0u);
             // The value standardKernel gives to vornex3, which shows that the program read it
             // from the device it mounts.
             EXPECT_EQ(args.random, 0x5EEDu);
             EXPECT_EQ(args.rdev, 0x18000003u);
             EXPECT_EQ(args.padding, 0u);

             // the descriptor arrived and works on the device
             ASSERT_GE(o.received, 0);
             // Equal inode numbers show that the descriptor refers to the file of vornex3, and the
             // write shows that it was opened for writing.
             struct stat got {}, device {};
             ASSERT_EQ(::fstat(o.received, &got), 0);
             ASSERT_EQ(::stat(deviceFile(s, "vornex3").c_str(), &device), 0);
             EXPECT_EQ(got.st_ino, device.st_ino);
             EXPECT_EQ(::write(o.received, "ok", 2), 2);
             ::close(o.received);
             EXPECT_TRUE(o.statuses.empty());  // protocol 1 sends no status

             auto notes = o.of("notification");
             ASSERT_EQ(notes.size(), 1u);
             // The mount path follows the three leading fields as a key and its value.
             EXPECT_EQ(notes[0].fields, (std::vector<std::string>{"kTessvarMount", "com.orvane.vornex", "deferred",
                                                                  "kFUSEMountPath", s.mnt()}));
             // Signalling the device belongs to failures; a device in use by a new mount must be
             // left alone.
             EXPECT_FALSE(o.signalled("vornex3"));
             EXPECT_TRUE(o.of("alert").empty());
             EXPECT_TRUE(o.of("notice").empty());
         }},
        {"ProtocolTwoReportsSuccess", {"{mnt}"}, [](Arrangement& s) { s.environment["_FUSE_COMMVERS"] = "2"; }, 0, "",
         [](const Outcome& o, const Arrangement&) {
             // An EXPECT rather than an ASSERT, so that the status is still compared when no
             // descriptor arrived. The close is guarded for the same reason.
             EXPECT_GE(o.received, 0);
             if (o.received >= 0) ::close(o.received);
             EXPECT_EQ(o.statuses, std::vector<int>{0});
         }},
        {"FailedMountIsReportedAndSignalsTheDevice", {"{mnt}"},
         [](Arrangement& s) {
             s.environment["_FUSE_COMMVERS"] = "2";
             s.kernel.state.mountErrno = EPERM;
         },
         71, "vornex-mounter: failed to mount {mnt}@/dev/vornex3: Operation not permitted\n",
         [](const Outcome& o, const Arrangement&) {
             // The descriptor arrives although the mount fails, so the library learns of the
             // failure from the status that follows.
             EXPECT_GE(o.received, 0);
             if (o.received >= 0) ::close(o.received);
             EXPECT_EQ(o.statuses, std::vector<int>{EPERM});
             EXPECT_TRUE(o.signalled("vornex3"));
             EXPECT_TRUE(o.of("notification").empty());
         }},
        {"RealLoaderLoadsTheExtensionFirst", {"{mnt}"},
         [](Arrangement& s) {
             s.kernel.state.kexts.clear();
             s.kernel.state.fileSystems.clear();
             // Removes only the names under "vfs.", which belong to the extension. The system
             // release must stay, or the version gate would stop the program before the loader
             // runs.
             std::erase_if(s.kernel.state.strings, [](auto& v) { return v.name.starts_with("vfs."); });
             s.kernel.state.ints.clear();
             // What the simulated kernel gains once a load is requested. It matches the standard
             // extension, so the later version check passes.
             s.kernel.state.kextOnLoad = {identifier, "5.0.4", "vornex"};
             // The major number 15 selects the "Extensions/15" directory, where the extension is
             // placed next and from where it must be loaded.
             s.kernel.setProductVersion("15.3.1");
             DarwinTesting::writeFile(
                 s.kernel.root("/Library/Filesystems/vornex.fs/Contents/Extensions/15/vornex.kext/Info.plist"), "");
         },
         0, "",
         [](const Outcome& o, const Arrangement&) {
             ASSERT_EQ(o.of("kext-load").size(), 1u);
             EXPECT_EQ(o.of("kext-load")[0].fields[0],
                       "file:///Library/Filesystems/vornex.fs/Contents/Extensions/15/vornex.kext/");
             // Shows that the program goes on to mount after the load. This row keeps the link to
             // the built loader, so both programs are exercised together.
             EXPECT_EQ(o.of("mount").size(), 1u);
             if (o.received >= 0) ::close(o.received);
         }},
    };
    return table;
}

// GoogleTest finds this by argument type when it prints a parameter; without it, a failure would
// show the raw bytes of the row.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Holds no state. Each test creates its kernel in its own body, so rows cannot affect one another.
class MounterProgram : public ::testing::TestWithParam<Case> {};

// Builds the standard world, lets the row change it, runs the program once and then compares. The
// checks here do not stop at the first mismatch, so one run shows them all.
TEST_P(MounterProgram, Runs) {
    const Case& c = GetParam();
    SimulatedKernel kernel;
    standardKernel(kernel);
    Arrangement setup{kernel, {}, -1};
    ::mkdir(setup.mnt().c_str(), 0755);
    setup.environment["_FUSE_CALL_BY_LIB"] = "1";
    // Must be the number at which run() places the socket.
    setup.environment["_FUSE_COMMFD"] = "3";
    // Tells the child where the simulated kernel keeps its saved state; the program has no other
    // link to this test.
    setup.environment[Darwin::Simulation::environmentVariable] = kernel.directory();
    // The real loader, which finds the extension loaded.
    kernel.save();
    // Writing the file leaves its directory in place. The file itself must go again, because
    // symlink fails when the path exists.
    DarwinTesting::writeFile(kernel.root(loaderPath), "");
    ::unlink(kernel.root(loaderPath).c_str());
    ASSERT_EQ(::symlink(LOAD_VORNEX_PATH, kernel.root(loaderPath).c_str()), 0);
    // Comes after the link is made, so that loaderExits() and noLoader() can replace or remove it.
    if (c.setup) c.setup(setup);
    // Writes out what the setup function changed in memory. Without this the program would still
    // see the standard kernel saved above.
    kernel.save();

    Outcome outcome = run(c.arguments, setup);
    // The child works on its own copy, so the original can be closed once run() returns.
    if (setup.passDescriptor >= 0) ::close(setup.passDescriptor);

    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
    // An empty text means no comparison here; for a successful run the next condition still
    // demands silence.
    if (!c.err.empty()) {
        EXPECT_EQ(outcome.err, replaced(c.err, setup));
    }
    if (c.exitCode == 0) {
        EXPECT_EQ(outcome.err, "");
    }
    if (c.check) c.check(outcome, setup);
    // Without a check nobody else takes over a descriptor that the program sent before it failed,
    // so it is closed here.
    if (c.exitCode != 0 && !c.check && outcome.received >= 0) ::close(outcome.received);
}

// Names tests after their rows instead of numbering them, so that inserting a row does not rename
// the ones after it.
INSTANTIATE_TEST_SUITE_P(Cases, MounterProgram, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
