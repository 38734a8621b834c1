#pragma once
// The kernel and desktop services that the kernel-extension path programs
// (the mount helper and the loader) need and Linux does not have: sysctls,
// file-system type lookup, mount(2) with a type and a data record, the FUSE
// device nodes with their ioctls and device names, statfs type names, the
// kernel-extension manager, the system version list, user notices and alerts,
// distributed notifications and opening URLs.
//
// On Linux the only implementation is a simulated kernel (Simulation.h): its
// state lives in a directory, every mount(2), ioctl, alert, notification and
// URL opening is recorded there, and nothing is mounted for real. Calls report
// failures the way the platform does: -1 with errno, or the documented result.
// A mount, sysctl write or extension load or unload that the simulation cannot
// record (event or state) fails: it reports nothing that did not happen.
//
// Everything POSIX that Linux has (open of ordinary files, fork/exec,
// credentials, sockets) is used directly by the programs, not through here.

#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Darwin {

// ---- sysctl and file-system types

/// Reads (`oldp`/`oldlenp`) and/or writes (`newp`/`newlen`) the named
/// variable. With `oldp` null only the size is reported. A buffer too small
/// for the value fails with ENOMEM; an unknown name with ENOENT.
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);

inline constexpr size_t MFSNAMELEN = 15;

struct vfsconf {
    char vfc_name[MFSNAMELEN + 1];
    int vfc_typenum;
};

/// 0 and `conf` filled when a file-system type of that name is registered;
/// -1 with ENOENT otherwise.
int getvfsbyname(const char* name, vfsconf* conf);

// ---- mounting

/// mount(2) of a file system of type `type` on `dir` with the flags and the
/// type's data record (`dataLength` bytes at `data`). Fails with ENODEV when
/// no such file-system type is registered, and as the kernel does when `dir`
/// is missing (ENOENT), not a directory (ENOTDIR) or, for a caller other than
/// root, owned by someone else (EPERM).
int mount(const char* type, const char* dir, int flags, const void* data, size_t dataLength);

inline constexpr size_t MFSTYPENAMELEN = 16;

struct statfs {
    char f_fstypename[MFSTYPENAMELEN];  // type name of the file system holding the path
};

/// statfs(2) reduced to what is used: the type name of the file system that
/// holds `path`. Fails as the host's statfs fails.
int statfs(const char* path, struct statfs* buf);

// ---- FUSE device nodes "/dev/vornex%d"

/// Reads the 32-bit random value of the connection (for the mount record).
inline constexpr unsigned long FUSE_IOC_GET_RANDOM = 0x40044605;
/// Writes a 32-bit value: tells the device that its mount helper is gone.
inline constexpr unsigned long FUSE_IOC_SIGNAL = 0x80044603;

/// open(2) that knows the device nodes under "/dev/"; every other path is
/// opened as usual.
int open(const char* path, int flags);

/// fstat(2) that reports the device nodes as character devices with their
/// device numbers.
int fstat(int fd, struct ::stat* st);

/// The node name (without "/dev/") of the device `dev` of type `type`
/// (S_IFCHR or S_IFBLK) in `buf`; null when no such device exists or the
/// name does not fit.
char* devname_r(dev_t dev, mode_t type, char* buf, int len);

/// ioctl(2) on a device node: FUSE_IOC_GET_RANDOM stores a uint32_t at
/// `arg`, FUSE_IOC_SIGNAL reads one from `arg`. Other descriptors or
/// commands fail with ENOTTY.
int ioctl(int fd, unsigned long request, void* arg);

// ---- kernel-extension manager

/// Result of the kernel-extension manager: 0 for success, else an error code.
using KextReturn = int32_t;

struct LoadedKext {
    std::string identifier;  // bundle identifier (the dictionary key)
    std::string version;
};

/// Information on the loaded kernel extensions, in the manager's order.
/// False when the manager gives no answer.
bool KextManagerCopyLoadedKextInfo(std::vector<LoadedKext>& info);

/// Loads the extension at the file URL `url` (no dependency list).
KextReturn KextManagerLoadKextWithURL(const std::string& url);

/// Unloads the loaded extension with this bundle identifier.
KextReturn KextManagerUnloadKextWithIdentifier(const std::string& identifier);

// ---- files of the platform

/// Where a file of the platform (for example
/// "/System/Library/CoreServices/SystemVersion.plist" or anything under
/// "/Library/Filesystems/") lies on this machine. The simulation keeps them
/// under its own root; otherwise the path is returned unchanged.
std::string rootPath(const char* path);

/// The property list in the platform's file `path` (see rootPath), parsed
/// from XML or binary form; null when it cannot be read or parsed. The
/// caller frees it with plist_free.
plist_t copyPropertyList(const char* path);

/// A "file://" URL for an absolute path (percent-encoded; a directory URL
/// ends with "/"). False when the path is not valid UTF-8 text.
bool makeFileURL(const char* path, bool isDirectory, std::string& url);

// ---- user notices, alerts, notifications, URLs

enum class AlertLevel { stop, note, caution, plain };

/// Which button answered an alert.
enum AlertResponse : int {
    alertDefaultResponse = 0,
    alertAlternateResponse = 1,
    alertOtherResponse = 2,
    alertCancelResponse = 3,
};

/// A notice with one button. `timeout` 0 waits for ever. 0 when shown.
int displayNotice(double timeout, AlertLevel level, const char* iconURL, const char* header,
                  const char* message, const char* defaultButton);

/// An alert with up to three buttons (null buttons are left out); waits for
/// the answer and stores it in `response`. 0 when shown and answered; on
/// failure `response` is left as it was.
int displayAlert(double timeout, AlertLevel level, const char* iconURL, const char* header,
                 const char* message, const char* defaultButton, const char* alternateButton,
                 const char* otherButton, AlertResponse* response);

using UserInfo = std::vector<std::pair<std::string, std::string>>;

/// Posts a distributed notification with string user information (none when
/// `userInfo` is null). False when a string is not valid UTF-8 text; nothing
/// is posted then.
bool postDistributedNotification(const char* name, const char* object, const UserInfo* userInfo,
                                 bool deliverImmediately);

/// Opens a URL in the user's workspace. False when it cannot be opened.
bool openURL(const char* url);

}  // namespace Darwin
