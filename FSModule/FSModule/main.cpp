// com.orvane.vornex.app.fsmodule.vornex: the file-system module program.
// mount.vornex starts it for one device and one mount point
// (`PROGRAM DEVICE MOUNTPOINT [-o OPTIONS]`, see Platform/FSKit/Host); the
// extension host probes and loads the device with the module's `FileSystem`
// and serves the volume on the kernel's FUSE client until it is unmounted.
//
// It reaches the broker and the device daemon in the system's service
// directory, or in the one VORNEX_SERVICE_DIRECTORY names (services run for
// a test).

#include "FSModule/FSModule/FileSystem.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/FSKit/UnaryFileSystemExtension.h"
#include "Platform/XPC/Connection.h"

int main(int argc, char** argv) {
    XPC::useServiceDirectoryFromEnvironment();
    const int status = FSKit::unaryFileSystemExtensionMain<ZKFSModule::FileSystemExtension>(argc, argv);
    // The dispatch workers the XPC connections used end before the process.
    Dispatch::quiesce();
    return status;
}
