#pragma once
// The broker's identity as a launch service.

#include <string>
#include <string_view>

namespace ZKBroker {

struct Parameters {
    Parameters() = delete;

    /// The Mach service the broker listens on: the team identifier, the
    /// bundle identifier and "xpc" joined by dots.
    static constexpr std::string_view machService = "4RWN7XQ2PL.com.orvane.vornex.app.launchservice.broker.xpc";

    /// Who may connect: the installer, the product's application and the
    /// file-system module, all signed by the team. Built once, on first use.
    static const std::string& peerCodeSigningRequirements();
};

}  // namespace ZKBroker
