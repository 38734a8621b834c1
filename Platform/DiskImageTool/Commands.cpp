#include "Platform/DiskImageTool/Commands.h"

#include "Platform/DiskImageTool/DeviceDirectory.h"
#include "Platform/DiskImageTool/Failure.h"
#include "Platform/DiskImageTool/LoopDevice.h"
#include "Platform/DiskImageTool/Names.h"
#include "Platform/DiskImageTool/PropertyList.h"
#include "Platform/DiskImageTool/Registry.h"
#include "Platform/DiskImageTool/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>

namespace DiskImageTool {

const char* const usage =
    "usage: vornex-hdiutil create -size BYTES -layout NONE PATH\n"
    "       vornex-hdiutil attach -nomount PATH\n"
    "       vornex-hdiutil detach [-image PATH] diskN\n"
    "       vornex-hdiutil info -plist";

namespace {

// How often attach asks for another free loop device when a concurrent user
// of the loop driver takes the one it was given.
constexpr int bindAttempts = 64;

// How long detach waits for others to close the device before it leaves the
// unbinding to the driver. A competing attach holds a device it lost for well
// under this; a real user (a mounted volume) holds it for good, and then the
// driver frees the device when that user closes it.
constexpr std::chrono::milliseconds detachGrace {2000};

[[noreturn]] void failUsage(const std::string& problem) {
    throw Failure(problem + "\n" + usage);
}

// Undo steps of a command that changes several things; they run in reverse
// order unless the command completes.
class Rollback {
public:
    Rollback() = default;
    Rollback(const Rollback&) = delete;
    Rollback& operator=(const Rollback&) = delete;
    ~Rollback() {
        for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
            try {
                (*step)();
            } catch (...) {
                // Undoing is best effort; the original failure is reported.
            }
        }
    }
    void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    void commit() { steps_.clear(); }

private:
    std::vector<std::function<void()>> steps_;
};

std::string absolutePath(const std::string& path) {
    if (path.starts_with('/')) {
        return path;
    }
    std::string directory(PATH_MAX, '\0');
    if (::getcwd(directory.data(), directory.size()) == nullptr) {
        failWithErrno("cannot find the current directory", errno);
    }
    directory.resize(std::char_traits<char>::length(directory.c_str()));
    return directory + (directory.ends_with('/') ? "" : "/") + path;
}

void writeOutput(std::FILE* out, const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
        failWithErrno("cannot write the result", errno);
    }
}

// The lowest N for which the device directory has neither diskN nor rdiskN and
// the registry no record, so a new device never collides with a node that
// someone else made.
unsigned freeDiskNumber(const DeviceDirectory& devices, const Registry& registry) {
    for (unsigned number = 0;; ++number) {
        if (!registry.find(number) && !devices.contains(diskName(number)) &&
            !devices.contains(rawDiskName(number))) {
            return number;
        }
    }
}

// The loop device of `record`, opened through the tool's own node, if that
// node is still there and the loop device is still bound to the recorded image.
UniqueFd openBoundDevice(const DeviceDirectory& devices, const Record& record) {
    if (!devices.hasNode(diskName(record.number), record.device)) {
        return {};
    }
    std::optional<UniqueFd> fd = devices.openNodeIfPresent(diskName(record.number), O_RDONLY, record.device);
    if (!fd || LoopDevice::binding(fd->get()) != LoopDevice::Binding {record.imageDevice, record.imageInode}) {
        return {};
    }
    return std::move(*fd);
}

void create(const std::vector<std::string>& arguments) {
    std::optional<off_t> size;
    std::optional<std::string> path;
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (argument == "-size" || argument == "-layout") {
            if (index + 1 == arguments.size()) {
                failUsage(argument + " needs a value");
            }
            const std::string& value = arguments[++index];
            if (argument == "-layout") {
                if (value != "NONE") {
                    throw Failure("unsupported layout \"" + value + "\": only NONE is made");
                }
                continue;
            }
            off_t bytes = 0;
            const auto [last, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
            if (error != std::errc() || last != value.data() + value.size() || bytes <= 0) {
                throw Failure("size \"" + value + "\" is not a positive number of bytes");
            }
            size = bytes;
        } else if (argument.starts_with('-') || path) {
            failUsage("unexpected argument \"" + argument + "\"");
        } else {
            path = argument;
        }
    }
    if (!size || !path) {
        failUsage("create needs -size and a path");
    }
    UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        failWithErrno("cannot create \"" + *path + "\"", errno);
    }
    Rollback rollback;
    rollback.add([&] { ::unlink(path->c_str()); });
    if (::ftruncate(fd.get(), *size) != 0) {
        failWithErrno("cannot size \"" + *path + "\"", errno);
    }
    if (::close(fd.release()) != 0) {
        failWithErrno("cannot write \"" + *path + "\"", errno);
    }
    rollback.commit();
}

void attach(const std::vector<std::string>& arguments, std::FILE* out) {
    if (arguments.size() != 3 || arguments[1] != "-nomount") {
        failUsage("attach needs -nomount and one path (this tool never mounts)");
    }
    const std::string imagePath = absolutePath(arguments[2]);
    UniqueFd image(::open(imagePath.c_str(), O_RDWR | O_CLOEXEC));
    if (!image) {
        failWithErrno("cannot open \"" + imagePath + "\"", errno);
    }
    struct stat status {};
    if (::fstat(image.get(), &status) != 0) {
        failWithErrno("cannot examine \"" + imagePath + "\"", errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw Failure("\"" + imagePath + "\" is not a regular file");
    }

    const DeviceDirectory devices = DeviceDirectory::open();
    const std::optional<Registry> registry = Registry::open(devices, Registry::Access::exclusive, true);
    Record record;
    record.number = freeDiskNumber(devices, *registry);
    record.imagePath = imagePath;
    const std::string name = diskName(record.number);
    const std::string rawName = rawDiskName(record.number);

    UniqueFd loop;  // declared before the rollback, whose steps use it
    Rollback rollback;
    for (int attempt = 0; !loop; ++attempt) {
        if (attempt == bindAttempts) {
            throw Failure("cannot find a free loop device: all were taken while trying");
        }
        const dev_t device = LoopDevice::deviceNumber(LoopDevice::freeNumber());
        devices.makeNode(name, device);
        Rollback removeNode;
        removeNode.add([&devices, &name, device] { devices.removeNode(name, device); });
        // Between the driver's answer and the open, another user of the loop
        // driver may bind the device (bind then fails with EBUSY) or bind and
        // free it again (the open fails with ENXIO): either way, ask again.
        std::optional<UniqueFd> candidate = devices.openNodeIfPresent(name, O_RDWR, device);
        if (candidate && LoopDevice::bind(candidate->get(), image.get(), imagePath)) {
            removeNode.commit();
            rollback.add([&devices, &name, device] { devices.removeNode(name, device); });
            loop = std::move(*candidate);
            record.device = device;
        }
    }
    rollback.add([&loop, &record] { LoopDevice::release(std::move(loop), record.device, detachGrace); });
    const auto binding = LoopDevice::binding(loop.get());
    if (!binding) {
        throw Failure("the loop device was freed while attaching");
    }
    record.imageDevice = binding->imageDevice;
    record.imageInode = binding->imageInode;

    devices.makeNode(rawName, record.device);
    rollback.add([&] { devices.removeNode(rawName, record.device); });
    registry->add(record);
    rollback.add([&] { registry->remove(record.number); });

    writeOutput(out, devices.pathOf(name) + "\n");
    rollback.commit();
}

// Fails unless the image file at `imagePath` (not followed if it is a link)
// is the file that `record` says its device was bound to: the same device and
// inode numbers. A name alone may by now stand for another image's device.
void checkAttachedImage(const Record& record, const std::string& name, const std::string& imagePath) {
    UniqueFd image(::open(imagePath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!image) {
        failWithErrno("cannot open \"" + imagePath + "\"", errno);
    }
    struct stat status {};
    if (::fstat(image.get(), &status) != 0) {
        failWithErrno("cannot examine \"" + imagePath + "\"", errno);
    }
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_dev) != record.imageDevice ||
        static_cast<std::uint64_t>(status.st_ino) != record.imageInode) {
        throw Failure(name + " is not attached to \"" + imagePath + "\"");
    }
}

void detach(const std::vector<std::string>& arguments) {
    std::optional<std::string> imagePath;
    if (arguments.size() == 4 && arguments[1] == "-image") {
        imagePath = absolutePath(arguments[2]);
    } else if (arguments.size() != 2) {
        failUsage("detach needs one device name, after -image and the image path if given");
    }
    // The name is checked before anything is opened: only names this tool
    // hands out are ever looked up, so nothing else can be reached through it.
    const std::string& name = arguments.back();
    const std::optional<unsigned> number = parseDiskName(name);
    if (!number) {
        throw Failure("\"" + name + "\" is not a device name of the form diskN");
    }
    const DeviceDirectory devices = DeviceDirectory::open();
    const std::optional<Registry> registry = Registry::open(devices, Registry::Access::exclusive, false);
    const std::optional<Record> record = registry ? registry->find(*number) : std::nullopt;
    if (!record) {
        throw Failure(name + " is not attached by this tool");
    }
    // Checked under the registry lock, so no attach or detach can come between
    // the check and the detach.
    if (imagePath) {
        checkAttachedImage(*record, name, *imagePath);
    }
    if (!devices.hasNode(name, record->device)) {
        throw Failure("\"" + devices.pathOf(name) + "\" is missing or is not the device node this tool made");
    }
    // A loop device that is no longer bound to the recorded image was freed
    // behind the tool's back (and may now serve someone else): only the tool's
    // own nodes and record are left to remove.
    if (UniqueFd loop = openBoundDevice(devices, *record)) {
        if (!LoopDevice::release(std::move(loop), record->device, detachGrace)) {
            std::fprintf(stderr, "vornex-hdiutil: %s is still open elsewhere; its loop device is freed when "
                                 "the last user closes it\n", name.c_str());
        }
    }
    devices.removeNode(name, record->device);
    if (!devices.removeNode(rawDiskName(*number), record->device) && devices.contains(rawDiskName(*number))) {
        std::fprintf(stderr, "vornex-hdiutil: left \"%s\" in place: it is not the device node this tool made\n",
                     devices.pathOf(rawDiskName(*number)).c_str());
    }
    registry->remove(*number);
}

void info(const std::vector<std::string>& arguments, std::FILE* out) {
    if (arguments.size() != 2 || arguments[1] != "-plist") {
        failUsage("info needs -plist");
    }
    const DeviceDirectory devices = DeviceDirectory::open();
    const std::optional<Registry> registry = Registry::open(devices, Registry::Access::shared, false);
    std::vector<AttachedImage> images;
    if (registry) {
        for (const Record& record : registry->all()) {
            if (openBoundDevice(devices, record)) {
                images.push_back({record.imagePath, devices.pathOf(diskName(record.number))});
            }
        }
    }
    writeOutput(out, infoPropertyList(images));
}

}  // namespace

void run(const std::vector<std::string>& arguments, std::FILE* out) {
    const std::string verb = arguments.empty() ? std::string() : arguments.front();
    if (verb == "create") {
        create(arguments);
    } else if (verb == "attach") {
        attach(arguments, out);
    } else if (verb == "detach") {
        detach(arguments);
    } else if (verb == "info") {
        info(arguments, out);
    } else {
        failUsage(verb.empty() ? "no command given" : "unknown command \"" + verb + "\"");
    }
}

}  // namespace DiskImageTool
