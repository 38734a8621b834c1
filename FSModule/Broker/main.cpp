// com.orvane.vornex.app.launchservice.broker: pairs the file-system module of
// a new volume with the FUSE process that wants to serve it, by volume UUID.
// launchd starts it on demand, without arguments, on its Mach service.
//
// For running it outside the system (tests, benchmarks) two options exist:
//   --service-directory DIR   listen in DIR instead of the system's service
//                             directory
//   --trust-owner             (only with --service-directory) count programs
//                             of the invoking user as anchored
// Neither reaches beyond the instance started with it.

#include <cstdio>

#include "FSModule/Broker/Operations.h"
#include "FSModule/Broker/Parameters.h"
#include "FSModule/XPC/ServiceOptions.h"
#include "FSModule/XPC/XPCLegacyServer.h"

int main(int argc, char** argv) {
    if (!ZKXPC::applyServiceOptions(argc, argv)) {
        std::fprintf(stderr, "usage: %s [--service-directory DIR [--trust-owner]]\n", argv[0]);
        return 64;
    }
    auto broker = ZKBroker::VolumeBroker::create();
    auto server = ZKXPC::XPCLegacyServer::launchService(std::string(ZKBroker::Parameters::machService),
                                                        ZKBroker::Parameters::peerCodeSigningRequirements());
    ZKBroker::registerOperations(*server, broker);
    server->run();
}
