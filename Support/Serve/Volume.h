#pragma once
// vornex-serve's road from a command line to a served volume and back:
//
// 1. "device-activate" at the device daemon with a fresh volume UUID;
// 2. the mount helper run in the background for that device at MOUNTPOINT
//    (it returns once the file-system module has mounted the volume, which
//    needs steps 3 to 5 first);
// 3. "volume-discover" at the broker: the module's endpoint;
// 4. the channel request to the module: the FUSE socket;
// 5. serving starts: SOURCE through the serving core, or --exec's command
//    given the socket;
// 6. the helper's success: the volume is mounted. Then serving goes on until
//    the volume is unmounted (FUSE_DESTROY, then end of stream) or a signal
//    (SIGINT, SIGTERM, SIGHUP) makes vornex-serve unmount it, which ends the
//    module's volume and gives the device back.
//
// A failure before the volume is mounted undoes what was done: the helper is
// waited for (or ended), anything mounted is unmounted, and the device is
// given back with "device-deactivate". Messages go to standard error.

#include "Support/Serve/CommandLine.h"

namespace Serve {

/// Runs the road for `line`; the exit status (0, or 1 after a failure).
/// SIGINT, SIGTERM, SIGHUP and SIGUSR1 must be blocked in every thread of the
/// process before it starts (call `blockSignals` first thing in main).
int serveVolume(const CommandLine& line);

/// Blocks the signals `serveVolume` waits for in the calling thread, and so
/// in every thread it starts later.
void blockSignals();

}  // namespace Serve
