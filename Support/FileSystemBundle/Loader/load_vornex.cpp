// load_vornex: makes sure the FUSE kernel extension is loaded at the required
// version, for the mount helper. Exit status: 0 loaded and usable, 1 blocked
// by the system's policy, 2 no extension for the running OS version, 16 an
// incompatible loaded extension could not be unloaded, 22 the extension for
// this OS version does not answer as required; any other value is a failure
// of its own.

#include "Support/FileSystemBundle/Loader/fuse_kext.h"

#include <cerrno>

int main() {
    int status = fuse_kext_check_version();
    if (status == EINVAL) {
        // Loaded, but not ours at the required version: make room.
        if (fuse_kext_unload() != 0) return EBUSY;
        status = ENOENT;
    }
    if (status == ENOENT) {
        status = fuse_kext_load();
        if (status != 0) return status;  // ENOENT, EPERM, ENOMEM, or -1 (255)
        if (fuse_kext_check_version() != 0) return EINVAL;
    }
    if (!fuse_kext_is_initialized()) (void)fuse_kext_initialize();
    return 0;
}
