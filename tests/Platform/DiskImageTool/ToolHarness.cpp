/*
 * Runs the tool as a child process and collects its status and output, and inspects loop devices
 * through sysfs independently of the tool. runTool builds the argument and environment lists,
 * spawns the child, drains both pipes and only then reaps it. The loop functions compare the
 * kernel's backing file text with resolved paths, which is how a test recognises devices bound to
 * its own files. parseInfo turns the tool's property list into plain structures and rejects any
 * deviation in keys or types. Failures of the harness itself are thrown, while failures of the
 * tool are returned in ToolResult.
 */
#include "ToolHarness.h"

#include "Platform/DiskImageTool/LoopDevice.h"
#include "Platform/DiskImageTool/ToolPath.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <plist/plist.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace DiskImageToolTests {

namespace fs = std::filesystem;

namespace {

constexpr const char* deviceDirectoryVariable = "VORNEX_DEVICE_DIRECTORY";

// The text of a small file (sysfs attributes), without trailing line ends;
// empty when it cannot be read (a loop device being freed drops its attributes).
std::string readText(const fs::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buffer[4096];
    ssize_t count = 0;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    // A read that fails part way discards what was already collected, so callers never compare a
    // truncated path.
    if (count < 0) {
        text.clear();
    }
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Reads both pipes to their ends without letting either fill up.
void drain(int outFd, int errFd, std::string& out, std::string& err) {
    // A finished pipe gets descriptor -1, which poll ignores. The entry keeps its place, so the
    // index still matches the one in sinks.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (int index = 0; index < 2; ++index) {
            // revents can hold a hang-up or an error although only POLLIN was requested. Such an
            // entry is read too, and the read then reports the end of the pipe.
            if (fds[index].fd < 0 || fds[index].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = ::read(fds[index].fd, buffer, sizeof buffer);
            if (count > 0) {
                // One chunk is taken per round, so a child writing heavily to one pipe cannot keep
                // the other from being read.
                sinks[index]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                // An interrupted read leaves the entry in place for the next round. End of file
                // and other errors both finish the pipe, since open must reach zero for the loop
                // to stop.
                fds[index].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

ToolResult runTool(const std::vector<std::string>& arguments, const std::optional<std::string>& deviceDirectory,
                   Output output) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The equals sign is part of the comparison, so a variable whose name merely starts the
        // same way is kept. Removing the inherited entry first means the child never sees two
        // values.
        if (!std::string_view(*entry).starts_with(std::string(deviceDirectoryVariable) + "=")) {
            environment.emplace_back(*entry);
        }
    }
    if (deviceDirectory) {
        environment.push_back(std::string(deviceDirectoryVariable) + "=" + *deviceDirectory);
    }
    // The tool path also serves as argv[0]. posix_spawn takes it as a path and does not search
    // PATH.
    std::vector<std::string> argumentList {DiskImageTool::toolPath};
    argumentList.insert(argumentList.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings themselves, so argumentList and environment must stay
    // alive and unchanged until the spawn. The closing null pointer marks the end of the list for
    // the child.
    auto pointers = [](std::vector<std::string>& strings) {
        std::vector<char*> result;
        for (auto& string : strings) {
            result.push_back(string.data());
        }
        result.push_back(nullptr);
        return result;
    };
    std::vector<char*> argv = pointers(argumentList);
    std::vector<char*> envp = pointers(environment);

    // Close-on-exec everywhere, so a child started by another thread never
    // holds this child's pipes open.
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe exists in this case too. Once the parent closes its writing end nobody holds one,
    // so drain sees the end at once and out stays empty.
    if (output == Output::closed) {
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
        // dup2 clears close-on-exec on the copy, so the child keeps descriptor 1 while the
        // original pipe descriptors vanish at exec.
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    }
    // The real reading end is closed before the child starts, so even its first write fails. A
    // descriptor for /dev/null takes its place, which lets drain read an immediate end and the
    // later close work unchanged.
    if (output == Output::broken) {
        ::close(std::exchange(outPipe[0], ::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    }
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t child = -1;
    // posix_spawn returns the error number instead of setting errno, hence strerror(spawned)
    // below.
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ToolResult result;
    if (spawned == 0) {
        // This can end only because the parent's writing ends are already closed; an open copy
        // would keep the pipes from ever reporting their end. It also has to precede waitpid,
        // since a child blocked on a full pipe would never exit.
        drain(outPipe[0], errPipe[0], result.out, result.err);
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    if (spawned != 0) {
        throw std::runtime_error(std::string("cannot start the tool: ") + std::strerror(spawned));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
    }
    // A child killed by a signal, for instance by SIGPIPE on a broken output, gives -1, which no
    // normal exit can produce.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::optional<std::string> loopDevicesUnavailable() {
    if (::geteuid() != 0) {
        return "needs root: the tool makes device nodes and binds loop devices";
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        return std::string("needs loop devices: cannot open /dev/loop-control: ") + std::strerror(errno);
    }
    // Asking for a free device proves that the kernel can supply one. The number is not kept,
    // because nothing reserves it for this process.
    const int free = ::ioctl(control, LOOP_CTL_GET_FREE);
    // Saved now because close may overwrite errno.
    const int error = errno;
    ::close(control);
    if (free < 0) {
        return std::string("needs loop devices: LOOP_CTL_GET_FREE failed: ") + std::strerror(error);
    }
    return std::nullopt;
}

std::vector<std::pair<unsigned, std::string>> loopDevicesBackedUnder(const fs::path& directory) {
    // The trailing slash keeps /tmp/a from matching files under /tmp/ab. The path is resolved
    // because the kernel reports backing files without symbolic links.
    const std::string prefix = fs::weakly_canonical(directory).string() + "/";
    std::vector<std::pair<unsigned, std::string>> found;
    std::error_code error;
    // With the error code overload, a missing /sys/block gives an empty result, not an exception.
    for (const auto& entry : fs::directory_iterator("/sys/block", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("loop")) {
            continue;
        }
        // An unbound loop device has no such attribute, so the text is empty and cannot match the
        // prefix.
        const std::string backing = readText(entry.path() / "loop" / "backing_file");
        if (backing.starts_with(prefix)) {
            found.emplace_back(static_cast<unsigned>(std::stoul(name.substr(4))), backing);
        }
    }
    return found;
}

bool loopDeviceBoundTo(dev_t device, const fs::path& image) {
    // sysfs names block devices by number, so major 7 and minor 3 lead to /sys/dev/block/7:3.
    const fs::path sys = "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
    return readText(sys / "loop" / "backing_file") == fs::weakly_canonical(image).string();
}

void unbindLoopDevice(unsigned number, const fs::path& scratch) {
    const std::string devText = readText("/sys/block/loop" + std::to_string(number) + "/dev");
    unsigned deviceMajor = 0;
    unsigned deviceMinor = 0;
    // The attribute reads like "7:3". If the device has vanished the text is empty, fewer than two
    // numbers are found, and the call throws.
    if (std::sscanf(devText.c_str(), "%u:%u", &deviceMajor, &deviceMinor) != 2) {
        throw std::runtime_error("no device number for loop" + std::to_string(number));
    }
    const fs::path node = scratch / ("unbind-loop" + std::to_string(number));
    // A node left by an earlier call would make mknod fail with EEXIST.
    fs::remove(node);
    if (::mknod(node.c_str(), S_IFBLK | 0600, makedev(deviceMajor, deviceMinor)) != 0) {
        throw std::runtime_error(std::string("mknod: ") + std::strerror(errno));
    }
    DiskImageTool::UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    // Kept before fs::remove, which may change errno.
    const int error = errno;
    // The node goes whether or not the open worked. An open descriptor refers to the device, not
    // to the name.
    fs::remove(node);
    if (!fd) {
        if (error == ENXIO) {
            return;  // being freed already
        }
        throw std::runtime_error(std::string("open loop node: ") + std::strerror(error));
    }
    // While the descriptor is open the device cannot change hands; it may have
    // done so before (freed, then bound by a test running in parallel).
    const std::string backing = readText("/sys/block/loop" + std::to_string(number) + "/loop/backing_file");
    if (!backing.starts_with(fs::weakly_canonical(scratch).string() + "/")) {
        return;
    }
    const dev_t device = makedev(deviceMajor, deviceMinor);
    // Ownership of the descriptor passes to release. A false result is reported as an error, so
    // cleanup cannot silently leave the device bound.
    if (!DiskImageTool::LoopDevice::release(std::move(fd), device, std::chrono::seconds(10))) {
        throw std::runtime_error("loop" + std::to_string(number) + " stays bound");
    }
}

namespace {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};

std::optional<std::string> stringValue(plist_t node) {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    char* value = nullptr;
    // libplist hands back an allocated copy that the caller must free, so the text is moved into a
    // std::string first.
    plist_get_string_val(node, &value);
    std::string result(value != nullptr ? value : "");
    std::free(value);
    return result;
}

bool isDictWithKeys(plist_t node, std::initializer_list<const char*> keys) {
    // An equal size plus the presence of every listed key rules out extra keys, provided the list
    // has no repeats. A dictionary with "images" and one more key has size 2, not 1, and is
    // refused.
    if (node == nullptr || plist_get_node_type(node) != PLIST_DICT || plist_dict_get_size(node) != keys.size()) {
        return false;
    }
    for (const char* key : keys) {
        if (plist_dict_get_item(node, key) == nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::vector<ListedImage>> parseInfo(const std::string& xml) {
    plist_t parsed = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &parsed);
    // The root owns the whole tree. The nodes fetched below are borrowed from it, so the early
    // returns need no cleanup. Input that does not parse leaves parsed null, which the next check
    // rejects.
    const std::unique_ptr<void, PlistDeleter> root(parsed);
    if (!isDictWithKeys(parsed, {"images"})) {
        return std::nullopt;
    }
    plist_t images = plist_dict_get_item(parsed, "images");
    if (plist_get_node_type(images) != PLIST_ARRAY) {
        return std::nullopt;
    }
    std::vector<ListedImage> result;
    for (uint32_t index = 0; index < plist_array_get_size(images); ++index) {
        plist_t image = plist_array_get_item(images, index);
        if (!isDictWithKeys(image, {"image-path", "system-entities"})) {
            return std::nullopt;
        }
        ListedImage listed;
        const auto path = stringValue(plist_dict_get_item(image, "image-path"));
        plist_t entities = plist_dict_get_item(image, "system-entities");
        if (!path || plist_get_node_type(entities) != PLIST_ARRAY) {
            return std::nullopt;
        }
        listed.imagePath = *path;
        for (uint32_t entityIndex = 0; entityIndex < plist_array_get_size(entities); ++entityIndex) {
            plist_t entity = plist_array_get_item(entities, entityIndex);
            if (!isDictWithKeys(entity, {"dev-entry"})) {
                return std::nullopt;
            }
            const auto devEntry = stringValue(plist_dict_get_item(entity, "dev-entry"));
            if (!devEntry) {
                return std::nullopt;
            }
            listed.devEntries.push_back(*devEntry);
        }
        result.push_back(std::move(listed));
    }
    // An empty images array gives an empty vector, which differs from the missing value returned
    // for malformed text.
    return result;
}

}  // namespace DiskImageToolTests
