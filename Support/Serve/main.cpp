// vornex-serve: the FUSE side of one volume. Mounts SOURCE (a host directory)
// at MOUNTPOINT through the file-system module and serves it until it is
// unmounted or interrupted; see CommandLine.h and Volume.h.
//
// It reaches the broker and the device daemon in the system's service
// directory, or in the one VORNEX_SERVICE_DIRECTORY names (services run for
// a test), and finds the device nodes the daemon makes in /dev, or in the
// directory VORNEX_DEVICE_DIRECTORY names (a test's daemon keeps its own).

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/XPC/Connection.h"
#include "Support/Serve/CommandLine.h"
#include "Support/Serve/Volume.h"

int main(int argc, char** argv) {
    Serve::blockSignals();
    std::string why;
    const auto line = Serve::CommandLine::parse(argc, argv, VORNEX_MOUNT_HELPER, why);
    if (!line) {
        std::fprintf(stderr, "vornex-serve: %s\n%s\n", why.c_str(), Serve::CommandLine::usage());
        return 2;
    }
    if (line->help) {
        std::printf("%s\n", Serve::CommandLine::usage());
        return 0;
    }
    XPC::useServiceDirectoryFromEnvironment();
    // Modes are the peer's to give exactly; every node the peer holds is an
    // open descriptor.
    ::umask(0);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int status = Serve::serveVolume(*line);
    // The dispatch workers the XPC connections used end before the process.
    Dispatch::quiesce();
    return status;
}
