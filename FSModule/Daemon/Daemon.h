#pragma once
// The device daemon's two operations. Each volume gets a small block device of
// its own: "device-activate" creates a 4096-byte disk image named after the
// volume UUID, attaches it without mounting, writes the UUID's 16 bytes at
// offset 0 of the device and opens both device nodes to all users, so that the
// unprivileged file-system module can read the UUID back. "device-deactivate"
// detaches that device and deletes its image.
//
// The daemon keeps nothing between requests: which image belongs to which
// device is asked of the disk-image tool each time. Requests run concurrently,
// each in its own task; nothing here is shared but the settings below.
//
// Images live in a private temporary directory of the daemon's own (mode 0700,
// owned by the daemon's user), not in a directory others can write, so nobody
// can plant a file or a link where images are created. Their names come only
// from the request's UUID. "device-deactivate" takes a device name from a
// client, so it touches a device only when the name has the form "disk"
// followed by digits and the tool lists, for it, an image the daemon itself
// created (a UUID's upper-case text followed by ".dmg" in that directory); any
// other device is logged and left alone.
//
// Everything is logged to `Logger::daemon()`; failures at error level with the
// error object, nothing is reported to the client beyond "Success".

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "Platform/Concurrency/Task.h"
#include "Platform/XPC/Object.h"

namespace ZKDaemon {

/// Failures of the daemon's own checks; thrown inside the handlers and only
/// logged. `code()` is the case number.
class Error : public std::exception {
public:
    enum class Case {
        illegalDeviceName = 0,         ///< a device name that is not one the tool hands out
        changingDeviceModeFailed = 1,  ///< a device node's mode could not be changed
        foreignDevice = 2,             ///< a device whose image the daemon did not create
    };

    /// The attached device's name does not begin with "disk", or a client
    /// named a device that is not "disk" followed by digits.
    static Error illegalDeviceName(std::optional<std::string> bsdName) {
        return Error(Case::illegalDeviceName, std::move(bsdName), std::nullopt);
    }
    /// chmod of a device node failed with `code` (an errno value).
    static Error changingDeviceModeFailed(std::int32_t code) {
        return Error(Case::changingDeviceModeFailed, std::nullopt, code);
    }
    /// A client named device `bsdName`, but the tool lists no image of the
    /// daemon's own for it.
    static Error foreignDevice(std::string bsdName) { return Error(Case::foreignDevice, std::move(bsdName), std::nullopt); }

    Case errorCase() const { return case_; }
    int code() const { return static_cast<int>(case_); }
    /// The device name of `illegalDeviceName` and `foreignDevice`.
    const std::optional<std::string>& bsdName() const { return bsdName_; }
    /// The errno value of `changingDeviceModeFailed`.
    std::optional<std::int32_t> errorNumber() const { return errorNumber_; }
    const char* what() const noexcept override;

    friend bool operator==(const Error& left, const Error& right) {
        return left.case_ == right.case_ && left.bsdName_ == right.bsdName_ && left.errorNumber_ == right.errorNumber_;
    }

private:
    Error(Case errorCase, std::optional<std::string> bsdName, std::optional<std::int32_t> errorNumber)
        : case_(errorCase), bsdName_(std::move(bsdName)), errorNumber_(errorNumber) {}

    Case case_;
    std::optional<std::string> bsdName_;
    std::optional<std::int32_t> errorNumber_;
};

/// Where images are created unless the setting says otherwise. Under /run, so
/// that images and the loop devices behind them share a lifetime: both are
/// gone after a restart.
inline constexpr const char* defaultTemporaryDirectory = "/run/vornex-daemon";

/// The private temporary directory: an absolute path without ".", ".." or
/// empty components and without a trailing slash. "device-activate" makes it
/// (mode 0700) when it is missing and refuses it, failing the activation, when
/// it is anything but a directory (not a link) owned by the daemon's user and
/// closed to group and others. Any thread.
std::string temporaryDirectory();
/// Changes the setting for the requests that start from now on (tests use a
/// directory of their own). Any thread.
void setTemporaryDirectory(std::string path);

/// "device-activate", in the reply form: reads the volume UUID from
/// "Identifier" and fills `reply` with "Success" and, on success, "BSDName".
/// A request without an "Identifier" UUID leaves `reply` empty.
Concurrency::Task<void> deviceActivate(XPC::Object request, XPC::Object reply);

/// "device-deactivate", in the raw form (nothing is replied): detaches the
/// device named by "BSDName" and deletes its image, when both are the daemon's
/// own (see above). A failed detach does not stop the deletion.
Concurrency::Task<void> deviceDeactivate(XPC::Object request);

}  // namespace ZKDaemon
