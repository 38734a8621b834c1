// com.orvane.vornex.app.xpcservice.installer: the XPC service of the
// application bundle that installs the device daemon and the broker (see
// Installer.h). It serves one route, "install", to the product's application
// only.
//
// Started without arguments it uses the system's settings. For running it
// outside the system (tests) these options exist:
//   --service-directory DIR   listen, and reach the helpers, in DIR instead
//                             of the system's service directory
//   --system-root DIR         install helpers under DIR instead of "/"
//   --helper-directory DIR    take the helpers from DIR instead of the
//                             bundle's "Library/LaunchServices"
//   --trust-owner             (only with --service-directory) count programs
//                             of the invoking user as anchored
//   --administrators-group NAME  the group whose members, besides root, may
//                             call "install" (default "admin")
//   --version-query-limit MS  how long a running helper has to answer
//                             "version", in milliseconds (1 to 60000; default
//                             2000), so that a test on a loaded machine can
//                             wait for a slow answer
// None reaches beyond the instance started with it.

#include <cstdio>

#include "FSModule/XPC/InstallRoute.h"
#include "FSModule/Installer/Installer.h"
#include "FSModule/XPC/ServiceOptions.h"
#include "FSModule/XPC/XPCServer.h"
#include "Platform/ServiceManagement/ServiceManagement.h"

int main(int argc, char** argv) {
    bool limitValid = true;
    const auto applyLimit = [&limitValid](const char* text) {
        const auto limit = ZKXPC::parseMilliseconds(text, ZKInstaller::longestVersionQueryLimit);
        limitValid = limit.has_value();
        if (limit) {
            ZKInstaller::setVersionQueryLimit(*limit);
        }
    };
    if (!ZKXPC::applyServiceOptions(argc, argv,
                                    {{"--system-root", ServiceManagement::setSystemRoot},
                                     {"--helper-directory", ServiceManagement::setHelperDirectory},
                                     {"--administrators-group", ZKInstaller::setAdministratorsGroup},
                                     {"--version-query-limit", applyLimit}}) ||
        !limitValid) {
        std::fprintf(stderr,
                     "usage: %s [--service-directory DIR [--trust-owner]] [--system-root DIR] "
                     "[--helper-directory DIR] [--administrators-group NAME] [--version-query-limit MS]\n",
                     argv[0]);
        return 64;
    }
    static const auto server = ZKXPC::XPCServer::xpcService(ZKInstaller::peerCodeSigningRequirements);
    server->registerRoute(ZKXPC::XPCProtocol::Install::route, &ZKInstaller::install);
    server->run();
}
