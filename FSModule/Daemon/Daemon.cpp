#include "FSModule/Daemon/Daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "FSModule/Common/Loggers.h"
#include "FSModule/Daemon/DeviceLocks.h"
#include "FSModule/Daemon/DeviceOwners.h"
#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "FSModule/Foundation/Concurrency/Protected.h"
#include "FSModule/Foundation/DiskImage.h"
#include "Platform/DiskImageTool/DevicePath.h"
#include "Platform/Foundation/POSIXError.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/XPC/Connection.h"

namespace ZKDaemon {

using Concurrency::Task;
using Foundation::POSIXError;
using Foundation::URL;
using ZKFoundation::DiskImage;

namespace {

constexpr std::int64_t imageSize = 4096;
constexpr std::string_view imageExtension = ".dmg";

ZKFoundation::Protected<std::string>& temporaryDirectorySetting() {
    static ZKFoundation::Protected<std::string> setting {std::string(defaultTemporaryDirectory)};
    return setting;
}

ZKFoundation::Protected<std::size_t>& deviceLimitSetting() {
    static ZKFoundation::Protected<std::size_t> setting {defaultDeviceLimit};
    return setting;
}

DeviceLocks& deviceLocks() {
    static DeviceLocks locks;
    return locks;
}

DeviceOwners& deviceOwners() {
    static DeviceOwners owners;
    return owners;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpperHexDigit(char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); }

// "disk" followed by one or more decimal digits: the only device names that
// reach the tool from a client.
bool isDiskName(std::string_view name) {
    constexpr std::string_view prefix = "disk";
    return name.size() > prefix.size() && name.starts_with(prefix) &&
           std::all_of(name.begin() + prefix.size(), name.end(), isDigit);
}

// The name an activation gives an image: the upper-case text of a UUID, then
// ".dmg".
bool isImageName(std::string_view name) {
    constexpr std::size_t uuidLength = 36;
    if (name.size() != uuidLength + imageExtension.size() || !name.ends_with(imageExtension)) {
        return false;
    }
    for (std::size_t i = 0; i < uuidLength; ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? name[i] != '-' : !isUpperHexDigit(name[i])) {
            return false;
        }
    }
    return true;
}

// An absolute path with no ".", ".." or empty components and no trailing
// slash: the image paths built on it are exactly the ones the tool lists.
bool isPlainAbsolutePath(std::string_view path) {
    if (path.size() < 2 || path.front() != '/' || path.back() == '/') {
        return false;
    }
    for (std::size_t start = 1; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component = path.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The private temporary directory, made if missing and checked every time it
// is used: a directory (not a link) of the daemon's user, closed to others.
URL preparedTemporaryDirectory() {
    const std::string path = temporaryDirectory();
    if (!isPlainAbsolutePath(path)) {
        throw POSIXError(EINVAL);
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw POSIXError(errno);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw POSIXError(errno);
    }
    struct stat status {};
    const int examined = ::fstat(fd, &status);
    const int examineError = errno;
    ::close(fd);
    if (examined != 0) {
        throw POSIXError(examineError);
    }
    if (status.st_uid != ::geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw POSIXError(EPERM);
    }
    return URL::fileURLWithPath(path);
}

// True when `image` is a file that an activation creates: a UUID-named image
// directly inside the current temporary directory.
bool isOwnImage(const URL& image) {
    const std::string directory = temporaryDirectory();
    const std::string& path = image.path();
    const std::size_t slash = path.rfind('/');
    return isPlainAbsolutePath(directory) && slash != std::string::npos &&
           std::string_view(path).substr(0, slash) == directory && isImageName(std::string_view(path).substr(slash + 1));
}

// Writes the 16 bytes at offset 0 of the device and gives its device number.
// The node is opened without creating or truncating anything and without
// following a link, and must be a block device: a node that is missing or is
// anything else fails the activation.
dev_t writeIdentifier(const URL& device, const Foundation::UUID& identifier) {
    const int fd = ::open(device.path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        throw POSIXError(errno);
    }
    struct stat status {};
    int error = ::fstat(fd, &status) != 0 ? errno : S_ISBLK(status.st_mode) ? 0 : ENOTBLK;
    const auto& bytes = identifier.bytes();
    for (std::size_t written = 0; error == 0 && written < bytes.size();) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            error = count < 0 ? errno : EIO;
        } else {
            written += static_cast<std::size_t>(count);
        }
    }
    if (::close(fd) != 0 && error == 0 && errno != EINTR) {
        error = errno;
    }
    if (error != 0) {
        throw POSIXError(error);
    }
    return status.st_rdev;
}

// Opens the node `path` to all users, when it is the block device `device`.
// The node is opened without following a link and its mode changed through
// that descriptor, so what was checked is what changes.
void openToAllUsers(const std::string& path, dev_t device) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw Error::changingDeviceModeFailed(errno);
    }
    struct stat status {};
    int error = 0;
    if (::fstat(fd, &status) != 0) {
        error = errno;
    } else if (!S_ISBLK(status.st_mode)) {
        error = ENOTBLK;
    } else if (status.st_rdev != device) {
        error = ENODEV;
    } else if (::fchmod(fd, 0666) != 0) {
        error = errno;
    }
    ::close(fd);
    if (error != 0) {
        throw Error::changingDeviceModeFailed(error);
    }
}

// What an activation has made so far, for undoing it when a later step fails.
struct Made {
    bool image = false;          // the image file was created
    std::string device;          // the name of the device attached to it, once known
    bool attachedUnnamed = false;  // attached, but the tool printed no usable name
};

// Detaches what `made` says was attached and deletes the image it created.
// Only a detached image is deleted: one whose device could not be detached
// stays where a later deactivation finds it.
Task<void> undo(const Made& made, URL image) {
    bool detached = made.device.empty() && !made.attachedUnnamed;
    if (!made.device.empty()) {
        std::exception_ptr failure;
        try {
            auto detaching = DiskImage::detach(made.device, image);
            co_await std::move(detaching);
            detached = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            Logger::daemon().error("Failed to detach disk image: %@", failure);
        }
    }
    if (made.image && detached && ::unlink(image.path().c_str()) != 0) {
        Logger::daemon().error("Failed to remove disk image: %@", POSIXError(errno));
    }
}

// The steps after the image is attached as `device`, named `bsdName`. The
// caller holds the name's lock.
void finishActivation(const URL& device, const std::string& bsdName, const Foundation::UUID& identifier) {
    const std::string directory = DiskImageTool::deviceDirectoryPath();
    if (!isDiskName(bsdName) || device.path() != DiskImageTool::devicePath(directory, bsdName)) {
        throw Error::illegalDeviceName(bsdName);
    }
    const dev_t number = writeIdentifier(device, identifier);
    openToAllUsers(DiskImageTool::devicePath(directory, bsdName), number);
    openToAllUsers(DiskImageTool::devicePath(directory, "r" + bsdName), number);
}

// Every step of an activation for `user`; gives the device's BSD name. A
// failure after something was made undoes it before it is thrown.
Task<std::string> activate(Foundation::UUID identifier, uid_t user) {
    if (user == noUser) {
        throw Error::notPermitted(std::nullopt);
    }
    const URL image = preparedTemporaryDirectory().appendingPathComponent(identifier.uuidString() + ".dmg");
    switch (deviceOwners().reserve(image.path(), user, deviceLimit())) {
    case DeviceOwners::Reservation::reserved:
        break;
    case DeviceOwners::Reservation::imageInUse:
        throw POSIXError(EBUSY);
    case DeviceOwners::Reservation::limitReached:
        throw Error::deviceLimitReached();
    }

    Made made;
    std::optional<DeviceLocks::Lock> held;
    std::exception_ptr failure;
    try {
        auto creating = DiskImage::create(image, imageSize);
        co_await std::move(creating);
        made.image = true;
        auto attaching = DiskImage::attach(image);
        const URL device = co_await std::move(attaching);
        std::string bsdName = device.lastPathComponent();
        if (isDiskName(bsdName)) {
            made.device = bsdName;
            auto locking = deviceLocks().lock(bsdName);
            held.emplace(co_await std::move(locking));
        } else {
            made.attachedUnnamed = true;
        }
        finishActivation(device, bsdName, identifier);
        deviceOwners().activate(image.path());
        co_return bsdName;
    } catch (...) {
        failure = std::current_exception();
    }
    auto undoing = undo(made, image);
    co_await std::move(undoing);
    deviceOwners().remove(image.path());
    std::rethrow_exception(failure);
}

// The image behind the device `bsdName`, as the tool lists it. A listing
// that failed (the tool ended with an error or could not be started) says
// nothing about the device and is asked for again, a few times: a device
// whose deactivation gives up stays attached for good. One that could not be
// decoded would not decode the next time either.
Task<ZKFoundation::Result<std::optional<URL>>> lookUpImage(std::string bsdName) {
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        auto lookingUp = ZKFoundation::resultCatching([bsdName] { return DiskImage::url(bsdName); });
        auto lookup = co_await std::move(lookingUp);
        if (lookup.isSuccess() || attempt == attempts) {
            co_return lookup;
        }
        try {
            std::rethrow_exception(lookup.exception());
        } catch (const DiskImage::Error&) {
        } catch (const POSIXError&) {
        } catch (...) {
            co_return lookup;
        }
    }
}

}  // namespace

const char* Error::what() const noexcept {
    switch (case_) {
    case Case::illegalDeviceName:
        return "ZKDaemon.Error.illegalDeviceName";
    case Case::changingDeviceModeFailed:
        return "ZKDaemon.Error.changingDeviceModeFailed";
    case Case::foreignDevice:
        return "ZKDaemon.Error.foreignDevice";
    case Case::notPermitted:
        return "ZKDaemon.Error.notPermitted";
    case Case::deviceLimitReached:
        return "ZKDaemon.Error.deviceLimitReached";
    }
    return "ZKDaemon.Error";
}

std::string temporaryDirectory() {
    return temporaryDirectorySetting().withLock([](const std::string& path) { return path; });
}

void setTemporaryDirectory(std::string path) {
    temporaryDirectorySetting().withLock([&](std::string& setting) { setting = std::move(path); });
}

std::size_t deviceLimit() {
    return deviceLimitSetting().withLock([](std::size_t limit) { return limit; });
}

void setDeviceLimit(std::size_t limit) {
    deviceLimitSetting().withLock([&](std::size_t& setting) { setting = limit; });
}

uid_t requestingUser(const XPC::Object& request) {
    const auto connection = request.remoteConnection();
    return connection ? connection->effectiveUserID() : noUser;
}

Task<void> deviceActivate(XPC::Object request, XPC::Object reply) {
    const uid_t user = requestingUser(request);
    return deviceActivateFor(std::move(request), std::move(reply), user);
}

Task<void> deviceDeactivate(XPC::Object request) {
    const uid_t user = requestingUser(request);
    return deviceDeactivateFor(std::move(request), user);
}

Task<void> deviceActivateFor(XPC::Object request, XPC::Object reply, uid_t user) {
    const XPC::UUIDBytes* bytes = request.get("Identifier").uuidBytes();
    if (bytes == nullptr) {
        Logger::daemon().error("Received invalid 'device-activate' message");
        co_return;
    }
    const Foundation::UUID identifier(*bytes);
    const std::string volume = identifier.uuidString();
    Logger::daemon().error("Received 'device-activate' message for %s", volume);

    std::string bsdName;
    std::exception_ptr failure;
    try {
        auto activating = activate(identifier, user);
        bsdName = co_await std::move(activating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        Logger::daemon().error("Failed to activate device: %@", failure);
        reply.set("Success", XPC::Object::boolean(false));
        co_return;
    }
    Logger::daemon().error("Activated device %s for %s", bsdName, volume);
    reply.set("Success", XPC::Object::boolean(true));
    reply.set("BSDName", XPC::Object::string(bsdName));
}

Task<void> deviceDeactivateFor(XPC::Object request, uid_t user) {
    const std::string* name = request.get("BSDName").stringValue();
    if (name == nullptr) {
        Logger::daemon().error("Received invalid 'device-deactivate' message");
        co_return;
    }
    const std::string bsdName = *name;
    Logger::daemon().error("Received 'device-deactivate' message for %s", bsdName);
    if (!isDiskName(bsdName)) {
        Logger::daemon().error("Failed to detach disk image: %@", Error::illegalDeviceName(bsdName));
        co_return;
    }

    // From the look-up to the removal of the image, nothing else happens to
    // this device name in the daemon.
    auto locking = deviceLocks().lock(bsdName);
    const DeviceLocks::Lock held = co_await std::move(locking);

    // The image is looked up while the device is still attached. Without an
    // image of our own behind it the device is not ours to detach.
    auto lookingUp = lookUpImage(bsdName);
    const auto lookup = co_await std::move(lookingUp);
    if (!lookup.isSuccess()) {
        Logger::daemon().error("Failed to detach disk image: %@", lookup.exception());
        co_return;
    }
    const std::optional<URL> image = *lookup.successValue();
    if (!image || !isOwnImage(*image)) {
        Logger::daemon().error("Failed to detach disk image: %@", Error::foreignDevice(bsdName));
        co_return;
    }
    if (!deviceOwners().mayDeactivate(image->path(), user)) {
        Logger::daemon().error("Failed to detach disk image: %@", Error::notPermitted(bsdName));
        co_return;
    }

    Logger::daemon().info("Detach disk image");
    std::exception_ptr detachFailure;
    try {
        // Only the device still bound to the image found above.
        auto detaching = DiskImage::detach(bsdName, *image);
        co_await std::move(detaching);
    } catch (...) {
        detachFailure = std::current_exception();
    }
    if (detachFailure) {
        Logger::daemon().error("Failed to detach disk image: %@", detachFailure);
    }

    Logger::daemon().info("Remove disk image %s", image->path());
    if (::unlink(image->path().c_str()) != 0) {
        Logger::daemon().error("Failed to remove disk image: %@", POSIXError(errno));
    }
    deviceOwners().remove(image->path());
}

}  // namespace ZKDaemon
