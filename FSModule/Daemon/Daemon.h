#pragma once
// The device daemon's two operations. Each volume gets a small block device of
// its own: "device-activate" creates a 4096-byte disk image named after the
// volume UUID, attaches it without mounting, writes the UUID's 16 bytes at
// offset 0 of the device and opens both device nodes to all users, so that the
// unprivileged file-system module can read the UUID back. "device-deactivate"
// detaches that device and deletes its image.
//
// Requests run concurrently, each in its own task. Which image belongs to
// which device is asked of the disk-image tool each time; the daemon itself
// keeps only two things between requests (DeviceLocks.h, DeviceOwners.h):
// - one lock per device name. A deactivation holds it from looking up the
//   image behind the name to deleting that image, and an activation from
//   learning its device's name to its reply, so the two never interleave on
//   one device. The detach itself names the image that was found, and the tool
//   detaches only the device bound to that very file (device and inode).
// - the user of each device: the effective user of the peer that activated
//   it, as its connection recorded it. Only that user, or root, may deactivate
//   it; a device whose activation is still under way is nobody's to
//   deactivate; and each user has at most `deviceLimit()` devices (active or
//   being activated). A request that came over no connection acts for nobody
//   and is refused.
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
// The device nodes are in the tool's device directory ("/dev", unless
// VORNEX_DEVICE_DIRECTORY names another: Platform/DiskImageTool/DevicePath.h),
// which the daemon reads from the same place, and passes on to the tool in its
// environment. An activation accepts only a device path the tool printed in
// that directory for a name "disk" followed by digits. It writes the UUID
// through a descriptor opened without following a link, which must be a block
// device, and changes the mode of exactly the two nodes of that device, each
// opened without following a link and checked to be that block device.
//
// An activation that fails after it made something undoes it: a device it
// attached is detached (the image named, as above) and then the image it
// created is deleted; an image whose device could not be detached stays, so a
// later deactivation by root still finds it. An image it did not create (one
// that was there before) is never deleted.
//
// Everything is logged to `Logger::daemon()`; failures at error level with the
// error object, nothing is reported to the client beyond "Success".

#include <sys/types.h>

#include <cstddef>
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
        notPermitted = 3,              ///< the requesting user may not do this
        deviceLimitReached = 4,        ///< the requesting user has as many devices as allowed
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
    /// The requesting user may not deactivate device `bsdName` (another user
    /// activated it, or its activation is still under way), or, without a
    /// name, may not activate at all (the request came over no connection).
    static Error notPermitted(std::optional<std::string> bsdName) {
        return Error(Case::notPermitted, std::move(bsdName), std::nullopt);
    }
    /// The requesting user already has `deviceLimit()` devices.
    static Error deviceLimitReached() { return Error(Case::deviceLimitReached, std::nullopt, std::nullopt); }

    Case errorCase() const { return case_; }
    int code() const { return static_cast<int>(case_); }
    /// The device name of `illegalDeviceName`, `foreignDevice` and `notPermitted`.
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

inline constexpr std::size_t defaultDeviceLimit = 16;

/// How many devices one user may have at a time (active or being activated).
/// Any thread.
std::size_t deviceLimit();
/// Changes the limit for the activations that start from now on. Any thread.
void setDeviceLimit(std::size_t limit);

/// A user id that is nobody's: requests that came over no connection act for it.
inline constexpr uid_t noUser = static_cast<uid_t>(-1);

/// The user a request acts for: the effective user of the peer that sent it,
/// as its connection recorded it when the peer connected; `noUser` when the
/// request came over no connection.
uid_t requestingUser(const XPC::Object& request);

/// "device-activate", in the reply form, for `user`: reads the volume UUID
/// from "Identifier" and fills `reply` with "Success" and, on success,
/// "BSDName". A request without an "Identifier" UUID leaves `reply` empty.
Concurrency::Task<void> deviceActivateFor(XPC::Object request, XPC::Object reply, uid_t user);
/// The registered form: for the requesting user.
Concurrency::Task<void> deviceActivate(XPC::Object request, XPC::Object reply);

/// "device-deactivate", in the raw form (nothing is replied), for `user`:
/// detaches the device named by "BSDName" and deletes its image, when both are
/// the daemon's own and the user may (see above). A failed detach does not stop
/// the deletion.
Concurrency::Task<void> deviceDeactivateFor(XPC::Object request, uid_t user);
/// The registered form: for the requesting user.
Concurrency::Task<void> deviceDeactivate(XPC::Object request);

}  // namespace ZKDaemon
