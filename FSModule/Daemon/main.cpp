// com.orvane.vornex.app.launchservice.daemon: the device daemon, a launch
// service on the Mach service of Parameters.h that serves "device-activate",
// "device-deactivate" and "version" (see Daemon.h).
//
// The service manager starts it without arguments. Two options let tests run
// it beside the system's own copy:
//   --service-directory DIR     where its service socket goes (XPC layer)
//   --temporary-directory DIR   its private directory for image files
//   --device-limit N            devices one user may have at a time (default 16)

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

#include "FSModule/Daemon/Daemon.h"
#include "FSModule/Daemon/Parameters.h"
#include "FSModule/XPC/ServiceOptions.h"
#include "FSModule/XPC/XPCLegacyServer.h"

namespace {

constexpr int usageStatus = 64;

// A decimal count of at least one; nothing otherwise.
std::optional<std::size_t> parseLimit(std::string_view text) {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    bool validLimit = true;
    const auto applyLimit = [&validLimit](const char* text) {
        const auto limit = parseLimit(text);
        validLimit = validLimit && limit.has_value();
        if (limit) {
            ZKDaemon::setDeviceLimit(*limit);
        }
    };
    if (!ZKXPC::applyServiceOptions(argc, argv,
                                    {{"--temporary-directory", ZKDaemon::setTemporaryDirectory},
                                     {"--device-limit", applyLimit}},
                                    /*allowTrustOwner=*/false) ||
        !validLimit) {
        std::fprintf(stderr, "usage: %s [--service-directory DIR] [--temporary-directory DIR] [--device-limit N]\n",
                     argv[0]);
        return usageStatus;
    }
    using ZKXPC::XPCLegacyServer;
    const auto server = XPCLegacyServer::launchService(ZKDaemon::Parameters::machServiceName,
                                                       ZKDaemon::Parameters::peerCodeSigningRequirements());
    server->registerOperation("device-activate", XPCLegacyServer::ReplyHandler(ZKDaemon::deviceActivate));
    server->registerOperation("device-deactivate", XPCLegacyServer::Handler(ZKDaemon::deviceDeactivate));
    server->run();
}
