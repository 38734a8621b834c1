#include "FSModule/Daemon/Daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "FSModule/Common/Loggers.h"
#include "FSModule/Foundation/Concurrency/AsyncFuture.h"
#include "FSModule/Foundation/Concurrency/Protected.h"
#include "FSModule/Foundation/DiskImage.h"
#include "Platform/Foundation/POSIXError.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/UUID.h"

namespace ZKDaemon {

using Concurrency::Task;
using Foundation::POSIXError;
using Foundation::URL;
using ZKFoundation::DiskImage;

namespace {

constexpr std::int64_t imageSize = 4096;
constexpr std::string_view imageExtension = ".dmg";
// The device nodes the disk-image tool makes, whatever its device URL says.
constexpr std::string_view deviceDirectory = "/dev/";

ZKFoundation::Protected<std::string>& temporaryDirectorySetting() {
    static ZKFoundation::Protected<std::string> setting {std::string(defaultTemporaryDirectory)};
    return setting;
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

// Writes the 16 bytes at offset 0 of the device. The node is opened without
// creating or truncating anything: a device node that is missing is a failed
// activation, not a new regular file.
void writeIdentifier(const URL& device, const Foundation::UUID& identifier) {
    const int fd = ::open(device.path().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        throw POSIXError(errno);
    }
    const auto& bytes = identifier.bytes();
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            const int error = count < 0 ? errno : EIO;
            ::close(fd);
            throw POSIXError(error);
        }
        written += static_cast<std::size_t>(count);
    }
    if (::close(fd) != 0 && errno != EINTR) {
        throw POSIXError(errno);
    }
}

void openToAllUsers(const std::string& node) {
    if (::chmod(node.c_str(), 0666) != 0) {
        throw Error::changingDeviceModeFailed(errno);
    }
}

// Steps of an activation that can fail; gives the device's BSD name.
Task<std::string> activate(Foundation::UUID identifier) {
    const URL image = preparedTemporaryDirectory().appendingPathComponent(identifier.uuidString() + ".dmg");
    auto creating = DiskImage::create(image, imageSize);
    co_await std::move(creating);
    auto attaching = DiskImage::attach(image);
    const URL device = co_await std::move(attaching);
    writeIdentifier(device, identifier);
    std::string bsdName = device.lastPathComponent();
    if (!bsdName.starts_with("disk")) {
        throw Error::illegalDeviceName(bsdName);
    }
    openToAllUsers(std::string(deviceDirectory) + bsdName);
    openToAllUsers(std::string(deviceDirectory) + "r" + bsdName);
    co_return bsdName;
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
    }
    return "ZKDaemon.Error";
}

std::string temporaryDirectory() {
    return temporaryDirectorySetting().withLock([](const std::string& path) { return path; });
}

void setTemporaryDirectory(std::string path) {
    temporaryDirectorySetting().withLock([&](std::string& setting) { setting = std::move(path); });
}

Task<void> deviceActivate(XPC::Object request, XPC::Object reply) {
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
        auto activating = activate(identifier);
        bsdName = co_await std::move(activating);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Nothing is undone: what was created or attached stays as it is.
        Logger::daemon().error("Failed to activate device: %@", failure);
        reply.set("Success", XPC::Object::boolean(false));
        co_return;
    }
    Logger::daemon().error("Activated device %s for %s", bsdName, volume);
    reply.set("Success", XPC::Object::boolean(true));
    reply.set("BSDName", XPC::Object::string(bsdName));
}

Task<void> deviceDeactivate(XPC::Object request) {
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

    // The image is looked up while the device is still attached. Without an
    // image of our own behind it the device is not ours to detach.
    auto lookingUp = ZKFoundation::resultCatching([bsdName] { return DiskImage::url(bsdName); });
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

    Logger::daemon().info("Detach disk image");
    std::exception_ptr detachFailure;
    try {
        auto detaching = DiskImage::detach(bsdName);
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
}

}  // namespace ZKDaemon
