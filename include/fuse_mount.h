#pragma once
// The data record that mount(2) hands to the FUSE kernel extension for a
// "vornex" mount. The layout is shared with the kernel extension: host byte
// order, 3128 bytes, every field at a fixed offset. Fill it only after
// zeroing the whole record (the padding travels too).

#include <cstddef>
#include <cstdint>

#define FUSE_MOUNT_PATH_MAX 1024
#define FUSE_MOUNT_TYPENAME_MAX 16

/// The file-system type name of the kernel extension.
#define FUSE_MOUNT_FSTYPE "vornex"

struct fuse_mount_args {
    char mntpath[FUSE_MOUNT_PATH_MAX];            // resolved mount point
    char fsname[FUSE_MOUNT_PATH_MAX];             // file-system name
    char fstypename[FUSE_MOUNT_TYPENAME_MAX];     // at most 7 characters, or empty
    char volname[FUSE_MOUNT_PATH_MAX];            // volume name
    uint64_t altflags;                            // FUSE option flags
    uint32_t blocksize;
    uint32_t daemon_timeout;                      // seconds, at most 600
    uint32_t fsid;
    uint32_t fssubtype;
    uint32_t iosize;
    uint32_t random;                              // value read from the device
    uint32_t rdev;                                // device number of the FUSE device
    uint32_t padding;
};

static_assert(sizeof(fuse_mount_args) == 3128);
static_assert(offsetof(fuse_mount_args, mntpath) == 0);
static_assert(offsetof(fuse_mount_args, fsname) == 1024);
static_assert(offsetof(fuse_mount_args, fstypename) == 2048);
static_assert(offsetof(fuse_mount_args, volname) == 2064);
static_assert(offsetof(fuse_mount_args, altflags) == 3088);
static_assert(offsetof(fuse_mount_args, blocksize) == 3096);
static_assert(offsetof(fuse_mount_args, daemon_timeout) == 3100);
static_assert(offsetof(fuse_mount_args, fsid) == 3104);
static_assert(offsetof(fuse_mount_args, fssubtype) == 3108);
static_assert(offsetof(fuse_mount_args, iosize) == 3112);
static_assert(offsetof(fuse_mount_args, random) == 3116);
static_assert(offsetof(fuse_mount_args, rdev) == 3120);
static_assert(offsetof(fuse_mount_args, padding) == 3124);
