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

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "FSModule/Broker/Operations.h"
#include "FSModule/Broker/Parameters.h"
#include "FSModule/XPC/XPCLegacyServer.h"
#include "Platform/CodeSigning/Identity.h"
#include "Platform/XPC/Connection.h"

namespace {

bool applyOptions(int argc, char** argv) {
    bool directorySet = false;
    bool trustOwner = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--service-directory" && i + 1 < argc) {
            XPC::setServiceDirectory(argv[++i]);
            directorySet = true;
        } else if (option == "--trust-owner") {
            trustOwner = true;
        } else {
            return false;
        }
    }
    if (trustOwner) {
        if (!directorySet) {
            return false;
        }
        CodeSigning::setTrustedOwner(geteuid());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!applyOptions(argc, argv)) {
        std::fprintf(stderr, "usage: %s [--service-directory DIR [--trust-owner]]\n", argv[0]);
        return 64;
    }
    auto broker = ZKBroker::VolumeBroker::create();
    auto server = ZKXPC::XPCLegacyServer::launchService(std::string(ZKBroker::Parameters::machService),
                                                        ZKBroker::Parameters::peerCodeSigningRequirements());
    ZKBroker::registerOperations(*server, broker);
    server->run();
}
