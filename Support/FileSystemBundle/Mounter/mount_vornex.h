#pragma once
// The mount helper of the kernel-extension path: loads and checks the kernel
// extension, opens a FUSE device, prepares the mount point, hands the device
// to the FUSE library over its socket and mounts it.

#include "include/fuse_mount.h"

#include <cstdint>

#define VORNEX_PRODUCT_NAME "Tessvar"
#define VORNEX_MOUNTER_VERSION "5.0.6"
#define VORNEX_KEXT_VERSION "5.0.4"
#define VORNEX_VERSION_SYSCTL "vfs.generic.vornex.version.number"
#define VORNEX_DEVICE_PREFIX "vornex"
#define VORNEX_DEVICE_FORMAT "/dev/vornex%d"
#define VORNEX_VOLUMES_PREFIX "/Volumes/"
#define VORNEX_LOADER_PATH "/Library/Filesystems/vornex.fs/Contents/Resources/load_vornex"
#define VORNEX_VOLUME_ICON_PATH "/Library/Filesystems/vornex.fs/Contents/Resources/Volume.icns"

// Addresses opened by the blocked-extension alert.
#define VORNEX_SECURITY_SETTINGS_URL "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?General"
#define VORNEX_GETTING_STARTED_URL "https://orvane.com/tessvar/getting-started"

typedef enum {
    NOTIFICATION_OS_IS_TOO_NEW = 0,
    NOTIFICATION_OS_IS_TOO_OLD = 1,
    NOTIFICATION_VERSION_MISMATCH = 2,
    NOTIFICATION_SYSTEM_POLICY = 3,
    NOTIFICATION_MOUNT = 4,
} vornex_notification;

extern const char *const vornex_notification_names[];
extern const char *const vornex_notification_object;

extern bool quiet_mode;
extern int signal_fd;
extern uint32_t drandom;

[[noreturn]] void showhelp(void);
void showversion(int doexit);

// 0 when the kernel extension is usable; 3 when its file system is not
// registered; the sysctl result when its version cannot be read; 22 when the
// version is not the one required.
int check_kext_status(void);

// The Darwin major version from "kern.osrelease", or -1.
int fuse_os_version_major_np(void);

// Runs the loader (after the OS gate) and returns its status; alerts and
// notifications for a failure are the caller's.
int load_kext(void);

// Shows the alert (unless quiet) and posts the notification that belong to
// loader status `status`; other statuses show and post nothing.
void report_load_failure(int status);

// Posts the named notification with `dict_count` key/value pairs of user info.
void post_notification(vornex_notification notification, const char *dict[][2], int dict_count);

// Registered with atexit once a device is open: signals the device unless
// the mount has succeeded.
void signal_idx_atexit_handler(void);

// Sends `fd` over `sock` with one zero byte; 0, or -1 after printing the error.
int send_fd(int sock, int fd);
// Sends the mount(2) outcome as a 4-byte int (protocol version 2).
void send_mount_status(int sock, int status);

// realpath(3) into a buffer of FUSE_MOUNT_PATH_MAX bytes that, when a path
// component does not exist, fails with ENOENT and leaves in `resolved` the
// resolved path up to and including the first missing component. Other
// failures leave the path resolved so far. Too long: ENAMETOOLONG.
char *resolve_path(const char *path, char *resolved);

// Resolves `path` into `resolved`, creating missing components one per pass:
// a component directly below `volumes_prefix` (which ends with "/") with root
// rights and handed to the caller, any other with the caller's rights. Ends
// the program on failure (exit code 64).
void prepare_mount_point(const char *path, char *resolved, const char *volumes_prefix);

// Gives up root for good: real, effective and saved ids become the caller's.
void drop_privileges(void);

// Applies and checks the altflags rules; a conflict ends the program (64).
void fixup_altflags(uint64_t *altflags);

// Fills fsname, fstypename and volname of the record from the options, the
// daemon path (may be null) and the unit.
void fill_names(struct fuse_mount_args *args, int unit, const char *daemon_path);

int vornex_mounter_main(int argc, char **argv);
