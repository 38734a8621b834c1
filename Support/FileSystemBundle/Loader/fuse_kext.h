#pragma once
// Helpers of the loader for the FUSE kernel extension: where the extension
// for the running OS version lies, whether the loaded one is the right
// version, loading, unloading, recognising its bundle identifier and
// initialising its tunables. Each returns 0 or an errno value.

#define FUSE_KEXT_BASE_DIRECTORY "/Library/Filesystems/vornex.fs/Contents/Extensions"
#define FUSE_KEXT_BUNDLE_NAME "vornex.kext"
#define FUSE_KEXT_BUNDLE_IDENTIFIER "com.orvane.vornex.filesystems.vornex"
#define FUSE_KEXT_BUNDLE_IDENTIFIER_PREFIX "com.orvane.vornex.filesystems.vornex."
#define FUSE_KEXT_FSTYPE "vornex"
#define FUSE_KEXT_REQUIRED_VERSION "5.0.4"
#define FUSE_KEXT_VERSION_SYSCTL "vfs.generic.vornex.version.number"
#define FUSE_KEXT_TUNABLES_INITIALIZED_SYSCTL "vfs.generic.vornex.control.tunables_initialized"
#define FUSE_KEXT_ADMIN_GROUP_SYSCTL "vfs.generic.vornex.tunables.admin_group"
#define FUSE_SYSTEM_VERSION_PATH "/System/Library/CoreServices/SystemVersion.plist"

// Results of the kernel-extension manager that the loader tells apart.
#define FUSE_KEXT_RETURN_NOT_FOUND ((int)0xDC008006)
#define FUSE_KEXT_RETURN_NOT_LOADABLE ((int)0xDC008013)
#define FUSE_KEXT_RETURN_NOT_LOADABLE_UNAPPROVED ((int)0xDC00801B)

// The "ProductVersion" of the system version list (allocated; the caller
// frees it); 0 or ENOENT.
int fuse_system_get_version(char **version);

// 0 and the extension's path for the running OS version (allocated; the
// caller frees it), or an errno value and a null path.
int fuse_kext_get_path(char **path);

// 0 when our extension is loaded at the required version; ENOENT when it is
// not loaded; EINVAL when it is loaded but its file system or version does
// not answer as required.
int fuse_kext_check_version(void);

// 0, ENOENT (no extension), EPERM (blocked by the system's policy), ENOMEM,
// -1 (any other failure, printed), or an error of fuse_kext_get_path.
int fuse_kext_load(void);

// 0, or EBUSY when unloading failed.
int fuse_kext_unload(void);

bool fuse_kext_is_initialized(void);
int fuse_kext_initialize(void);

bool fuse_kext_is_bundle_identifier(const char *identifier);

// Appliers over the loaded-extension information (key: bundle identifier).
void fuse_kext_check_version_loaded_applier(const void *key, const void *value, void *context);
void fuse_kext_unload_loaded_applier(const void *key, const void *value, void *context);
