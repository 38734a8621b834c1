#pragma once
// mount.vornex: the mount helper that `mount -t vornex DEVICE DIR -o ...`
// runs (as /sbin/mount.vornex DEVICE DIR [-sfnv] [-o OPTIONS] [-t TYPE]).
// It checks its arguments, starts the file-system module program for the
// device and the mount point, and returns once the module has mounted the
// volume (the module keeps serving it in the background) or has failed
// (then with the module's exit status).

namespace FSKit::Host {

/// Runs the helper; `moduleProgram` is the absolute path of the program it
/// starts. Returns the exit status.
int mountHelperMain(int argc, char** argv, const char* moduleProgram);

}  // namespace FSKit::Host
