#pragma once
// `DiskImage`: disk images through the system's disk-image tool, run as a child
// process per call. Create an image file, attach it as a block device without
// mounting it, detach a device, and find the image file behind an attached
// device. The device daemon gives each volume its small device with these.
//
// The tool is `vornex-hdiutil` (its path is a build setting, see
// Platform/DiskImageTool/ToolPath.h). Its command lines:
//
//   create -size <bytes in decimal> -layout NONE <image path>   output discarded
//   attach -nomount <image path>                                prints the device path
//   detach <BSD name>                                           output discarded
//   detach -image <image path> <BSD name>                       output discarded
//   info -plist                                                 prints the attached images
//
// Image paths reach the tool with their percent escapes removed (unchanged when
// they cannot be removed). Standard input and error are the caller's. Each call
// suspends the calling task until the tool has ended, with no time-out, and
// resumes on the task's own executor; calls share no state and may run at the
// same time. Launch failures (`Foundation::POSIXError`), read failures and
// decoding failures (`Foundation::DecodingError`) pass through unchanged.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "Platform/Concurrency/Task.h"
#include "Platform/Foundation/URL.h"

namespace ZKFoundation {

class DiskImage {
public:
    DiskImage() = delete;

    /// The tool's own failures. `code()` is the case number.
    class Error : public std::exception {
    public:
        enum class Case {
            createFailed = 0,              ///< "create" ended with a non-zero status
            attachFailed = 1,              ///< "attach" ended with a non-zero status
            detachFailed = 2,              ///< "detach" ended with a non-zero status
            attachDeviceLookupFailed = 3,  ///< "attach" succeeded but printed nothing
            infoFailed = 4,                ///< "info" ended with a non-zero status
        };

        static Error createFailed(std::int64_t status) { return Error(Case::createFailed, status); }
        static Error attachFailed(std::int64_t status) { return Error(Case::attachFailed, status); }
        static Error detachFailed(std::int64_t status) { return Error(Case::detachFailed, status); }
        static Error attachDeviceLookupFailed() { return Error(Case::attachDeviceLookupFailed, std::nullopt); }
        static Error infoFailed(std::int64_t status) { return Error(Case::infoFailed, status); }

        Case errorCase() const { return case_; }
        int code() const { return static_cast<int>(case_); }
        /// The tool's termination status; nothing for `attachDeviceLookupFailed`.
        std::optional<std::int64_t> status() const { return status_; }
        const char* what() const noexcept override;

        friend bool operator==(const Error& left, const Error& right) {
            return left.case_ == right.case_ && left.status_ == right.status_;
        }

    private:
        Error(Case errorCase, std::optional<std::int64_t> status) : case_(errorCase), status_(status) {}

        Case case_;
        std::optional<std::int64_t> status_;
    };

    /// Creates the image file `url` of `size` bytes with no partition layout.
    /// A non-zero tool status throws `createFailed`.
    static Concurrency::Task<void> create(Foundation::URL url, std::int64_t size);

    /// Attaches the image file `url` without mounting it and returns the file
    /// URL of the text the tool printed (white space and line ends trimmed),
    /// which is the whole-disk device node, such as /dev/disk4. The output is
    /// read while the tool runs. A non-zero status throws `attachFailed`; no
    /// output at all throws `attachDeviceLookupFailed`.
    static Concurrency::Task<Foundation::URL> attach(Foundation::URL url);

    /// Detaches the device `bsdName` (such as disk4), passed to the tool
    /// unchanged. A non-zero status throws `detachFailed`.
    static Concurrency::Task<void> detach(std::string bsdName);

    /// Detaches the device `bsdName` only if it is attached to the image file
    /// `image` itself (the tool compares device and inode numbers, under the
    /// same lock as the detach): a name looked up earlier may by now stand for
    /// another image's device. A non-zero status, a refusal included, throws
    /// `detachFailed`.
    static Concurrency::Task<void> detach(std::string bsdName, Foundation::URL image);

    /// The image file behind the attached device `bsdName`: the first image,
    /// in the tool's order, with a system entity whose "dev-entry" is exactly
    /// the device directory ("/dev" unless VORNEX_DEVICE_DIRECTORY names
    /// another, as for the tool: Platform/DiskImageTool/DevicePath.h), a slash
    /// and `bsdName`. Nothing when no entity matches or when the
    /// tool prints nothing. A non-zero status throws `infoFailed`: a listing
    /// that failed says nothing about the device, which may well be attached.
    /// A listing that is not the expected property list throws
    /// `Foundation::DecodingError`.
    static Concurrency::Task<std::optional<Foundation::URL>> url(std::string bsdName);

    /// The disk-image tool that the operations run; by default the build
    /// setting's. Any thread.
    static std::string toolPath();

    /// Makes the operations started from now on run `path` instead (tests run a
    /// stand-in tool). Any thread.
    static void setToolPath(std::string path);
};

}  // namespace ZKFoundation
