// com.orvane.vornex.app.launchservice.daemon: the device daemon, a launch
// service on the Mach service of Parameters.h that serves "device-activate",
// "device-deactivate" and "version" (see Daemon.h).
//
// The service manager starts it without arguments. Two options let tests run
// it beside the system's own copy:
//   --service-directory DIR     where its service socket goes (XPC layer)
//   --temporary-directory DIR   its private directory for image files

#include <cstdio>

#include "FSModule/Daemon/Daemon.h"
#include "FSModule/Daemon/Parameters.h"
#include "FSModule/XPC/ServiceOptions.h"
#include "FSModule/XPC/XPCLegacyServer.h"

namespace {

constexpr int usageStatus = 64;

}  // namespace

int main(int argc, char** argv) {
    if (!ZKXPC::applyServiceOptions(argc, argv, {{"--temporary-directory", ZKDaemon::setTemporaryDirectory}},
                                    /*allowTrustOwner=*/false)) {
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
