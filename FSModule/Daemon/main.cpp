// com.orvane.vornex.app.launchservice.daemon: the device daemon, a launch
// service on the Mach service of Parameters.h that serves "device-activate",
// "device-deactivate" and "version" (see Daemon.h).
//
// The service manager starts it without arguments. Two options let tests run
// it beside the system's own copy:
//   --service-directory DIR     where its service socket goes (XPC layer)
//   --temporary-directory DIR   its private directory for image files

#include <cstdio>
#include <string_view>

#include "FSModule/Daemon/Daemon.h"
#include "FSModule/Daemon/Parameters.h"
#include "FSModule/XPC/XPCLegacyServer.h"
#include "Platform/XPC/Connection.h"

namespace {

constexpr int usageStatus = 64;

bool applyOptions(int argc, char** argv) {
    for (int i = 1; i < argc; i += 2) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        if (option == "--service-directory") {
            XPC::setServiceDirectory(argv[i + 1]);
        } else if (option == "--temporary-directory") {
            ZKDaemon::setTemporaryDirectory(argv[i + 1]);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!applyOptions(argc, argv)) {
        std::fprintf(stderr, "usage: %s [--service-directory DIR] [--temporary-directory DIR]\n", argv[0]);
        return usageStatus;
    }
    using ZKXPC::XPCLegacyServer;
    const auto server = XPCLegacyServer::launchService(ZKDaemon::Parameters::machServiceName,
                                                       ZKDaemon::Parameters::peerCodeSigningRequirements());
    server->registerOperation("device-activate", XPCLegacyServer::ReplyHandler(ZKDaemon::deviceActivate));
    server->registerOperation("device-deactivate", XPCLegacyServer::Handler(ZKDaemon::deviceDeactivate));
    server->run();
}
