// com.orvane.vornex.app.launchservice.broker: pairs the file-system module of
// a new volume with the FUSE process that wants to serve it, by volume UUID.
// launchd starts it on demand, without arguments, on its Mach service.
//
// For running it outside the system (tests, benchmarks) three options exist:
//   --service-directory DIR   listen in DIR instead of the system's service
//                             directory
//   --trust-owner             (only with --service-directory) count programs
//                             of the invoking user as anchored
//   --rendezvous-timeout MS   how long a party waits for its counterpart, in
//                             milliseconds: at least 1 and at most the usual
//                             10 seconds, so that a test that waits for the
//                             bound need not wait 10 seconds
// None reaches beyond the instance started with it.

#include <chrono>
#include <cstdio>
#include <optional>

#include "FSModule/Broker/Operations.h"
#include "FSModule/Broker/Parameters.h"
#include "FSModule/XPC/ServiceOptions.h"
#include "FSModule/XPC/XPCLegacyServer.h"

int main(int argc, char** argv) {
    std::optional<Concurrency::Duration> timeout = ZKBroker::rendezvousTimeout;
    const auto applyTimeout = [&timeout](const char* text) {
        timeout = ZKXPC::parseMilliseconds(text, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     ZKBroker::rendezvousTimeout));
    };
    if (!ZKXPC::applyServiceOptions(argc, argv, {{"--rendezvous-timeout", applyTimeout}}) || !timeout) {
        std::fprintf(stderr, "usage: %s [--service-directory DIR [--trust-owner]] [--rendezvous-timeout MS]\n",
                     argv[0]);
        return 64;
    }
    auto broker = ZKBroker::VolumeBroker::create();
    auto server = ZKXPC::XPCLegacyServer::launchService(std::string(ZKBroker::Parameters::machService),
                                                        ZKBroker::Parameters::peerCodeSigningRequirements());
    ZKBroker::registerOperations(*server, broker, *timeout);
    server->run();
}
