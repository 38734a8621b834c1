/*
 * Turns a mount command line into a running module process: mountHelperMain parses and checks the
 * arguments, then hands them to runModule, which forks. The two processes share a pipe: one byte
 * from the module means the volume is mounted, while end of file without a byte means the module
 * ended first, and its exit status then decides the helper's. The checks return an error text or
 * nullopt; fail prints such a text and yields status 1.
 */
#include "Platform/FSKit/Host/MountHelper/MountHelper.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FSKit/Host/MountOptions.h"

namespace FSKit::Host {

namespace {

constexpr const char* name = "mount.vornex";

int fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", name, message.c_str());
    return 1;
}

// What is wrong with `path` as an absolute path of usable length, if anything.
std::optional<std::string> checkPathForm(std::string_view what, const std::string& path) {
    if (path.empty()) {
        return std::string(what) + " is missing";
    }
    if (path.front() != '/') {
        return std::string(what) + " '" + path + "' is not an absolute path";
    }
    // PATH_MAX counts the terminating null, so a path of exactly PATH_MAX characters is already
    // one too long.
    if (path.size() >= PATH_MAX) {
        return std::string(what) + " path is too long";
    }
    return std::nullopt;
}

std::optional<std::string> checkDevice(const std::string& device) {
    if (auto error = checkPathForm("the device", device)) {
        return error;
    }
    // stat follows symbolic links, so a link that leads to a block device is accepted, whereas the
    // mount point's check uses lstat and refuses a link.
    struct stat status {};
    if (::stat(device.c_str(), &status) != 0) {
        return "cannot use the device '" + device + "': " + std::strerror(errno);
    }
    if (!S_ISBLK(status.st_mode)) {
        return "'" + device + "' is not a block device";
    }
    return std::nullopt;
}

std::optional<std::string> checkMountPoint(const std::string& mountPoint) {
    if (auto error = checkPathForm("the mount point", mountPoint)) {
        return error;
    }
    // A trailing slash would make lstat follow a final symbolic link.
    std::string bare = mountPoint;
    // "/mnt/x//" becomes "/mnt/x"; the size test keeps "/" from shrinking to an empty path.
    while (bare.size() > 1 && bare.back() == '/') {
        bare.pop_back();
    }
    struct stat status {};
    if (::lstat(bare.c_str(), &status) != 0) {
        return "cannot use the mount point '" + mountPoint + "': " + std::strerror(errno);
    }
    if (S_ISLNK(status.st_mode)) {
        return "the mount point '" + mountPoint + "' is a symbolic link";
    }
    if (!S_ISDIR(status.st_mode)) {
        return "the mount point '" + mountPoint + "' is not a directory";
    }
    return std::nullopt;
}

// Starts the module and waits until it has mounted or ended.
int runModule(const char* moduleProgram, const std::vector<std::string>& arguments) {
    int ready[2];
    // Both ends close on exec, so the module does not inherit the read end; the child clears the
    // flag on the write end alone.
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return fail(std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    // These pointers lead into the strings of `arguments`, which must stay unchanged until execv.
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const std::string readyValue = std::to_string(ready[1]);

    const pid_t child = ::fork();
    if (child < 0) {
        return fail(std::string("cannot start the module: ") + std::strerror(errno));
    }
    if (child == 0) {
        // The module outlives the helper: a session of its own, no terminal
        // input, and the ready descriptor kept across exec.
        ::setsid();
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
        }
        ::fcntl(ready[1], F_SETFD, 0);
        ::setenv(Host::readyDescriptorVariable, readyValue.c_str(), 1);
        ::execv(moduleProgram, argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and its 127 reaches the waiting helper through waitpid.
        std::fprintf(stderr, "%s: cannot run %s: %s\n", name, moduleProgram, std::strerror(errno));
        ::_exit(127);
    }
    ::close(ready[1]);
    // The parent's write end has to be closed before this read: while it stayed open, a module
    // that died without writing would never produce end of file, and the helper would hang.
    char mounted = 0;
    ssize_t count;
    do {
        count = ::read(ready[0], &mounted, 1);
    } while (count < 0 && errno == EINTR);
    ::close(ready[0]);
    if (count == 1) {
        return 0;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        // A nonzero status passes through, such as the module's 2 for a bad command line; a status
        // of 0 without the byte still counts as failure and becomes 1.
        return WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : fail("the module ended without mounting");
    }
    return fail("the module ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

int mountHelperMain(int argc, char** argv, const char* moduleProgram) {
    std::vector<std::string> positional;
    MountOptions options;
    std::vector<std::string> optionLists;
    bool fake = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-o" || argument == "-t" || argument == "-N") {
            if (i + 1 >= argc) {
                return fail("option " + std::string(argument) + " needs a value");
            }
            const std::string_view value = argv[++i];
            if (argument == "-o") {
                // The parsed `options` serve only to refuse a bad list before anything starts; the
                // module gets the original text and parses it again.
                if (auto error = options.add(value)) {
                    return fail(*error);
                }
                optionLists.emplace_back(value);
            } else if (argument == "-t" && value != "vornex" && !value.starts_with("vornex.")) {
                return fail("cannot mount a file system of type '" + std::string(value) + "'");
            } else if (argument == "-N") {
                return fail("mounting in another namespace is not supported");
            }
        } else if (argument.size() > 1 && argument.front() == '-' &&
                   argument.find_first_not_of("sfnv", 1) == std::string_view::npos) {
            // Flags may be combined, as in "-sf"; f alone has an effect, while s, n and v are
            // accepted and ignored.
            fake = fake || argument.find('f') != std::string_view::npos;
        } else if (argument.size() > 1 && argument.front() == '-') {
            return fail("unknown argument '" + std::string(argument) + "'");
        } else {
            positional.emplace_back(argument);
        }
    }
    if (positional.size() != 2) {
        std::fprintf(stderr, "usage: %s DEVICE MOUNTPOINT [-o OPTION[,OPTION...]]\n", name);
        return positional.size() < 2 ? fail("a device and a mount point are needed")
                                     : fail("too many arguments");
    }
    if (auto error = checkDevice(positional[0])) {
        return fail(*error);
    }
    if (auto error = checkMountPoint(positional[1])) {
        return fail(*error);
    }
    // A fake mount (-f) has passed every check above by now and starts nothing.
    if (fake) {
        return 0;
    }
    // The first entry becomes argv[0]. Both paths begin with '/' after the checks, so the module
    // cannot take them for options.
    std::vector<std::string> arguments{moduleProgram, positional[0], positional[1]};
    for (const auto& list : optionLists) {
        arguments.emplace_back("-o");
        arguments.push_back(list);
    }
    return runModule(moduleProgram, arguments);
}

}  // namespace FSKit::Host
